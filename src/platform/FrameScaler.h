// Decoded pictures of libavcodec scaled into rows of packed pixels, shared by
// the stand-ins that decode video (the compression manager, the graph's file
// source): the scaler's slice threads, the colour matrix and range as tagged
// (BT.601 when untagged), as the ffmpeg command converts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/FFmpegObjects.h"


// Threads for one decoder or scaler: as many as the machine has, at most `most`.
int ThreadsUpTo(int most);

// Threads of a video decoder and of the scaler: more buy little speed and
// cost a picture's memory each.
inline constexpr int MaxDecoderThreads = 4;
inline constexpr int MaxScalerThreads = 4;

class TFrameScaler {
public:
    TFrameScaler();
    ~TFrameScaler();
    TFrameScaler(const TFrameScaler&) = delete;
    TFrameScaler& operator=(const TFrameScaler&) = delete;

    // Converts the frame into width x height pixels of the AVPixelFormat dst,
    // the top row at top and each next row pitch bytes further (negative: each
    // row above the one before); only the pixels of each row are written.
    // 0, or a negative AVERROR code.
    int Convert(const AVFrame& frame, int dst, int width, int height, uint8_t* top, ptrdiff_t pitch);

private:
    int Prepare(const AVFrame& frame, int dst, int width, int height);
    int ScaleInto(const AVFrame& frame, int dst, int width, int height, uint8_t* top, int linesize, size_t bytes);

    TSwsPtr FSws;
    TFramePtr FSource, FTarget;
    std::vector<uint8_t> FScratch;
    int FSourceFormat = -1;  // the frame's format as the scaler takes it
    int FFrameFormat = -1, FFrameWidth = 0, FFrameHeight = 0, FColorspace = -1, FRange = -1;
    int FDst = -1, FWidth = 0, FHeight = 0;
};
