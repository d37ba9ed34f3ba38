// Ownership of FFmpeg's objects, private to the platform sources that use the
// libraries: each kind goes with its own free function, so a stand-in never
// frees one by hand. Only the declarations of the structures are needed here,
// so headers can hold the pointers without the libraries' headers.
#pragma once

#include <memory>

struct AVCodecContext;
struct AVCodecParameters;
struct AVCodecParserContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVVorbisParseContext;
struct SwrContext;
struct SwsContext;

struct TFFmpegFree {
    void operator()(AVCodecContext* p) const;
    void operator()(AVCodecParameters* p) const;
    void operator()(AVCodecParserContext* p) const;
    void operator()(AVFormatContext* p) const;  // an opened input
    void operator()(AVFrame* p) const;
    void operator()(AVPacket* p) const;
    void operator()(AVVorbisParseContext* p) const;
    void operator()(SwrContext* p) const;
    void operator()(SwsContext* p) const;
};

template <class T>
using TFFmpegPtr = std::unique_ptr<T, TFFmpegFree>;
using TCodecPtr = TFFmpegPtr<AVCodecContext>;
using TFormatPtr = TFFmpegPtr<AVFormatContext>;
using TFramePtr = TFFmpegPtr<AVFrame>;
using TPacketPtr = TFFmpegPtr<AVPacket>;
using TSwrPtr = TFFmpegPtr<SwrContext>;
using TSwsPtr = TFFmpegPtr<SwsContext>;

// New empty objects; std::bad_alloc when there is no memory.
TFramePtr NewFrame();
TPacketPtr NewPacket();
