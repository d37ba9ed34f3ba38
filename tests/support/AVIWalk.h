// A small, independent walk over a written AVI file: its RIFF parts, headers,
// data chunks and every index, with each index entry checked against the
// chunk it points to. Reads headers only, so it serves files past 4 GiB too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TWalkChunk {
    uint64_t Offset;  // of the data, after the chunk header
    uint32_t Size;
};

struct TWalkStream {
    uint32_t Type = 0, Handler = 0;
    uint32_t Scale = 0, Rate = 0, Length = 0, SuggestedBufferSize = 0, SampleSize = 0;
    std::vector<uint8_t> Format;
    uint32_t ChunkId = 0;             // of its data chunks as found in movi
    std::vector<TWalkChunk> Chunks;   // in file order, all parts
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
    std::vector<TWalkStream> Streams;
    uint64_t FileSize = 0;
    // Everything that does not add up; empty for a sound file.
    std::vector<std::string> Errors;

    std::string ErrorText() const;
};

TAVIWalk WalkAVI(const std::string& path);
std::vector<uint8_t> ReadWalkChunk(const std::string& path, const TWalkChunk& chunk);
