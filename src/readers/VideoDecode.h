// One video frame of an AVI file into the caller's 24-bit rows: uncompressed
// frames copied or converted, compressed ones decoded through an installed
// codec (or, once the codec fails, the frame decompressor), DV reference
// frames resolved first.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "avi/AVIPaletteChange.h"
#include "media/LargeStream.h"
#include "media/VideoCodec.h"
#include "platform/wintypes.h"

// The YUV-to-RGB tables (16.16 fixed point), built once at start-up.
struct TYUVColorSet {
    int32_t Y[256], VR[256], UG[256], VG[256], UB[256];
};
const TYUVColorSet& FullRangeColorSet();

// What the decoding needs of the container: the video stream's chunks. A
// codec that reads ahead calls ChunkSize, ReadChunk and FindNearest from a
// thread of its own, while requests call them too.
class TVideoFrameSource {
public:
    virtual ~TVideoFrameSource() = default;
    // Positions of the stream.
    virtual int64_t Length() = 0;
    // kind 0: nearest key frame at or before position; kind 1: nearest frame with data.
    virtual bool FindNearest(int kind, int64_t& position) = 0;
    // Byte size of the frame's chunk.
    virtual bool ChunkSize(int64_t frame, int64_t& bytes) = 0;
    // The whole chunk into buffer (size bytes of room); bytes read.
    virtual bool ReadChunk(int64_t frame, void* buffer, int32_t size, int64_t& bytes) = 0;
    // Size of the file the chunks are in: no chunk is larger.
    virtual int64_t FileSize() = 0;
    // The stream as an IAVIStream for the frame decompressor (one reference).
    virtual IAVIStream* CreateStreamInterface() = 0;
};

// Output modes of the reader's options.
inline constexpr int32_t OutputModeRGB24 = 0;
inline constexpr int32_t OutputModeYUY2 = 1;

// The whole colour table (256 RGBQUADs) in force from a position on.
struct TColourTableEpoch {
    int64_t Position;
    std::vector<uint32_t> Table;
};

// The AVI reader's options record (16 bytes) and its defaults.
struct TAVIReadOptions {
    uint32_t Size = 16;
    int32_t AutoMode = -1;  // nonzero lets a DV file decode to YUY2
    int32_t OutputMode = OutputModeRGB24;
    int32_t Reserved = 0;   // always 0
};
static_assert(sizeof(TAVIReadOptions) == sizeof(ReadOptionsRecord));

// The decoding fields of an opened AVI file.
struct TVideoDecodeState {
    TVideoFrameSource* Source = nullptr;
    std::string FileName;               // the AVI file's own name, for reference paths
    std::vector<uint8_t> SourceFormat;  // BITMAPINFOHEADER and what follows (zero-padded)
    FOURCC Compressor = 0;              // 0: uncompressed
    HIC Codec = 0;
    TComPtr<IGetFrame> FrameDecompressor;
    std::vector<uint8_t> FrameBuffer;
    bool Started = false;
    std::vector<uint8_t> OutputFormat;  // empty: none
    bool NeedsConversion = false;
    std::vector<uint8_t> ConversionBuffer;
    bool YUY2Mode = false;    // YUY2 asked for
    bool YUY2Output = false;  // and accepted by the codec
    BITMAPINFOHEADER YUY2Format{};
    std::vector<uint8_t> YUY2Buffer;
    int64_t LastDecoded = -1;
    uint8_t DVKind = 0;  // 1: 'CDVC', 2: 'IPDV'
    bool DVFlag = false;
    bool RememberedAutoFlag = true;
    std::vector<int32_t> ModeList{OutputModeRGB24};
    std::unique_ptr<TLargeFileStream> ReferenceStream;
    std::string ReferenceName;
    const TYUVColorSet* ColorSet = &FullRangeColorSet();
    // The colour tables of a stream whose palette changes, in position order.
    std::vector<TColourTableEpoch> ColourTables;
    // The codec reads the chunks ahead of the requests (through ReadAhead).
    bool ReadingAhead = false;
    std::unique_ptr<TICChunkSource> ReadAhead;

    const BITMAPINFOHEADER& Format() const { return *reinterpret_cast<const BITMAPINFOHEADER*>(SourceFormat.data()); }
    BITMAPINFOHEADER& Format() { return *reinterpret_cast<BITMAPINFOHEADER*>(SourceFormat.data()); }
};

// Sets up decoding of a video stream from its format block: compressor, DV
// kind, the codec, or the frame decompressor when no codec opens ('dmb1'
// always goes there). Raises when the stream cannot be decoded at all.
void PrepareVideoDecoding(TVideoDecodeState& state, const void* format, size_t formatSize);

// The colour tables that the stream's palette changes put in force (the
// format's own table before the first), for decoding to apply at each frame.
void SetPaletteChanges(TVideoDecodeState& state, const std::vector<AVIPaletteChange>& changes);
// The colour table in force at a position, or null before any change.
const uint32_t* ColourTableAt(const TVideoDecodeState& state, int64_t position);

// Copies a stream's format block, padded with zeros so that a colour table of
// 256 entries and three masks after biSize can always be read.
std::vector<uint8_t> PaddedFormatCopy(const void* format, size_t size);

// 0 when the frame was delivered, KM_E_FAIL otherwise; errors may also be raised.
uint32_t DecodeVideoFrame(TVideoDecodeState& state, VideoReadRequest& request, const TAVIReadOptions& options);
// Writes a bitmap (header followed by its colour table or masks) into the request's rows.
void ConvertFrameToRGB24(const BITMAPINFOHEADER* header, const void* bits, const VideoReadRequest& request);
void ConvertYUY2ToRGB24(const BITMAPINFOHEADER& format, const void* pixels, const VideoReadRequest& request,
                        const TYUVColorSet& colors = FullRangeColorSet());
// The frame's data in the frame buffer, reference frames resolved; its byte count.
int64_t ReadFrameData(TVideoDecodeState& state, int64_t frame);
uint32_t GetFrameRead(TVideoDecodeState& state, VideoReadRequest& request, int64_t frame);
void ResetDecoder(TVideoDecodeState& state, bool keepCodec);
// The first existing file that a reference path names, or "".
std::string ResolveReferencedPath(const std::string& path, const std::string& aviName);
