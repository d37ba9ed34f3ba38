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

constexpr FOURCC listAVI = MakeFourCC("AVI ");
constexpr FOURCC listAVIX = MakeFourCC("AVIX");
constexpr FOURCC listHdrl = MakeFourCC("hdrl");
constexpr FOURCC listStrl = MakeFourCC("strl");
constexpr FOURCC listMovi = MakeFourCC("movi");
constexpr FOURCC ckidAVIH = MakeFourCC("avih");
constexpr FOURCC ckidSTRH = MakeFourCC("strh");
constexpr FOURCC ckidSTRF = MakeFourCC("strf");
constexpr FOURCC ckidSTRN = MakeFourCC("strn");
constexpr FOURCC ckidINDX = MakeFourCC("indx");
constexpr FOURCC ckidIDX1 = MakeFourCC("idx1");

constexpr uint8_t AVI_INDEX_OF_INDEXES = 0;
constexpr uint8_t AVI_INDEX_OF_CHUNKS = 1;

#pragma pack(push, 1)
struct SuperIndexHeader {
    uint16_t wLongsPerEntry;
    uint8_t bIndexSubType;
    uint8_t bIndexType;
    uint32_t nEntriesInUse;
    FOURCC dwChunkId;
    uint32_t dwReserved[3];
};
struct StandardIndexHeader {
    uint16_t wLongsPerEntry;
    uint8_t bIndexSubType;
    uint8_t bIndexType;
    uint32_t nEntriesInUse;
    FOURCC dwChunkId;
    uint64_t qwBaseOffset;
    uint32_t dwReserved;
};
#pragma pack(pop)
static_assert(sizeof(SuperIndexHeader) == 24);
static_assert(sizeof(StandardIndexHeader) == 24);

// '00db' for video and '00wb' for audio, with the stream number's two digits.
FOURCC DataChunkId(int32_t stream, FOURCC type) {
    const char tens = static_cast<char>('0' + stream / 10);
    const char ones = static_cast<char>('0' + stream % 10);
    if (type == streamtypeVIDEO) return MakeFourCC(tens, ones, 'd', 'b');
    if (type == streamtypeAUDIO) return MakeFourCC(tens, ones, 'w', 'b');
    return 0;
}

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

TAVIFileReader::TAVIFileReader(const std::string& fileName)
    : FOwnedStream(std::make_unique<TLargeFileStream>(fileName, fmOpenRead | fmShareDenyWrite)), FStream(*FOwnedStream) {
    Parse();
}

TAVIFileReader::~TAVIFileReader() = default;

void TAVIFileReader::CheckInFile(uint64_t offset, uint64_t count) const {
    const auto size = static_cast<uint64_t>(FFileSize < 0 ? 0 : FFileSize);
    if (offset > size || count > size - offset) throw EReadError(Tr(SReadError));
}

void TAVIFileReader::Parse() {
    FFileSize = FStream.GetSize();
    ChunkStack stack;
    ResetChunkStack(stack);
    int32_t stream = -1;
    bool first = true;
    bool haveMainHeader = false;
    const auto current = [&]() -> AVIStreamRecord* {
        return stream >= 0 && stream < FStreamCount ? &FRecords[static_cast<size_t>(stream)] : nullptr;
    };

    while (NextChunk(FStream, stack)) {
        const ChunkLevel& chunk = stack.Top();
        if (first) {
            if (!chunk.IsList(listAVI)) throw EAVIFileError(Tr(SAVIInvalidFile));
            first = false;
        }
        if (chunk.IsList()) {
            switch (chunk.ListType) {
                case listAVI:
                case listHdrl:
                    Descend(stack);
                    break;
                case listStrl:
                    ++stream;
                    if (AVIStreamRecord* record = current()) {
                        StartScans(*record);
                        Descend(stack);
                    }
                    break;
                case listAVIX:
                    FIsOpenDML = true;
                    break;
                case listMovi:
                    if (stream != FStreamCount - 1) throw EAVIFileError(Tr(SAVIInvalidFile));
                    if (FMoviBase == 0) FMoviBase = chunk.Offset + 8;
                    break;
                default:
                    break;
            }
            continue;
        }
        switch (chunk.Id) {
            case ckidAVIH:
                FMainHeader = MainAVIHeader{};
                ReadChunkData(FStream, stack, &FMainHeader, sizeof FMainHeader);
                if (FMainHeader.dwStreams < 1 || FMainHeader.dwStreams >= MaxStreams)
                    throw EAVIFileError(Tr(SAVIInvalidFile));
                FStreamCount = static_cast<int32_t>(FMainHeader.dwStreams);
                haveMainHeader = true;
                break;
            case ckidSTRH:
                if (AVIStreamRecord* record = current()) {
                    record->Header = AVIStreamHeader{};
                    ReadChunkData(FStream, stack, &record->Header, sizeof record->Header);
                    record->StoredSampleSize = record->Header.dwSampleSize;
                    record->ChunkId = DataChunkId(stream, record->Header.fccType);
                }
                break;
            case ckidSTRF:
                if (AVIStreamRecord* record = current()) {
                    CheckInFile(chunk.DataOffset(), chunk.DataSize);
                    record->Format.assign(chunk.DataSize, 0);
                    ReadExactly(FStream, chunk.DataOffset(), record->Format.data(), chunk.DataSize);
                    if (record->IsAudio()) {
                        // nBlockAlign; a format too short to hold it counts as 0.
                        uint16_t blockAlign = 0;
                        if (record->Format.size() >= offsetof(WAVEFORMATEX, nBlockAlign) + sizeof blockAlign)
                            std::memcpy(&blockAlign, record->Format.data() + offsetof(WAVEFORMATEX, nBlockAlign),
                                        sizeof blockAlign);
                        record->Header.dwSampleSize = blockAlign;
                    }
                }
                break;
            case ckidSTRN:
                if (AVIStreamRecord* record = current()) {
                    CheckInFile(chunk.DataOffset(), chunk.DataSize);
                    record->Name.assign(chunk.DataSize, '\0');
                    ReadExactly(FStream, chunk.DataOffset(), record->Name.data(), chunk.DataSize);
                }
                break;
            case ckidINDX:
                if (AVIStreamRecord* record = current()) ReadSuperIndex(*record, stack);
                break;
            case ckidIDX1:
                FHasIdx1 = true;
                FIdx1Offset = chunk.DataOffset();
                FIdx1Size = static_cast<uint32_t>(chunk.DataSize);
                break;
            default:
                break;
        }
    }
    // An empty file, or one that is not RIFF at all, has no first chunk.
    if (first || !haveMainHeader) throw EAVIFileError(Tr(SAVIInvalidFile));
    for (int32_t i = 0; i < FStreamCount; ++i) MeasureAudioDurations(FRecords[static_cast<size_t>(i)]);
}

void TAVIFileReader::ReadSuperIndex(AVIStreamRecord& record, const ChunkStack& stack) {
    FIsOpenDML = true;
    const ChunkLevel& chunk = stack.Top();
    SuperIndexHeader header{};
    ReadChunkData(FStream, stack, &header, sizeof header);
    const uint64_t entryBytes = uint64_t{header.nEntriesInUse} * sizeof(SuperIndexEntry);
    if (header.wLongsPerEntry != 4 || header.nEntriesInUse == 0 || header.bIndexType != AVI_INDEX_OF_INDEXES ||
        chunk.DataSize < sizeof header || chunk.DataSize - sizeof header < entryBytes)
        throw EAVIFileError(Tr(SAVIInvalidFile));
    record.ChunkId = header.dwChunkId;

    const uint64_t entriesOffset = chunk.DataOffset() + sizeof header;
    CheckInFile(entriesOffset, entryBytes);
    record.SuperIndex.assign(header.nEntriesInUse, SuperIndexEntry{});
    ReadExactly(FStream, entriesOffset, record.SuperIndex.data(), entryBytes);

    record.BaseOffsets.assign(record.SuperIndex.size(), 0);
    record.StdEntriesInUse.assign(record.SuperIndex.size(), 0);
    for (size_t j = 0; j < record.SuperIndex.size(); ++j) {
        StandardIndexHeader standard{};
        CheckInFile(record.SuperIndex[j].qwOffset, 8 + sizeof standard);
        ReadExactly(FStream, record.SuperIndex[j].qwOffset + 8, &standard, sizeof standard);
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

AVIStreamRecord& TAVIFileReader::Record(int32_t key) { return const_cast<AVIStreamRecord&>(StreamRecordAt(key)); }
