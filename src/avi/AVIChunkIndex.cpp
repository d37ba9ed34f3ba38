// Mapping frame numbers and audio block positions to chunks, and reading
// them: the idx1 scan, the OpenDML index scan and the index-less chunk walk.
// Each scan resumes where the last one stopped for the same stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"
#include "platform/avifile/AVIFile.h"

namespace {

// This is a whole number of entries, so a read capped by it fills the idx1 buffer at most exactly
// and never splits an entry at the buffer's end.
constexpr uint32_t Idx1BlockBytes = Idx1BlockEntries * sizeof(Idx1Entry);
// Readers of standard indexes round this down to whole entries before asking: with 12-byte entries
// a full request is 16380 bytes, or 1365 entries.
constexpr uint32_t StdIndexBlockBytes = 16384;
// An 'ix##' chunk: its chunk header, then the standard index header.
constexpr uint64_t StdIndexEntriesOffset = RiffChunkHeaderSize + sizeof(StandardIndexHeader);

// The lists the chunk walks enter to reach a stream's data chunks.
bool HoldsDataChunks(const ChunkLevel& chunk) {
    return chunk.IsList(formtypeAVI) || chunk.IsList(formtypeAVIX) || chunk.IsList(listtypeMovie) ||
           chunk.IsList(listtypeRecord);
}

// The range is half open: start 10 with 5 samples holds 10 to 14. With 0 samples it holds nothing,
// which is how a cleared Current fails the test. Subtracting after the first comparison avoids
// adding an unsigned count to a signed start.
bool InChunk(int64_t start, uint64_t samples, int64_t position) {
    return start <= position && position - start < static_cast<int64_t>(samples);
}

// Position -1 matches no request, since callers reject negative positions before they search. The
// other fields keep old values, so StartPosition must be tested before they are used.
void ForgetAll(AVIStreamRecord& record) {
    record.LastKey.StartPosition = -1;
    record.LastNonEmpty.StartPosition = -1;
}

// An audio chunk of size bytes at offset, met at the cursor: true when it
// holds position (Current then describes it); else the cursor moves past it.
// Without a sample size every non-empty chunk is one position.
bool StepAudioChunk(AVIStreamRecord& record, uint64_t size, uint64_t offset, int64_t position) {
    // The cursor is a reference into Current, so moving it changes Current.StartPosition while
    // ByteSize and Samples stay as Locate cleared them.
    int64_t& cursor = record.Current.StartPosition;
    const uint64_t sampleSize = record.Header.dwSampleSize;
    if (sampleSize == 0) {
        // An empty chunk takes up no position, so the cursor stays. CountChunksAsPositions leaves
        // out the same chunks, and the two must agree for the stream length to fit the scan.
        if (size == 0) return false;
        if (cursor == position) {
            record.Current = ChunkEntry{cursor, size, 1, offset};
            return true;
        }
        cursor += 1;
        return false;
    }
    // Bytes after the last whole sample are dropped. With samples of 4 bytes, a 10-byte chunk met
    // at cursor 100 gives n = 2 and 8 bytes: it holds 100 and 101, and the next chunk starts at
    // 102.
    const uint64_t n = size / sampleSize;
    if (InChunk(cursor, n, position)) {
        // The entry starts at the chunk's first sample, not at the position asked for; GetChunkAt
        // cuts off the front where needed.
        record.Current = ChunkEntry{cursor, n * sampleSize, n, offset};
        return true;
    }
    cursor += static_cast<int64_t>(n);
    return false;
}

}  // namespace

// Without a buffer this reports the bytes and samples from start to the end of its chunk and reads
// no sample data. With a buffer it copies from as many successive chunks as count and bufferSize
// allow. The result is true when at least one sample was reported or copied.
bool TAVIFileReader::ReadSamples(int32_t stream, void* buffer, int64_t start, int64_t count, int32_t bufferSize,
                                 int64_t& bytes, int64_t& samples) {
    bytes = 0;
    samples = 0;
    AVIStreamRecord& record = Record(stream);
    const int64_t length = record.Header.dwLength;
    if (start < 0 || start >= length || count < 0 || bufferSize < 0 || (buffer && bufferSize == 0)) return false;

    // Scans move the cursors and remembered frames in the record and read through the shared
    // FStream and FIndexBlock, so one call at a time may search.
    std::lock_guard guard(FLock);
    ChunkEntry entry;
    if (!buffer) {
        // The size covers the rest of the chunk: when start lies inside a chunk of several
        // samples, GetChunkAt has already taken off what comes before it.
        if (!GetChunkAt(record, entry, start)) return false;
        // Callers allocate by this size: one larger than the whole file is a
        // broken index. A last chunk cut short by the file's end still reports
        // its size, and reading it gives the read error.
        if (entry.ByteSize > static_cast<uint64_t>(FFileSize < 0 ? 0 : FFileSize)) return false;
        bytes = static_cast<int64_t>(entry.ByteSize);
        samples = static_cast<int64_t>(entry.Samples);
        return samples > 0;
    }

    auto* out = static_cast<uint8_t*>(buffer);
    const uint64_t sampleSize = record.Header.dwSampleSize;
    uint64_t room = static_cast<uint64_t>(bufferSize);
    while (count > 0 && start < length) {
        // When a later chunk cannot be found the call returns false, yet bytes and samples still
        // state what was copied before it.
        if (!GetChunkAt(record, entry, start)) return false;
        uint64_t n = entry.Samples;
        uint64_t b = entry.ByteSize;
        // A chunk longer than the request is cut at a sample boundary: with 4-byte samples, count
        // 100 and a chunk of 250 samples, n becomes 100 and b 400. Without a sample size there is
        // no place to cut.
        if (n > static_cast<uint64_t>(count)) {
            if (sampleSize == 0) break;
            n = static_cast<uint64_t>(count);
            b = n * sampleSize;
        }
        if (b > room) {
            // A frame or packet that does not fit is left out whole. Those copied before it still
            // count; if it is the first one, samples is 0 and the call returns false.
            if (sampleSize == 0) break;
            n = room / sampleSize;
            b = n * sampleSize;
        }
        if (n == 0) return false;
        ReadExactly(FStream, entry.FileOffset, out, b);
        start += static_cast<int64_t>(n);
        count -= static_cast<int64_t>(n);
        bytes += static_cast<int64_t>(b);
        samples += static_cast<int64_t>(n);
        room -= b;
        out += b;
    }
    return samples > 0;
}

// For video, position becomes that of the latest key or non-empty frame at or before it. Audio
// positions answer for themselves and stay unchanged. On false, position is left as it was.
bool TAVIFileReader::FindNearest(int32_t stream, int32_t kind, int64_t& position) {
    AVIStreamRecord& record = Record(stream);
    if (position < 0 || position >= static_cast<int64_t>(record.Header.dwLength)) return false;

    std::lock_guard guard(FLock);
    if (record.IsAudio()) return kind == NearestKeyFrame || kind == NearestNonEmpty;
    if (!record.IsVideo()) return false;
    if (kind != NearestKeyFrame && kind != NearestNonEmpty) return false;

    // This must be a reference: Locate below updates the remembered frame, and the second call of
    // answers has to see the new value.
    const ChunkEntry& remembered = kind == NearestKeyFrame ? record.LastKey : record.LastNonEmpty;
    // The OpenDML scan restarts a standard index without forgetting frames
    // it passed later on: those never answer for an earlier position.
    const auto answers = [&] { return remembered.StartPosition >= 0 && remembered.StartPosition <= position; };
    // The scan has already reached position, so no later frame of this kind lies between the
    // remembered one and the cursor. With the cursor at 20 and the last key frame at 0, a request
    // for 10 gives 0 without reading.
    if (record.Current.StartPosition >= position && answers()) {
        position = remembered.StartPosition;
        return true;
    }
    // The position itself must be found first. An empty frame passes, because the scans give it
    // one sample and a size of 0.
    if (!Locate(record, true, position)) return false;
    // The scan may pass no suitable frame. The chunk walk, for one, never sets LastKey, as chunk
    // headers carry no key frame flag.
    if (!answers()) return false;
    position = remembered.StartPosition;
    return true;
}

// The remembered frames are tried before the cursor, because a scan towards position would start
// over if the cursor has passed it. Reading a key frame that FindNearest has just returned thus
// costs no new scan.
bool TAVIFileReader::GetChunkAt(AVIStreamRecord& record, ChunkEntry& entry, int64_t position) {
    if (position == record.LastKey.StartPosition) {
        entry = record.LastKey;
    } else if (position == record.LastNonEmpty.StartPosition) {
        entry = record.LastNonEmpty;
    } else {
        // Consecutive reads inside one audio chunk stay within Current and need no scan.
        if (!InChunk(record.Current.StartPosition, record.Current.Samples, position) &&
            !Locate(record, false, position))
            return false;
        const ChunkEntry& current = record.Current;
        if (current.StartPosition == position) {
            entry = current;
        } else {
            // Inside a chunk of several blocks: cut its front off.
            const uint64_t sampleSize = record.Header.dwSampleSize;
            // For a chunk at 100 with 50 samples of 4 bytes at file offset 5000, position 110
            // skips 10 samples: 160 bytes and 40 samples remain, at offset 5040.
            if (sampleSize == 0 || !InChunk(current.StartPosition, current.Samples, position)) return false;
            const auto skipped = static_cast<uint64_t>(position - current.StartPosition);
            entry.StartPosition = position;
            entry.ByteSize = current.ByteSize - skipped * sampleSize;
            entry.Samples = current.Samples - skipped;
            entry.FileOffset = current.FileOffset + skipped * sampleSize;
        }
    }
    return entry.Samples != 0;
}

// Callers judge success by Current.Samples, so the return values of the three scans are not used
// here.
bool TAVIFileReader::Locate(AVIStreamRecord& record, bool hint, int64_t position) {
    // The cursor may stand here after a hit or after a scan that ran out. Samples tells them
    // apart, and asking again for the position just past the last chunk costs no scan.
    if (record.Current.StartPosition == position) return record.Current.Samples > 0;
    // StartPosition is kept, since it is the cursor from which the scan resumes. The rest is
    // cleared so that a scan without a hit leaves Samples at 0.
    record.Current.ByteSize = 0;
    record.Current.Samples = 0;
    record.Current.FileOffset = 0;
    if (UsesIdx1())
        ScanIdx1(record, position);
    else if (UsesSuperIndex())
        ScanSuperIndex(record, hint, position);
    else
        ScanChunks(record, position);
    return record.Current.Samples > 0;
}

// At most one of these two tests holds, as FIsOpenDML decides between them. Without an idx1 or
// without the header's index flag both fail, even for OpenDML, and the callers walk the chunks
// instead.
bool TAVIFileReader::UsesIdx1() const { return FHasIdx1 && (FMainHeader.dwFlags & AVIF_HASINDEX) != 0 && !FIsOpenDML; }
bool TAVIFileReader::UsesSuperIndex() const {
    return FHasIdx1 && (FMainHeader.dwFlags & AVIF_HASINDEX) != 0 && FIsOpenDML;
}

// Between calls the cursor is the position of the entry at Idx1ReadIndex, and Idx1Position is that
// entry's byte offset in the index. These must move together, or positions and chunks drift apart.
bool TAVIFileReader::ScanIdx1(AVIStreamRecord& record, int64_t position) {
    int64_t& cursor = record.Current.StartPosition;
    // Entries can only be counted forwards, so an earlier position means starting from the first
    // entry. A count of 0 forces a fresh block to be read.
    if (cursor < 0 || cursor > position) {
        record.Idx1Position = 0;
        record.Idx1ReadIndex = 0;
        record.Idx1Count = 0;
        cursor = 0;
        ForgetAll(record);
    }
    if (!record.Idx1Buffer) record.Idx1Buffer = std::make_unique<Idx1Block>();
    Idx1Block& block = *record.Idx1Buffer;
    const bool video = record.IsVideo();
    const bool audio = record.IsAudio();

    for (;;) {
        if (record.Idx1ReadIndex >= record.Idx1Count) {
            // Taking the smaller value keeps the unsigned subtraction below from wrapping.
            const uint64_t consumed = std::min<uint64_t>(record.Idx1Position, FIdx1Size);
            uint64_t left = FIdx1Size - consumed;
            if (left < sizeof(Idx1Entry)) return false;
            // A partial entry at the end of the index is never asked for.
            left -= left % sizeof(Idx1Entry);
            const int32_t got = ReadUpTo(FStream, FIdx1Offset + record.Idx1Position, block.data(),
                                         static_cast<int32_t>(std::min<uint64_t>(left, Idx1BlockBytes)));
            record.Idx1ReadIndex = 0;
            // A short read may end inside an entry. That part is dropped here and read again
            // later, because Idx1Position advances by whole entries.
            record.Idx1Count = static_cast<uint32_t>(got) / sizeof(Idx1Entry);
            // The file ends inside the index: nothing more to find.
            if (record.Idx1Count == 0) return false;
            // An index whose first chunk sits right after the 'movi' type holds
            // file offsets, not offsets from the 'movi' list.
            if (record.Idx1Position == 0 && block[0].dwChunkOffset == FMoviBase + 4) FMoviBase = 0;
        }
        const Idx1Entry& index = block[record.Idx1ReadIndex];
        if (SameChunkStream(index.ckid, record.ChunkId)) {
            // Index offsets point at the chunk header, so its 8 bytes are added. With the base at
            // 2000, a relative offset of 4 gives 2012; an index of file offsets says 2004 with
            // base 0 and gives the same.
            const uint64_t dataOffset = FMoviBase + index.dwChunkOffset + RiffChunkHeaderSize;
            if (video) {
                if (ChunkKind(index.ckid) != ChunkKindPaletteChange) {
                    const ChunkEntry chunk{cursor, index.dwChunkLength, 1, dataOffset};
                    if (index.dwChunkLength > 0) {
                        // The frame is remembered before the position test, so a frame at position
                        // itself can be the answer of FindNearest.
                        record.LastNonEmpty = chunk;
                        if (index.dwFlags & AVIIF_KEYFRAME) record.LastKey = chunk;
                    }
                    if (cursor == position) {
                        record.Current = chunk;
                        return true;
                    }
                }
                // Chunks flagged as taking no time, as palette changes usually are, do not move
                // the frame number. PaletteChanges has to count by the same rule.
                if (!(index.dwFlags & AVIIF_NOTIME)) cursor += 1;
            } else if (audio && StepAudioChunk(record, index.dwChunkLength, dataOffset, position)) {
                return true;
            }
        }
        // A hit returns before this step, so the next scan meets the same entry again with the
        // cursor unchanged and counts it then.
        ++record.Idx1ReadIndex;
        record.Idx1Position += sizeof(Idx1Entry);
    }
}

// The durations in the super index choose the standard index, then its entries are counted up to
// position. With durations 100, 100 and 50, position 150 lies in the second, which starts at 100.
bool TAVIFileReader::ScanSuperIndex(AVIStreamRecord& record, bool hint, int64_t position) {
    const std::vector<SuperIndexEntry>& super = record.SuperIndex;
    const size_t entryCount = super.size();
    // Entry `last` holds position; start is where it begins.
    size_t last = 0;
    int64_t start = 0;
    while (last < entryCount && start + super[last].dwDuration <= position) start += super[last++].dwDuration;
    size_t first = last;
    if (hint) {
        // Scan from the remembered frames on, so that they stay known.
        const int64_t m = std::min(record.LastNonEmpty.StartPosition, record.LastKey.StartPosition);
        if (m >= 0 && m < position) {
            first = 0;
            start = 0;
            while (first < entryCount && start + super[first].dwDuration <= m) start += super[first++].dwDuration;
        }
    }

    const uint64_t entrySize = record.StdEntrySize;
    // Entry sizes are divisors below, so 0 must leave here.
    if (entrySize == 0) return false;
    // The block is shared by the reader's streams, so its content does not last between calls. A
    // resumed scan reads again from StdConsumed.
    if (FIndexBlock.size() < StdIndexBlockBytes) FIndexBlock.resize(StdIndexBlockBytes);
    const uint16_t kind = ChunkKind(record.ChunkId);
    const bool video = kind == ChunkKindUncompressed || kind == ChunkKindCompressed;
    const bool audio = kind == ChunkKindWave;
    const uint64_t sampleSize = record.Header.dwSampleSize;
    int64_t& cursor = record.Current.StartPosition;

    for (size_t j = first; j <= last && j < entryCount; ++j) {
        // The scan resumes where it stopped if it is in the same index and not past position.
        // Otherwise the cursor is set from the durations, so a miscount inside one index does not
        // carry over into the next.
        if (record.CurrentSuper != static_cast<int32_t>(j) || cursor > position) {
            cursor = start;
            record.CurrentSuper = static_cast<int32_t>(j);
            record.StdConsumed = 0;
        }
        const SuperIndexEntry& standard = super[j];
        start += standard.dwDuration;
        // Positions of packet audio skip empty entries: its entries in use bound it instead.
        uint64_t budget = audio && sampleSize == 0 ? record.StdEntriesInUse[j] : standard.dwDuration;
        while (budget > 0) {
            const uint64_t used = StdIndexEntriesOffset + record.StdConsumed;
            // Testing dwSize against used first keeps the subtraction from wrapping when the index
            // chunk is smaller than its headers.
            if (standard.dwSize < used || standard.dwSize - used < entrySize) break;
            uint64_t want = std::min<uint64_t>(standard.dwSize - used, StdIndexBlockBytes);
            want -= want % entrySize;
            const int32_t got =
                ReadUpTo(FStream, standard.qwOffset + used, FIndexBlock.data(), static_cast<int32_t>(want));
            const uint64_t entries = static_cast<uint64_t>(got) / entrySize;
            if (entries == 0) break;
            for (uint64_t k = 0; k < entries && budget > 0; ++k) {
                const uint8_t* p = FIndexBlock.data() + k * entrySize;
                const uint32_t rawSize = GetLE32(p + 4);
                // The top bit of the size field marks a frame that is not a key frame; the
                // remaining 31 bits are the length.
                const uint64_t size = rawSize & ~StdIndexNotKeyFrame;
                // These offsets lead to the chunk's data itself, counted from the base of this
                // standard index, so no header size is added as it is for idx1.
                const uint64_t dataOffset = record.BaseOffsets[j] + GetLE32(p);
                if (video) {
                    const ChunkEntry chunk{cursor, size, 1, dataOffset};
                    if (size > 0) {
                        record.LastNonEmpty = chunk;
                        if (!(rawSize & StdIndexNotKeyFrame)) record.LastKey = chunk;
                    }
                    if (cursor == position) {
                        record.Current = chunk;
                        return true;
                    }
                    cursor += 1;
                } else if (audio && StepAudioChunk(record, size, dataOffset, position)) {
                    return true;
                }
                // Like the idx1 scan, a hit returns before this line, and the entry found is met
                // again on resuming.
                record.StdConsumed += entrySize;
                --budget;
            }
        }
    }
    return false;
}

// The entries in use of every standard index of the stream, bounded by the
// room of their chunks.
template <class TVisit>
void TAVIFileReader::VisitStandardIndexes(AVIStreamRecord& record, TVisit&& visit) {
    // The visit keeps its own offset and leaves the cursor, CurrentSuper and StdConsumed alone,
    // but it overwrites FIndexBlock.
    const uint64_t entrySize = record.StdEntrySize;
    if (entrySize == 0) return;
    if (FIndexBlock.size() < StdIndexBlockBytes) FIndexBlock.resize(StdIndexBlockBytes);
    for (size_t j = 0; j < record.SuperIndex.size(); ++j) {
        const SuperIndexEntry& standard = record.SuperIndex[j];
        const uint64_t room = standard.dwSize < StdIndexEntriesOffset ? 0 : standard.dwSize - StdIndexEntriesOffset;
        // The stated count is capped by what the chunk can hold: 2000 entries of 8 bytes in a room
        // of 12000 bytes become 1500.
        uint64_t left = std::min<uint64_t>(record.StdEntriesInUse[j], room / entrySize) * entrySize;
        uint64_t offset = standard.qwOffset + StdIndexEntriesOffset;
        while (left > 0) {
            uint64_t want = std::min<uint64_t>(left, StdIndexBlockBytes);
            want -= want % entrySize;
            const int32_t got = ReadUpTo(FStream, offset, FIndexBlock.data(), static_cast<int32_t>(want));
            const uint64_t entries = static_cast<uint64_t>(got) / entrySize;
            // A short file ends the visit of this index; the following ones are still tried.
            if (entries == 0) break;
            for (uint64_t k = 0; k < entries; ++k)
                visit(uint64_t{GetLE32(FIndexBlock.data() + k * entrySize + 4) & ~StdIndexNotKeyFrame},
                      static_cast<int64_t>(j));
            offset += entries * entrySize;
            left -= entries * entrySize;
        }
    }
}

// Calls visit with the data size of each chunk of the stream in file or index order, empty ones
// and palette changes included. The second argument is the number of the standard index, or -1 for
// the other two sources. No lock is taken here, so the callers hold FLock.
template <class TVisit>
void TAVIFileReader::VisitChunks(AVIStreamRecord& record, TVisit&& visit) {
    if (UsesSuperIndex()) {
        VisitStandardIndexes(record, visit);
    } else if (UsesIdx1()) {
        // A block of its own keeps the entries in Idx1Buffer valid for a scan that resumes later.
        std::vector<Idx1Entry> block(Idx1BlockEntries);
        for (uint64_t done = 0; FIdx1Size - done >= sizeof(Idx1Entry);) {
            uint64_t want = std::min<uint64_t>(FIdx1Size - done, Idx1BlockBytes);
            want -= want % sizeof(Idx1Entry);
            const int32_t got = ReadUpTo(FStream, FIdx1Offset + done, block.data(), static_cast<int32_t>(want));
            const uint32_t entries = static_cast<uint32_t>(got) / sizeof(Idx1Entry);
            if (entries == 0) return;
            for (uint32_t k = 0; k < entries; ++k)
                if (SameChunkStream(block[k].ckid, record.ChunkId)) visit(uint64_t{block[k].dwChunkLength}, int64_t{-1});
            done += uint64_t{entries} * sizeof(Idx1Entry);
        }
    } else {
        // A separate walk leaves the stream's WalkStack, and the chunk where its scan stopped,
        // untouched.
        auto walk = std::make_unique<ChunkStack>();
        ResetChunkStack(*walk);
        while (NextChunk(FStream, *walk)) {
            const ChunkLevel& chunk = walk->Top();
            if (!chunk.IsList() && SameChunkStream(chunk.Id, record.ChunkId))
                visit(chunk.DataSize, int64_t{-1});
            else if (HoldsDataChunks(chunk))
                Descend(*walk);
        }
    }
}

// ScanSuperIndex finds its index by durations in samples, so durations that do not add up to the
// stream length are replaced by measured ones. If two indexes state 10 each for a length of 48000,
// and each covers 96000 bytes of 4-byte samples in whole-sample chunks, both become 24000.
void TAVIFileReader::MeasureAudioDurations(AVIStreamRecord& record) {
    const uint64_t sampleSize = record.Header.dwSampleSize;
    if (!record.IsAudio() || ChunkKind(record.ChunkId) != ChunkKindWave || sampleSize == 0 || record.StdEntrySize == 0)
        return;
    uint64_t stated = 0;
    for (const SuperIndexEntry& entry : record.SuperIndex) stated += entry.dwDuration;
    if (stated == record.Header.dwLength) return;

    std::vector<uint64_t> blocks(record.SuperIndex.size(), 0);
    // Dividing chunk by chunk drops the same partial samples as StepAudioChunk does. Dividing the
    // total instead could give more samples than the cursor counts.
    VisitStandardIndexes(record, [&](uint64_t size, int64_t j) { blocks[static_cast<size_t>(j)] += size / sampleSize; });
    for (size_t j = 0; j < blocks.size(); ++j)
        record.SuperIndex[j].dwDuration = static_cast<uint32_t>(std::min<uint64_t>(blocks[j], UINT32_MAX));
}

TAudioChunkSummary TAVIFileReader::SummarizeAudioChunks(int32_t stream) {
    AVIStreamRecord& record = Record(stream);
    TAudioChunkSummary summary;
    if (!record.IsAudio()) return summary;
    const uint16_t blockAlign = FormatBlockAlign(record.Format);
    std::lock_guard guard(FLock);
    VisitChunks(record, [&](uint64_t size, int64_t) {
        // Empty chunks are neither counted nor tested against the block size.
        if (size == 0) return;
        ++summary.Chunks;
        // One odd chunk is enough: with blocks of 4 bytes, a chunk of 10 clears the flag. A format
        // without a block size clears it at the first chunk that holds data.
        if (blockAlign == 0 || size % blockAlign != 0) summary.WholeBlocks = false;
    });
    return summary;
}

// Turns an audio stream into one where each non-empty chunk is a single position: chunks of 400, 0
// and 300 bytes give a length of 2. Positions obtained before the call no longer mean the same
// place.
void TAVIFileReader::CountChunksAsPositions(int32_t stream) {
    AVIStreamRecord& record = Record(stream);
    if (!record.IsAudio()) return;
    std::lock_guard guard(FLock);
    uint64_t chunks = 0;
    std::vector<uint32_t> perIndex(record.SuperIndex.size(), 0);
    VisitChunks(record, [&](uint64_t size, int64_t j) {
        if (size == 0) return;
        ++chunks;
        if (j >= 0) ++perIndex[static_cast<size_t>(j)];
    });
    // A sample size of 0 is what switches StepAudioChunk, ReadSamples and the budget in
    // ScanSuperIndex to whole chunks.
    record.Header.dwSampleSize = 0;
    record.Header.dwLength = static_cast<uint32_t>(std::min<uint64_t>(chunks, UINT32_MAX));
    // The durations must use the new unit too, as ScanSuperIndex adds them up to find the index
    // that holds a position.
    for (size_t j = 0; j < perIndex.size(); ++j) record.SuperIndex[j].dwDuration = perIndex[j];
    // Positions mean chunks now: every scan starts over.
    record.Current = ChunkEntry{};
    ForgetAll(record);
    // No entry has number -1, so the next scan sets its cursor from the start of the index it
    // opens.
    record.CurrentSuper = -1;
    record.StdConsumed = 0;
}

bool TAVIFileReader::ScanChunks(AVIStreamRecord& record, int64_t position) {
    if (!record.WalkStack) {
        record.WalkStack = std::make_unique<ChunkStack>();
        ResetChunkStack(*record.WalkStack);
    }
    ChunkStack& walk = *record.WalkStack;
    int64_t& cursor = record.Current.StartPosition;
    // Resuming looks again at the chunk where the last scan stopped.
    bool lookAgain = true;
    // After a rewind there is no earlier chunk to look at again, so the loop must begin by
    // fetching the first one.
    if (cursor < 0 || cursor > position) {
        ResetChunkStack(walk);
        cursor = 0;
        ForgetAll(record);
        lookAgain = false;
    }
    const bool video = record.IsVideo();
    const bool audio = record.IsAudio();

    for (;;) {
        // The chunk of the last hit was not counted then. It is examined again before the walk
        // moves on, or the cursor would fall one chunk behind.
        if (!lookAgain || walk.Top().Id == 0) {
            if (!NextChunk(FStream, walk)) {
                // The walk is over: a later scan has no chunk to look at again.
                walk.Top().Id = 0;
                return false;
            }
        }
        lookAgain = false;
        const ChunkLevel& chunk = walk.Top();
        if (!chunk.IsList() && SameChunkStream(chunk.Id, record.ChunkId)) {
            const ChunkEntry found{cursor, chunk.DataSize, 1, chunk.DataOffset()};
            if (video) {
                // A chunk header has no flag for taking no time, so palette changes are recognised
                // by their kind and leave the frame number alone.
                if (ChunkKind(chunk.Id) == ChunkKindPaletteChange) continue;
                if (chunk.DataSize > 0) record.LastNonEmpty = found;
                if (cursor == position) {
                    record.Current = found;
                    return true;
                }
                cursor += 1;
            } else if (audio && StepAudioChunk(record, chunk.DataSize, chunk.DataOffset(), position)) {
                return true;
            }
        } else if (HoldsDataChunks(chunk)) {
            // A list is entered here, so the next step of the walk reaches the chunks inside it.
            Descend(walk);
        }
    }
}

namespace {

// An AVIPALCHANGE: first entry, count (0: 256), flags, then red, green, blue, flags per entry.
AVIPaletteChange ParsePaletteChange(const uint8_t* data, uint32_t size, int64_t position) {
    AVIPaletteChange change;
    change.Position = position;
    // Data too short for the header gives a change with its position and no colours.
    if (size < 4) return change;
    change.FirstEntry = data[0];
    const uint32_t count = data[1] == 0 ? 256 : data[1];
    // An entry must lie whole within the data and inside the 256 colours. With 10 bytes of data
    // just one entry fits; from first entry 250 at most 6 are taken, whatever the count says.
    for (uint32_t i = 0; i < count && 4 + 4 * i + 3 < size && change.FirstEntry + i < 256; ++i) {
        const uint8_t* e = data + 4 + 4 * i;
        // Red goes to the high byte and blue to the low one: bytes 11, 22, 33 in hex become
        // 112233. The entry's flags byte is dropped.
        change.Colours.push_back(e[2] | (e[1] << 8) | (uint32_t(e[0]) << 16));
    }
    return change;
}

// The largest AVIPALCHANGE: its header and 256 entries.
constexpr uint32_t MaxPaletteChangeBytes = 4 + 256 * 4;

}  // namespace

// Each change carries the number of frames counted before it, which is the frame from which it
// applies: after frames 0, 1 and 2 its position is 3. The cursor and the walk are local, so the
// stream's own scans can resume as before.
std::vector<AVIPaletteChange> TAVIFileReader::PaletteChanges(int32_t stream) {
    AVIStreamRecord& record = Record(stream);
    std::vector<AVIPaletteChange> changes;
    if (!record.IsVideo()) return changes;
    std::lock_guard guard(FLock);
    uint8_t data[MaxPaletteChangeBytes];
    int64_t cursor = 0;
    const bool hasIndex = FHasIdx1 && (FMainHeader.dwFlags & AVIF_HASINDEX) != 0;
    if (hasIndex && !FIsOpenDML) {
        // The frames as the idx1 scan counts them.
        std::vector<Idx1Entry> block(Idx1BlockEntries);
        // The base is corrected in a local copy, so the result is the same whether or not ScanIdx1
        // has already set FMoviBase to 0.
        uint64_t base = FMoviBase;
        for (uint64_t done = 0; done + sizeof(Idx1Entry) <= FIdx1Size;) {
            const uint64_t want = std::min<uint64_t>(FIdx1Size - done, Idx1BlockBytes) / sizeof(Idx1Entry) * sizeof(Idx1Entry);
            const int32_t got = ReadUpTo(FStream, FIdx1Offset + done, block.data(), static_cast<int32_t>(want));
            const uint32_t entries = static_cast<uint32_t>(got) / sizeof(Idx1Entry);
            if (entries == 0) break;
            if (done == 0 && block[0].dwChunkOffset == FMoviBase + 4) base = 0;
            for (uint32_t k = 0; k < entries; ++k) {
                const Idx1Entry& e = block[k];
                if (!SameChunkStream(e.ckid, record.ChunkId)) continue;
                if (ChunkKind(e.ckid) == ChunkKindPaletteChange) {
                    // The length comes from the file, so it is cut to the size of data before
                    // reading.
                    const uint32_t n = std::min(e.dwChunkLength, MaxPaletteChangeBytes);
                    const uint64_t at = base + e.dwChunkOffset + RiffChunkHeaderSize;
                    const int32_t read = ReadUpTo(FStream, at, data, static_cast<int32_t>(n));
                    // A negative read result counts as 0 bytes and gives a change without colours.
                    // The index entry still takes part in the counting below.
                    changes.push_back(ParsePaletteChange(data, static_cast<uint32_t>(std::max(read, 0)), cursor));
                }
                if (!(e.dwFlags & AVIIF_NOTIME)) cursor += 1;
            }
            done += uint64_t(entries) * sizeof(Idx1Entry);
        }
        return changes;
    }
    // The frames as the chunk walk counts them.
    ChunkStack walk;
    ResetChunkStack(walk);
    while (NextChunk(FStream, walk)) {
        const ChunkLevel& chunk = walk.Top();
        if (!chunk.IsList() && SameChunkStream(chunk.Id, record.ChunkId)) {
            // Empty frames count here too, as they do in ScanChunks, so both give a frame the same
            // number.
            if (ChunkKind(chunk.Id) != ChunkKindPaletteChange) {
                cursor += 1;
                continue;
            }
            const uint32_t n = ReadChunkData(FStream, walk, data, MaxPaletteChangeBytes);
            changes.push_back(ParsePaletteChange(data, n, cursor));
        } else if (HoldsDataChunks(chunk)) {
            Descend(walk);
        }
    }
    return changes;
}
