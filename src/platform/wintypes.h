// Binary records of the platform's media formats (bitmap and wave headers),
// written from their public layouts. Little-endian and byte-packed. The
// helpers that read and build them are in platform/RIFF.h.
#pragma once

#include <cstddef>
#include <cstdint>

using FOURCC = uint32_t;

// Four characters packed little-endian, the first in the lowest byte.
constexpr FOURCC MakeFourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr FOURCC MakeFourCC(const char (&s)[5]) { return MakeFourCC(s[0], s[1], s[2], s[3]); }


inline constexpr uint32_t BI_RGB = 0;
inline constexpr uint32_t BI_RLE8 = 1;
inline constexpr uint32_t BI_RLE4 = 2;
inline constexpr uint32_t BI_BITFIELDS = 3;

inline constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
inline constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr uint16_t WAVE_FORMAT_ALAW = 0x0006;
inline constexpr uint16_t WAVE_FORMAT_MULAW = 0x0007;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)

struct RGBQUAD {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};

struct RGBTRIPLE {
    uint8_t rgbtBlue, rgbtGreen, rgbtRed;
};

struct BITMAPFILEHEADER {
    uint16_t bfType;  // "BM"
    uint32_t bfSize;
    uint16_t bfReserved1, bfReserved2;
    uint32_t bfOffBits;
};

struct BITMAPCOREHEADER {
    uint32_t bcSize;  // 12
    uint16_t bcWidth, bcHeight, bcPlanes, bcBitCount;
};

struct BITMAPINFOHEADER {
    uint32_t biSize;  // 40
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};

struct WAVEFORMAT {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
};

struct PCMWAVEFORMAT {
    WAVEFORMAT wf;
    uint16_t wBitsPerSample;
};

struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

struct GUID_BYTES {
    uint32_t Data1;
    uint16_t Data2, Data3;
    uint8_t Data4[8];
};

struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    uint16_t wValidBitsPerSample;  // also wSamplesPerBlock
    uint32_t dwChannelMask;
    GUID_BYTES SubFormat;
};

struct RECT32 {
    int32_t left, top, right, bottom;
};

// AVI container headers ('avih' and 'strh' chunk data).
inline constexpr uint32_t AVIF_HASINDEX = 0x10;

struct MainAVIHeader {
    uint32_t dwMicroSecPerFrame;
    uint32_t dwMaxBytesPerSec;
    uint32_t dwPaddingGranularity;
    uint32_t dwFlags;
    uint32_t dwTotalFrames;
    uint32_t dwInitialFrames;
    uint32_t dwStreams;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwWidth;
    uint32_t dwHeight;
    uint32_t dwReserved[4];
};

struct RECT16 {
    int16_t left, top, right, bottom;
};

struct AVIStreamHeader {
    FOURCC fccType;
    FOURCC fccHandler;
    uint32_t dwFlags;
    uint16_t wPriority;
    uint16_t wLanguage;
    uint32_t dwInitialFrames;
    uint32_t dwScale;
    uint32_t dwRate;
    uint32_t dwStart;
    uint32_t dwLength;
    uint32_t dwSuggestedBufferSize;
    uint32_t dwQuality;
    uint32_t dwSampleSize;
    RECT16 rcFrame;
};

// The index records of AVI and OpenDML files.
// One entry of the 'idx1' index.
struct Idx1Entry {
    FOURCC ckid;
    uint32_t dwFlags;
    uint32_t dwChunkOffset;
    uint32_t dwChunkLength;
};
// The head of an OpenDML super index ('indx').
struct SuperIndexHeader {
    uint16_t wLongsPerEntry;
    uint8_t bIndexSubType;
    uint8_t bIndexType;
    uint32_t nEntriesInUse;
    FOURCC dwChunkId;
    uint32_t dwReserved[3];
};
// One entry of a super index: where a standard index is.
struct SuperIndexEntry {
    uint64_t qwOffset;    // file offset of the 'ix##' chunk
    uint32_t dwSize;      // its size including the 8-byte header
    uint32_t dwDuration;  // frames or blocks it covers
};
// The head of a standard index ('ix##'); its entries are an offset from
// qwBaseOffset and a size (StdIndexNotKeyFrame included) each.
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

static_assert(sizeof(BITMAPFILEHEADER) == 14);
static_assert(sizeof(BITMAPCOREHEADER) == 12);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(WAVEFORMAT) == 14);
static_assert(sizeof(PCMWAVEFORMAT) == 16);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);
static_assert(sizeof(MainAVIHeader) == 56);
static_assert(offsetof(MainAVIHeader, dwFlags) == 12);
static_assert(offsetof(MainAVIHeader, dwStreams) == 24);
static_assert(sizeof(AVIStreamHeader) == 56);
static_assert(offsetof(AVIStreamHeader, dwSampleSize) == 44);
static_assert(offsetof(AVIStreamHeader, rcFrame) == 48);
static_assert(sizeof(Idx1Entry) == 16);
static_assert(sizeof(SuperIndexHeader) == 24);
static_assert(sizeof(SuperIndexEntry) == 16);
static_assert(sizeof(StandardIndexHeader) == 24);
