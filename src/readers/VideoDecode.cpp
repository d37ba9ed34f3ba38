/*
 * Turns one requested frame of a video stream into 24-bit rows in the caller's buffer.
 * PrepareVideoDecoding checks the format and picks a route, and DecodeVideoFrame then follows it
 * for each request: a frame decompressor if one is open, else a codec, else plain copying or
 * conversion. All routes share TVideoDecodeState, whose LastDecoded, NeedsConversion and buffers
 * record which picture a delta frame can build on. Codec output is negotiated lazily on the first
 * request and again after ResetDecoder, which is also the way from a failing codec to the frame
 * decompressor. Helpers resolve DV reference records and keep the colour tables of streams whose
 * palette changes.
 */
#include "readers/VideoDecode.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Messages.h"
#include "base/Streams.h"
#include "media/CPUFeatures.h"
#include "media/DIBChannelLayout.h"
#include "readers/KOMRI_Plugin.h"

namespace {

const char* const SOutputFormatSizeFailed = KOMRI_TEXT("デコード先形式のサイズを取得できませんでした");
const char* const SOutputFormatFailed = KOMRI_TEXT("デコード先形式を取得できませんでした");
const char* const SCodecRefusedFormat = KOMRI_TEXT("この形式はデコードできませんとコーデックから拒否されました");
const char* const SCodecRefusedBegin = KOMRI_TEXT("デコード開始できませんとコーデックから拒否されました");
const char* const SDecodeFailed = KOMRI_TEXT("デコード出来ませんでした");
const char* const SNoCodec = KOMRI_TEXT("AVI ファイルのコーデックが存在しません");
const char* const SBadVideoFormat = KOMRI_TEXT("AVI ファイルの映像形式が正しくありません");


// Reference records of the two DV families.
constexpr FOURCC CDVCReferenceTag = MakeFourCC("REF ");
// Four 32-bit fields; the path starts right after them.
constexpr int64_t CDVCReferenceHeaderSize = 16;

// Room for a colour table of 256 entries and three masks after any header.
constexpr size_t FormatTail = 256 * 4 + 12;

// Fills the lookup tables in 16.16 fixed point, so Y[255] is 255 * 65536 = 16711680. Chroma is
// centred on 128, hence c runs from -128 to 127. UG gets no 32768 of its own because it is added
// to VG, which already has it.
TYUVColorSet BuildColorSet() {
    // The coefficients as single-precision values; products in extended precision, truncated.
    const long double vr = std::bit_cast<float>(0x3FB37B4Au), ug = std::bit_cast<float>(0xBEB0331Eu),
                      vg = std::bit_cast<float>(0xBF36D1E1u), ub = std::bit_cast<float>(0x3FE2D0E5u);
    TYUVColorSet s;
    for (int i = 0; i < 256; ++i) {
        long double c = i - 128;
        s.Y[i] = int32_t(static_cast<long double>(i) * 1.0L * 65536.0L);
        s.VR[i] = int32_t(c * vr * 65536.0L + 32768.0L);
        s.UG[i] = int32_t(c * ug * 65536.0L);
        s.VG[i] = int32_t(c * vg * 65536.0L + 32768.0L);
        s.UB[i] = int32_t(c * ub * 65536.0L + 32768.0L);
    }
    return s;
}

// Filled during static initialization: its address can be taken at any time, but initializers in
// other source files must not read the tables, which may still be empty then.
const TYUVColorSet ColorSetAtStartUp = BuildColorSet();

// Takes a 16.16 sum and looks up its integer part. The offset keeps the index valid for sums below
// zero, so v must stay within the span that the table covers on both sides.
uint8_t Clamp(int32_t v) { return uint8_t(ClampTable[(v >> 16) + ClampTableOffset]); }

// Foreign paths (written by another system) use either separator.
size_t ForeignNameStart(const std::string& p) {
    // Index of the first character after the last separator, or 0 without one: "C:\v\a.avi" gives
    // 5.
    size_t at = p.find_last_of("\\/");
    return at == std::string::npos ? 0 : at + 1;
}
std::string ForeignFileName(const std::string& p) { return p.substr(ForeignNameStart(p)); }
// Keeps the trailing separator, so a file name can be appended directly.
std::string ForeignFolder(const std::string& p) { return p.substr(0, ForeignNameStart(p)); }
std::string ForeignExt(const std::string& p) {
    // A dot in a folder name is no extension: "a.b/c" yields "".
    size_t dot = p.rfind('.');
    return dot == std::string::npos || dot < ForeignNameStart(p) ? std::string() : p.substr(dot);
}
std::string WithoutExt(const std::string& p) {
    std::string ext = ForeignExt(p);
    return p.substr(0, p.size() - ext.size());
}

// The frame buffer holds at least size bytes.
uint8_t* FrameBufferOf(TVideoDecodeState& state, size_t size) {
    // Grows but never shrinks, so the size of the buffer says nothing about the current frame.
    // Growing keeps the old bytes but may move them: pointers taken earlier are invalid
    // afterwards.
    if (state.FrameBuffer.size() < size) state.FrameBuffer.resize(size);
    return state.FrameBuffer.data();
}

bool OpenReferencedFile(TVideoDecodeState& state, const std::string& wanted) {
    // Consecutive reference frames usually name the same file, so the open stream is reused as
    // long as the name as written in the record matches.
    if (state.ReferenceStream && SameFileName(state.ReferenceName, wanted)) return true;
    std::string resolved = ResolveReferencedPath(wanted, state.FileName);
    if (resolved.empty()) return false;
    // Both are dropped before opening and the name is set last, so an exception from the open
    // leaves no stream paired with a wrong name.
    state.ReferenceStream.reset();
    state.ReferenceName.clear();
    state.ReferenceStream = std::make_unique<TLargeFileStream>(resolved, fmOpenRead);
    state.ReferenceName = wanted;
    return true;
}

std::string PathInRecord(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    // The path may fill its field without a NUL, so the search for one stops at size.
    return std::string(p, strnlen(p, size));
}

// {'REF ', offset of a chunk in the named file, unused, path length, path}.
int64_t ResolveCDVCReference(TVideoDecodeState& state, int64_t n) {
    // The caller passes n > 17, so the 16 header bytes are readable. A frame without the tag, or
    // with a path length of 0, is ordinary data and keeps its count; a reference whose file is not
    // found returns 0 and counts as an empty frame.
    const uint8_t* data = state.FrameBuffer.data();
    if (GetLE32(data) != CDVCReferenceTag || GetLE32(data + 12) == 0) return n;
    // The length comes from the record and is capped by what was read: with n = 40 and a stated
    // length of 100, 24 bytes are searched.
    int64_t length = std::min<int64_t>(GetLE32(data + 12), n - CDVCReferenceHeaderSize);
    uint32_t offset = GetLE32(data + 4);
    std::string path = PathInRecord(data + CDVCReferenceHeaderSize, size_t(length));
    if (!OpenReferencedFile(state, path)) return 0;
    TLargeFileStream& file = *state.ReferenceStream;
    uint8_t header[8];
    // The offset points at the chunk's 8-byte header, whose second field is the data size; the
    // data follows directly.
    file.SetPosition(offset);
    file.ReadBuffer(header, sizeof header);
    uint32_t size = GetLE32(header + 4);
    // The chunk must lie in the file: its size decides an allocation.
    if (int64_t(offset) + 8 + int64_t(size) > file.GetSize() || size > INT32_MAX) throw EReadError(Tr(SReadError));
    // Overwrites the reference record itself. That works because offset and path were copied out
    // before, and data must not be used after this call.
    file.ReadBuffer(FrameBufferOf(state, size), int32_t(size));
    return size;
}

// {62, offset, size, path, NUL}: the path is resolved here, the codec reads the file.
int64_t ResolveIPDVReference(TVideoDecodeState& state, int64_t n) {
    // The caller passes n > 13, so the header is readable. When the path cannot be resolved, the
    // record goes on to the codec unchanged.
    const uint8_t* data = state.FrameBuffer.data();
    if (GetLE32(data) != IPDVReferenceTag || GetLE32(data + 8) == 0) return n;
    std::string path = PathInRecord(data + IPDVReferenceHeaderSize, size_t(n - IPDVReferenceHeaderSize));
    std::string resolved = ResolveReferencedPath(path, state.FileName);
    if (resolved.empty()) return n;
    // The header bytes survive the resize, but data may now dangle, so the new path is written
    // through out.
    uint8_t* out = FrameBufferOf(state, IPDVReferenceHeaderSize + resolved.size() + 1);
    std::memcpy(out + IPDVReferenceHeaderSize, resolved.c_str(), resolved.size() + 1);
    // Three 4-byte fields, the path and its NUL: a resolved path of 20 characters makes 33 bytes.
    return int64_t(resolved.size()) + 13;
}

// The chunk of a frame into buffer (grown as needed): its byte count, -1 when
// it cannot be read. Outside bytes never size an allocation beyond the file.
int64_t ReadChunkBytes(TVideoFrameSource& source, int64_t frame, std::vector<uint8_t>& buffer) {
    int64_t size = 0;
    if (!source.ChunkSize(frame, size) || size < 0) return -1;
    // ReadChunk takes a 32-bit size, hence the second limit.
    if (size > source.FileSize() || size > INT32_MAX) return -1;
    if (size == 0) return 0;
    // The buffer is left larger than the chunk if it was so already; callers must go by the
    // returned count.
    if (buffer.size() < size_t(size)) buffer.resize(size_t(size));
    int64_t n = 0;
    if (!source.ReadChunk(frame, buffer.data(), int32_t(size), n)) return -1;
    return n;
}

// The stream's chunks for a codec that reads ahead, from its own thread.
class TReadAheadChunks final : public TICChunkSource {
public:
    // Keeps a reference, so the state must outlive this object. Its methods run on the codec's
    // thread, so they use the source and the colour tables but leave the state's FrameBuffer to
    // the requests.
    explicit TReadAheadChunks(const TVideoDecodeState& state) : FState(state) {}
    int64_t Length() override { return FState.Source->Length(); }
    int64_t KeyAtOrBefore(int64_t position) override {
        int64_t key = position;
        // -1 tells the codec that there is no key frame to start from.
        return FState.Source->FindNearest(0, key) ? key : -1;
    }
    bool ReadChunk(int64_t position, std::vector<uint8_t>& data, bool& key) override {
        int64_t n = ReadChunkBytes(*FState.Source, position, data);
        if (n < 0) return false;
        // Here the vector's size is the byte count, unlike with FrameBuffer, so surplus bytes are
        // cut off.
        data.resize(size_t(n));
        // An empty chunk is never reported as a key frame, as it holds no picture to start from.
        key = n > 0 && KeyAtOrBefore(position) == position;
        return true;
    }
    bool ColourTableAt(int64_t position, uint32_t (&table)[256]) override {
        // The :: is needed: the member of the same name hides the free function.
        const uint32_t* inForce = ::ColourTableAt(FState, position);
        if (!inForce) return false;
        std::memcpy(table, inForce, sizeof table);
        return true;
    }

private:
    const TVideoDecodeState& FState;
};

// The colour table in force at a position, written after the format's header
// (all 256 entries), so that the codec or the conversion uses it.
void ApplyColourTable(TVideoDecodeState& state, int64_t position) {
    const uint32_t* table = ColourTableAt(state, position);
    if (!table) return;
    // PaddedFormatCopy reserved room for 256 entries after biSize, so this write stays inside
    // SourceFormat even if the stream came with a shorter table.
    BITMAPINFOHEADER& src = state.Format();
    std::memcpy(state.SourceFormat.data() + src.biSize, table, 256 * 4);
    src.biClrUsed = 256;
}

// Undoes a failed negotiation. An empty OutputFormat is the mark for "none agreed", which
// OutputFormatOf turns into null.
void FreeNegotiation(TVideoDecodeState& state) {
    state.OutputFormat.clear();
    state.YUY2Buffer.clear();
    state.ConversionBuffer.clear();
}

BITMAPINFOHEADER* OutputFormatOf(TVideoDecodeState& state) {
    // Points into the vector, so it is invalid once OutputFormat is assigned or cleared.
    return state.OutputFormat.empty() ? nullptr : reinterpret_cast<BITMAPINFOHEADER*>(state.OutputFormat.data());
}

// Agrees on the codec's output: YUY2 when asked and offered, else 24-bit RGB, else the codec's own.
void Negotiate(TVideoDecodeState& state) {
    const BITMAPINFOHEADER& src = state.Format();
    try {
        state.YUY2Output = false;
        if (state.YUY2Mode) {
            BITMAPINFOHEADER& y = state.YUY2Format;
            y = MakeBitmapHeader(src.biWidth, src.biHeight, 16, FOURCC_YUY2);
            // The YUY2 header lives in the state because it is handed to ICDecompress again for
            // each frame.
            if (DecompressQuery(state.Codec, &src, &y) == ICERR_OK) {
                state.YUY2Output = true;
                state.YUY2Buffer.assign(size_t(RowBytes(y)) * PictureRows(y), 0);
            }
        }
        if (!state.YUY2Output) {
            // The tail leaves room for a colour table or masks that the conversion may read after
            // the header.
            state.OutputFormat.assign(sizeof(BITMAPINFOHEADER) + FormatTail, 0);
            *OutputFormatOf(state) = MakeBitmapHeader(src.biWidth, src.biHeight, 24);
            const BITMAPINFOHEADER& out = *OutputFormatOf(state);
            if (DecompressQuery(state.Codec, &src, &out) != ICERR_OK) {
                // The codec refused 24-bit RGB, so it is asked for its preferred format. The size
                // it reports may be smaller than a header, which is why the allocation below takes
                // the larger of the two.
                LRESULT size = DecompressGetFormatSize(state.Codec, &src);
                if (size <= 0) throw ETempError(Tr(SOutputFormatSizeFailed));
                state.OutputFormat.assign(size_t(std::max<LRESULT>(size, sizeof(BITMAPINFOHEADER))) + FormatTail, 0);
                if (DecompressGetFormat(state.Codec, &src, OutputFormatOf(state)) != ICERR_OK)
                    throw ETempError(Tr(SOutputFormatFailed));
            }
            const BITMAPINFOHEADER& chosen = *OutputFormatOf(state);
            // A top-down picture is turned upright by the conversion.
            if (chosen.biCompression != BI_RGB || chosen.biBitCount != 24 || chosen.biHeight < 0)
                state.NeedsConversion = true;
        }
        // With YUY2 agreed there is no OutputFormat, so the codec gets null here and sees the YUY2
        // header in the decompress calls instead.
        const BITMAPINFOHEADER* out = state.YUY2Output ? nullptr : OutputFormatOf(state);
        if (DecompressQuery(state.Codec, &src, out) != ICERR_OK) throw ETempError(Tr(SCodecRefusedFormat));
        if (DecompressBegin(state.Codec, &src, out) != ICERR_OK) throw ETempError(Tr(SCodecRefusedBegin));
        // DV frames may be references into other files, resolved with the state's own
        // reference stream: those are decoded a frame a request.
        if (state.DVKind == 0 && !state.YUY2Output) {
            // The codec keeps the raw pointer. Moving the unique_ptr into the state does not
            // change the object's address; if the codec declines, the object dies here and frames
            // are decoded one per request.
            auto chunks = std::make_unique<TReadAheadChunks>(state);
            if (ICSendMessage(state.Codec, ICM_READAHEAD_BEGIN, reinterpret_cast<uintptr_t>(chunks.get()), 0) ==
                ICERR_OK) {
                state.ReadAhead = std::move(chunks);
                state.ReadingAhead = true;
            }
        }
        // Set last, so that after an exception the next request negotiates again.
        state.Started = true;
        state.LastDecoded = -1;
    } catch (...) {
        // Runs for exceptions from the codec steps and from the allocations alike.
        FreeNegotiation(state);
        throw;
    }
}

uint8_t* ConversionBufferOf(TVideoDecodeState& state) {
    const BITMAPINFOHEADER& out = *OutputFormatOf(state);
    // Takes the larger of the codec's stated image size and the size computed from the rows, since
    // biSizeImage may be 0. The contents must survive between requests, because delta frames are
    // decoded on top of them.
    size_t size = std::max<size_t>(out.biSizeImage, size_t(RowBytes(out)) * PictureRows(out));
    if (state.ConversionBuffer.size() < size) state.ConversionBuffer.resize(size);
    return state.ConversionBuffer.data();
}

void FillBlack(const VideoReadRequest& request, int32_t width, int32_t height) {
    // Pitch may be negative, so rows are addressed one by one; padding after width * 3 bytes is
    // left alone.
    for (int32_t y = 0; y < height; ++y)
        std::memset(static_cast<uint8_t*>(request.Buffer) + int64_t(y) * request.Pitch, 0, size_t(width) * 3);
}

// Copies 24-bit bottom-up frames straight when the caller's rows have the same layout, and
// converts the others. A chunk shorter than a whole picture fails.
uint32_t DecodeUncompressed(TVideoDecodeState& state, VideoReadRequest& request, int64_t position, bool direct) {
    const BITMAPINFOHEADER& src = state.Format();
    int64_t frameBytes = int64_t(RowBytes(src)) * PictureRows(src);
    if (src.biCompression == BI_RGB && src.biBitCount == 24 && src.biHeight > 0 && direct) {
        int64_t size = 0;
        if (!state.Source->ChunkSize(position, size) || size < frameBytes) return KM_E_FAIL;
        // Buffer is the top row and Pitch is negative, so the bottom row has the lowest address,
        // where a bottom-up bitmap starts. With 4 rows of 16 bytes, dest is Buffer - 48 and the 64
        // bytes end with the top row.
        uint8_t* dest = static_cast<uint8_t*>(request.Buffer) + int64_t(request.Pitch) * (src.biHeight - 1);
        // A chunk with extra bytes would run past the caller's picture, so it is read into the
        // frame buffer and only the picture is copied.
        if (size > frameBytes) {
            if (ReadFrameData(state, position) < frameBytes) return KM_E_FAIL;
            FastCopy(state.FrameBuffer.data(), dest, frameBytes);
        } else {
            int64_t got = 0;
            if (!state.Source->ReadChunk(position, dest, int32_t(frameBytes), got) || got != frameBytes)
                return KM_E_FAIL;
        }
        return 0;
    }
    int64_t n = ReadFrameData(state, position);
    if (frameBytes > n) return KM_E_FAIL;
    // Must precede the conversion, which takes the colour table from the format header.
    ApplyColourTable(state, position);
    ConvertFrameToRGB24(&state.Format(), state.FrameBuffer.data(), request);
    return 0;
}

// Moves position back to the nearest frame with data; false when there is
// none and the frame is empty: the request then holds black.
bool NearestPicture(TVideoDecodeState& state, const VideoReadRequest& request, int64_t& position) {
    // True also covers a size that cannot be read and a chunk with data: decoding then goes ahead
    // and reports its own failure.
    if (state.Source->FindNearest(1, position)) return true;
    int64_t size = 0;
    if (!state.Source->ChunkSize(position, size) || size != 0) return true;
    const BITMAPINFOHEADER& src = state.Format();
    // PictureRows rather than biHeight, which is negative for top-down pictures.
    FillBlack(request, src.biWidth, int32_t(PictureRows(src)));
    return false;
}

// The codec reads ahead: it writes the frame's picture straight into the
// caller's rows when its output is 24-bit, else into the conversion buffer.
uint32_t DecodeAhead(TVideoDecodeState& state, VideoReadRequest& request, int64_t frame) {
    BITMAPINFOHEADER& out = *OutputFormatOf(state);
    ICDECOMPRESSFRAME d{frame, &out, request.Buffer, request.Pitch};
    // The sign of the height does not matter here, since the codec is given the top row and a
    // signed pitch.
    const bool straight = out.biCompression == BI_RGB && out.biBitCount == 24;
    uint8_t* bitmap = nullptr;
    if (!straight) {
        bitmap = ConversionBufferOf(state);
        const int32_t rowBytes = int32_t(RowBytes(out));
        const bool bottomUp = out.biHeight > 0;
        // In a bottom-up bitmap the top row is last in memory: with 4 rows of 16 bytes it is at
        // +48, and the pitch is -16.
        d.lpTopRow = bitmap + (bottomUp ? size_t(rowBytes) * (size_t(PictureRows(out)) - 1) : 0);
        d.Pitch = bottomUp ? -rowBytes : rowBytes;
    }
    LRESULT r = ICSendMessage(state.Codec, ICM_DECOMPRESS_FRAME, reinterpret_cast<uintptr_t>(&d), sizeof d);
    // This frame's data could not be read, or there was no memory for it.
    if (r == ICERR_ERROR || r == ICERR_MEMORY) return KM_E_FAIL;
    // ResetDecoder clears OutputFormat, to which out refers, so out must not be touched after it.
    if (r != ICERR_OK) {
        // This codec is not asked again: the frame decompressor serves the file from now on.
        ResetDecoder(state, true);
        return GetFrameRead(state, request, frame);
    }
    if (!straight) ConvertFrameToRGB24(&out, bitmap, request);
    state.LastDecoded = frame;
    return 0;
}

// Brings the codec from the last decoded picture, or from a key frame, up to the requested one. A
// mode change resets first, then negotiation runs if needed, then the start of the run is chosen,
// then frames are decoded in order.
uint32_t DecodeCompressed(TVideoDecodeState& state, VideoReadRequest& request, int64_t frame, bool direct,
                          const TAVIReadOptions& options) {
    bool autoFlag = options.AutoMode != 0;
    // With AutoMode nonzero a DV file decodes to YUY2 even if OutputMode asks for RGB24. A change
    // drops the negotiated formats but keeps the codec open.
    bool wantYUY2 = options.OutputMode == OutputModeYUY2 || (autoFlag && state.DVFlag);
    if (autoFlag != state.RememberedAutoFlag || wantYUY2 != state.YUY2Mode) {
        state.RememberedAutoFlag = autoFlag;
        state.YUY2Mode = wantYUY2;
        ResetDecoder(state, true);
    }
    if (!state.Started) Negotiate(state);
    if (state.ReadingAhead) return DecodeAhead(state, request, frame);
    // A dropped frame shows the picture before it; before the first picture, black.
    int64_t position = frame;
    if (!NearestPicture(state, request, position)) return 0;
    BITMAPINFOHEADER& src = state.Format();
    BITMAPINFOHEADER* out = state.YUY2Output ? &state.YUY2Format : OutputFormatOf(state);
    // Straight into the caller's rows only when they are those of the codec's 24-bit output.
    direct = direct && src.biHeight > 0 && !state.YUY2Output;

    // The picture is still in the conversion buffer, as when a request is repeated or dropped
    // frames lead back to the same position. Without NeedsConversion it may have gone to the
    // caller's rows alone, so it is decoded again.
    if (state.NeedsConversion && !state.YUY2Output && state.LastDecoded == position) {
        ConvertFrameToRGB24(out, state.ConversionBuffer.data(), request);
        return 0;
    }
    int64_t key = position;
    state.Source->FindNearest(0, key);
    int64_t start = key;
    // Continues from the last picture if it lies between the key frame and the target: with key
    // 10, last 14 and position 17, frames 15 and 16 are run through before 17. With last 8 or 17
    // the run starts at 10.
    if (key <= state.LastDecoded && state.LastDecoded < position) start = state.LastDecoded + 1;
    // Until now pictures may have been written into callers' buffers, which cannot serve as the
    // base of a delta frame. So the run restarts at the key frame even if the previous frame was
    // just decoded, and the flag stays set until ResetDecoder.
    if (key != position && !state.NeedsConversion && !state.YUY2Output) {
        // Delta frames build on the conversion buffer from here on.
        start = key;
        state.NeedsConversion = true;
    }
    // The bottom row of the caller's picture: where a bottom-up bitmap starts.
    uint8_t* callerPicture =
        direct ? static_cast<uint8_t*>(request.Buffer) + int64_t(request.Pitch) * (src.biHeight - 1) : nullptr;
    // Evaluated at each call because NeedsConversion may just have changed; within one request it
    // yields the same buffer throughout.
    auto target = [&]() -> uint8_t* {
        if (state.YUY2Output) return state.YUY2Buffer.data();
        if (direct && !state.NeedsConversion) return callerPicture;
        return ConversionBufferOf(state);
    };
    // While the run is under way the buffer holds an intermediate picture. If a step throws, -1
    // makes the next request start at a key frame.
    state.LastDecoded = -1;
    for (int64_t i = start; i < position; ++i) {
        int64_t n = ReadFrameData(state, i);
        // An empty chunk means the picture does not change, so the codec is not called.
        if (n == 0) continue;
        ApplyColourTable(state, i);
        // The source header tells the codec the compressed byte count of this very frame.
        src.biSizeImage = uint32_t(n);
        uint32_t flags = ICDECOMPRESS_HURRYUP | (i != key ? ICDECOMPRESS_NOTKEYFRAME : 0);
        // A failure on the way raises, whereas a failure on the requested RGB frame below switches
        // to the frame decompressor.
        if (ICDecompress(state.Codec, flags, &src, state.FrameBuffer.data(), out, target()) != ICERR_OK)
            throw ETempError(Tr(SDecodeFailed));
    }
    int64_t n = ReadFrameData(state, position);
    if (n == 0) return KM_E_FAIL;
    ApplyColourTable(state, position);
    src.biSizeImage = uint32_t(n);
    uint32_t flags = key != position ? ICDECOMPRESS_NOTKEYFRAME : 0;
    if (state.YUY2Output) {
        if (ICDecompress(state.Codec, flags, &src, state.FrameBuffer.data(), out, state.YUY2Buffer.data()) != ICERR_OK)
            throw ETempError(Tr(SDecodeFailed));
        // The decoded picture stays in YUY2Buffer, so the next delta frame can build on it.
        ConvertYUY2ToRGB24(state.YUY2Format, state.YUY2Buffer.data(), request, *state.ColorSet);
        state.LastDecoded = position;
        return 0;
    }
    uint8_t* dest = target();
    if (ICDecompress(state.Codec, flags, &src, state.FrameBuffer.data(), out, dest) != ICERR_OK) {
        // This codec is not asked again: the frame decompressor serves the file from now on.
        ResetDecoder(state, true);
        return GetFrameRead(state, request, position);
    }
    // callerPicture is null when direct is false, so the buffer is then always converted.
    if (dest != callerPicture) ConvertFrameToRGB24(out, dest, request);
    state.LastDecoded = position;
    return 0;
}

}  // namespace

const TYUVColorSet& FullRangeColorSet() { return ColorSetAtStartUp; }

void PrepareVideoDecoding(TVideoDecodeState& state, const void* format, size_t formatSize) {
    // Comes first: the header fields below are meaningful only if a whole header was supplied.
    if (formatSize < sizeof(BITMAPINFOHEADER)) throw ETempError(Tr(SBadVideoFormat));
    state.SourceFormat = PaddedFormatCopy(format, formatSize);
    const BITMAPINFOHEADER& src = state.Format();
    // Bounding biSize by the block keeps the later offsets to the colour table inside the padded
    // copy, and the picture limits bound the buffers sized from width and height. A negative
    // height is accepted and means top-down.
    if (src.biSize < sizeof(BITMAPINFOHEADER) || src.biSize > formatSize || src.biWidth <= 0 || src.biHeight == 0 ||
        src.biWidth > MaxPictureSide || int64_t{PictureRows(src)} > MaxPictureSide ||
        int64_t(src.biWidth) * PictureRows(src) > MaxPicturePixels)
        throw ETempError(Tr(SBadVideoFormat));
    FOURCC compressor = src.biCompression;
    // Bit-field bitmaps count as uncompressed too; 0 selects the copy and conversion route in
    // DecodeVideoFrame.
    state.Compressor = (compressor == BI_RGB || compressor == BI_BITFIELDS) ? 0 : compressor;
    std::string text = FourCCToStr(state.Compressor);
    state.DVKind = SameFileName(text, "CDVC") ? 1 : SameFileName(text, "IPDV") ? 2 : 0;
    state.DVFlag = state.DVKind != 0;
    if (state.Compressor != 0 && !SameFileName(Trim(text), "dmb1"))
        state.Codec = ICOpen(ICTYPE_VIDEO, state.Compressor, ICMODE_DECOMPRESS);
    if (!state.Codec && state.Compressor != 0) {
        // The TComPtr takes over the one reference that CreateStreamInterface returns.
        TComPtr<IAVIStream> stream(state.Source->CreateStreamInterface());
        state.FrameDecompressor = OpenGetFrame(stream.Get(), nullptr);
        if (!state.FrameDecompressor) throw ETempError(Tr(SNoCodec));
    }
    state.LastDecoded = -1;
    state.RememberedAutoFlag = true;
    // DecodeVideoFrame replaces a requested mode that is not in this list with RGB24, so YUY2 can
    // be chosen for DV alone.
    state.ModeList = {OutputModeRGB24};
    if (state.DVFlag) {
        state.ColorSet = &FullRangeColorSet();
        state.ModeList.push_back(OutputModeYUY2);
    }
}

std::vector<uint8_t> PaddedFormatCopy(const void* format, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(format);
    std::vector<uint8_t> copy(p, p + size);
    size_t header = sizeof(BITMAPINFOHEADER);
    // The first field is the header's own size. It is capped by the block size so that a huge
    // value cannot size the allocation; a 40-byte block with biSize 40 becomes 40 + 1036 = 1076
    // bytes.
    if (size >= 4) header = std::max<size_t>(header, std::min<size_t>(GetLE32(p), size));
    copy.resize(std::max(size, header + FormatTail), 0);
    return copy;
}

// The header must be followed in memory by its colour table and, for bit fields, three masks. Rows
// are written top to bottom through the request's pitch, whatever the order in the source.
void ConvertFrameToRGB24(const BITMAPINFOHEADER* header, const void* bits, const VideoReadRequest& request) {
    const BITMAPINFOHEADER& h = *header;
    const uint8_t* tableBytes = reinterpret_cast<const uint8_t*>(header) + h.biSize;
    uint32_t count = ColourTableEntries(h);
    // Pixel values beyond the table find black instead of memory past it.
    RGBQUAD table[256] = {};
    std::memcpy(table, tableBytes, 4 * size_t(count));
    // 16-bit pixels without masks are 5-5-5; the masks of a bit-field bitmap replace this default.
    TDIBChannelLayout layout = h.biBitCount == 16 ? MakeChannelLayout(5, 5, 5) : MakeChannelLayout(8, 8, 8);
    if (h.biCompression == BI_BITFIELDS) {
        const uint8_t* m = tableBytes + 4 * count;
        layout = MakeChannelLayoutFromMasks(GetLE32(m), GetLE32(m + 4), GetLE32(m + 8));
    }
    // Other compressions leave the caller's rows untouched.
    if (h.biCompression != BI_RGB && h.biCompression != BI_BITFIELDS) return;
    // With these masks the bytes are already blue, green, red, so the per-pixel extraction can be
    // skipped.
    bool plain32 = layout.RedMask == 0xFF0000 && layout.GreenMask == 0xFF00 && layout.BlueMask == 0xFF;
    int32_t height = int32_t(PictureRows(h)), width = h.biWidth;
    uint32_t stride = RowBytes(h);
    const uint8_t* pixels = static_cast<const uint8_t*>(bits);
    for (int32_t y = 0; y < height; ++y) {
        // For a bottom-up source of 4 rows, output row 0 comes from stored row 3.
        const uint8_t* row = pixels + size_t(stride) * size_t(h.biHeight > 0 ? height - 1 - y : y);
        uint8_t* d = static_cast<uint8_t*>(request.Buffer) + int64_t(y) * request.Pitch;
        auto put = [&](int32_t x, const RGBQUAD& q) {
            d[3 * x] = q.rgbBlue;
            d[3 * x + 1] = q.rgbGreen;
            d[3 * x + 2] = q.rgbRed;
        };
        auto extract = [&](int32_t x, uint32_t pixel) {
            put(x, RGBQUAD{ExtractBlue(layout, pixel), ExtractGreen(layout, pixel), ExtractRed(layout, pixel), 0});
        };
        switch (h.biBitCount) {
            case 1:
                // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
                for (int32_t x = 0; x < width; ++x) put(x, table[(row[x / 8] >> (7 - x % 8)) & 1]);
                break;
            case 4:
                // An even x is the high half of its byte.
                for (int32_t x = 0; x < width; ++x) put(x, table[x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0xF]);
                break;
            case 8:
                for (int32_t x = 0; x < width; ++x) put(x, table[row[x]]);
                break;
            case 16:
                for (int32_t x = 0; x < width; ++x) extract(x, GetLE16(row + 2 * x));
                break;
            // Copies the pixels without the source's row padding, which the caller's rows need not
            // have.
            case 24: FastCopy(row, d, int64_t(width) * 3); break;
            case 32:
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t* s = row + 4 * x;
                    if (plain32) {
                        d[3 * x] = s[0];
                        d[3 * x + 1] = s[1];
                        d[3 * x + 2] = s[2];
                    } else {
                        extract(x, GetLE32(s));
                    }
                }
                break;
            default: break;
        }
    }
}

// Each 4 bytes hold Y0, U, Y1, V for two pixels. Stored rows are taken as top-down, so there is no
// flip.
void ConvertYUY2ToRGB24(const BITMAPINFOHEADER& format, const void* pixels, const VideoReadRequest& request,
                        const TYUVColorSet& c) {
    uint32_t stride = RowBytes(format);
    int32_t width = format.biWidth;
    for (int32_t y = 0; y < format.biHeight; ++y) {
        const uint8_t* s = static_cast<const uint8_t*>(pixels) + size_t(stride) * size_t(y);
        uint8_t* d = static_cast<uint8_t*>(request.Buffer) + int64_t(y) * request.Pitch;
        for (int32_t x = 0; x < width; x += 2, s += 4) {
            // The chroma sums are computed once and shared by both pixels of the pair.
            int32_t r = c.VR[s[3]] + 32768, g = c.UG[s[1]] + c.VG[s[3]] + 32768, b = c.UB[s[1]] + 32768;
            // With an odd width the last pair has one visible pixel: for width 5, x = 4 writes k =
            // 0 only.
            for (int32_t k = 0; k < 2 && x + k < width; ++k) {
                int32_t luma = c.Y[s[2 * k]];
                uint8_t* p = d + 3 * (x + k);
                p[0] = Clamp(luma + b);
                p[1] = Clamp(luma + g);
                p[2] = Clamp(luma + r);
            }
        }
    }
}

int64_t ReadFrameData(TVideoDecodeState& state, int64_t frame) {
    // Empty and unreadable chunks both come back as 0, so callers cannot tell them apart here.
    int64_t n = ReadChunkBytes(*state.Source, frame, state.FrameBuffer);
    if (n <= 0) return 0;
    // The minimum sizes guarantee that the reference header and some path bytes are present before
    // the resolvers read them.
    if (n > 17 && state.DVKind == 1) return ResolveCDVCReference(state, n);
    if (n > 13 && state.DVKind == 2) return ResolveIPDVReference(state, n);
    return n;
}

std::string ResolveReferencedPath(const std::string& p, const std::string& a) {
    if (p.empty()) return std::string();
    std::vector<std::string> candidates;
    bool networkAVI = a.rfind("\\\\", 0) == 0;
    if (networkAVI && p.rfind("\\\\", 0) != 0) {
        // For an AVI on a network share, a path local to that machine is mapped to its server:
        // \\srv\share\clip.avi with D:\cap\x.dv gives \\srv\D\cap\x.dv.
        size_t server = a.find('\\', 2);
        if (server != std::string::npos) {
            std::string local = p;
            size_t colon = local.find(':');
            if (colon != std::string::npos) local.erase(colon, 1);
            candidates.push_back(a.substr(0, server + 1) + local);
        }
    }
    // Comes before the path as written, so that a file beside the AVI wins over one on this
    // machine that happens to have the same path.
    if (networkAVI) candidates.push_back(ForeignFolder(a) + ForeignFileName(p));
    candidates.push_back(p);
    candidates.push_back(ForeignFolder(a) + ForeignFileName(p));
    candidates.push_back(WithoutExt(a) + ForeignExt(p));
    // The path comes from the file: only a regular file is read, never a pipe or device.
    for (const std::string& c : candidates)
        if (!c.empty() && RegularFileExists(c)) return c;
    return std::string();
}

uint32_t GetFrameRead(TVideoDecodeState& state, VideoReadRequest& request, int64_t frame) {
    // Opened on first need after a codec failed. From then on DecodeVideoFrame comes straight here
    // until ResetDecoder closes it.
    if (!state.FrameDecompressor) {
        TComPtr<IAVIStream> stream(state.Source->CreateStreamInterface());
        state.FrameDecompressor = OpenGetFrame(stream.Get(), nullptr);
        if (!state.FrameDecompressor) return KM_E_FAIL;
    }
    // GetFrame takes a 32-bit position.
    if (frame < 0 || frame > INT32_MAX) return KM_E_FAIL;
    const auto* dib = static_cast<const BITMAPINFOHEADER*>(state.FrameDecompressor->GetFrame(LONG(frame)));
    if (!dib) return KM_E_FAIL;
    // In a packed bitmap the pixels follow the header, the colour table and any masks: 40 + 4 *
    // 256 = 1064 for an 8-bit picture with a full table.
    size_t offset = dib->biSize + 4 * size_t(ColourTableEntries(*dib)) + (dib->biCompression == BI_BITFIELDS ? 12 : 0);
    ConvertFrameToRGB24(dib, reinterpret_cast<const uint8_t*>(dib) + offset, request);
    return 0;
}

// Returns the state to "not negotiated". With keepCodec the codec and SourceFormat stay and the
// next request can negotiate again; without it PrepareVideoDecoding must run first, since Format()
// has no data.
void ResetDecoder(TVideoDecodeState& state, bool keepCodec) {
    bool wasStarted = state.Started;
    state.Started = false;
    CloseGetFrame(state.FrameDecompressor);
    // The codec's reading thread stops before the chunks it reads go.
    if (state.Codec && state.ReadingAhead) ICSendMessage(state.Codec, ICM_READAHEAD_END, 0, 0);
    state.ReadingAhead = false;
    state.ReadAhead.reset();
    if (state.Codec) {
        // Needs the source and output formats, so it comes before they are cleared below.
        if (wasStarted || !state.OutputFormat.empty())
            DecompressEnd(state.Codec, state.SourceFormat.empty() ? nullptr : &state.Format(), OutputFormatOf(state));
        if (!keepCodec) {
            ICClose(state.Codec);
            state.Codec = 0;
        }
    }
    state.ConversionBuffer.clear();
    state.OutputFormat.clear();
    if (!keepCodec) state.SourceFormat.clear();
    state.YUY2Buffer.clear();
    state.YUY2Output = false;
    // Assigning a new vector releases the memory, which clear() would keep.
    state.FrameBuffer = std::vector<uint8_t>();
    state.NeedsConversion = false;
    state.LastDecoded = -1;
    state.ReferenceStream.reset();
    state.ReferenceName.clear();
}

uint32_t DecodeVideoFrame(TVideoDecodeState& state, VideoReadRequest& request, const TAVIReadOptions& options) {
    int64_t frame = int64_t(request.FrameNumber);
    // Comes before the codec check, so a codec that is still open after a failure is no longer
    // used.
    if (state.FrameDecompressor) return GetFrameRead(state, request, frame);
    const BITMAPINFOHEADER& src = state.Format();
    // True when the caller's rows form a bottom-up 24-bit bitmap without gaps, which can be filled
    // in one piece.
    bool direct = int64_t(request.Pitch) == -int64_t(RowBytes(24, uint32_t(src.biWidth)));
    if (state.Codec) {
        TAVIReadOptions effective = options;
        if (std::find(state.ModeList.begin(), state.ModeList.end(), options.OutputMode) == state.ModeList.end())
            effective.OutputMode = OutputModeRGB24;
        return DecodeCompressed(state, request, frame, direct, effective);
    }
    // A dropped frame shows the picture before it; before the first picture, black.
    int64_t position = frame;
    if (!NearestPicture(state, request, position)) return 0;
    return DecodeUncompressed(state, request, position, direct && src.biBitCount == 24);
}

// Needs the format that PrepareVideoDecoding stored. The changes should come in position order,
// because ColourTableAt searches the list by bisection. Without changes the list stays empty and
// the format's own table remains in use.
void SetPaletteChanges(TVideoDecodeState& state, const std::vector<AVIPaletteChange>& changes) {
    state.ColourTables.clear();
    if (changes.empty()) return;
    const BITMAPINFOHEADER& src = state.Format();
    std::vector<uint32_t> table(256, 0);
    std::memcpy(table.data(), state.SourceFormat.data() + src.biSize, 4 * size_t(ColourTableEntries(src)));
    state.ColourTables.push_back({0, table});
    for (const AVIPaletteChange& c : changes) {
        // Each change edits a running table, so entries that it does not name keep their earlier
        // colours. Entries past 255 are ignored and the unused top byte is cleared.
        for (size_t i = 0; i < c.Colours.size() && c.FirstEntry + i < table.size(); ++i)
            table[c.FirstEntry + i] = c.Colours[i] & 0xFFFFFFu;
        // Changes at one position share an epoch: one at 0 replaces the format's table, one at 30
        // adds a second epoch.
        if (state.ColourTables.back().Position == c.Position)
            state.ColourTables.back().Table = table;
        else if (c.Position > state.ColourTables.back().Position)
            state.ColourTables.push_back({c.Position, table});
    }
}

const uint32_t* ColourTableAt(const TVideoDecodeState& state, int64_t position) {
    const auto& tables = state.ColourTables;
    // Finds the first epoch after the position and steps back one: with epochs at 0 and 30,
    // position 29 uses the first and 30 the second. The pointer is valid until SetPaletteChanges
    // runs again.
    auto after = std::upper_bound(tables.begin(), tables.end(), position,
                                  [](int64_t p, const TColourTableEpoch& e) { return p < e.Position; });
    return after == tables.begin() ? nullptr : std::prev(after)->Table.data();
}
