/*
 * Supplies video frames and audio computed from a few numbers, and the AVIFile streams to write
 * them to. Both frame layouts take their pixels from PatternPixel, so a frame written bottom-up
 * can be compared with a decoded top-down one. The stream helpers report failures through gtest
 * expectations and carry on.
 */
#include "support/AVIFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/AVIBuilder.h"
#include "support/AudioFixtures.h"
#include "support/TestSupport.h"

void PatternPixel(int width, int height, int64_t frame, int x, int y, uint8_t bgr[3]) {
    // Blue rises across, green rises down, and each frame shifts the channels by different steps,
    // modulo 256. Width 4, x 3, frame 1: 255 + 7 wraps to 6. The max() keeps a one-pixel side from
    // dividing by zero.
    bgr[0] = uint8_t(x * 255 / std::max(width - 1, 1) + frame * 7);
    bgr[1] = uint8_t(y * 255 / std::max(height - 1, 1) + frame * 3);
    bgr[2] = uint8_t((x ^ y) + frame * 11);
}

std::vector<uint8_t> PatternFrameDIB(int width, int height, int64_t frame) {
    const size_t stride = DIBStride(width);
    std::vector<uint8_t> b(stride * size_t(height), 0);
    // Row y goes to height - 1 - y, as the bottom row is stored first; pad bytes stay 0 from the
    // vector.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) PatternPixel(width, height, frame, x, y, &b[size_t(height - 1 - y) * stride + size_t(x) * 3]);
    return b;
}

std::vector<uint8_t> PatternFrameTopDown(int width, int height, int64_t frame) {
    std::vector<uint8_t> b(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) PatternPixel(width, height, frame, x, y, &b[(size_t(y) * size_t(width) + size_t(x)) * 3]);
    return b;
}

std::vector<uint8_t> PatternAudio(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> b(bytes);
    uint32_t v = seed * 2654435761u + 1;
    for (uint8_t& c : b) {
        v = v * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods.
        c = uint8_t(v >> 24);
    }
    return b;
}

TComPtr<IAVIStream> CreateVideoStream(IAVIFile* file, int width, int height, uint32_t compression, uint32_t rate) {
    AVISTREAMINFOW info{};
    info.fccType = streamtypeVIDEO;
    info.dwScale = 1;
    info.dwRate = rate;
    info.rcFrame = {0, 0, width, height};
    TComPtr<IAVIStream> stream;
    EXPECT_EQ(file->CreateStream(stream.Put(), &info), S_OK);
    const BITMAPINFOHEADER bi = MakeBitmapHeader(width, height, 24, compression);
    // A failed EXPECT does not stop the test, so the pointer is checked here and may be returned
    // null.
    if (stream) {
        EXPECT_EQ(stream->SetFormat(0, &bi, sizeof bi), S_OK);
    }
    return stream;
}

TComPtr<IAVIStream> CreateAudioStream(IAVIFile* file, uint32_t rate, uint16_t channels, uint16_t bits) {
    const std::vector<uint8_t> format = PcmFormat(channels, rate, bits);
    const auto& wf = *reinterpret_cast<const WAVEFORMATEX*>(format.data());
    AVISTREAMINFOW info{};
    info.fccType = streamtypeAUDIO;
    // Rate over scale gives sample frames per second: 16-bit stereo at 44100 Hz has 176400 / 4.
    info.dwScale = wf.nBlockAlign;
    info.dwRate = wf.nAvgBytesPerSec;
    TComPtr<IAVIStream> stream;
    EXPECT_EQ(file->CreateStream(stream.Put(), &info), S_OK);
    if (stream) {
        EXPECT_EQ(stream->SetFormat(0, format.data(), LONG(format.size())), S_OK);
    }
    return stream;
}
