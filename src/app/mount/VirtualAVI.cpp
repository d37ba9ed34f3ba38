/*
 * Works out where the bytes of an uncompressed AVI file would lie and serves ranges of it, without
 * holding any picture or sound data. The constructor drives a TAVILayout through the whole file,
 * video chunks before audio chunks, and records each run of bytes as an extent. Headers and
 * indexes are kept as bytes, while a chunk is kept as its position, size and number. Walk then
 * finds the extent holding an offset and goes forward from there, handing kept bytes to the sink
 * and asking it for frame or audio data.
 */
#include "app/mount/VirtualAVI.h"

#include <algorithm>
#include <cstring>

#include "app/ConvertJob.h"
#include "base/Messages.h"

TVirtualAVI::TVirtualAVI(const VideoStreamInfoRecord* video, const AudioStreamInfoRecord* audio,
                         const TAVIWriterLimits& limits) {
    if (!video && !audio) throw EVirtualAVIError(Tr(SVirtualNothingToWrite));
    TAVILayout layout(limits);
    // The streams in the order the job creates them.
    if (video) {
        // What the job refuses, a virtual file cannot be either.
        CheckVideoDescription(*video, false);
        FHasVideo = true;
        FWidth = static_cast<int32_t>(video->Width);
        FHeight = static_cast<int32_t>(video->Height);
        FFrameBytes = static_cast<uint32_t>(JobFrameBytes(*video));
        FFrames = std::max(JobVideoFrames(*video), 0);
        // A new job's rate: the reader's, else the default one.
        const AVISTREAMINFOW info = JobVideoStreamInfo(*video, AVIVideoRate(*video, TVideoRate{}), false);
        const BITMAPINFOHEADER format = JobVideoFormat(*video, false);
        if (layout.AddStream(info, FVideoStream) != S_OK ||
            layout.SetFormat(FVideoStream, 0, &format, sizeof format) != S_OK)
            throw EVirtualAVIError(Tr(SJobCannotCreateStream));
    }
    WAVEFORMATEX pcm{};
    if (audio) {
        FHasAudio = true;
        pcm = CheckedPCMFormat(*audio);
        FBlockAlign = pcm.nBlockAlign;
        FBlockSamples = JobAudioBlockSamples(pcm);
        FAudioSamples = audio->Length;
        const AVISTREAMINFOW info = JobAudioStreamInfo(pcm);
        if (layout.AddStream(info, FAudioStream) != S_OK || layout.SetFormat(FAudioStream, 0, &pcm, sizeof pcm) != S_OK)
            throw EVirtualAVIError(Tr(SJobCannotCreateStream));
    }

    // Has to be the first extent: the final header replaces FBytes[0], and ExtentAt relies on an
    // extent starting at offset 0.
    AddBytes(0, layout.Begin());
    for (int64_t i = 0; i < FFrames; ++i) AddChunk(layout, FVideoStream, kVideo, uint64_t(i), FFrameBytes, 1);
    for (uint64_t block = 0; block < AudioBlocks(); ++block) {
        const uint32_t samples = SamplesOfBlock(block);
        AddChunk(layout, FAudioStream, kAudio, block, samples * FBlockAlign, samples);
    }
    // AddChunk closes a part only when the next chunk does not fit, so the last part is still open
    // here.
    EndPart(layout);
    // The header as it stands once every part is complete, the size it had.
    FBytes[0] = layout.Header();
    FSize = layout.End();
}

uint64_t TVirtualAVI::AudioBlocks() const {
    // Rounds up, so a short last block counts: 100,000 samples in blocks of 48,000 give 3 blocks.
    return FHasAudio && FBlockSamples ? (FAudioSamples + FBlockSamples - 1) / FBlockSamples : 0;
}

uint32_t TVirtualAVI::SamplesOfBlock(uint64_t block) const {
    // The block must be below AudioBlocks(), or the unsigned subtraction wraps. With 100,000
    // samples in blocks of 48,000, block 2 holds 100,000 - 96,000 = 4,000.
    return static_cast<uint32_t>(std::min<uint64_t>(FBlockSamples, FAudioSamples - block * FBlockSamples));
}

void TVirtualAVI::AddChunk(TAVILayout& layout, int stream, TKind kind, uint64_t index, uint32_t size, uint32_t samples) {
    if (!layout.Fits(stream, size)) {
        // The writer refuses the chunk for which its super index has no room.
        if (!layout.RoomForPart()) throw EVirtualAVIError(Tr(SVirtualTooLarge));
        EndPart(layout);
        const uint64_t start = layout.End();
        AddBytes(start, layout.BeginPart());
    }
    const bool key = true;  // every frame of the job, and audio in any case
    const uint64_t at = layout.PlaceChunk(stream, size, samples, key);
    layout.CountChunk(stream, size, samples);
    // Taken before the push, so it is the index the new extent is about to get. Frames arrive in
    // order from 0, which makes the position in FFrameExtents the frame number.
    if (kind == kVideo) FFrameExtents.push_back(FExtents.size());
    // Length includes the pad byte and DataSize does not: 5 bytes of data take the chunk header, 5
    // and 1 more. Walk tells data from padding by the difference.
    FExtents.push_back({at, AVIChunkHeaderSize + uint64_t(size) + (size & 1u), kind, size, index,
                        layout.Stream(stream).ChunkId});
}

void TVirtualAVI::EndPart(TAVILayout& layout) {
    TAVILayout::TPartEnd end = layout.PlanPartEnd(layout.PartChunks());
    Patch(end.RiffSizeAt, end.RiffSize);
    Patch(end.MoviSizeAt, end.MoviSize);
    AddBytes(end.IndexAt, std::move(end.Index));
    layout.CommitPartEnd(end);
}

void TVirtualAVI::AddBytes(uint64_t offset, std::vector<uint8_t> bytes) {
    // Both sizes are read before the move below: the extent's length, and the index the bytes will
    // have in FBytes.
    FExtents.push_back({offset, bytes.size(), kBytes, 0, FBytes.size(), 0});
    FBytes.push_back(std::move(bytes));
}

// A size in a part's head, known once the part is complete.
void TVirtualAVI::Patch(uint64_t offset, uint32_t value) {
    // Searched from the back, since the open part's head lies just before that part's chunks. An
    // extent matches only if it holds all four bytes; with no match nothing is written.
    for (size_t i = FExtents.size(); i > 0; --i) {
        const TExtent& e = FExtents[i - 1];
        if (e.Kind != kBytes || offset < e.Offset || offset + 4 > e.Offset + e.Length) continue;
        std::vector<uint8_t>& bytes = FBytes[e.Index];
        // Little-endian, as RIFF sizes are: 0x00012345 is stored as 45 23 01 00.
        for (int b = 0; b < 4; ++b) bytes[offset - e.Offset + b] = static_cast<uint8_t>(value >> (8 * b));
        return;
    }
}

uint64_t TVirtualAVI::FrameOffset(int64_t frame) const {
    return FExtents[FFrameExtents[static_cast<size_t>(frame)]].Offset + AVIChunkHeaderSize;
}

size_t TVirtualAVI::ExtentAt(uint64_t offset) const {
    // Finds the first extent starting beyond the offset; the one before it holds the offset. With
    // extents at 0, 100 and 250, offset 100 finds the one at 250 and gives index 1.
    auto it = std::upper_bound(FExtents.begin(), FExtents.end(), offset,
                               [](uint64_t o, const TExtent& e) { return o < e.Offset; });
    return static_cast<size_t>(it - FExtents.begin()) - 1;
}

int64_t TVirtualAVI::Walk(uint64_t offset, size_t size, TRangeSink& sink) const {
    static constexpr uint8_t padByte[1] = {0};
    if (offset >= FSize) return 0;
    // Compared with what remains rather than by adding offset and size, which could overflow.
    size = static_cast<size_t>(std::min<uint64_t>(size, FSize - offset));
    size_t done = 0;
    for (size_t i = ExtentAt(offset); done < size; ++i) {
        const TExtent& e = FExtents[i];
        // Nonzero only in the first extent visited, as extents lie end to end and later ones are
        // entered at their start.
        uint64_t at = offset + done - e.Offset;  // within the extent
        const size_t take = static_cast<size_t>(std::min<uint64_t>(e.Length - at, size - done));
        done += take;
        if (e.Kind == kBytes) {
            if (!sink.Bytes(FBytes[e.Index].data() + at, take, true)) return -1;
            continue;
        }
        size_t left = take;
        if (at < AVIChunkHeaderSize) {
            // Rebuilt on the stack for each read, hence passed on as not lasting.
            uint8_t header[AVIChunkHeaderSize];
            PutAVIChunkHeader(header, e.ChunkId, e.DataSize);
            const size_t n = std::min<size_t>(left, AVIChunkHeaderSize - at);
            if (!sink.Bytes(header + at, n, false)) return -1;
            left -= n;
            at += n;
        }
        // A range may end inside the header: with 8 header bytes, at 2 and 3 bytes wanted, at
        // becomes 5 and this wraps. By then left is 0, so neither data nor padding is asked for.
        const uint64_t dataAt = at - AVIChunkHeaderSize;
        const size_t fromData = static_cast<size_t>(std::min<uint64_t>(left, e.DataSize > dataAt ? e.DataSize - dataAt : 0));
        if (fromData > 0) {
            const bool ok = e.Kind == kVideo ? sink.VideoFrame(int64_t(e.Index), dataAt, fromData)
                                             : sink.AudioBlock(e.Index, dataAt, fromData);
            if (!ok) return -1;
            left -= fromData;
        }
        // The pad byte of an odd chunk.
        if (left > 0 && !sink.Bytes(padByte, left, true)) return -1;
    }
    return static_cast<int64_t>(size);
}
