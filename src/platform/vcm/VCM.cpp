#include "platform/vcm/VCM.h"

#include "platform/vcm/ReferenceFrames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

FOURCC UpperFourCC(FOURCC f) {
    FOURCC r = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = (f >> (8 * i)) & 0xFF;
        if (c >= 'a' && c <= 'z') c -= 32;
        r |= c << (8 * i);
    }
    return r;
}

FOURCC LowerFourCC(FOURCC f) {
    FOURCC r = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = (f >> (8 * i)) & 0xFF;
        if (c >= 'A' && c <= 'Z') c += 32;
        r |= c << (8 * i);
    }
    return r;
}

uint32_t Read32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The decoder for a FOURCC as written, then in the other letter case.
AVCodecID DecoderIdFor(FOURCC fourcc) {
    if (UpperFourCC(fourcc) == FOURCC_IPDV) return AV_CODEC_ID_DVVIDEO;
    const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    for (FOURCC f : {fourcc, UpperFourCC(fourcc), LowerFourCC(fourcc)}) {
        AVCodecID id = av_codec_get_id(tags, f);
        if (id != AV_CODEC_ID_NONE && avcodec_find_decoder(id)) return id;
    }
    return AV_CODEC_ID_NONE;
}

uint32_t ColourCount(const BITMAPINFOHEADER& h) {
    uint32_t n = h.biClrUsed;
    if (n == 0 && h.biBitCount <= 8) n = 1u << h.biBitCount;
    return n > 256 ? 256 : n;
}

int64_t RowBytesOf(int bits, int width) { return ((int64_t(bits) * width + 31) / 32) * 4; }

// The output layouts the decompressor writes, or NONE.
AVPixelFormat OutputPixelFormat(const BITMAPINFOHEADER& out) {
    if (out.biCompression == FOURCC_YUY2 && out.biBitCount == 16) return AV_PIX_FMT_YUYV422;
    if (out.biCompression == BI_RGB) {
        switch (out.biBitCount) {
            case 24: return AV_PIX_FMT_BGR24;
            case 32: return AV_PIX_FMT_BGRA;
            case 16: return AV_PIX_FMT_RGB555LE;
            default: return AV_PIX_FMT_NONE;
        }
    }
    if (out.biCompression == BI_BITFIELDS && out.biBitCount == 16 && out.biSize >= 40) {
        const uint8_t* masks = reinterpret_cast<const uint8_t*>(&out) + out.biSize;
        uint32_t r = Read32(masks), g = Read32(masks + 4), b = Read32(masks + 8);
        if (r == 0xF800 && g == 0x07E0 && b == 0x001F) return AV_PIX_FMT_RGB565LE;
        if (r == 0x7C00 && g == 0x03E0 && b == 0x001F) return AV_PIX_FMT_RGB555LE;
    }
    return AV_PIX_FMT_NONE;
}

// Reads the DV frame that an 'IPDV' reference record points at.
class TReferencedFrameSource {
public:
    ~TReferencedFrameSource() { CloseFile(); }
    bool Read(const std::string& path, uint32_t offset, uint32_t size, std::vector<uint8_t>& out) {
        if (path != FPath || FHandle < 0) {
            CloseFile();
            // The path comes from the file: a pipe or device is not read (it could block forever).
            FHandle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (FHandle < 0) return false;
            struct stat st;
            if (::fstat(FHandle, &st) != 0 || !S_ISREG(st.st_mode)) {
                CloseFile();
                return false;
            }
            FPath = path;
        }
        off_t end = ::lseek(FHandle, 0, SEEK_END);
        if (end < 0 || uint64_t(offset) + size > uint64_t(end)) return false;
        out.resize(size);
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::pread(FHandle, out.data() + done, size - done, off_t(offset) + off_t(done));
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

private:
    void CloseFile() {
        if (FHandle >= 0) ::close(FHandle);
        FHandle = -1;
        FPath.clear();
    }
    int FHandle = -1;
    std::string FPath;
};

// A libavcodec decoder behind the decompression messages.
class TAVCodecDriver : public TICDriver {
public:
    explicit TAVCodecDriver(AVCodecID id) : FCodecId(id) {}
    ~TAVCodecDriver() override { End(); }

    LRESULT Message(uint32_t msg, uintptr_t p1, uintptr_t p2) override {
        auto* in = reinterpret_cast<BITMAPINFOHEADER*>(p1);
        auto* out = reinterpret_cast<BITMAPINFOHEADER*>(p2);
        switch (msg) {
            case ICM_DECOMPRESS_QUERY: return Query(in, out);
            case ICM_DECOMPRESS_GET_FORMAT: return GetFormat(in, out);
            case ICM_DECOMPRESS_BEGIN: return Begin(in, out);
            case ICM_DECOMPRESS_END: End(); return ICERR_OK;
            case ICM_DECOMPRESS:
                if (!p1 || p2 < sizeof(ICDECOMPRESS)) return ICERR_BADPARAM;
                return Decompress(*reinterpret_cast<ICDECOMPRESS*>(p1));
            default: return ICERR_UNSUPPORTED;
        }
    }

private:
    bool AcceptsInput(const BITMAPINFOHEADER* in) const {
        if (!in || in->biSize < sizeof(BITMAPINFOHEADER) || in->biWidth <= 0 || in->biHeight == 0) return false;
        int64_t height = std::abs(int64_t(in->biHeight));
        if (in->biWidth > MaxPictureSide || height > MaxPictureSide || in->biWidth * height > MaxPicturePixels) return false;
        if (av_image_check_size(unsigned(in->biWidth), unsigned(height), 0, nullptr) < 0) return false;
        return DecoderIdFor(in->biCompression) == FCodecId;
    }

    bool AcceptsOutput(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) const {
        if (out->biSize < sizeof(BITMAPINFOHEADER) || out->biWidth != in->biWidth) return false;
        if (std::abs(int64_t(out->biHeight)) != std::abs(int64_t(in->biHeight))) return false;
        return OutputPixelFormat(*out) != AV_PIX_FMT_NONE;
    }

    LRESULT Query(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) const {
        if (!AcceptsInput(in)) return ICERR_BADFORMAT;
        if (out && !AcceptsOutput(in, out)) return ICERR_BADFORMAT;
        return ICERR_OK;
    }

    // Our preferred output: 24-bit bottom-up.
    LRESULT GetFormat(const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out) const {
        if (!AcceptsInput(in)) return ICERR_BADFORMAT;
        if (!out) return LRESULT(sizeof(BITMAPINFOHEADER));
        int32_t height = in->biHeight < 0 ? -in->biHeight : in->biHeight;
        *out = BITMAPINFOHEADER{};
        out->biSize = sizeof(BITMAPINFOHEADER);
        out->biWidth = in->biWidth;
        out->biHeight = height;
        out->biPlanes = 1;
        out->biBitCount = 24;
        out->biCompression = BI_RGB;
        out->biSizeImage = uint32_t(RowBytesOf(24, in->biWidth) * height);
        return ICERR_OK;
    }

    LRESULT Begin(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
        if (Query(in, out) != ICERR_OK) return ICERR_BADFORMAT;
        End();
        const AVCodec* codec = avcodec_find_decoder(FCodecId);
        if (!codec) return ICERR_INTERNAL;
        FContext = avcodec_alloc_context3(codec);
        if (!FContext) return ICERR_MEMORY;
        FContext->codec_tag = UpperFourCC(in->biCompression) == FOURCC_IPDV ? MakeFourCC("dvsd") : in->biCompression;
        FContext->width = in->biWidth;
        FContext->height = in->biHeight < 0 ? -in->biHeight : in->biHeight;
        FContext->bits_per_coded_sample = in->biBitCount;
        // One frame in, that frame's picture out: no frame threads.
        FContext->thread_type = FF_THREAD_SLICE;
        FContext->thread_count = 0;
        size_t extra = in->biSize - sizeof(BITMAPINFOHEADER);
        if (extra > 0) {
            FContext->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!FContext->extradata) return End(), ICERR_MEMORY;
            std::memcpy(FContext->extradata, reinterpret_cast<const uint8_t*>(in) + sizeof(BITMAPINFOHEADER), extra);
            FContext->extradata_size = int(extra);
        }
        FPalette.clear();
        if (in->biBitCount <= 8) {
            const uint8_t* table = reinterpret_cast<const uint8_t*>(in) + in->biSize;
            uint32_t n = ColourCount(*in);
            FPalette.assign(AVPALETTE_COUNT, 0xFF000000u);
            for (uint32_t i = 0; i < n; ++i) FPalette[i] = 0xFF000000u | (Read32(table + 4 * i) & 0xFFFFFF);
        }
        if (avcodec_open2(FContext, codec, nullptr) < 0) return End(), ICERR_BADFORMAT;
        FFrame = av_frame_alloc();
        FNext = av_frame_alloc();
        FPacket = av_packet_alloc();
        if (!FFrame || !FNext || !FPacket) return End(), ICERR_MEMORY;
        FPaletteSent = false;
        return ICERR_OK;
    }

    void End() {
        if (FContext) avcodec_free_context(&FContext);
        av_frame_free(&FFrame);
        av_frame_free(&FNext);
        av_packet_free(&FPacket);
        sws_freeContext(FScaler);
        FScaler = nullptr;
    }

    // The frame's bytes; an 'IPDV' reference record is replaced by the frame it names.
    bool FrameBytes(const ICDECOMPRESS& d, const uint8_t*& data, size_t& size) {
        data = static_cast<const uint8_t*>(d.lpInput);
        size = d.lpbiInput->biSizeImage;
        if (UpperFourCC(d.lpbiInput->biCompression) != FOURCC_IPDV || size <= IPDVReferenceHeaderSize) return true;
        if (Read32(data) != IPDVReferenceTag || Read32(data + 8) == 0) return true;
        const char* path = reinterpret_cast<const char*>(data + IPDVReferenceHeaderSize);
        std::string name(path, strnlen(path, size - IPDVReferenceHeaderSize));
        if (!FReferenced.Read(name, Read32(data + 4), Read32(data + 8), FReferencedFrame)) return false;
        data = FReferencedFrame.data();
        size = FReferencedFrame.size();
        return true;
    }

    LRESULT Decompress(const ICDECOMPRESS& d) {
        if (!d.lpbiInput || !d.lpInput) return ICERR_BADPARAM;
        if (!FContext) {
            LRESULT r = Begin(d.lpbiInput, d.lpbiOutput);
            if (r != ICERR_OK) return r;
        }
        const uint8_t* data;
        size_t size;
        if (!FrameBytes(d, data, size)) return ICERR_ERROR;
        if (size == 0) return ICERR_OK;  // an empty packet would drain the decoder
        if (size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return ICERR_BADSIZE;
        if (av_new_packet(FPacket, int(size)) < 0) return ICERR_MEMORY;
        std::memcpy(FPacket->data, data, size);
        if (!(d.dwFlags & ICDECOMPRESS_NOTKEYFRAME)) FPacket->flags |= AV_PKT_FLAG_KEY;
        if (!FPalette.empty() && !FPaletteSent) {
            uint8_t* side = av_packet_new_side_data(FPacket, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
            if (side) std::memcpy(side, FPalette.data(), AVPALETTE_SIZE);
            FPaletteSent = true;
        }
        // Damaged data is skipped as ffmpeg skips it: the frame shows the last picture.
        int rc = avcodec_send_packet(FContext, FPacket);
        av_packet_unref(FPacket);
        if (rc < 0 && rc != AVERROR_INVALIDDATA) return ICERR_ERROR;
        bool gotPicture = false;
        for (;;) {
            rc = avcodec_receive_frame(FContext, FNext);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA) break;
            if (rc < 0) return ICERR_ERROR;
            av_frame_unref(FFrame);
            av_frame_move_ref(FFrame, FNext);
            gotPicture = true;
        }
        if (d.dwFlags & ICDECOMPRESS_HURRYUP) return ICERR_OK;
        if (!d.lpbiOutput || !d.lpOutput || !AcceptsOutput(d.lpbiInput, d.lpbiOutput)) return ICERR_BADFORMAT;
        // A frame without a picture of its own (not coded, or still held by a
        // decoder that reorders) shows the last picture, black before the first.
        if (!gotPicture && !FFrame->buf[0]) return Black(*d.lpbiOutput, static_cast<uint8_t*>(d.lpOutput));
        return Convert(*d.lpbiOutput, static_cast<uint8_t*>(d.lpOutput));
    }

    static LRESULT Black(const BITMAPINFOHEADER& out, uint8_t* pixels) {
        int height = out.biHeight < 0 ? -out.biHeight : out.biHeight;
        size_t size = size_t(RowBytesOf(out.biBitCount, out.biWidth)) * height;
        if (OutputPixelFormat(out) != AV_PIX_FMT_YUYV422) {
            std::memset(pixels, 0, size);
            return ICERR_OK;
        }
        static const uint8_t black[4] = {16, 128, 16, 128};
        for (size_t i = 0; i < size; ++i) pixels[i] = black[i % 4];
        return ICERR_OK;
    }

    LRESULT Convert(const BITMAPINFOHEADER& out, uint8_t* pixels) {
        AVPixelFormat dst = OutputPixelFormat(out);
        int width = out.biWidth;
        int height = out.biHeight < 0 ? -out.biHeight : out.biHeight;
        auto src = static_cast<AVPixelFormat>(FFrame->format);
        FScaler = sws_getCachedContext(FScaler, FFrame->width, FFrame->height, src, width, height, dst, SWS_BICUBIC,
                                       nullptr, nullptr, nullptr);
        if (!FScaler) return ICERR_BADFORMAT;
        // Colour matrix and range as tagged, BT.601 limited when untagged.
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(src);
        bool jpegFormat = desc && std::strncmp(desc->name, "yuvj", 4) == 0;
        int srcRange = (FFrame->color_range == AVCOL_RANGE_JPEG || jpegFormat) ? 1 : 0;
        const int* coefficients = sws_getCoefficients(FFrame->colorspace);
        sws_setColorspaceDetails(FScaler, coefficients, srcRange, coefficients, 0, 0, 1 << 16, 1 << 16);
        int64_t rowBytes = RowBytesOf(out.biBitCount, width);
        // The scaler's vector code writes past the end of short rows: it
        // writes into a padded picture of its own, copied out row by row.
        int scratchStride = FFALIGN(int(rowBytes), 64) + 64;
        FScratch.resize(size_t(scratchStride) * (height + 1));
        uint8_t* planes[4] = {FScratch.data(), nullptr, nullptr, nullptr};
        int strides[4] = {scratchStride, 0, 0, 0};
        if (sws_scale(FScaler, FFrame->data, FFrame->linesize, 0, FFrame->height, planes, strides) <= 0)
            return ICERR_ERROR;
        // RGB with a positive height is stored bottom row first.
        bool bottomUp = dst != AV_PIX_FMT_YUYV422 && out.biHeight > 0;
        for (int y = 0; y < height; ++y)
            std::memcpy(pixels + rowBytes * (bottomUp ? height - 1 - y : y), FScratch.data() + size_t(scratchStride) * y,
                        size_t(rowBytes));
        return ICERR_OK;
    }

    AVCodecID FCodecId;
    AVCodecContext* FContext = nullptr;
    AVFrame* FFrame = nullptr;
    AVFrame* FNext = nullptr;
    AVPacket* FPacket = nullptr;
    SwsContext* FScaler = nullptr;
    std::vector<uint32_t> FPalette;
    std::vector<uint8_t> FScratch;
    bool FPaletteSent = false;
    TReferencedFrameSource FReferenced;
    std::vector<uint8_t> FReferencedFrame;
};

struct TManager {
    std::mutex Lock;
    std::map<std::pair<FOURCC, FOURCC>, TICDriverFactory> Installed;
    std::map<HIC, std::shared_ptr<TICDriver>> Open;
    HIC NextHandle = 1;
};

TManager& Manager() {
    static TManager m;
    return m;
}

std::shared_ptr<TICDriver> DriverOf(HIC hic) {
    TManager& m = Manager();
    std::lock_guard<std::mutex> lock(m.Lock);
    auto it = m.Open.find(hic);
    return it == m.Open.end() ? nullptr : it->second;
}

TICDriverFactory InstalledFactory(FOURCC type, FOURCC handler) {
    TManager& m = Manager();
    std::lock_guard<std::mutex> lock(m.Lock);
    for (FOURCC f : {handler, UpperFourCC(handler), LowerFourCC(handler)}) {
        auto it = m.Installed.find({type, f});
        if (it != m.Installed.end()) return it->second;
    }
    return nullptr;
}

}  // namespace

HIC ICOpen(FOURCC fccType, FOURCC fccHandler, uint32_t mode) {
    // Uncompressed frames need no codec: handler 0 names none.
    if (LowerFourCC(fccType) != ICTYPE_VIDEO || mode != ICMODE_DECOMPRESS || fccHandler == 0) return 0;
    try {
        std::unique_ptr<TICDriver> driver;
        if (TICDriverFactory factory = InstalledFactory(ICTYPE_VIDEO, fccHandler)) {
            driver = factory(fccHandler, mode);
        } else if (!(driver = OpenReferenceDecoder(fccHandler))) {
            AVCodecID id = DecoderIdFor(fccHandler);
            if (id != AV_CODEC_ID_NONE) driver = std::make_unique<TAVCodecDriver>(id);
        }
        if (!driver) return 0;
        TManager& m = Manager();
        std::lock_guard<std::mutex> lock(m.Lock);
        HIC hic = m.NextHandle++;
        m.Open.emplace(hic, std::move(driver));
        return hic;
    } catch (...) {
        return 0;
    }
}

LRESULT ICSendMessage(HIC hic, uint32_t msg, uintptr_t p1, uintptr_t p2) {
    std::shared_ptr<TICDriver> driver = DriverOf(hic);
    if (!driver) return ICERR_BADHANDLE;
    try {
        return driver->Message(msg, p1, p2);
    } catch (const std::bad_alloc&) {
        return ICERR_MEMORY;
    } catch (...) {
        return ICERR_INTERNAL;
    }
}

LRESULT ICDecompress(HIC hic, uint32_t flags, BITMAPINFOHEADER* format, void* data, BITMAPINFOHEADER* outFormat,
                     void* out) {
    ICDECOMPRESS d{flags, format, data, outFormat, out, 0};
    return ICSendMessage(hic, ICM_DECOMPRESS, reinterpret_cast<uintptr_t>(&d), sizeof d);
}

LRESULT ICClose(HIC hic) {
    std::shared_ptr<TICDriver> driver;
    {
        TManager& m = Manager();
        std::lock_guard<std::mutex> lock(m.Lock);
        auto it = m.Open.find(hic);
        if (it == m.Open.end()) return ICERR_BADHANDLE;
        driver = std::move(it->second);
        m.Open.erase(it);
    }
    return ICERR_OK;
}

bool ICInstall(FOURCC fccType, FOURCC fccHandler, TICDriverFactory factory) {
    if (!factory) return false;
    TManager& m = Manager();
    std::lock_guard<std::mutex> lock(m.Lock);
    m.Installed[{LowerFourCC(fccType), fccHandler}] = std::move(factory);
    return true;
}

bool ICRemove(FOURCC fccType, FOURCC fccHandler) {
    TManager& m = Manager();
    std::lock_guard<std::mutex> lock(m.Lock);
    return m.Installed.erase({LowerFourCC(fccType), fccHandler}) != 0;
}
