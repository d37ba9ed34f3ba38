#include "support/AVIFixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/TestSupport.h"

void PatternPixel(int width, int height, int64_t frame, int x, int y, uint8_t bgr[3]) {
    bgr[0] = uint8_t(x * 255 / std::max(width - 1, 1) + frame * 7);
    bgr[1] = uint8_t(y * 255 / std::max(height - 1, 1) + frame * 3);
    bgr[2] = uint8_t((x ^ y) + frame * 11);
}

std::vector<uint8_t> PatternFrameDIB(int width, int height, int64_t frame) {
    size_t stride = (size_t(width) * 3 + 3) & ~size_t(3);
    std::vector<uint8_t> b(stride * size_t(height), 0);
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
        c = uint8_t(v >> 24);
    }
    return b;
}
