#include "platform/FrameScaler.h"

#include "platform/FFmpegLog.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

// Pictures whose width is a multiple of this are converted straight into the
// caller's rows: the converters write whole blocks of pixels, so a row of
// another width would run into its neighbour.
constexpr int DirectWidthMultiple = 16;

// The full-range ("J") formats as the plain format they store, which the
// scaler wants instead, with their range.
AVPixelFormat PlainFormat(AVPixelFormat format, bool& fullRange) {
    static constexpr AVPixelFormat pairs[][2] = {
        {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV420P}, {AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV422P},
        {AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P}, {AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_YUV440P},
        {AV_PIX_FMT_YUVJ411P, AV_PIX_FMT_YUV411P},
    };
    for (const auto& pair : pairs)
        if (pair[0] == format) {
            fullRange = true;
            return pair[1];
        }
    fullRange = false;
    return format;
}

}  // namespace

int ThreadsUpTo(int most) {
    const unsigned machine = std::thread::hardware_concurrency();
    return std::clamp(machine ? static_cast<int>(machine) : 1, 1, most);
}

TFrameScaler::TFrameScaler() = default;
TFrameScaler::~TFrameScaler() = default;

int TFrameScaler::Prepare(const AVFrame& f, int dst, int width, int height) {
    if (FSws && f.width == FFrameWidth && f.height == FFrameHeight && f.format == FFrameFormat &&
        f.colorspace == FColorspace && f.color_range == FRange && dst == FDst && width == FWidth && height == FHeight)
        return 0;
    bool jpegRange = false;
    const AVPixelFormat source = PlainFormat(static_cast<AVPixelFormat>(f.format), jpegRange);
    FSws.reset(sws_alloc_context());
    if (!FSws) return AVERROR(ENOMEM);
    SwsContext* c = FSws.get();
    av_opt_set_int(c, "srcw", f.width, 0);
    av_opt_set_int(c, "srch", f.height, 0);
    av_opt_set_int(c, "src_format", source, 0);
    av_opt_set_int(c, "dstw", width, 0);
    av_opt_set_int(c, "dsth", height, 0);
    av_opt_set_int(c, "dst_format", dst, 0);
    av_opt_set_int(c, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(c, "threads", ThreadsUpTo(MaxScalerThreads), 0);
    const int ret = sws_init_context(c, nullptr, nullptr);
    if (ret < 0) {
        FSws.reset();
        return ret;
    }
    FSourceFormat = source;
    FFrameWidth = f.width;
    FFrameHeight = f.height;
    FFrameFormat = f.format;
    FColorspace = f.colorspace;
    FRange = f.color_range;
    FDst = dst;
    FWidth = width;
    FHeight = height;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(source);
    if (desc && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL))) {
        // The stream's matrix and range; an untagged or unknown matrix is BT.601.
        int matrix = f.colorspace;
        if (matrix < AVCOL_SPC_BT709 || matrix > AVCOL_SPC_BT2020_CL || matrix == AVCOL_SPC_YCGCO)
            matrix = AVCOL_SPC_BT470BG;
        int *inverse, srcRange, *table, dstRange, brightness, contrast, saturation;
        sws_getColorspaceDetails(c, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast, &saturation);
        const bool full = f.color_range == AVCOL_RANGE_JPEG || jpegRange;
        sws_setColorspaceDetails(c, sws_getCoefficients(matrix), full, table, dstRange, brightness, contrast, saturation);
    }
    return 0;
}

int TFrameScaler::Convert(const AVFrame& frame, int dst, int width, int height, uint8_t* top, ptrdiff_t pitch) {
    if (width <= 0 || height <= 0) return AVERROR(EINVAL);
    int ret = Prepare(frame, dst, width, height);
    if (ret < 0) return ret;
    const int used = av_image_get_linesize(static_cast<AVPixelFormat>(dst), width, 0);
    if (used <= 0) return AVERROR(EINVAL);
    const size_t rowStep = size_t(pitch < 0 ? -pitch : pitch);
    if (width % DirectWidthMultiple == 0 && rowStep <= INT32_MAX)
        return ScaleInto(frame, dst, width, height, top, static_cast<int>(pitch), rowStep * size_t(height - 1) + size_t(used));
    // Rows with room to spare, copied out one by one.
    const int scratchStride = FFALIGN(used, 64) + 64;
    FScratch.resize(size_t(scratchStride) * size_t(height));
    ret = ScaleInto(frame, dst, width, height, FScratch.data(), scratchStride, FScratch.size());
    if (ret < 0) return ret;
    for (int y = 0; y < height; ++y)
        std::memcpy(top + ptrdiff_t(y) * pitch, FScratch.data() + size_t(y) * size_t(scratchStride), size_t(used));
    return 0;
}

// The picture scaled into rows from top on, linesize bytes apart (negative:
// each row above the one before); bytes is the size of the memory they span.
int TFrameScaler::ScaleInto(const AVFrame& frame, int dst, int width, int height, uint8_t* top, int linesize,
                                 size_t bytes) {
    if (!FSource) FSource.reset(av_frame_alloc());
    if (!FTarget) FTarget.reset(av_frame_alloc());
    if (!FSource || !FTarget) return AVERROR(ENOMEM);
    int ret = av_frame_ref(FSource.get(), &frame);
    if (ret < 0) return ret;
    FSource->format = FSourceFormat;
    // The caller's memory, lent to the frame: nothing frees it.
    AVFrame* target = FTarget.get();
    target->format = dst;
    target->width = width;
    target->height = height;
    target->data[0] = top;
    target->linesize[0] = linesize;
    uint8_t* lowest = linesize < 0 ? top + ptrdiff_t(linesize) * (height - 1) : top;
    target->buf[0] = av_buffer_create(lowest, bytes, [](void*, uint8_t*) {}, nullptr, 0);
    ret = target->buf[0] ? sws_scale_frame(FSws.get(), target, FSource.get()) : AVERROR(ENOMEM);
    av_buffer_unref(&target->buf[0]);
    target->data[0] = nullptr;
    av_frame_unref(FSource.get());
    return ret < 0 ? ret : 0;
}
