#include "platform/FFmpegObjects.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <new>

#include "base/System.h"

void TFFmpegFree::operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
void TFFmpegFree::operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
void TFFmpegFree::operator()(AVCodecParserContext* p) const { av_parser_close(p); }
void TFFmpegFree::operator()(AVFormatContext* p) const { avformat_close_input(&p); }
void TFFmpegFree::operator()(AVFrame* p) const { av_frame_free(&p); }
void TFFmpegFree::operator()(AVPacket* p) const { av_packet_free(&p); }
void TFFmpegFree::operator()(AVVorbisParseContext* p) const { av_vorbis_parse_free(&p); }
void TFFmpegFree::operator()(SwrContext* p) const { swr_free(&p); }
void TFFmpegFree::operator()(SwsContext* p) const { sws_freeContext(p); }

TFramePtr NewFrame() {
    TFramePtr f(av_frame_alloc());
    if (!f) throw std::bad_alloc();
    return f;
}

TPacketPtr NewPacket() {
    TPacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

namespace {

// The libraries' own messages about damaged input ("incomplete frame", ...)
// would reach the terminal of every program that links them; they go to the
// debug trace, warnings and worse, and only while it is on. Set up here
// because every source that uses the libraries owns their objects through
// this file, so no program links them without it.
void ToDebugTrace(void* avcl, int level, const char* format, va_list args) {
    if (level <= AV_LOG_WARNING) av_log_default_callback(avcl, level, format, args);
}

const bool LibraryLogPolicy = [] {
    if (!DebugTraceEnabled()) av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(ToDebugTrace);
    return true;
}();

}  // namespace
