/*
 * Binds FFmpeg objects to the library calls that release them: the overload is picked by pointer
 * type, so a TFFmpegPtr needs no deleter of its own. The two makers turn a failed allocation into
 * std::bad_alloc, so their callers need no null check.
 */
#include "platform/FFmpegObjects.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <new>


// Functions taking the pointer's address null this by-value copy; unique_ptr calls the deleter for
// non-null pointers alone.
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
