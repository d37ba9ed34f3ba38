#include "avi/AVIChunkStack.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/Exceptions.h"
#include "base/Messages.h"

namespace {

constexpr uint64_t MaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Past the current chunk and its pad byte (RIFF data is padded to even length).
void AdvancePastChunk(ChunkLevel& level) {
    level.Offset += level.HeaderSize + RiffPadded(level.DataSize);
}

// Moves past the current chunk; where the enclosing list has no room for
// another header, leaves it and moves past the list, level by level.
bool AdvanceFromCurrent(ChunkStack& stack) {
    for (;;) {
        ChunkLevel& level = stack.Top();
        AdvancePastChunk(level);
        if (level.Remaining >= RiffChunkHeaderSize) return true;
        if (stack.Depth == 0) return false;
        --stack.Depth;
    }
}

// Takes the header at the level's offset as its current chunk; false when
// there is none or it does not fit the enclosing list.
bool ReadChunkHeader(TLargeStream& stream, ChunkLevel& level) {
    uint8_t header[RiffChunkHeaderSize];
    if (ReadUpTo(stream, level.Offset, header, sizeof header) < static_cast<int32_t>(sizeof header)) return false;
    const FOURCC id = GetLE32(header);
    const uint32_t size = GetLE32(header + 4);
    if ((id == 0 && size == 0) || (id & 0xFF) == 0) return false;
    level.Id = id;
    level.HeaderSize = RiffChunkHeaderSize;
    level.DataSize = size;
    if (id == ckidRIFF || id == ckidLIST) {
        // A list too small for its own type is as unreadable as a torn header.
        if (size < 4) return false;
        level.Id = ckidLIST;
        uint8_t type[4];
        ReadExactly(stream, level.Offset + RiffChunkHeaderSize, type, 4);
        level.ListType = GetLE32(type);
        level.HeaderSize = RiffListHeaderSize;
        level.DataSize = size - 4;
    }
    level.Remaining -= static_cast<int64_t>(level.HeaderSize + RiffPadded(level.DataSize));
    return level.Remaining >= 0;
}

}  // namespace

void ResetChunkStack(ChunkStack& stack) {
    for (ChunkLevel& level : stack.Levels) level = ChunkLevel{};
    stack.Depth = 0;
    stack.Levels[0].Remaining = std::numeric_limits<int64_t>::max();
    stack.Levels[0].Offset = 0;
}

bool NextChunk(TLargeStream& stream, ChunkStack& stack) {
    if (stack.Top().Id != 0 && !AdvanceFromCurrent(stack)) return false;
    for (;;) {
        ChunkLevel& level = stack.Top();
        if (ReadChunkHeader(stream, level)) {
            if (level.Id != ckidJUNK) return true;
            if (!AdvanceFromCurrent(stack)) return false;
            continue;
        }
        if (stack.Depth == 0) return false;
        --stack.Depth;
        AdvancePastChunk(stack.Top());
    }
}

void Descend(ChunkStack& stack) {
    if (stack.Depth + 1 > MaxChunkDepth) throw EAVIFileError(Tr(SAVIInvalidFile));
    const ChunkLevel& parent = stack.Top();
    ChunkLevel& level = stack.Levels[stack.Depth + 1];
    level = ChunkLevel{};
    level.Offset = parent.Offset + RiffListHeaderSize;
    level.Remaining = static_cast<int64_t>(parent.DataSize);
    ++stack.Depth;
}

uint32_t ReadChunkData(TLargeStream& stream, const ChunkStack& stack, void* destination, uint32_t length) {
    const ChunkLevel& level = stack.Top();
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, level.DataSize));
    ReadExactly(stream, level.DataOffset(), destination, count);
    return count;
}

int32_t ReadUpTo(TLargeStream& stream, uint64_t offset, void* destination, int32_t count) {
    if (count <= 0 || offset > MaxOffset) return 0;
    const auto position = static_cast<int64_t>(offset);
    if (stream.Seek(0, position) != position) return 0;
    return std::max(stream.Read(destination, count), 0);
}

void ReadExactly(TLargeStream& stream, uint64_t offset, void* destination, uint64_t count) {
    constexpr uint64_t Piece = uint64_t{1} << 30;
    auto* out = static_cast<uint8_t*>(destination);
    while (count > 0) {
        if (offset > MaxOffset) throw EReadError(Tr(SReadError));
        const auto position = static_cast<int64_t>(offset);
        if (stream.Seek(0, position) != position) throw EReadError(Tr(SReadError));
        const auto n = static_cast<int32_t>(std::min(count, Piece));
        stream.ReadBuffer(out, n);
        out += n;
        offset += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
    }
}
