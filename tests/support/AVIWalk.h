// A small, independent walk over an AVI file (it shares no code with the
// product's parser): its RIFF parts, headers, data chunks and every index,
// with each index entry checked against the chunk it points to. Reads
// headers only, so it serves files past 4 GiB too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TWalkChunk {
    uint64_t Offset;  // of the data, after the chunk header
    uint32_t Size;
    int Part = 0;     // the RIFF part it is in
};

struct TWalkIndexEntry {
    uint32_t Id, Flags, Offset, Size;
};

struct TWalkStream {
    uint32_t Type = 0, Handler = 0;
    uint32_t Scale = 0, Rate = 0, Length = 0, SuggestedBufferSize = 0, SampleSize = 0;
    std::vector<uint8_t> Format;
    uint32_t ChunkId = 0;             // of its data chunks as found in movi
    std::vector<TWalkChunk> Chunks;   // in file order, all parts
    std::vector<TWalkChunk> PaletteChanges;  // its '##pc' chunks
    uint32_t SuperIndexEntries = 0;
    uint64_t StdIndexEntries = 0;     // over all its ix## chunks
};

struct TWalkPart {
    uint32_t FormType;
    uint64_t Offset;
    uint64_t Size;  // of the whole RIFF chunk, header included
};

struct TAVIWalk {
    std::vector<TWalkPart> Parts;
    uint32_t MainFlags = 0, MainTotalFrames = 0, MainStreams = 0, MainSuggestedBufferSize = 0;
    uint32_t MainWidth = 0, MainHeight = 0, MainMicroSecPerFrame = 0;
    bool HasExtendedHeader = false;
    uint32_t ExtendedTotalFrames = 0;
    uint64_t Idx1Entries = 0;
    std::vector<TWalkIndexEntry> Idx1;
    std::vector<TWalkStream> Streams;
    uint64_t FileSize = 0;
    // Everything that does not add up (for a file of our writer); empty for a sound file.
    std::vector<std::string> Errors;

    std::string ErrorText() const;
};

TAVIWalk WalkAVI(const std::string& path);
std::vector<uint8_t> ReadWalkChunk(const std::string& path, const TWalkChunk& chunk);
