// The video compression manager: installed decompressors found by FOURCC.
// The installed codecs are libavcodec's decoders (through the RIFF tag
// table) plus drivers installed at run time with ICInstall. Declarations
// written from the manager's public message numbers and constants.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/RIFF.h"

using HIC = uintptr_t;  // 0: no codec
using LRESULT = intptr_t;

inline constexpr FOURCC ICTYPE_VIDEO = MakeFourCC("vidc");
inline constexpr uint32_t ICMODE_DECOMPRESS = 2;

inline constexpr uint32_t ICM_USER = 0x4000;
inline constexpr uint32_t ICM_DECOMPRESS_GET_FORMAT = ICM_USER + 10;  // 0x400A
inline constexpr uint32_t ICM_DECOMPRESS_QUERY = ICM_USER + 11;       // 0x400B
inline constexpr uint32_t ICM_DECOMPRESS_BEGIN = ICM_USER + 12;       // 0x400C
inline constexpr uint32_t ICM_DECOMPRESS = ICM_USER + 13;             // 0x400D
inline constexpr uint32_t ICM_DECOMPRESS_END = ICM_USER + 14;         // 0x400E

inline constexpr LRESULT ICERR_OK = 0;
inline constexpr LRESULT ICERR_UNSUPPORTED = -1;
inline constexpr LRESULT ICERR_BADFORMAT = -2;
inline constexpr LRESULT ICERR_MEMORY = -3;
inline constexpr LRESULT ICERR_INTERNAL = -4;
inline constexpr LRESULT ICERR_BADFLAGS = -5;
inline constexpr LRESULT ICERR_BADPARAM = -6;
inline constexpr LRESULT ICERR_BADSIZE = -7;
inline constexpr LRESULT ICERR_BADHANDLE = -8;
inline constexpr LRESULT ICERR_ERROR = -100;

inline constexpr uint32_t ICDECOMPRESS_HURRYUP = 0x80000000u;
inline constexpr uint32_t ICDECOMPRESS_UPDATE = 0x40000000u;
inline constexpr uint32_t ICDECOMPRESS_PREROLL = 0x20000000u;
inline constexpr uint32_t ICDECOMPRESS_NULLFRAME = 0x10000000u;
inline constexpr uint32_t ICDECOMPRESS_NOTKEYFRAME = 0x08000000u;

// Largest picture the decompressors take (8K UHD fits): pictures are
// allocated from the sizes a file states.
inline constexpr int32_t MaxPictureSide = 16384;
inline constexpr int64_t MaxPicturePixels = int64_t(1) << 25;

// YUY2 output: 4:2:2, bytes Y0 U Y1 V, rows top first.
inline constexpr FOURCC FOURCC_YUY2 = MakeFourCC("YUY2");
// DV frames that may instead hold a reference into another file.
inline constexpr FOURCC FOURCC_IPDV = MakeFourCC("IPDV");

// An 'IPDV' reference frame: {u32 62, u32 offset of the DV frame in the
// named file, u32 its size, the path, NUL}. The codec reads the frame there.
inline constexpr uint32_t IPDVReferenceTag = 62;
inline constexpr uint32_t IPDVReferenceHeaderSize = 12;

// Parameter block of ICM_DECOMPRESS (p1 = its address, p2 = its size).
struct ICDECOMPRESS {
    uint32_t dwFlags;
    BITMAPINFOHEADER* lpbiInput;  // biSizeImage = bytes of this frame
    void* lpInput;
    BITMAPINFOHEADER* lpbiOutput;
    void* lpOutput;
    uint32_t ckid;
};

// Reading ahead, a service of this manager's own decompressors: given the
// stream's chunks, the decompressor reads them itself on a thread of its own,
// decodes a few frames ahead of the requests (with the decoder's frame
// threads), and gives each frame the picture its decoder puts at that
// position in display order, so that a decoder's delay shifts nothing.
// Other drivers answer ICERR_UNSUPPORTED.
inline constexpr uint32_t ICM_READAHEAD_BEGIN = ICM_USER + 0x600;  // p1 = TICChunkSource*
inline constexpr uint32_t ICM_DECOMPRESS_FRAME = ICM_USER + 0x601; // p1 = ICDECOMPRESSFRAME*, p2 = its size
inline constexpr uint32_t ICM_READAHEAD_END = ICM_USER + 0x602;    // stops the thread; also ICM_DECOMPRESS_END

// The chunks of a video stream, for reading ahead: called from the reading
// thread (KeyAtOrBefore also from the caller's), so it must be safe to use
// from two threads. It must outlive the reading ahead.
class TICChunkSource {
public:
    virtual ~TICChunkSource() = default;
    // Positions of the stream.
    virtual int64_t Length() = 0;
    // The nearest key frame at or before position; -1 when there is none.
    virtual int64_t KeyAtOrBefore(int64_t position) = 0;
    // The chunk of a position into data (empty: a dropped frame); key tells
    // whether it is a key frame. False when it cannot be read.
    virtual bool ReadChunk(int64_t position, std::vector<uint8_t>& data, bool& key) = 0;
    // The colour table (RGBQUADs) in force at a position, when the stream's
    // palette changes; false leaves the table of the input format.
    virtual bool ColourTableAt(int64_t, uint32_t (&)[256]) { return false; }
};

// Parameter block of ICM_DECOMPRESS_FRAME: the picture of one position into
// rows of the output format (as for ICM_DECOMPRESS), the top row at lpTopRow
// and each next row Pitch bytes further (negative: above the one before).
struct ICDECOMPRESSFRAME {
    int64_t Position;
    BITMAPINFOHEADER* lpbiOutput;
    void* lpTopRow;
    int32_t Pitch;
};

HIC ICOpen(FOURCC fccType, FOURCC fccHandler, uint32_t mode);
LRESULT ICSendMessage(HIC hic, uint32_t msg, uintptr_t p1, uintptr_t p2);
// ICERR_OK or an ICERR code.
LRESULT ICDecompress(HIC hic, uint32_t flags, BITMAPINFOHEADER* format, void* data, BITMAPINFOHEADER* outFormat,
                     void* out);
LRESULT ICClose(HIC hic);

// An installable driver: one object per ICOpen, answering the messages.
class TICDriver {
public:
    virtual ~TICDriver() = default;
    virtual LRESULT Message(uint32_t msg, uintptr_t p1, uintptr_t p2) = 0;
};
// Makes a driver for ICOpen (null refuses); runs without the manager's lock.
using TICDriverFactory = std::function<std::unique_ptr<TICDriver>(FOURCC fccHandler, uint32_t mode)>;
// Installed drivers are found before the built-in decoders.
bool ICInstall(FOURCC fccType, FOURCC fccHandler, TICDriverFactory factory);
bool ICRemove(FOURCC fccType, FOURCC fccHandler);
