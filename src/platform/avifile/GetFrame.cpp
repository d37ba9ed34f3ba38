// The frame decompressor over any IAVIStream: uncompressed frames are handed
// out as they are, compressed ones decoded through the video compression
// manager, which reads the chunks ahead when its codec can (else from the
// nearest key frame, continuing from the last decoded frame). A palette that
// changes is the format at the frame's position.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/avifile/AVIFile.h"
#include "platform/vcm/VCM.h"

namespace {

bool IsUncompressed(uint32_t compression) { return compression == BI_RGB || compression == BI_BITFIELDS; }

bool IsBitmapBitCount(uint16_t bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// The frame's chunk into data, at most cap bytes; its size, -1 when it cannot be read.
int64_t ReadStreamChunk(IAVIStream& stream, LONG position, int64_t cap, std::vector<uint8_t>& data) {
    LONG bytes = 0, samples = 0;
    if (stream.Read(position, 1, nullptr, 0, &bytes, &samples) != S_OK || bytes < 0) return -1;
    if (bytes == 0) return 0;
    if (bytes > cap) return -1;
    if (data.size() < size_t(bytes)) data.resize(size_t(bytes));
    LONG got = 0;
    if (stream.Read(position, 1, data.data(), bytes, &got, &samples) != S_OK) return -1;
    return got;
}

LONG KeyAtOrBeforeIn(IAVIStream& stream, LONG position) {
    LONG key = stream.FindSample(position, FIND_KEY | FIND_PREV);
    return key >= 0 && key <= position ? key : -1;
}

// Colour tables of a palettised stream whose palette changes: the format at
// the position of the change in force. Answers from the reading thread.
class TStreamColourTables {
public:
    void Open(IAVIStream& stream, const BITMAPINFOHEADER& format) {
        FStream = &stream;
        FChanges = format.biBitCount <= 8 && stream.FindSample(1, FIND_FORMAT | FIND_NEXT) > 0;
    }
    bool Changes() const { return FChanges; }
    // The 256 colours in force at position.
    bool At(LONG position, uint32_t (&table)[256]) {
        if (!FChanges) return false;
        LONG at = std::max<LONG>(0, FStream->FindSample(position, FIND_FORMAT | FIND_PREV));
        if (at != FAt || FTable.empty()) {
            LONG size = 0;
            if (FStream->ReadFormat(at, nullptr, &size) != S_OK || size < LONG(sizeof(BITMAPINFOHEADER))) return false;
            std::vector<uint8_t> format(size_t(size), 0);
            if (FStream->ReadFormat(at, format.data(), &size) != S_OK) return false;
            const auto& h = *reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
            const size_t entries = std::min<size_t>(256, (format.size() - std::min<size_t>(h.biSize, format.size())) / 4);
            FTable.assign(256, 0);
            std::memcpy(FTable.data(), format.data() + h.biSize, entries * 4);
            FAt = at;
        }
        std::memcpy(table, FTable.data(), sizeof table);
        return true;
    }

private:
    IAVIStream* FStream = nullptr;
    bool FChanges = false;
    LONG FAt = -1;
    std::vector<uint32_t> FTable;
};

// The stream's chunks for a codec that reads ahead.
class TStreamChunks final : public TICChunkSource {
public:
    TStreamChunks(IAVIStream& stream, int64_t length, int64_t cap, const BITMAPINFOHEADER& format)
        : FStream(stream), FLength(length), FCap(cap) {
        FColours.Open(stream, format);
    }
    int64_t Length() override { return FLength; }
    int64_t KeyAtOrBefore(int64_t position) override { return KeyAtOrBeforeIn(FStream, LONG(position)); }
    bool ReadChunk(int64_t position, std::vector<uint8_t>& data, bool& key) override {
        int64_t n = ReadStreamChunk(FStream, LONG(position), FCap, data);
        if (n < 0) return false;
        data.resize(size_t(n));
        key = n > 0 && KeyAtOrBefore(position) == position;
        return true;
    }
    bool ColourTableAt(int64_t position, uint32_t (&table)[256]) override { return FColours.At(LONG(position), table); }

private:
    IAVIStream& FStream;
    int64_t FLength, FCap;
    TStreamColourTables FColours;
};

class TGetFrame : public TComObject<IGetFrame> {
public:
    ~TGetFrame() override {
        if (FCodec) {
            ICSendMessage(FCodec, ICM_DECOMPRESS_END, 0, 0);
            ICClose(FCodec);
        }
    }

    // Reads the stream's format and prepares the codec; false when the frames cannot be delivered.
    bool Open(IAVIStream* stream) {
        FStream = ComShare(stream);
        AVISTREAMINFOW info{};
        if (stream->Info(&info, sizeof info) != S_OK || info.fccType != streamtypeVIDEO) return false;
        FLength = info.dwLength;  // positions count from the stream's first frame, as Read takes them
        LONG size = 0;
        if (stream->ReadFormat(0, nullptr, &size) != S_OK || size < LONG(sizeof(BITMAPINFOHEADER))) return false;
        FFormat.assign(size_t(size), 0);
        if (stream->ReadFormat(0, FFormat.data(), &size) != S_OK) return false;
        FFormat.resize(size_t(size));
        if (FFormat.size() < sizeof(BITMAPINFOHEADER)) return false;
        BITMAPINFOHEADER& in = Source();
        if (in.biSize < sizeof(BITMAPINFOHEADER) || in.biSize > FFormat.size()) return false;
        const int64_t height = PictureRows(in);
        if (in.biWidth <= 0 || height == 0 || in.biWidth > MaxPictureSide || height > MaxPictureSide ||
            in.biWidth * height > MaxPicturePixels)
            return false;
        if (!IsUncompressed(in.biCompression)) return PrepareCodec(info.fccHandler);
        FColours.Open(*stream, in);
        return PrepareUncompressed();
    }

    void* GetFrame(LONG position) override {
        try {
            if (position < 0 || position >= FLength) return nullptr;
            return IsUncompressed(Source().biCompression) ? ReadUncompressed(position) : Decode(position);
        } catch (...) {
            return nullptr;
        }
    }
    HRESULT Begin(LONG, LONG, LONG) override { return S_OK; }
    HRESULT End() override { return S_OK; }
    // A buffer given here receives the pixels of every later frame (a 24-bit
    // bottom-up bitmap of the stream's size), where the frames are delivered so.
    HRESULT SetFormat(BITMAPINFOHEADER* wanted, void* buffer, int, int, int, int) override {
        if (!Wants24Bits(wanted)) return E_FAIL;
        if (buffer) {
            const BITMAPINFOHEADER& in = Source();
            const bool delivered24 = !IsUncompressed(in.biCompression) ||
                                     (in.biCompression == BI_RGB && in.biBitCount == 24 && in.biHeight > 0);
            if (!delivered24 || (wanted && (wanted->biWidth != in.biWidth || int64_t{wanted->biHeight} != PictureRows(in))))
                return E_FAIL;
        }
        FTarget = static_cast<uint8_t*>(buffer);
        return S_OK;
    }

    static bool Wants24Bits(const BITMAPINFOHEADER* wanted) {
        return !wanted || (wanted->biBitCount == 24 && wanted->biCompression == BI_RGB);
    }

private:
    static constexpr int64_t MinFrameCap = 16 << 20;
    static constexpr size_t CodecFormatTail = 256 * 4 + 12;

    BITMAPINFOHEADER& Source() { return *reinterpret_cast<BITMAPINFOHEADER*>(FFormat.data()); }
    BITMAPINFOHEADER& Packed() { return *reinterpret_cast<BITMAPINFOHEADER*>(FPacked.data()); }

    // Uncompressed frames: header, colour table, masks for bit fields, then pixels.
    bool PrepareUncompressed() {
        const BITMAPINFOHEADER& in = Source();
        uint32_t colours = ColourTableEntries(in);
        uint32_t masks = in.biCompression == BI_BITFIELDS ? 12 : 0;
        size_t extra = size_t(colours) * 4 + masks;
        if (in.biSize + extra > FFormat.size() || !IsBitmapBitCount(in.biBitCount)) return false;
        FPixelOffset = sizeof(BITMAPINFOHEADER) + extra;
        FPixelBytes = int64_t(RowBytes(in)) * PictureRows(in);
        FPacked.assign(FPixelOffset, 0);
        Packed() = in;
        Packed().biSize = sizeof(BITMAPINFOHEADER);
        Packed().biClrUsed = colours;
        Packed().biSizeImage = uint32_t(FPixelBytes);
        std::memcpy(FPacked.data() + sizeof(BITMAPINFOHEADER), FFormat.data() + in.biSize, extra);
        return true;
    }

    bool PrepareCodec(FOURCC handler) {
        // The codec reads a colour table after the header, whether the block holds one or not.
        FFormat.resize(FFormat.size() + CodecFormatTail, 0);
        BITMAPINFOHEADER& in = Source();
        FCodec = ICOpen(ICTYPE_VIDEO, in.biCompression, ICMODE_DECOMPRESS);
        if (!FCodec && handler) FCodec = ICOpen(ICTYPE_VIDEO, handler, ICMODE_DECOMPRESS);
        if (!FCodec) return false;
        FPixelOffset = sizeof(BITMAPINFOHEADER);
        const auto height = int32_t(PictureRows(in));
        FPixelBytes = int64_t(RowBytes(24, uint32_t(in.biWidth))) * height;
        FPacked.assign(FPixelOffset, 0);
        BITMAPINFOHEADER& out = Packed();
        out = MakeBitmapHeader(in.biWidth, height, 24);
        out.biSizeImage = uint32_t(FPixelBytes);
        auto src = reinterpret_cast<uintptr_t>(&in), dst = reinterpret_cast<uintptr_t>(&out);
        if (ICSendMessage(FCodec, ICM_DECOMPRESS_QUERY, src, dst) != ICERR_OK) return false;
        if (ICSendMessage(FCodec, ICM_DECOMPRESS_BEGIN, src, dst) != ICERR_OK) return false;
        FChunks = std::make_unique<TStreamChunks>(*FStream.Get(), FLength, FrameCap(), in);
        FReadingAhead = ICSendMessage(FCodec, ICM_READAHEAD_BEGIN, reinterpret_cast<uintptr_t>(FChunks.get()), 0) ==
                        ICERR_OK;
        if (!FReadingAhead) FChunks.reset();
        return true;
    }

    // The picture's memory after the header, made when the first frame is
    // delivered: a stream that claims a size its chunks never fill costs nothing.
    uint8_t* Pixels() {
        FPacked.resize(FPixelOffset + size_t(FPixelBytes), 0);
        return FPacked.data() + FPixelOffset;
    }
    // Where the frame's pixels go: the caller's buffer of SetFormat, else ours.
    uint8_t* Target() { return FTarget ? FTarget : Pixels(); }

    // No chunk is larger: a size from the file never decides a larger allocation.
    int64_t FrameCap() const { return std::max<int64_t>(MinFrameCap, 4 * FPixelBytes); }

    // The frame's chunk into FData; its byte count, or -1 when it cannot be read.
    int64_t ReadChunk(LONG position) { return ReadStreamChunk(*FStream.Get(), position, FrameCap(), FData); }

    // A dropped frame shows the picture of the nearest earlier frame with data.
    LONG NonEmptyAtOrBefore(LONG position) {
        LONG found = FStream->FindSample(position, FIND_ANY | FIND_PREV);
        return found >= 0 && found <= position ? found : position;
    }

    void* ReadUncompressed(LONG position) {
        LONG source = NonEmptyAtOrBefore(position);
        uint32_t table[256];
        if (FColours.At(source, table))
            std::memcpy(FPacked.data() + sizeof(BITMAPINFOHEADER), table, 4 * size_t(Packed().biClrUsed));
        if (source == FLast && !FTarget) return FPacked.data();
        int64_t n = ReadChunk(source);
        if (n == 0) {  // nothing before it: black
            std::memset(Target(), 0, size_t(FPixelBytes));
            FLast = -1;
            return FPacked.data();
        }
        if (n < FPixelBytes) return nullptr;
        std::memcpy(Target(), FData.data(), size_t(FPixelBytes));
        FLast = FTarget ? -1 : source;
        return FPacked.data();
    }

    // The codec reads ahead: the picture of the position straight into the target.
    void* DecodeAhead(LONG position) {
        const int32_t stride = int32_t(RowBytes(24, uint32_t(Source().biWidth)));
        uint8_t* bitmap = Target();
        ICDECOMPRESSFRAME d{position, &Packed(), bitmap + size_t(stride) * size_t(Packed().biHeight - 1), -stride};
        if (ICSendMessage(FCodec, ICM_DECOMPRESS_FRAME, reinterpret_cast<uintptr_t>(&d), sizeof d) != ICERR_OK)
            return nullptr;
        return FPacked.data();
    }

    void* Decode(LONG position) {
        if (FReadingAhead) return DecodeAhead(position);
        LONG target = NonEmptyAtOrBefore(position);
        if (target == FLast) return CopiedToTarget();
        LONG key = FStream->FindSample(target, FIND_KEY | FIND_PREV);
        if (key < 0 || key > target) key = target;
        LONG start = key;
        if (FLast >= key && FLast < target) start = FLast + 1;
        FLast = -1;
        BITMAPINFOHEADER& in = Source();
        void* pixels = Pixels();
        for (LONG i = start; i <= target; ++i) {
            int64_t n = ReadChunk(i);
            if (n < 0) return nullptr;
            if (n == 0) continue;
            in.biSizeImage = uint32_t(n);
            uint32_t flags = (i == key ? 0 : ICDECOMPRESS_NOTKEYFRAME) | (i < target ? ICDECOMPRESS_HURRYUP : 0);
            if (ICDecompress(FCodec, flags, &in, FData.data(), &Packed(), pixels) != ICERR_OK) return nullptr;
        }
        FLast = target;
        return CopiedToTarget();
    }

    // Our picture, also in the caller's buffer when SetFormat gave one.
    void* CopiedToTarget() {
        if (FTarget) std::memcpy(FTarget, Pixels(), size_t(FPixelBytes));
        return FPacked.data();
    }

    TComPtr<IAVIStream> FStream;
    std::vector<uint8_t> FFormat;  // the stream's format block
    std::vector<uint8_t> FPacked;  // the packed bitmap handed out
    std::vector<uint8_t> FData;    // one frame's chunk
    size_t FPixelOffset = 0;
    int64_t FPixelBytes = 0;
    int64_t FLength = 0;
    HIC FCodec = 0;
    LONG FLast = -1;  // frame whose picture FPacked holds
    uint8_t* FTarget = nullptr;  // the caller's pixels, from SetFormat
    std::unique_ptr<TStreamChunks> FChunks;  // what the codec reads ahead
    bool FReadingAhead = false;
    TStreamColourTables FColours;
};

}  // namespace

IGetFrame* AVIStreamGetFrameOpen(IAVIStream* stream, BITMAPINFOHEADER* wanted) {
    if (!stream || !TGetFrame::Wants24Bits(wanted)) return nullptr;
    try {
        TComPtr<TGetFrame> frame = MakeComObject<TGetFrame>();
        if (!frame->Open(stream)) return nullptr;
        return frame.Detach();
    } catch (...) {
        return nullptr;
    }
}

HRESULT AVIStreamGetFrameClose(IGetFrame* frame) {
    if (!frame) return E_POINTER;
    frame->Release();
    return S_OK;
}
