/*
 * Computes, without any file access, the positions and bytes of an AVI file. Streams and their
 * formats are registered first; Begin then freezes them and opens the first part. Each placed
 * chunk advances FEnd and leaves an entry in FEntries, from which PlanPartEnd builds the part's
 * indexes and sizes. CommitPartEnd moves those results into the streams' totals and super indexes,
 * and BeginPart opens the next part. Header can be built again at later points, because its length
 * depends only on values that no longer change after Begin.
 */
#include "platform/avifile/AVILayout.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t ChunkHeaderSize = AVIChunkHeaderSize;
constexpr uint32_t ListHeaderSize = RiffListHeaderSize;
constexpr uint32_t SuperIndexHeaderSize = sizeof(SuperIndexHeader);
constexpr uint32_t SuperIndexEntrySize = sizeof(SuperIndexEntry);
constexpr uint32_t StdIndexHeaderSize = sizeof(StandardIndexHeader);
constexpr uint32_t Idx1EntrySize = sizeof(Idx1Entry);

// Little-endian record builder with nested chunk sizes.
class TRiffBytes {
public:
    void U8(uint8_t v) { B.push_back(v); }
    void U16(uint16_t v) {
        uint8_t b[2];
        PutLE16(b, v);
        Bytes(b, sizeof b);
    }
    void U32(uint32_t v) {
        uint8_t b[4];
        PutLE32(b, v);
        Bytes(b, sizeof b);
    }
    void U64(uint64_t v) {
        uint8_t b[8];
        PutLE64(b, v);
        Bytes(b, sizeof b);
    }
    // Saturates instead of wrapping: a frame edge of 40000 is stored as 32767, not as a negative
    // number.
    void I16(int32_t v) { U16(static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768, 32767)))); }
    void Zeros(size_t n) { B.insert(B.end(), n, 0); }
    void Bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        B.insert(B.end(), p, p + n);
    }
    // Returns the position of the chunk's id, which EndChunk needs to fill in the size left at 0
    // here. Nested chunks must be ended innermost first, since an outer size is measured up to the
    // current end of the buffer.
    size_t BeginChunk(FOURCC id) {
        size_t at = B.size();
        U32(id);
        U32(0);
        return at;
    }
    size_t BeginList(FOURCC id, FOURCC type) {
        size_t at = BeginChunk(id);
        U32(type);
        return at;
    }
    // The size excludes the 8 header bytes and the pad byte: 5 data bytes store 5 and then occupy
    // 6. An enclosing list, ended later, does count that pad byte.
    void EndChunk(size_t at) {
        uint32_t size = static_cast<uint32_t>(B.size() - at - ChunkHeaderSize);
        PutLE32(&B[at + 4], size);
        if (size & 1) U8(0);
    }
    size_t Size() const { return B.size(); }

    std::vector<uint8_t> B;
};

// Saturates: a total beyond 32 bits shows as 0xFFFFFFFF rather than as a small wrapped value.
uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

}  // namespace

// ---------------------------------------------------------------------------
// Streams and formats

HRESULT TAVILayout::AddStream(const AVISTREAMINFOW& info, int& index) {
    // The header room is laid out with the first chunk.
    if (FLaidOut || StreamCount() >= MaxStreams) return AVIERR_UNSUPPORTED;
    if (info.fccType != streamtypeVIDEO && info.fccType != streamtypeAUDIO) return AVIERR_UNSUPPORTED;
    TStream s;
    s.Info = info;
    int number = StreamCount();
    s.IndexId = StandardIndexChunkId(number);
    // A provisional id for video: SetFormat changes the ending to 'dc' when the format turns out
    // to be compressed.
    s.ChunkId = info.fccType == streamtypeVIDEO ? StreamChunkId(number, 'd', 'b') : StreamChunkId(number, 'w', 'b');
    FStreams.push_back(std::move(s));
    index = number;
    return S_OK;
}

// Expects an index that AddStream gave out. Before Begin a format may be replaced freely;
// afterwards its length is part of the fixed header size, so a different one is refused.
HRESULT TAVILayout::SetFormat(int index, LONG position, const void* format, LONG size) {
    if (!format || size <= 0) return AVIERR_BADPARAM;
    TStream& s = FStreams[static_cast<size_t>(index)];
    const auto* bytes = static_cast<const uint8_t*>(format);
    if (FLaidOut || position != 0) {
        // Format changes are not offered; setting the same format again is harmless.
        bool same = position == 0 && s.Format.size() == static_cast<size_t>(size) &&
                    std::memcmp(s.Format.data(), bytes, s.Format.size()) == 0;
        return same ? S_OK : AVIERR_UNSUPPORTED;
    }
    if (s.Info.fccType == streamtypeVIDEO) {
        if (static_cast<size_t>(size) < sizeof(BITMAPINFOHEADER)) return AVIERR_BADFORMAT;
        BITMAPINFOHEADER bi;
        // Copied out rather than cast, as the caller's bytes need not be aligned for the
        // structure.
        std::memcpy(&bi, bytes, sizeof bi);
        s.ChunkId = StreamChunkId(index, 'd', bi.biCompression == BI_RGB ? 'b' : 'c');
    } else {
        if (static_cast<size_t>(size) < sizeof(WAVEFORMAT)) return AVIERR_BADFORMAT;
        WAVEFORMAT wf;
        std::memcpy(&wf, bytes, sizeof wf);
        // One sample is one block, for example 4 bytes for 16-bit stereo PCM. A nonzero value also
        // tells the other methods to treat the stream's chunks as keys and to compute its data
        // rate from blocks.
        s.SampleSize = wf.nBlockAlign;
    }
    s.Format.assign(bytes, bytes + size);
    return S_OK;
}

// The first video stream in the order of AddStream, or null; the file-wide frame size, rate and
// length come from it alone.
const TAVILayout::TStream* TAVILayout::VideoStream() const {
    for (const TStream& s : FStreams)
        if (s.Info.fccType == streamtypeVIDEO) return &s;
    return nullptr;
}

AVISTREAMINFOW TAVILayout::StreamInfo(int index) const {
    const TStream& s = Stream(index);
    AVISTREAMINFOW info = s.Info;
    // Counts chunks of the unfinished part too, unlike the length in the file's header, which
    // comes from completed parts only.
    info.dwLength = Low32(s.WrittenSamples);
    info.dwSuggestedBufferSize = std::max(info.dwSuggestedBufferSize, s.LargestChunk);
    if (s.SampleSize) info.dwSampleSize = s.SampleSize;
    return info;
}

AVIFILEINFOW TAVILayout::FileInfo() const {
    AVIFILEINFOW fi{};
    fi.dwStreams = static_cast<DWORD>(FStreams.size());
    if (const TStream* v = VideoStream()) {
        fi.dwWidth = static_cast<DWORD>(v->Info.rcFrame.right - v->Info.rcFrame.left);
        fi.dwHeight = static_cast<DWORD>(v->Info.rcFrame.bottom - v->Info.rcFrame.top);
        fi.dwScale = v->Info.dwScale;
        fi.dwRate = v->Info.dwRate;
        fi.dwLength = Low32(v->WrittenSamples);
    }
    for (const TStream& s : FStreams)
        fi.dwSuggestedBufferSize = std::max({fi.dwSuggestedBufferSize, s.Info.dwSuggestedBufferSize, s.LargestChunk});
    return fi;
}

// ---------------------------------------------------------------------------
// Headers

namespace {

// The picture size for 'avih': the video stream's frame, else its format's bitmap.
void VideoFrameSize(const TAVILayout::TStream* video, int32_t& width, int32_t& height) {
    // Both stay 0 without a video stream. One unusable side is enough to take both from the
    // format, so that width and height come from the same source.
    width = 0;
    height = 0;
    if (!video) return;
    width = video->Info.rcFrame.right - video->Info.rcFrame.left;
    height = video->Info.rcFrame.bottom - video->Info.rcFrame.top;
    if ((width <= 0 || height <= 0) && video->Format.size() >= sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER bi;
        std::memcpy(&bi, video->Format.data(), sizeof bi);
        width = bi.biWidth;
        height = static_cast<int32_t>(PictureRows(bi));
    }
}

// 'avih': values derived from the video stream, sizes from every stream.
void PutMainHeader(TRiffBytes& h, const std::vector<TAVILayout::TStream>& streams, const TAVILayout::TStream* video) {
    uint32_t suggested = 0;
    uint64_t bytesPerSecond = 0;
    for (const TAVILayout::TStream& s : streams) {
        uint32_t largest = std::max(s.Info.dwSuggestedBufferSize, s.LargestChunk);
        suggested = std::max(suggested, largest);
        // A zero scale would divide by zero, so such a stream adds nothing. Audio counts its block
        // size: 4 bytes at 44100/1 give 176400. Video counts its largest chunk for every frame, an
        // upper estimate: 10000 bytes at 25/1 give 250000.
        if (s.Info.dwScale)
            bytesPerSecond += (s.SampleSize ? uint64_t(s.SampleSize) : uint64_t(largest)) * s.Info.dwRate / s.Info.dwScale;
    }
    size_t avih = h.BeginChunk(ckidMainHeader);
    // Rounded to the nearest microsecond by adding half the rate: scale 1001 and rate 30000 give
    // 33367, where plain division would give 33366.
    uint32_t usPerFrame = video && video->Info.dwRate
                            ? Low32((uint64_t(video->Info.dwScale) * 1000000u + video->Info.dwRate / 2) / video->Info.dwRate)
                            : 0;
    int32_t width = 0, height = 0;
    VideoFrameSize(video, width, height);
    h.U32(usPerFrame);
    h.U32(Low32(bytesPerSecond));
    h.U32(0);  // padding granularity
    // Holds even for a file without chunks, since ending the first part writes an idx1 in any
    // case.
    h.U32(AVIF_HASINDEX);
    h.U32(video ? Low32(video->FirstPartChunks) : 0);  // frames of the first part only
    h.U32(0);                                          // initial frames
    h.U32(static_cast<uint32_t>(streams.size()));
    h.U32(suggested);
    h.U32(static_cast<uint32_t>(std::max(width, 0)));
    h.U32(static_cast<uint32_t>(std::max(height, 0)));
    h.Zeros(16);
    h.EndChunk(avih);
}

void PutStreamHeader(TRiffBytes& h, const TAVILayout::TStream& s) {
    size_t strh = h.BeginChunk(ckidStreamHeader);
    h.U32(s.Info.fccType);
    h.U32(s.Info.fccHandler);
    h.U32(s.Info.dwFlags);
    h.U16(s.Info.wPriority);
    h.U16(s.Info.wLanguage);
    h.U32(s.Info.dwInitialFrames);
    h.U32(s.Info.dwScale);
    h.U32(s.Info.dwRate);
    h.U32(s.Info.dwStart);
    // Samples of completed parts only, so the header does not promise data that no index reaches
    // yet.
    h.U32(Low32(s.Length));
    h.U32(std::max(s.Info.dwSuggestedBufferSize, s.LargestChunk));
    h.U32(s.Info.dwQuality);
    h.U32(s.SampleSize ? s.SampleSize : s.Info.dwSampleSize);
    h.I16(s.Info.rcFrame.left);
    h.I16(s.Info.rcFrame.top);
    h.I16(s.Info.rcFrame.right);
    h.I16(s.Info.rcFrame.bottom);
    h.EndChunk(strh);
}

// Fixed room for the super index (entries of them); what it does not use is
// JUNK. A stream without data has no index (an empty one is not valid).
void PutSuperIndexRoom(TRiffBytes& h, const TAVILayout::TStream& s, uint32_t entries) {
    // The same for each stream whatever its index holds: with 2048 entries, 8 + 24 + 16 * 2048 =
    // 32800 bytes. Were it to vary, rewriting the header would move the 'movi' list. The index
    // must not outgrow the room, which is what RoomForPart is asked about before another part.
    size_t room = ChunkHeaderSize + SuperIndexHeaderSize + size_t(SuperIndexEntrySize) * entries;
    size_t roomStart = h.Size();
    if (!s.SuperIndex.empty()) {
        size_t indx = h.BeginChunk(ckidSuperIndex);
        // The entry size is stored in 32-bit units: 16 bytes are 4.
        h.U16(SuperIndexEntrySize / 4);
        h.U8(0);
        h.U8(AVI_INDEX_OF_INDEXES);
        h.U32(static_cast<uint32_t>(s.SuperIndex.size()));
        h.U32(s.ChunkId);
        h.Zeros(12);
        for (const TAVILayout::TSuperIndexEntry& e : s.SuperIndex) {
            h.U64(e.Offset);
            h.U32(e.Size);
            h.U32(e.Duration);
        }
        h.EndChunk(indx);
    }
    size_t rest = room - (h.Size() - roomStart);
    // What remains is a multiple of 16 beside an index and the whole room without one, so the 8
    // bytes of the JUNK header fit. One entry uses 48 of 32800 bytes and leaves a JUNK chunk with
    // 32744 zeros. A full index leaves nothing.
    if (rest > 0) {
        size_t junk = h.BeginChunk(ckidJUNK);
        h.Zeros(rest - ChunkHeaderSize);
        h.EndChunk(junk);
    }
}

// 'odml' with 'dmlh': the frame count of the whole file.
void PutExtendedHeader(TRiffBytes& h, const TAVILayout::TStream* video) {
    size_t odml = h.BeginList(ckidLIST, listtypeODML);
    size_t dmlh = h.BeginChunk(ckidExtendedHeader);
    h.U32(video ? Low32(video->Length) : 0);
    h.Zeros(ExtendedHeaderSize - 4);
    h.EndChunk(dmlh);
    h.EndChunk(odml);
}

}  // namespace

// Ends with the head of the first 'movi' list, so the first chunk follows directly.
std::vector<uint8_t> TAVILayout::Header() const {
    // An End of 0 marks a first part that is not committed; its sizes are not known yet, and
    // placeholders are written instead.
    const TPart* first = FParts.empty() || FParts[0].End == 0 ? nullptr : &FParts[0];
    const TStream* video = VideoStream();
    TRiffBytes h;
    h.U32(ckidRIFF);
    h.U32(first ? static_cast<uint32_t>(first->End - first->Start - ChunkHeaderSize) : 0);
    h.U32(formtypeAVI);

    size_t hdrl = h.BeginList(ckidLIST, listtypeHeader);
    PutMainHeader(h, FStreams, video);
    for (const TStream& s : FStreams) {
        size_t strl = h.BeginList(ckidLIST, listtypeStream);
        PutStreamHeader(h, s);
        size_t strf = h.BeginChunk(ckidStreamFormat);
        h.Bytes(s.Format.data(), s.Format.size());
        h.EndChunk(strf);
        PutSuperIndexRoom(h, s, FLimits.SuperIndexEntries);
        h.EndChunk(strl);
    }
    PutExtendedHeader(h, video);
    h.EndChunk(hdrl);

    // Written by hand, since the list's contents lie outside this buffer and EndChunk could not
    // measure them. Until the part is complete the size is 4, the list type alone.
    h.U32(ckidLIST);
    h.U32(first ? static_cast<uint32_t>(first->MoviEnd - first->MoviList - ChunkHeaderSize) : 4);
    h.U32(listtypeMovie);
    // The member of a local object would be copied without the move.
    return std::move(h.B);
}

// ---------------------------------------------------------------------------
// Parts and chunks

std::vector<uint8_t> TAVILayout::Begin() {
    FLaidOut = true;
    // Taken while FParts is still empty, so the sizes are the placeholders.
    std::vector<uint8_t> header = Header();
    // The header's last 12 bytes are the 'movi' list header, hence the subtraction. The part must
    // be added before StartPartCounters, which recognises the first part by the count of parts.
    FParts.push_back({0, header.size() - ListHeaderSize});
    StartPartCounters();
    FEnd = header.size();
    return header;
}

void TAVILayout::StartPartCounters() {
    FEntries.clear();
    FPartChunks.assign(FStreams.size(), 0);
    FPartIndexBytes = FParts.size() == 1 ? ChunkHeaderSize : 0;  // the empty idx1
}

std::vector<uint8_t> TAVILayout::BeginPart() {
    uint64_t start = FEnd;
    FParts.push_back({start, start + ListHeaderSize});
    StartPartCounters();
    TRiffBytes b;
    b.U32(ckidRIFF);
    // This size and the one of the list below stay 0 until the part ends; TPartEnd gives their
    // offsets and values.
    b.U32(0);
    b.U32(formtypeAVIX);
    b.U32(ckidLIST);
    b.U32(0);
    b.U32(listtypeMovie);
    FEnd += b.Size();
    return std::move(b.B);
}

// Counts the entries a stream has, one for the current part if it holds chunks of the stream, and
// one for the part to come. With room for 2048, a stream with 2046 entries and chunks in this part
// still passes; with 2047 it does not.
bool TAVILayout::RoomForPart() const {
    for (size_t s = 0; s < FStreams.size(); ++s)
        if (FStreams[s].SuperIndex.size() + (FPartChunks[s] ? 1 : 0) + 1 > FLimits.SuperIndexEntries) return false;
    return true;
}

// Index bytes one more chunk of the stream adds to the part being laid out.
uint64_t TAVILayout::MoreIndexBytes(int stream) const {
    // A stream's first chunk in a part also pays for the header of its ix## chunk. In the first
    // part that makes 8 + 32 + 16 = 56 bytes, then 24 for each later chunk; in other parts 40,
    // then 8.
    return StdIndexEntrySize + (FPartChunks[static_cast<size_t>(stream)] ? 0 : ChunkHeaderSize + StdIndexHeaderSize) +
           (InFirstPart() ? Idx1EntrySize : 0);
}

bool TAVILayout::Fits(int stream, uint32_t size) const {
    if (FEntries.empty()) return true;
    // The part's end if it were closed right after this chunk: the chunk with header and padding,
    // the indexes owed so far and what this chunk adds to them.
    uint64_t partEnd = FEnd + ChunkHeaderSize + RiffPadded(size) + FPartIndexBytes + MoreIndexBytes(stream);
    return partEnd <= FParts.back().Start + FLimits.PartSize;
}

uint64_t TAVILayout::PlaceChunk(int stream, uint32_t size, uint32_t samples, bool key) {
    const TStream& s = Stream(stream);
    uint64_t at = FEnd;
    // Must come before the stream's count is raised below, or the ix## header of its first chunk
    // would be left out of the sum.
    FPartIndexBytes += MoreIndexBytes(stream);
    // Every block of audio is a key.
    FEntries.push_back({static_cast<uint32_t>(at - FParts.back().Start), size, samples, static_cast<uint8_t>(stream),
                        key || s.SampleSize != 0});
    ++FPartChunks[static_cast<size_t>(stream)];
    FEnd += ChunkHeaderSize + RiffPadded(size);
    return at;
}

void TAVILayout::CountChunk(int stream, uint32_t size, uint32_t samples) {
    TStream& s = FStreams[static_cast<size_t>(stream)];
    s.WrittenSamples += samples;
    s.LargestChunk = std::max(s.LargestChunk, size);
}

// Changes nothing in the layout, so the caller can write the bytes first and commit only on
// success. keep may be less than the number of placed chunks, and the indexes then start where the
// first dropped chunk lay, but it must not exceed it.
TAVILayout::TPartEnd TAVILayout::PlanPartEnd(size_t keep) const {
    const TPart& part = FParts.back();
    const bool first = InFirstPart();
    const uint64_t base = part.MoviList + ChunkHeaderSize;  // the 'movi' list type
    uint64_t chunkEnd = part.MoviList + ListHeaderSize;
    if (keep > 0) {
        const TChunkEntry& last = FEntries[keep - 1];
        chunkEnd = part.Start + last.Offset + ChunkHeaderSize + RiffPadded(last.Size);
    }

    TPartEnd result;
    result.Keep = keep;
    result.Added.assign(FStreams.size(), TSuperIndexEntry{0, 0, 0});
    TRiffBytes out;
    for (size_t s = 0; s < FStreams.size(); ++s) {
        uint32_t count = 0;
        for (size_t i = 0; i < keep; ++i) count += FEntries[i].Stream == s;
        // A stream without kept chunks gets no ix## chunk; its Added entry keeps Size 0, which
        // CommitPartEnd skips.
        if (count == 0) continue;
        uint64_t at = chunkEnd + out.Size();
        size_t ix = out.BeginChunk(FStreams[s].IndexId);
        out.U16(StdIndexEntrySize / 4);
        out.U8(0);
        out.U8(AVI_INDEX_OF_CHUNKS);
        out.U32(count);
        out.U32(FStreams[s].ChunkId);
        out.U64(base);
        out.U32(0);
        uint64_t duration = 0;
        for (size_t i = 0; i < keep; ++i) {
            const TChunkEntry& e = FEntries[i];
            if (e.Stream != s) continue;
            // Points at the chunk's data, past its header, counted from the list type. The part's
            // first chunk begins 4 bytes after base, so its entry holds 12.
            out.U32(static_cast<uint32_t>(part.Start + e.Offset + ChunkHeaderSize - base));
            // The size field also carries the key state: the flag is set on chunks that are not
            // keys.
            out.U32(e.Size | (e.Key ? 0 : StdIndexNotKeyFrame));
            duration += e.Samples;
        }
        out.EndChunk(ix);
        // The size includes the 8 header bytes: an index of 3 chunks takes 8 + 24 + 3 * 8 = 56.
        result.Added[s] = {at, static_cast<uint32_t>(chunkEnd + out.Size() - at), Low32(duration)};
    }
    // Taken before idx1 is added: the ix## chunks belong to the 'movi' list, while idx1 follows it
    // inside the RIFF chunk.
    result.MoviEnd = chunkEnd + out.Size();
    if (first) {
        size_t idx1 = out.BeginChunk(ckidOldIndex);
        // One index for all streams together, in write order, unlike the ix## chunks with one
        // stream each.
        for (size_t i = 0; i < keep; ++i) {
            const TChunkEntry& e = FEntries[i];
            out.U32(FStreams[e.Stream].ChunkId);
            out.U32(e.Key ? AVIIF_KEYFRAME : 0);
            // Points at the chunk's header, not its data as in the ix## entries: the first chunk's
            // value is 4.
            out.U32(static_cast<uint32_t>(part.Start + e.Offset - base));
            out.U32(e.Size);
        }
        out.EndChunk(idx1);
    }
    result.End = chunkEnd + out.Size();
    result.IndexAt = chunkEnd;
    result.Index = std::move(out.B);
    result.RiffSizeAt = part.Start + 4;
    result.RiffSize = static_cast<uint32_t>(result.End - part.Start - ChunkHeaderSize);
    result.MoviSizeAt = part.MoviList + 4;
    result.MoviSize = static_cast<uint32_t>(result.MoviEnd - part.MoviList - ChunkHeaderSize);
    return result;
}

// Needs the same entries the plan was made from, so no chunk may be placed in between. Chunks
// beyond Keep are forgotten and reach neither Length nor FirstPartChunks. The counters of the
// ended part stay as they are until BeginPart resets them, which must happen before the next chunk
// is placed.
void TAVILayout::CommitPartEnd(const TPartEnd& end) {
    TPart& part = FParts.back();
    const bool first = InFirstPart();
    part.End = end.End;
    part.MoviEnd = end.MoviEnd;
    for (size_t i = 0; i < end.Keep; ++i) {
        TStream& s = FStreams[FEntries[i].Stream];
        s.Length += FEntries[i].Samples;
        if (first) ++s.FirstPartChunks;
    }
    for (size_t s = 0; s < FStreams.size(); ++s)
        if (end.Added[s].Size) FStreams[s].SuperIndex.push_back(end.Added[s]);
    FEnd = end.End;
    FEntries.clear();
}

// Finds the largest keep for PlanPartEnd that ends by limit, an offset in the file. The index
// bytes are summed again from the first chunk, because FPartIndexBytes covers all placed chunks.
// In the first part, a first chunk ending at 10000 needs a limit of at least 10000 + 8 + 56 =
// 10064.
size_t TAVILayout::ChunksWithin(uint64_t limit) const {
    const TPart& part = FParts.back();
    const bool first = InFirstPart();
    std::vector<uint32_t> counts(FStreams.size(), 0);
    uint64_t indexBytes = first ? ChunkHeaderSize : 0;
    size_t keep = 0;
    for (; keep < FEntries.size(); ++keep) {
        const TChunkEntry& e = FEntries[keep];
        uint64_t chunkEnd = part.Start + e.Offset + ChunkHeaderSize + RiffPadded(e.Size);
        uint64_t more = StdIndexEntrySize + (counts[e.Stream] ? 0 : ChunkHeaderSize + StdIndexHeaderSize) +
                        (first ? Idx1EntrySize : 0);
        // Chunks lie in write order and index bytes only grow, so no later chunk can fit once one
        // does not.
        if (chunkEnd + indexBytes + more > limit) break;
        indexBytes += more;
        ++counts[e.Stream];
    }
    return keep;
}

// Only the layout is wound back; cutting the file at the returned offset is left to the caller.
// Samples already counted by CountChunk remain in WrittenSamples.
uint64_t TAVILayout::DropPart() {
    uint64_t end = FParts.back().Start;
    FParts.pop_back();
    FEntries.clear();
    FEnd = end;
    return end;
}
