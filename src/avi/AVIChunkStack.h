// Walking the RIFF chunk tree of an AVI file: a stack of the chunks that
// enclose the current one, advanced chunk by chunk and entered list by list.
#pragma once

#include <cstdint>

#include "base/Messages.h"
#include "media/LargeStream.h"
#include "platform/RIFF.h"

// Text of EAVIFileError for a file that is not a readable AVI file.
inline constexpr const char* SAVIInvalidFile = KOMRI_TEXT("AVI ファイルの形式が正しくありません");

// Deepest nesting a file may have; deeper files are refused as invalid.
inline constexpr int32_t MaxChunkDepth = 100;

struct ChunkLevel {
    FOURCC Id = 0;           // 0 while the level holds no chunk; RIFF chunks are stored as LIST
    int32_t HeaderSize = 0;  // 8, or 12 for a list
    uint64_t DataSize = 0;   // size from the header, minus 4 for a list
    uint64_t Offset = 0;     // file offset of the chunk header
    FOURCC ListType = 0;
    int64_t Remaining = 0;   // bytes of the enclosing list after the current chunk

    bool IsList() const { return Id == ckidLIST; }
    bool IsList(FOURCC type) const { return Id == ckidLIST && ListType == type; }
    uint64_t DataOffset() const { return Offset + static_cast<uint64_t>(HeaderSize); }
};

struct ChunkStack {
    int32_t Depth = 0;
    ChunkLevel Levels[MaxChunkDepth + 1];

    ChunkLevel& Top() { return Levels[Depth]; }
    const ChunkLevel& Top() const { return Levels[Depth]; }
};

// Back to the start of the file, with unbounded room at the top level.
void ResetChunkStack(ChunkStack& stack);
// Moves to the next chunk at the current depth, leaving finished lists on the
// way; JUNK chunks are passed over. False at the end of the walk (end of file,
// an unreadable header, a chunk that does not fit its list at the top).
bool NextChunk(TLargeStream& stream, ChunkStack& stack);
// Enters the current list; nesting deeper than MaxChunkDepth raises EAVIFileError.
void Descend(ChunkStack& stack);
// Reads min(length, DataSize) bytes of the current chunk exactly; the count read.
uint32_t ReadChunkData(TLargeStream& stream, const ChunkStack& stack, void* destination, uint32_t length);

// Reads up to count bytes at offset; 0 when the offset cannot be reached.
int32_t ReadUpTo(TLargeStream& stream, uint64_t offset, void* destination, int32_t count);
// Reads exactly count bytes at offset or raises EReadError.
void ReadExactly(TLargeStream& stream, uint64_t offset, void* destination, uint64_t count);
