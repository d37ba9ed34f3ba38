/*
 * Gives callers numbered handles to video decompressors and passes their messages on to the driver
 * behind each handle. ICOpen asks an installed factory first, then the reference frame decoder,
 * then libavcodec, and enters the driver in one process-wide table; ICSendMessage looks it up
 * there and ICClose takes it out. The table's lock covers lookups and changes only, so messages
 * run outside it and nothing here keeps two threads out of one driver. The libavcodec driver needs
 * a begin before reading ahead, then decodes either chunk by chunk with ICM_DECOMPRESS or by
 * position with ICM_DECOMPRESS_FRAME, each way with its own decoder context.
 */
#include "platform/vcm/VCM.h"

#include "platform/vcm/ReferenceFrames.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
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

#include "platform/FFmpegLog.h"
#include "platform/FFmpegObjects.h"
#include "platform/FrameScaler.h"
#include "platform/vcm/FrameReadAhead.h"

namespace {

// The decoder for a FOURCC as written, then in the other letter case.
AVCodecID DecoderIdFor(FOURCC fourcc) {
    // This FOURCC is settled before the tag table is asked: its frames are DV data, whether stored
    // directly or reached through a record.
    if (UpperFourCC(fourcc) == FOURCC_IPDV) return AV_CODEC_ID_DVVIDEO;
    // av_codec_get_id walks a list of tables that must end in null.
    const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    for (FOURCC f : {fourcc, UpperFourCC(fourcc), LowerFourCC(fourcc)}) {
        AVCodecID id = av_codec_get_id(tags, f);
        // A tag can be known while this libavcodec build has no decoder for it; the search then
        // goes on to the next spelling.
        if (id != AV_CODEC_ID_NONE && avcodec_find_decoder(id)) return id;
    }
    return AV_CODEC_ID_NONE;
}

// The output layouts the decompressor writes, or NONE.
AVPixelFormat OutputPixelFormat(const BITMAPINFOHEADER& out) {
    // The bit count must agree with the compression, because row sizes are worked out from
    // biBitCount.
    if (out.biCompression == FOURCC_YUY2 && out.biBitCount == 16) return AV_PIX_FMT_YUYV422;
    if (out.biCompression == BI_RGB) {
        switch (out.biBitCount) {
            case 24: return AV_PIX_FMT_BGR24;
            case 32: return AV_PIX_FMT_BGRA;
            // 16-bit BI_RGB means 5-5-5; a 5-6-5 picture has to be asked for with BI_BITFIELDS and
            // its masks.
            case 16: return AV_PIX_FMT_RGB555LE;
            default: return AV_PIX_FMT_NONE;
        }
    }
    if (out.biCompression == BI_BITFIELDS && out.biBitCount == 16 && out.biSize >= 40) {
        // The three masks are read from directly behind the header, at bytes 40, 44 and 48 for a
        // 40-byte one, so the caller's block must reach 12 bytes past biSize.
        const uint8_t* masks = reinterpret_cast<const uint8_t*>(&out) + out.biSize;
        uint32_t r = GetLE32(masks), g = GetLE32(masks + 4), b = GetLE32(masks + 8);
        // 0xF800, 0x07E0 and 0x001F are 5, 6 and 5 bits from the top down. Only this set and the
        // 5-5-5 one below are taken; other masks end in NONE, which makes AcceptsOutput refuse the
        // format.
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
        // Records in a row tend to name the same file, so its handle stays open until another path
        // is asked for. FPath is set only once the file has passed the checks, and CloseFile
        // clears it together with the handle.
        if (path != FPath || FHandle < 0) {
            CloseFile();
            // The path comes from the file: a pipe or device is not read (it could block forever).
            FHandle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (FHandle < 0) return false;
            struct stat st;
            // The check is made on the open handle, not the path, so it concerns the very file
            // that is read. O_NONBLOCK is what lets the open itself return for a pipe that has no
            // writer.
            if (::fstat(FHandle, &st) != 0 || !S_ISREG(st.st_mode)) {
                CloseFile();
                return false;
            }
            FPath = path;
        }
        off_t end = ::lseek(FHandle, 0, SEEK_END);
        // The sum is taken in 64 bits: offset 4294967000 with size 120000 gives 4295087000, which
        // would wrap in 32. Checking against the file's end also comes before the resize, so a
        // record cannot ask for a buffer larger than its file.
        if (end < 0 || uint64_t(offset) + size > uint64_t(end)) return false;
        out.resize(size);
        size_t done = 0;
        // pread may return fewer bytes than asked. Zero means the file has become shorter since
        // its end was measured, and the frame fails instead of being handed on half filled.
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
                // p2 carries the size of the caller's structure; a shorter one is refused before
                // any of its fields is read.
                if (!p1 || p2 < sizeof(ICDECOMPRESS)) return ICERR_BADPARAM;
                return Decompress(*reinterpret_cast<ICDECOMPRESS*>(p1));
            case ICM_READAHEAD_BEGIN: return BeginReadAhead(reinterpret_cast<TICChunkSource*>(p1));
            case ICM_DECOMPRESS_FRAME:
                if (!p1 || p2 < sizeof(ICDECOMPRESSFRAME)) return ICERR_BADPARAM;
                return DecompressFrame(*reinterpret_cast<ICDECOMPRESSFRAME*>(p1));
            // Ending when nothing reads ahead is fine and also answers ICERR_OK. The context for
            // ICM_DECOMPRESS stays open.
            case ICM_READAHEAD_END: FReadAhead.reset(); return ICERR_OK;
            default: return ICERR_UNSUPPORTED;
        }
    }

private:
    bool AcceptsInput(const BITMAPINFOHEADER* in) const {
        if (!in || in->biSize < sizeof(BITMAPINFOHEADER) || in->biWidth <= 0 || in->biHeight == 0) return false;
        const int64_t height = PictureRows(*in);
        // height is 64 bits wide, so the product cannot overflow before it is compared.
        if (in->biWidth > MaxPictureSide || height > MaxPictureSide || in->biWidth * height > MaxPicturePixels) return false;
        if (av_image_check_size(unsigned(in->biWidth), unsigned(height), 0, nullptr) < 0) return false;
        // The driver was made for one codec at ICOpen; a format whose FOURCC leads to a different
        // codec is refused even if libavcodec could decode it.
        return DecoderIdFor(in->biCompression) == FCodecId;
    }

    bool AcceptsOutput(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) const {
        if (out->biSize < sizeof(BITMAPINFOHEADER) || out->biWidth != in->biWidth) return false;
        // Rows are compared without regard to the sign of biHeight, so a top-down output may go
        // with a bottom-up input.
        if (PictureRows(*out) != PictureRows(*in)) return false;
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
        // Without an output header the answer is the size the caller has to provide, a positive
        // number and not a status.
        if (!out) return LRESULT(sizeof(BITMAPINFOHEADER));
        *out = MakeBitmapHeader(in->biWidth, int32_t(PictureRows(*in)), 24);
        out->biSizeImage = uint32_t(RowBytes(*out) * PictureRows(*in));
        return ICERR_OK;
    }

    // The input format's colours (ARGB) for a palettised stream, else none.
    static std::vector<uint32_t> FormatPalette(const BITMAPINFOHEADER& in) {
        std::vector<uint32_t> palette;
        if (in.biBitCount > 8) return palette;
        const uint8_t* table = reinterpret_cast<const uint8_t*>(&in) + in.biSize;
        uint32_t n = ColourTableEntries(in);
        // Entries the table does not give stay opaque black, so a pixel index beyond the table
        // still has a defined colour.
        palette.assign(AVPALETTE_COUNT, 0xFF000000u);
        // A table entry is blue, green, red and an unused byte. Bytes 10 20 30 00 (hex) read
        // little-endian as 0x00302010 and become 0xFF302010: the fourth byte is masked off and
        // alpha set to opaque.
        for (uint32_t i = 0; i < n; ++i) palette[i] = 0xFF000000u | (GetLE32(table + 4 * i) & 0xFFFFFF);
        return palette;
    }

    // A decoder for the input format: one frame in, its picture out (slice
    // threads), or with frame threads for reading ahead. Null when it cannot open.
    TCodecPtr OpenContext(const BITMAPINFOHEADER& in, bool frameThreads) const {
        const AVCodec* codec = avcodec_find_decoder(FCodecId);
        if (!codec) return nullptr;
        TCodecPtr c(avcodec_alloc_context3(codec));
        if (!c) return nullptr;
        // Decoders may choose their variant by the tag, so they get the stream's own; IPDV is
        // presented as plain DV instead.
        c->codec_tag = UpperFourCC(in.biCompression) == FOURCC_IPDV ? MakeFourCC("dvsd") : in.biCompression;
        c->width = in.biWidth;
        c->height = int(PictureRows(in));
        c->bits_per_coded_sample = in.biBitCount;
        // Frame threads hold pictures back by several packets. That would break ICM_DECOMPRESS,
        // which wants the picture of the chunk just sent, so only the read-ahead decoder uses
        // them.
        c->thread_type = frameThreads ? FF_THREAD_FRAME | FF_THREAD_SLICE : FF_THREAD_SLICE;
        // A count of 0 leaves the number of slice threads to libavcodec.
        c->thread_count = frameThreads ? ThreadsUpTo(MaxDecoderThreads) : 0;
        size_t extra = in.biSize - sizeof(BITMAPINFOHEADER);
        if (extra > 0) {
            // Bytes of the header beyond its fixed part are the codec's setup data. They must be
            // in place before avcodec_open2, come from av_malloc because the context frees them,
            // and end in zeroed padding because bit readers may run past the end.
            c->extradata = static_cast<uint8_t*>(av_mallocz(extra + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!c->extradata) return nullptr;
            std::memcpy(c->extradata, reinterpret_cast<const uint8_t*>(&in) + sizeof(BITMAPINFOHEADER), extra);
            c->extradata_size = int(extra);
        }
        if (avcodec_open2(c.get(), codec, nullptr) < 0) return nullptr;
        return c;
    }

    LRESULT Begin(const BITMAPINFOHEADER* in, const BITMAPINFOHEADER* out) {
        if (Query(in, out) != ICERR_OK) return ICERR_BADFORMAT;
        // Done only after the formats are accepted: a refused begin leaves the earlier decoder and
        // its read-ahead working.
        End();
        // A copy is kept because reading ahead starts in a later message, when the caller's header
        // may be gone. With 256 colours and a 40-byte header it takes 40 + 1024 = 1064 bytes.
        FInput.assign(reinterpret_cast<const uint8_t*>(in), reinterpret_cast<const uint8_t*>(in) + in->biSize);
        // The colour table follows the header, whether the caller's block is that long or not.
        FInput.resize(FInput.size() + 4 * ColourTableEntries(*in), 0);
        std::memcpy(FInput.data() + in->biSize, reinterpret_cast<const uint8_t*>(in) + in->biSize, 4 * ColourTableEntries(*in));
        FContext = OpenContext(*in, false);
        // End clears whatever was already made, so a non-null FContext can stand for a completed
        // begin in the other methods.
        if (!FContext) return End(), ICERR_BADFORMAT;
        FFrame.reset(av_frame_alloc());
        FNext.reset(av_frame_alloc());
        FPacket.reset(av_packet_alloc());
        if (!FFrame || !FNext || !FPacket) return End(), ICERR_MEMORY;
        // The new decoder has not seen a palette; without this an unchanged colour table would be
        // taken as already sent.
        FSentPalette.clear();
        return ICERR_OK;
    }

    void End() {
        // Reading ahead does not outlive the begin it belongs to: after a new begin it has to be
        // asked for again. FInput is not cleared, so whether a begin is in force shows in FContext
        // only.
        FReadAhead.reset();
        FAheadFrame.reset();
        FContext.reset();
        FFrame.reset();
        FNext.reset();
        FPacket.reset();
    }

    // Reading ahead over the caller's chunks, with a decoder of its own.
    LRESULT BeginReadAhead(TICChunkSource* source) {
        if (!source) return ICERR_BADPARAM;
        if (!FContext) return ICERR_ERROR;
        // The old reader goes before a new decoder is opened, so two never run side by side. If
        // opening then fails, no reader is left and ICM_DECOMPRESS_FRAME answers ICERR_ERROR.
        FReadAhead.reset();
        const auto& in = *reinterpret_cast<const BITMAPINFOHEADER*>(FInput.data());
        TCodecPtr c = OpenContext(in, true);
        if (!c) return ICERR_BADFORMAT;
        // The source is held by reference and read from another thread. The caller must keep it
        // alive until ICM_READAHEAD_END, another begin or the closing of the driver.
        FReadAhead = std::make_unique<TFrameReadAhead>(std::move(c), *source, FormatPalette(in));
        return ICERR_OK;
    }

    LRESULT DecompressFrame(const ICDECOMPRESSFRAME& d) {
        if (!FReadAhead) return ICERR_ERROR;
        if (!d.lpbiOutput || !d.lpTopRow || d.Pitch == 0) return ICERR_BADPARAM;
        const auto& in = *reinterpret_cast<const BITMAPINFOHEADER*>(FInput.data());
        // This message carries no input format, so the output is measured against the one kept by
        // Begin.
        if (!AcceptsOutput(&in, d.lpbiOutput)) return ICERR_BADFORMAT;
        if (!FAheadFrame) FAheadFrame.reset(av_frame_alloc());
        if (!FAheadFrame) return ICERR_MEMORY;
        LRESULT r = FReadAhead->PictureAt(d.Position, FAheadFrame.get());
        if (r != ICERR_OK) return r;
        uint8_t* top = static_cast<uint8_t*>(d.lpTopRow);
        // An empty frame with ICERR_OK means no picture comes before this position. Only the
        // pixels of each row are blackened: the pitch is the caller's, and what lies between rows
        // is not ours to write.
        if (!FAheadFrame->buf[0]) return Black(*d.lpbiOutput, top, d.Pitch);
        r = Convert(*FAheadFrame, *d.lpbiOutput, top, d.Pitch);
        // Gives the picture's buffers back at once, so the decoder can reuse them, and leaves the
        // frame empty for the next request.
        av_frame_unref(FAheadFrame.get());
        return r;
    }

    // The frame's bytes; an 'IPDV' reference record is replaced by the frame it names.
    bool FrameBytes(const ICDECOMPRESS& d, const uint8_t*& data, size_t& size) {
        data = static_cast<const uint8_t*>(d.lpInput);
        size = d.lpbiInput->biSizeImage;
        // Data no longer than the record head cannot hold a path and is taken as the frame itself,
        // as is data without the tag or with a zero size field.
        if (UpperFourCC(d.lpbiInput->biCompression) != FOURCC_IPDV || size <= IPDVReferenceHeaderSize) return true;
        if (GetLE32(data) != IPDVReferenceTag || GetLE32(data + 8) == 0) return true;
        const char* path = reinterpret_cast<const char*>(data + IPDVReferenceHeaderSize);
        // The path may lack a terminator, so the search for one stops at the end of the chunk.
        std::string name(path, strnlen(path, size - IPDVReferenceHeaderSize));
        if (!FReferenced.Read(name, GetLE32(data + 4), GetLE32(data + 8), FReferencedFrame)) return false;
        // From here on data points into FReferencedFrame and stays valid only until the next
        // record is read.
        data = FReferencedFrame.data();
        size = FReferencedFrame.size();
        return true;
    }

    // A colour table that differs from the one the decoder has goes with the packet.
    void AttachPalette(const BITMAPINFOHEADER& in) {
        std::vector<uint32_t> palette = FormatPalette(in);
        // The decoder keeps the last palette it got, so an equal one need not go along again.
        if (palette.empty() || palette == FSentPalette) return;
        // Needs the packet already allocated: av_new_packet resets its fields and would lose side
        // data attached earlier. The packet owns the block.
        uint8_t* side = av_packet_new_side_data(FPacket.get(), AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
        if (!side) return;
        std::memcpy(side, palette.data(), AVPALETTE_SIZE);
        // Remembered only after the side data is in place; if its allocation failed, the next
        // frame tries again.
        FSentPalette = std::move(palette);
    }

    LRESULT Decompress(const ICDECOMPRESS& d) {
        if (!d.lpbiInput || !d.lpInput) return ICERR_BADPARAM;
        // A caller may decode without a begin; the first chunk's formats then serve as one.
        if (!FContext) {
            LRESULT r = Begin(d.lpbiInput, d.lpbiOutput);
            if (r != ICERR_OK) return r;
        }
        const uint8_t* data;
        size_t size;
        if (!FrameBytes(d, data, size)) return ICERR_ERROR;
        if (size == 0) return ICERR_OK;  // an empty packet would drain the decoder
        // Packet sizes are int and av_new_packet adds padding on top, so the sum has to fit as
        // well.
        if (size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return ICERR_BADSIZE;
        if (av_new_packet(FPacket.get(), int(size)) < 0) return ICERR_MEMORY;
        std::memcpy(FPacket->data, data, size);
        if (!(d.dwFlags & ICDECOMPRESS_NOTKEYFRAME)) FPacket->flags |= AV_PKT_FLAG_KEY;
        AttachPalette(*d.lpbiInput);
        // Damaged data is skipped as ffmpeg skips it: the frame shows the last picture.
        int rc = avcodec_send_packet(FContext.get(), FPacket.get());
        // The decoder holds its own reference to what it accepted, so the packet is emptied
        // whatever the result and is ready for the next chunk.
        av_packet_unref(FPacket.get());
        if (rc < 0 && rc != AVERROR_INVALIDDATA) return ICERR_ERROR;
        bool gotPicture = false;
        // Takes out every picture that is ready and keeps the last. Leaving some inside could make
        // the decoder refuse the next packet with EAGAIN.
        for (;;) {
            // Receives into FNext, because avcodec_receive_frame empties its target even when it
            // has no picture to give, and FFrame must keep the last one to show again.
            rc = avcodec_receive_frame(FContext.get(), FNext.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF || rc == AVERROR_INVALIDDATA) break;
            if (rc < 0) return ICERR_ERROR;
            // av_frame_move_ref overwrites its target without releasing it; without the unref the
            // old picture's buffers would leak.
            av_frame_unref(FFrame.get());
            av_frame_move_ref(FFrame.get(), FNext.get());
            gotPicture = true;
        }
        // A hurried frame is decoded in full, since later frames may be predicted from it; only
        // the conversion is saved, and no output is needed.
        if (d.dwFlags & ICDECOMPRESS_HURRYUP) return ICERR_OK;
        if (!d.lpbiOutput || !d.lpOutput || !AcceptsOutput(d.lpbiInput, d.lpbiOutput)) return ICERR_BADFORMAT;
        // RGB with a positive height is stored bottom row first.
        const BITMAPINFOHEADER& out = *d.lpbiOutput;
        const auto height = int(PictureRows(out));
        const auto rowBytes = int32_t(RowBytes(out));
        bool bottomUp = OutputPixelFormat(out) != AV_PIX_FMT_YUYV422 && out.biHeight > 0;
        // With 5 pixels of 24 bits a row takes 16 bytes; for 4 rows bottom-up, top is lpOutput +
        // 48 and the pitch -16, so the picture's first row lands last in memory.
        uint8_t* top = static_cast<uint8_t*>(d.lpOutput) + (bottomUp ? size_t(rowBytes) * (height - 1) : 0);
        int32_t pitch = bottomUp ? -rowBytes : rowBytes;
        // A frame without a picture of its own (not coded, or still held by a
        // decoder that reorders) shows the last picture, black before the first.
        // The bitmap's rows are written whole, padding included.
        size_t pixelBytes = size_t(out.biWidth) * (out.biBitCount / 8);
        // An earlier picture in FFrame counts too, so black appears only until the decoder has
        // given its first one.
        if (!gotPicture && !FFrame->buf[0]) return Black(out, top, pitch, size_t(rowBytes));
        LRESULT r = Convert(*FFrame, out, top, pitch);
        // Convert gets the pixel width only. In the 5-pixel row above 15 bytes are pixels and the
        // last one is zeroed here.
        if (pixelBytes < size_t(rowBytes))
            for (int y = 0; y < height; ++y) std::memset(top + ptrdiff_t(y) * pitch + pixelBytes, 0, rowBytes - pixelBytes);
        return r;
    }

    // Black rows of used bytes (the pixels of a row when 0).
    static LRESULT Black(const BITMAPINFOHEADER& out, uint8_t* top, int32_t pitch, size_t used = 0) {
        const auto height = int(PictureRows(out));
        bool yuyv = OutputPixelFormat(out) == AV_PIX_FMT_YUYV422;
        if (used == 0) used = size_t(out.biWidth) * (out.biBitCount / 8);
        // Black in YUYV is luma 16 with neutral chroma 128; zero bytes would show as green.
        static const uint8_t black[4] = {16, 128, 16, 128};
        for (int y = 0; y < height; ++y) {
            uint8_t* row = top + ptrdiff_t(y) * pitch;
            if (!yuyv) {
                std::memset(row, 0, used);
                continue;
            }
            for (size_t i = 0; i < used; ++i) row[i] = black[i % 4];
        }
        return ICERR_OK;
    }

    LRESULT Convert(const AVFrame& frame, const BITMAPINFOHEADER& out, uint8_t* top, int32_t pitch) {
        // The converter is a member shared by both decoding ways, called with the pitch as given,
        // negative for bottom-up rows.
        int rc = FConverter.Convert(frame, OutputPixelFormat(out), out.biWidth, int(PictureRows(out)), top, pitch);
        if (rc == AVERROR(ENOMEM)) return ICERR_MEMORY;
        return rc < 0 ? ICERR_ERROR : ICERR_OK;
    }

    AVCodecID FCodecId;
    TCodecPtr FContext;
    // The last picture decoded; it outlives the message, to be shown again for chunks that give
    // none.
    TFramePtr FFrame;
    TFramePtr FNext;
    TPacketPtr FPacket;
    std::vector<uint8_t> FInput;  // the input format of ICM_DECOMPRESS_BEGIN, with its colour table
    // The palette last attached for FContext. The read-ahead decoder gets its colours separately.
    std::vector<uint32_t> FSentPalette;
    TFrameScaler FConverter;
    std::unique_ptr<TFrameReadAhead> FReadAhead;
    TFramePtr FAheadFrame;
    TReferencedFrameSource FReferenced;
    std::vector<uint8_t> FReferencedFrame;
};

// Lock guards the other three members, not the drivers. Handles count up from 1 and are not given
// out again on closing, so 0 can mean failure and a stale handle finds nothing.
struct TManager {
    std::mutex Lock;
    std::map<std::pair<FOURCC, FOURCC>, TICDriverFactory> Installed;
    std::map<HIC, std::shared_ptr<TICDriver>> Open;
    HIC NextHandle = 1;
};

TManager& Manager() {
    // Made on first use, so a factory can be installed even while other static objects are still
    // being set up.
    static TManager m;
    return m;
}

std::shared_ptr<TICDriver> DriverOf(HIC hic) {
    TManager& m = Manager();
    std::lock_guard<std::mutex> lock(m.Lock);
    auto it = m.Open.find(hic);
    // The caller gets a share of the driver, which keeps it alive through a message even if
    // another thread closes the handle meanwhile.
    return it == m.Open.end() ? nullptr : it->second;
}

TICDriverFactory InstalledFactory(FOURCC type, FOURCC handler) {
    TManager& m = Manager();
    std::lock_guard<std::mutex> lock(m.Lock);
    // The spelling asked for wins over the upper and lower case ones. A factory installed as
    // 'ABCD' also serves 'abcd', but one installed as 'AbCd' is found only by 'AbCd'.
    for (FOURCC f : {handler, UpperFourCC(handler), LowerFourCC(handler)}) {
        auto it = m.Installed.find({type, f});
        // Returned by value, so ICOpen can call it after the lock is released and a removal in
        // between does no harm.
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
        // An installed factory takes precedence over the built-in decoders. If it returns null the
        // open fails; they are not tried instead.
        if (TICDriverFactory factory = InstalledFactory(ICTYPE_VIDEO, fccHandler)) {
            driver = factory(fccHandler, mode);
        } else if (!(driver = OpenReferenceDecoder(fccHandler))) {
            AVCodecID id = DecoderIdFor(fccHandler);
            if (id != AV_CODEC_ID_NONE) driver = std::make_unique<TAVCodecDriver>(id);
        }
        if (!driver) return 0;
        TManager& m = Manager();
        // Locked only now that the driver exists: the mutex is not recursive, and a factory that
        // used these functions itself would otherwise deadlock.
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
        // Runs without the table's lock, so a driver may open or message other handles while it
        // decodes. Exceptions end here and become codes.
        return driver->Message(msg, p1, p2);
    } catch (const std::bad_alloc&) {
        return ICERR_MEMORY;
    } catch (...) {
        return ICERR_INTERNAL;
    }
}

LRESULT ICDecompress(HIC hic, uint32_t flags, BITMAPINFOHEADER* format, void* data, BITMAPINFOHEADER* outFormat,
                     void* out) {
    // The structure lives on this stack frame, so a driver may use it only until the message
    // returns.
    ICDECOMPRESS d{flags, format, data, outFormat, out, 0};
    return ICSendMessage(hic, ICM_DECOMPRESS, reinterpret_cast<uintptr_t>(&d), sizeof d);
}

LRESULT ICClose(HIC hic) {
    // Declared outside the locked block so that the driver is destroyed after the unlock: its
    // destructor may have to wait for a thread or close handles of its own. If a message is still
    // running, the driver goes when that ends.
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
    // The type is stored in lower case to match the lookup, the handler as written. A second
    // factory for the same pair replaces the first; drivers already open are not touched.
    m.Installed[{LowerFourCC(fccType), fccHandler}] = std::move(factory);
    return true;
}

bool ICRemove(FOURCC fccType, FOURCC fccHandler) {
    TManager& m = Manager();
    std::lock_guard<std::mutex> lock(m.Lock);
    // The handler must be spelled as it was installed, since the case fallback belongs to the
    // lookup only. False means there was nothing to remove.
    return m.Installed.erase({LowerFourCC(fccType), fccHandler}) != 0;
}
