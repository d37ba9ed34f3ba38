// What every reader and writer of the platform's media files shares: bytes
// in little-endian order, four-character codes, the chunk ids of RIFF, AVI,
// OpenDML and wave files, the constants of their indexes, and the row
// arithmetic of bitmaps. The records themselves are in wintypes.h.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

// ---- Little-endian bytes ----------------------------------------------------

constexpr uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
constexpr uint32_t GetLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
constexpr uint64_t GetLE64(const uint8_t* p) { return GetLE32(p) | (uint64_t{GetLE32(p + 4)} << 32); }

constexpr void PutLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void PutLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void PutLE64(uint8_t* p, uint64_t v) {
    PutLE32(p, static_cast<uint32_t>(v));
    PutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ---- Four-character codes ---------------------------------------------------

// The code with its ASCII letters in one case; handlers are matched in either.
constexpr FOURCC UpperFourCC(FOURCC f) {
    FOURCC r = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = (f >> (8 * i)) & 0xFF;
        if (c >= 'a' && c <= 'z') c -= 32;
        r |= c << (8 * i);
    }
    return r;
}
constexpr FOURCC LowerFourCC(FOURCC f) {
    FOURCC r = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = (f >> (8 * i)) & 0xFF;
        if (c >= 'A' && c <= 'Z') c += 32;
        r |= c << (8 * i);
    }
    return r;
}

// ---- RIFF chunks --------------------------------------------------------------

// A chunk header is its id and its data size; a list adds its type. Data of
// odd size is followed by one pad byte.
inline constexpr uint32_t RiffChunkHeaderSize = 8;
inline constexpr uint32_t RiffListHeaderSize = 12;
constexpr uint64_t RiffPadded(uint64_t size) { return size + (size & 1); }

inline constexpr FOURCC ckidRIFF = MakeFourCC("RIFF");
inline constexpr FOURCC ckidLIST = MakeFourCC("LIST");
inline constexpr FOURCC ckidJUNK = MakeFourCC("JUNK");

// AVI and OpenDML.
inline constexpr FOURCC formtypeAVI = MakeFourCC("AVI ");
inline constexpr FOURCC formtypeAVIX = MakeFourCC("AVIX");
inline constexpr FOURCC listtypeHeader = MakeFourCC("hdrl");
inline constexpr FOURCC listtypeStream = MakeFourCC("strl");
inline constexpr FOURCC listtypeODML = MakeFourCC("odml");
inline constexpr FOURCC listtypeMovie = MakeFourCC("movi");
inline constexpr FOURCC listtypeRecord = MakeFourCC("rec ");
inline constexpr FOURCC ckidMainHeader = MakeFourCC("avih");
inline constexpr FOURCC ckidStreamHeader = MakeFourCC("strh");
inline constexpr FOURCC ckidStreamFormat = MakeFourCC("strf");
inline constexpr FOURCC ckidStreamName = MakeFourCC("strn");
inline constexpr FOURCC ckidSuperIndex = MakeFourCC("indx");
inline constexpr FOURCC ckidExtendedHeader = MakeFourCC("dmlh");
inline constexpr FOURCC ckidOldIndex = MakeFourCC("idx1");
// Stream types ('strh' fccType); a stream header of the last is padding, not a stream.
inline constexpr FOURCC streamtypeVIDEO = MakeFourCC("vids");
inline constexpr FOURCC streamtypeAUDIO = MakeFourCC("auds");
inline constexpr FOURCC streamtypePadding = MakeFourCC("pads");

// Wave files.
inline constexpr FOURCC formtypeWAVE = MakeFourCC("WAVE");
inline constexpr FOURCC ckidWaveFormat = MakeFourCC("fmt ");
inline constexpr FOURCC ckidWaveData = MakeFourCC("data");

// ---- Stream chunk ids ---------------------------------------------------------

// An AVI file numbers its streams with two digits.
inline constexpr int MaxChunkStreams = 100;

// The stream's two digits as the first two characters of its chunk ids.
constexpr uint16_t StreamDigits(int stream) {
    return static_cast<uint16_t>(MakeFourCC(static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10), 0, 0));
}
// '00db', '01wb': the stream's two digits, then the two characters of the kind.
constexpr FOURCC StreamChunkId(int stream, char c, char d) {
    return MakeFourCC(static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10), c, d);
}
// 'ix00': a stream's standard index chunk has the digits last.
constexpr FOURCC StandardIndexChunkId(int stream) {
    return MakeFourCC('i', 'x', static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10));
}

// The stream digits of a chunk id (its first two characters) and its kind (the last two).
constexpr uint16_t ChunkStreamDigits(FOURCC id) { return static_cast<uint16_t>(id & 0xFFFF); }
constexpr uint16_t ChunkKind(FOURCC id) { return static_cast<uint16_t>(id >> 16); }
constexpr uint16_t MakeChunkKind(char a, char b) {
    return static_cast<uint16_t>(static_cast<uint8_t>(a) | (static_cast<uint8_t>(b) << 8));
}
constexpr bool SameChunkStream(FOURCC a, FOURCC b) { return ChunkStreamDigits(a) == ChunkStreamDigits(b); }

inline constexpr uint16_t ChunkKindUncompressed = MakeChunkKind('d', 'b');
inline constexpr uint16_t ChunkKindCompressed = MakeChunkKind('d', 'c');
inline constexpr uint16_t ChunkKindWave = MakeChunkKind('w', 'b');
inline constexpr uint16_t ChunkKindPaletteChange = MakeChunkKind('p', 'c');

// ---- Indexes ----------------------------------------------------------------

// bIndexType of an OpenDML index: a super index lists standard indexes, a
// standard index lists chunks.
inline constexpr uint8_t AVI_INDEX_OF_INDEXES = 0;
inline constexpr uint8_t AVI_INDEX_OF_CHUNKS = 1;
// A standard index entry's size with this bit set is not a key frame.
inline constexpr uint32_t StdIndexNotKeyFrame = 0x80000000u;
// The 'dmlh' chunk's data: the total frame count and reserved room.
inline constexpr uint32_t ExtendedHeaderSize = 248;
// A standard index entry: the chunk's offset from qwBaseOffset and its size.
inline constexpr uint32_t StdIndexEntrySize = 8;

// ---- Bitmap rows --------------------------------------------------------------

// Bytes of one pixel row, rounded up to whole 32-bit words; exact in 64 bits
// for every 32-bit width and bit count.
constexpr uint64_t RowBytes(uint32_t bitCount, uint32_t width) { return (uint64_t{bitCount} * width + 31) / 32 * 4; }
constexpr uint64_t RowBytes(const BITMAPINFOHEADER& header) {
    return RowBytes(header.biBitCount, static_cast<uint32_t>(header.biWidth));
}

// A header for pictures of width x height pixels (a negative height: top-down).
constexpr BITMAPINFOHEADER MakeBitmapHeader(int32_t width, int32_t height, uint16_t bitCount,
                                            uint32_t compression = BI_RGB) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biCompression = compression;
    return header;
}

// Entries of the colour table after the header: biClrUsed, or all that the
// bit count can index; at most 256.
constexpr uint32_t ColourTableEntries(const BITMAPINFOHEADER& header) {
    uint32_t n = header.biClrUsed;
    if (n == 0 && header.biBitCount <= 8) n = 1u << header.biBitCount;
    return n > 256 ? 256 : n;
}

// Rows of a bitmap whatever its orientation (a top-down bitmap has a negative height).
constexpr uint32_t PictureRows(int32_t height) {
    return height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height);
}
constexpr uint32_t PictureRows(const BITMAPINFOHEADER& header) { return PictureRows(header.biHeight); }
