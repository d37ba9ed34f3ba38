/*
 * Parses an AVI file once, during construction, into a table of stream records that key lookups
 * then read. Parse walks the chunk tree on one ChunkStack; ParseList decides which lists are
 * entered, and the stream number it advances tells ParseStreamChunk whose record to fill. The main
 * header has to come before the stream lists, because its stream count bounds the records that may
 * be filled. A malformed structure raises EAVIFileError, while chunk data that runs past the end
 * of the file raises EReadError.
 */
#include "avi/AVIFileReader.h"

#include <bit>
#include <cstring>

#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/Streams.h"
#include "platform/avifile/AVIFile.h"

static_assert(std::endian::native == std::endian::little, "AVI structures are read as stored, little-endian");

namespace {

// '00db' for video and '00wb' for audio, with the stream number's two digits.
FOURCC DataChunkId(int32_t stream, FOURCC type) {
    if (type == streamtypeVIDEO) return StreamChunkId(stream, 'd', 'b');
    if (type == streamtypeAUDIO) return StreamChunkId(stream, 'w', 'b');
    return 0;
}

}  // namespace

uint16_t FormatBlockAlign(const std::vector<uint8_t>& format) {
    uint16_t blockAlign = 0;
    // nBlockAlign is the two bytes at offset 12, so a format of 14 bytes is the shortest that
    // yields a value.
    if (format.size() >= offsetof(WAVEFORMATEX, nBlockAlign) + sizeof blockAlign)
        blockAlign = GetLE16(format.data() + offsetof(WAVEFORMATEX, nBlockAlign));
    return blockAlign;
}

namespace {

// Puts every scan position of the stream at "none"; -1 is used because 0 is a real frame, block
// and super index entry.
void StartScans(AVIStreamRecord& record) {
    record.Current.StartPosition = -1;
    record.LastKey.StartPosition = -1;
    record.LastNonEmpty.StartPosition = -1;
    record.CurrentSuper = -1;
}

}  // namespace

bool AVIStreamRecord::IsVideo() const { return Header.fccType == streamtypeVIDEO; }
bool AVIStreamRecord::IsAudio() const { return Header.fccType == streamtypeAUDIO; }

TAVIFileReader::TAVIFileReader(TLargeStream& stream) : FStream(stream) { Parse(); }

// FOwnedStream is declared before FStream in the class, so the file is already open when FStream
// binds to it.
TAVIFileReader::TAVIFileReader(const std::string& fileName)
    : FOwnedStream(std::make_unique<TLargeFileStream>(fileName, fmOpenRead | fmShareDenyWrite)), FStream(*FOwnedStream) {
    Parse();
}

TAVIFileReader::~TAVIFileReader() = default;

void TAVIFileReader::CheckInFile(uint64_t offset, uint64_t count) const {
    // An unknown (negative) size counts as 0, so any non-zero count is then refused. Comparing
    // count with size - offset, after offset is known to be within size, avoids the wrap that
    // offset + count could have: size 100, offset 90 and count 11 fails because 11 > 10.
    const auto size = static_cast<uint64_t>(FFileSize < 0 ? 0 : FFileSize);
    if (offset > size || count > size - offset) throw EReadError(Tr(SReadError));
}

void TAVIFileReader::Parse() {
    FFileSize = FStream.GetSize();
    ChunkStack stack;
    ResetChunkStack(stack);
    int32_t stream = -1;  // the 'strl' list being read
    bool first = true;
    bool haveMainHeader = false;
    while (NextChunk(FStream, stack)) {
        const ChunkLevel& chunk = stack.Top();
        if (first) {
            // RIFF chunks are stored as LIST, so IsList also matches the outermost 'RIFF' chunk
            // with its 'AVI ' type.
            if (!chunk.IsList(formtypeAVI)) throw EAVIFileError(Tr(SAVIInvalidFile));
            first = false;
        }
        if (chunk.IsList()) {
            // May push a level onto the stack, after which chunk refers to the parent. A list that
            // is not entered is stepped over by the next NextChunk.
            ParseList(stack, stream);
        } else if (chunk.Id == ckidMainHeader) {
            ReadMainHeader(stack);
            haveMainHeader = true;
        } else if (chunk.Id == ckidOldIndex) {
            FHasIdx1 = true;
            FIdx1Offset = chunk.DataOffset();
            // No bits are lost: outside lists DataSize is the 32-bit size from the chunk header.
            FIdx1Size = static_cast<uint32_t>(chunk.DataSize);
        } else if (AVIStreamRecord* record = StreamBeingParsed(stream)) {
            ParseStreamChunk(*record, stream, stack);
        }
    }
    // An empty file, or one that is not RIFF at all, has no first chunk.
    if (first || !haveMainHeader) throw EAVIFileError(Tr(SAVIInvalidFile));
    // Waits until the walk is over, when the stream headers and super indexes it compares have all
    // been read.
    for (int32_t i = 0; i < FStreamCount; ++i) MeasureAudioDurations(FRecords[static_cast<size_t>(i)]);
}

AVIStreamRecord* TAVIFileReader::StreamBeingParsed(int32_t stream) {
    // Null before the first 'strl', before the main header (the count is still 0) and for lists
    // beyond the announced count.
    return stream >= 0 && stream < FStreamCount ? &FRecords[static_cast<size_t>(stream)] : nullptr;
}

// Lists of headers are entered; the data lists are only noted.
void TAVIFileReader::ParseList(ChunkStack& stack, int32_t& stream) {
    const ChunkLevel& chunk = stack.Top();
    switch (chunk.ListType) {
        case formtypeAVI:
        case listtypeHeader:
            Descend(stack);
            break;
        case listtypeStream:
            // Counts the list even when it gets no record, so the check at 'movi' notices surplus
            // lists: with dwStreams 2, a third 'strl' makes stream 2, which differs from 1. Too
            // few lists fail there as well.
            ++stream;
            if (AVIStreamRecord* record = StreamBeingParsed(stream)) {
                StartScans(*record);
                Descend(stack);
            }
            break;
        case formtypeAVIX:
            FIsOpenDML = true;
            break;
        case listtypeMovie:
            if (stream != FStreamCount - 1) throw EAVIFileError(Tr(SAVIInvalidFile));
            // Only the first 'movi' sets the base. It skips the id and size: a list at 2048 gives
            // 2056, where the type is stored.
            if (FMoviBase == 0) FMoviBase = chunk.Offset + RiffChunkHeaderSize;
            break;
        default:
            break;
    }
}

void TAVIFileReader::ReadMainHeader(const ChunkStack& stack) {
    // Cleared first because ReadChunkData copies no more than the chunk holds; fields missing from
    // a short chunk stay 0, and a missing dwStreams is thus refused below.
    FMainHeader = MainAVIHeader{};
    ReadChunkData(FStream, stack, &FMainHeader, sizeof FMainHeader);
    if (FMainHeader.dwStreams < 1 || FMainHeader.dwStreams >= MaxStreams) throw EAVIFileError(Tr(SAVIInvalidFile));
    FStreamCount = static_cast<int32_t>(FMainHeader.dwStreams);
}

// A chunk of the stream's 'strl' list.
void TAVIFileReader::ParseStreamChunk(AVIStreamRecord& record, int32_t stream, const ChunkStack& stack) {
    const ChunkLevel& chunk = stack.Top();
    switch (chunk.Id) {
        case ckidStreamHeader:
            record.Header = AVIStreamHeader{};
            ReadChunkData(FStream, stack, &record.Header, sizeof record.Header);
            // Saved here because the 'strf' case overwrites dwSampleSize for audio; that case also
            // depends on the fccType just read.
            record.StoredSampleSize = record.Header.dwSampleSize;
            record.ChunkId = DataChunkId(stream, record.Header.fccType);
            break;
        case ckidStreamFormat:
            ReadWholeChunk(chunk, record.Format);
            // An audio stream's unit is nBlockAlign; a format too short to hold it counts as 0.
            if (record.IsAudio()) record.Header.dwSampleSize = FormatBlockAlign(record.Format);
            break;
        case ckidStreamName:
            ReadWholeChunk(chunk, record.Name);
            break;
        case ckidSuperIndex:
            ReadSuperIndex(record, stack);
            break;
        default:
            break;
    }
}

template <class TBytes>
void TAVIFileReader::ReadWholeChunk(const ChunkLevel& chunk, TBytes& out) {
    CheckInFile(chunk.DataOffset(), chunk.DataSize);
    // Sized only after the range check, and without the pad byte; an empty chunk leaves out empty.
    out.assign(chunk.DataSize, 0);
    ReadExactly(FStream, chunk.DataOffset(), out.data(), chunk.DataSize);
}

void TAVIFileReader::ReadSuperIndex(AVIStreamRecord& record, const ChunkStack& stack) {
    FIsOpenDML = true;
    const ChunkLevel& chunk = stack.Top();
    SuperIndexHeader header{};
    ReadChunkData(FStream, stack, &header, sizeof header);
    // Computed in 64 bits, since a 32-bit entry count times the entry size can exceed 32 bits.
    // Below, DataSize is compared with the header size before the subtraction, which would
    // otherwise wrap.
    const uint64_t entryBytes = uint64_t{header.nEntriesInUse} * sizeof(SuperIndexEntry);
    if (header.wLongsPerEntry != 4 || header.nEntriesInUse == 0 || header.bIndexType != AVI_INDEX_OF_INDEXES ||
        chunk.DataSize < sizeof header || chunk.DataSize - sizeof header < entryBytes)
        throw EAVIFileError(Tr(SAVIInvalidFile));
    // Replaces the id that 'strh' derived from the stream number.
    record.ChunkId = header.dwChunkId;

    const uint64_t entriesOffset = chunk.DataOffset() + sizeof header;
    CheckInFile(entriesOffset, entryBytes);
    record.SuperIndex.assign(header.nEntriesInUse, SuperIndexEntry{});
    ReadExactly(FStream, entriesOffset, record.SuperIndex.data(), entryBytes);

    // Both arrays run parallel to SuperIndex: element j describes the standard index that entry j
    // points to.
    record.BaseOffsets.assign(record.SuperIndex.size(), 0);
    record.StdEntriesInUse.assign(record.SuperIndex.size(), 0);
    for (size_t j = 0; j < record.SuperIndex.size(); ++j) {
        StandardIndexHeader standard{};
        // qwOffset points at the standard index's chunk header, so the 8 bytes of id and size are
        // counted here and skipped in the read.
        CheckInFile(record.SuperIndex[j].qwOffset, 8 + sizeof standard);
        ReadExactly(FStream, record.SuperIndex[j].qwOffset + 8, &standard, sizeof standard);
        // wLongsPerEntry counts 32-bit words: 2 gives 8-byte entries, 3 gives 12. The stream keeps
        // a single StdEntrySize, so a standard index with another size is refused; 0 means none
        // has been seen yet.
        const uint32_t entrySize = 4u * standard.wLongsPerEntry;
        if (standard.wLongsPerEntry < 2 || standard.nEntriesInUse == 0 || standard.bIndexType != AVI_INDEX_OF_CHUNKS ||
            (record.StdEntrySize != 0 && entrySize != record.StdEntrySize))
            throw EAVIFileError(Tr(SAVIInvalidFile));
        record.StdEntrySize = entrySize;
        record.BaseOffsets[j] = standard.qwBaseOffset;
        record.StdEntriesInUse[j] = standard.nEntriesInUse;
    }
}

int32_t TAVIFileReader::IndexOf(int32_t key) const {
    // Indexes are tried first. They stay below MaxStreams, far under the value of a four-letter
    // type such as 'vids', so the two kinds of key do not collide.
    if (key >= 0 && key < FStreamCount) return key;
    for (int32_t i = 0; i < FStreamCount; ++i)
        if (FRecords[static_cast<size_t>(i)].Header.fccType == static_cast<FOURCC>(key)) return i;
    return -1;
}

const AVIStreamRecord& TAVIFileReader::StreamRecordAt(int32_t key) const {
    const int32_t index = IndexOf(key);
    if (index < 0) throw EAVIFileError(Format(Tr(SAVIStreamNotFound), key));
    return FRecords[static_cast<size_t>(index)];
}

// Casting const away is sound because this non-const member reaches records of a reader that is
// itself not const.
AVIStreamRecord& TAVIFileReader::Record(int32_t key) { return const_cast<AVIStreamRecord&>(StreamRecordAt(key)); }
