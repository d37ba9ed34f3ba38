// Our own AVI and OpenDML (AVI 2.0) parser: reads the headers, formats and
// names of every stream at construction, then maps frame numbers and audio
// block positions to chunks through the idx1 index, the OpenDML super and
// standard indexes, or a walk over the 'movi' data when neither can be used.
//
// Positions count in the stream's own units: frames for a video stream,
// blocks of dwSampleSize bytes for an audio stream (whose dwSampleSize is the
// format's nBlockAlign), or, for an audio stream whose dwSampleSize is 0,
// non-empty chunks (packets of a codec, one a position, as video frames are).
// Every file offset and position is 64-bit.
//
// Reading (ReadSamples, FindNearest) is serialised by the reader's lock, so
// one reader may serve several threads; the scan state of each stream is
// shared between them and remembers where the last scan stopped, so reading
// in ascending order costs one index entry or chunk header per step.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avi/AVIChunkStack.h"
#include "avi/AVIPaletteChange.h"
#include "base/Messages.h"
#include "base/Sync.h"
#include "media/LargeStream.h"
#include "platform/RIFF.h"

// Text of EAVIFileError when no stream answers a key; %d is the key.
inline constexpr const char* SAVIStreamNotFound = KOMRI_TEXT("AVI ファイルにストリーム %d が見つかりません");

// One chunk as the scans see it.
struct ChunkEntry {
    int64_t StartPosition = -1;  // first frame or block in the chunk; -1: none
    uint64_t ByteSize = 0;
    uint64_t Samples = 0;        // 1 for a video chunk (also an empty one)
    uint64_t FileOffset = 0;     // of the chunk's data, after its header
};

inline constexpr uint32_t Idx1BlockEntries = 1024;

// What one pass over the chunks of an audio stream found.
struct TAudioChunkSummary {
    uint64_t Chunks = 0;       // non-empty ones
    bool WholeBlocks = true;   // every chunk a whole number of nBlockAlign blocks
};
using Idx1Block = std::array<Idx1Entry, Idx1BlockEntries>;

// Everything known about one stream: what the headers say (read-only for
// the owner) and the state of the scans (used under the reader's lock).
struct AVIStreamRecord {
    // The stream's 'strh' (zero where the chunk was shorter). For an audio
    // stream dwSampleSize is the format's nBlockAlign.
    AVIStreamHeader Header{};
    // The whole 'strf' data: a BITMAPINFOHEADER and what follows it for
    // video, a WAVEFORMATEX with its extra bytes for audio.
    std::vector<uint8_t> Format;
    // dwSampleSize as the file stores it; 0 for audio means a frame a chunk.
    uint32_t StoredSampleSize = 0;
    // All bytes of 'strn', as stored (usually ending in a zero byte).
    std::string Name;
    // Id of the stream's data chunks ('00db', '01wb', or the super index's
    // dwChunkId); only its two digits are compared. 0 for other stream types.
    FOURCC ChunkId = 0;

    uint32_t FormatSize() const { return static_cast<uint32_t>(Format.size()); }
    bool IsVideo() const;
    bool IsAudio() const;

    // Scan state. Current.StartPosition is the cursor.
    ChunkEntry Current;
    ChunkEntry LastKey;
    ChunkEntry LastNonEmpty;
    uint64_t Idx1Position = 0;            // idx1 bytes consumed
    std::unique_ptr<Idx1Block> Idx1Buffer;  // allocated by the first idx1 scan
    uint32_t Idx1ReadIndex = 0;
    uint32_t Idx1Count = 0;
    uint32_t StdEntrySize = 0;            // bytes per standard index entry
    std::vector<SuperIndexEntry> SuperIndex;
    std::vector<uint64_t> BaseOffsets;    // qwBaseOffset of each standard index
    std::vector<uint32_t> StdEntriesInUse;  // nEntriesInUse of each standard index
    int32_t CurrentSuper = -1;
    uint64_t StdConsumed = 0;
    std::unique_ptr<ChunkStack> WalkStack;  // allocated by the first chunk walk
};

// nBlockAlign of a wave format block; 0 when the block is too short to hold it.
uint16_t FormatBlockAlign(const std::vector<uint8_t>& format);

class TAVIFileReader {
public:
    // Capacity of the stream table; dwStreams must be 1 to MaxStreams - 1.
    static constexpr int32_t MaxStreams = 100;
    // Kinds of FindNearest.
    static constexpr int32_t NearestKeyFrame = 0;
    static constexpr int32_t NearestNonEmpty = 1;

    // Parses the stream, which must outlive the reader. Raises EAVIFileError
    // for a file that is not AVI, and the stream's read errors.
    explicit TAVIFileReader(TLargeStream& stream);
    // Opens the file for reading (others may read too) and parses it; the
    // open error of TLargeFileStream passes through.
    explicit TAVIFileReader(const std::string& fileName);
    ~TAVIFileReader();
    TAVIFileReader(const TAVIFileReader&) = delete;
    TAVIFileReader& operator=(const TAVIFileReader&) = delete;

    int32_t StreamCount() const { return FStreamCount; }
    const MainAVIHeader& MainHeader() const { return FMainHeader; }
    bool IsOpenDML() const { return FIsOpenDML; }
    bool HasIdx1() const { return FHasIdx1; }
    uint64_t Idx1Offset() const { return FIdx1Offset; }
    uint32_t Idx1Size() const { return FIdx1Size; }
    // Position of the first 'movi' list's type; 0 when none, or once the idx1
    // turned out to hold absolute offsets.
    uint64_t MoviBase() const { return FMoviBase; }

    // A key of 0 .. StreamCount - 1 is a stream index; any other key is a
    // stream type ('vids', 'auds') and selects the first stream of that type.
    // Raises EAVIFileError when there is none.
    const AVIStreamRecord& StreamRecordAt(int32_t key) const;
    // The same search: the stream's index, or -1.
    int32_t IndexOf(int32_t key) const;

    // Reads count frames or blocks from start into buffer (bufferSize bytes).
    // A video frame is read whole or not at all; audio is gathered in whole
    // blocks from as many chunks as needed. bytes and samples tell what was
    // read, also when the result is false. With a null buffer only the byte
    // size and sample count of the chunk holding start are reported (from
    // start to the chunk's end). A dropped video frame reads as 0 bytes and 1
    // sample. False for a position outside the stream, a bad count or buffer,
    // a chunk that cannot be found or that leaves no whole sample to the
    // buffer. Raises EAVIFileError for an unknown stream, EReadError when the
    // file is shorter than its chunks say.
    bool ReadSamples(int32_t stream, void* buffer, int64_t start, int64_t count, int32_t bufferSize, int64_t& bytes,
                     int64_t& samples);
    // Moves position back to the nearest key frame (NearestKeyFrame) or
    // non-empty frame (NearestNonEmpty) at or before it. True with the frame
    // found; false when there is none or the kind does not apply. For audio
    // both kinds answer true with position unchanged. Files without an index
    // carry no key frames: NearestKeyFrame is then false.
    bool FindNearest(int32_t stream, int32_t kind, int64_t& position);
    // The palette changes of a video stream, in file order, each at the frame
    // its chunk comes before (frames counted as the scans count them); from
    // the idx1 index, else a walk over the chunks. Raises EAVIFileError for
    // an unknown stream.
    std::vector<AVIPaletteChange> PaletteChanges(int32_t stream);

    // One pass over the index (or the chunks) of an audio stream.
    TAudioChunkSummary SummarizeAudioChunks(int32_t stream);
    // From now on every non-empty chunk of the audio stream is one position:
    // its dwSampleSize becomes 0 and its dwLength the number of such chunks.
    void CountChunksAsPositions(int32_t stream);

private:
    AVIStreamRecord& Record(int32_t key);
    void Parse();
    AVIStreamRecord* StreamBeingParsed(int32_t stream);
    void ParseList(ChunkStack& stack, int32_t& stream);
    void ReadMainHeader(const ChunkStack& stack);
    void ParseStreamChunk(AVIStreamRecord& record, int32_t stream, const ChunkStack& stack);
    // The chunk's data, all of it (what the file cannot hold raises EReadError).
    template <class TBytes>
    void ReadWholeChunk(const ChunkLevel& chunk, TBytes& out);
    void ReadSuperIndex(AVIStreamRecord& record, const ChunkStack& stack);
    // Audio durations of a super index that do not add up to the stream's
    // length (some writers count chunks there, not blocks) are measured
    // again from the standard indexes' entries.
    void MeasureAudioDurations(AVIStreamRecord& record);
    // Raises the short-read error unless count bytes exist at offset, so
    // that sizes from the file never allocate more than the file holds.
    void CheckInFile(uint64_t offset, uint64_t count) const;

    // Calls visit(chunk data size, super index entry or -1) for every chunk of
    // the stream in stream order, through the index the scans use.
    template <class TVisit>
    void VisitChunks(AVIStreamRecord& record, TVisit&& visit);
    template <class TVisit>
    void VisitStandardIndexes(AVIStreamRecord& record, TVisit&& visit);
    bool UsesIdx1() const;
    bool UsesSuperIndex() const;

    bool GetChunkAt(AVIStreamRecord& record, ChunkEntry& entry, int64_t position);
    bool Locate(AVIStreamRecord& record, bool hint, int64_t position);
    bool ScanIdx1(AVIStreamRecord& record, int64_t position);
    bool ScanSuperIndex(AVIStreamRecord& record, bool hint, int64_t position);
    bool ScanChunks(AVIStreamRecord& record, int64_t position);

    std::unique_ptr<TLargeFileStream> FOwnedStream;
    TLargeStream& FStream;
    int64_t FFileSize = 0;
    MainAVIHeader FMainHeader{};
    int32_t FStreamCount = 0;
    std::array<AVIStreamRecord, MaxStreams> FRecords;
    bool FIsOpenDML = false;
    bool FHasIdx1 = false;
    uint64_t FIdx1Offset = 0;
    uint32_t FIdx1Size = 0;
    uint64_t FMoviBase = 0;
    TCriticalSection FLock;
    std::vector<uint8_t> FIndexBlock;  // standard index entries being scanned
};
