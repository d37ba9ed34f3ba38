/*
 * Computes picture and sound bytes from their position alone, so a test can check any frame or
 * sample without producing those before it. The frame and audio functions call the single-value
 * ones in storage order.
 */
#include "support/TestPattern.h"

// Pixel (10, 20) of frame 5 has t = 10 + 40 + 15 = 65, which gives blue 65, green 150 and red 235.
uint8_t TestPatternPixel(uint32_t x, uint32_t y, uint64_t frame, int channel) {
    uint64_t t = (uint64_t(x) + 2 * uint64_t(y) + 3 * frame) % 256;
    static const unsigned offset[3] = {0, 85, 170};
    return static_cast<uint8_t>((t + offset[channel]) % 256);
}

std::vector<uint8_t> TestPatternFrame(uint32_t width, uint32_t height, uint64_t frame) {
    std::vector<uint8_t> rows;
    rows.reserve(size_t(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) rows.push_back(TestPatternPixel(x, y, frame, c));
    return rows;
}

// Position 40000 in channel 1 at 16 bits gives 120000 % 65536 = 54464.
uint32_t TestPatternSample(uint64_t position, uint32_t channel, uint32_t bits) {
    uint64_t v = position * (2 * uint64_t(channel) + 1);
    return static_cast<uint32_t>(v % (uint64_t(1) << bits));
}

std::vector<uint8_t> TestPatternAudio(uint64_t position, uint32_t count, uint32_t channels, uint32_t bits) {
    std::vector<uint8_t> out;
    for (uint64_t p = position; p < position + count; ++p)
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t v = TestPatternSample(p, c, bits);
            // The low byte goes first: 54464 is 0xD4C0 and is stored as C0 D4.
            for (uint32_t b = 0; b < bits / 8; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
    return out;
}

std::string KmtestText(const TKmtest& d) {
    std::string s;
    auto put = [&](const char* key, uint64_t v) {
        if (v) s += std::string(key) + "=" + std::to_string(v) + "\n";
    };
    put("width", d.Width);
    put("height", d.Height);
    put("frames", d.Frames);
    put("rate", d.Rate);
    put("scale", d.Scale);
    put("audio_rate", d.AudioRate);
    put("channels", d.Channels);
    put("bits", d.Bits);
    put("samples", d.Samples);
    return s;
}
