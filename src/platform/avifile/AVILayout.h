// Where every byte of an AVI file of our writer goes, computed from its
// streams and the sizes of its chunks in write order: the headers, the
// OpenDML parts, the chunks and every index. The writer writes by it, and a
// file that is never written (komri-mount serves one) can be computed by it
// byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/avifile/AVIFile.h"

// Sizes that shape an OpenDML file. Real files use the defaults; tests lower
// them to reach several parts, or a full super index, with little data.
struct TAVIWriterLimits {
    // Bytes of one RIFF part, its headers and indexes included (at most 1 GiB).
    uint32_t PartSize = 1u << 30;
    // Super index room per stream in the file header: one entry per part.
    uint32_t SuperIndexEntries = 2048;
};

inline constexpr uint32_t AVIWriterMaxPartSize = 1u << 30;
// Bytes before a chunk's data: its id and size. A chunk of odd size is
// followed by one pad byte.
inline constexpr uint32_t AVIChunkHeaderSize = RiffChunkHeaderSize;
inline void PutAVIChunkHeader(uint8_t* out, FOURCC id, uint32_t size) {
    PutLE32(out, id);
    PutLE32(out + 4, size);
}

class TAVILayout {
public:
    struct TSuperIndexEntry {
        uint64_t Offset;  // of an ix## chunk
        uint32_t Size;    // of that chunk, header included
        uint32_t Duration;
    };

    struct TStream {
        AVISTREAMINFOW Info{};
        std::vector<uint8_t> Format;
        FOURCC ChunkId = 0;
        FOURCC IndexId = 0;
        uint32_t SampleSize = 0;  // bytes per sample of an audio stream; 0 for frames
        // Every chunk laid out.
        uint64_t WrittenSamples = 0;
        uint32_t LargestChunk = 0;
        // What the completed parts hold: the values of the headers.
        uint64_t Length = 0;
        uint64_t FirstPartChunks = 0;
        std::vector<TSuperIndexEntry> SuperIndex;
    };

    // What ending a part writes: its indexes after its chunks, and the sizes
    // of its RIFF and 'movi' lists in their headers.
    struct TPartEnd {
        uint64_t IndexAt = 0;
        std::vector<uint8_t> Index;
        uint64_t RiffSizeAt = 0;
        uint32_t RiffSize = 0;
        uint64_t MoviSizeAt = 0;
        uint32_t MoviSize = 0;
        uint64_t End = 0;  // the file ends here once the part is complete
        // For CommitPartEnd.
        size_t Keep = 0;
        uint64_t MoviEnd = 0;
        std::vector<TSuperIndexEntry> Added;  // per stream; Size 0: none
    };

    explicit TAVILayout(const TAVIWriterLimits& limits) : FLimits(limits) {}

    // Streams and formats, before the file is laid out.
    static constexpr int MaxStreams = 99;  // two digits in the chunk ids
    HRESULT AddStream(const AVISTREAMINFOW& info, int& index);
    HRESULT SetFormat(int index, LONG position, const void* format, LONG size);

    int StreamCount() const { return static_cast<int>(FStreams.size()); }
    const TStream& Stream(int index) const { return FStreams[static_cast<size_t>(index)]; }
    const TStream* VideoStream() const;

    // Lays the file out: its first bytes (the header with its reserved room
    // and the head of the first 'movi' list). No streams or formats change after.
    std::vector<uint8_t> Begin();
    bool LaidOut() const { return FLaidOut; }
    // Bytes laid out so far.
    uint64_t End() const { return FEnd; }
    bool InFirstPart() const { return FParts.size() == 1; }
    size_t PartChunks() const { return FEntries.size(); }

    // Whether a chunk of size bytes fits the part being laid out, its index
    // entries included (a part without chunks takes any chunk).
    bool Fits(int stream, uint32_t size) const;
    // Whether every stream's super index has room for this part and another.
    bool RoomForPart() const;
    // Lays out a chunk at End(); the offset of its header.
    uint64_t PlaceChunk(int stream, uint32_t size, uint32_t samples, bool key);
    // A placed chunk reached the file: it counts in the stream's lengths.
    void CountChunk(int stream, uint32_t size, uint32_t samples);

    // Ends the part being laid out after its first keep chunks; commit it
    // once its bytes are written.
    TPartEnd PlanPartEnd(size_t keep) const;
    void CommitPartEnd(const TPartEnd& end);
    // The head of the next part ('RIFF' 'AVIX' with its 'movi' list), laid out at End().
    std::vector<uint8_t> BeginPart();
    // How many chunks of the last part lie wholly below limit with room for their indexes.
    size_t ChunksWithin(uint64_t limit) const;
    // Forgets the last part when none of its chunks survived: the file ends
    // where it began, at the returned offset.
    uint64_t DropPart();

    // The file's header as it stands: it takes the values of the completed
    // parts (always the size Begin gave).
    std::vector<uint8_t> Header() const;

    // The stream information a reader of the stream is given.
    AVISTREAMINFOW StreamInfo(int index) const;
    AVIFILEINFOW FileInfo() const;

private:
    struct TChunkEntry {
        uint32_t Offset;  // of the chunk header, from the start of its part
        uint32_t Size;    // of the data, without header and pad byte
        uint32_t Samples;
        uint8_t Stream;
        bool Key;
    };

    struct TPart {
        uint64_t Start;     // its RIFF header
        uint64_t MoviList;  // its movi LIST header
        uint64_t MoviEnd = 0;
        uint64_t End = 0;  // set once the part is complete
    };

    uint64_t MoreIndexBytes(int stream) const;
    void StartPartCounters();

    const TAVIWriterLimits FLimits;
    std::vector<TStream> FStreams;
    std::vector<TPart> FParts;
    std::vector<TChunkEntry> FEntries;  // chunks of the last part
    std::vector<uint32_t> FPartChunks;  // per stream, in the last part
    uint64_t FPartIndexBytes = 0;       // the last part's indexes as they stand
    uint64_t FEnd = 0;
    bool FLaidOut = false;
};
