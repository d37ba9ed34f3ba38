// The bytes the test-pattern reader (examples/testpattern) delivers, computed
// pixel by pixel from the documented formulas, and *.kmtest files for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Byte of pixel (x, y) (y = 0 is the top row) of frame i: channel 0 blue, 1 green, 2 red.
uint8_t TestPatternPixel(uint32_t x, uint32_t y, uint64_t frame, int channel);
// Top-down rows of width * 3 bytes, no padding.
std::vector<uint8_t> TestPatternFrame(uint32_t width, uint32_t height, uint64_t frame);
// The code word of channel c at sample position p.
uint32_t TestPatternSample(uint64_t position, uint32_t channel, uint32_t bits);
// Interleaved little-endian PCM of count sample frames from position.
std::vector<uint8_t> TestPatternAudio(uint64_t position, uint32_t count, uint32_t channels, uint32_t bits);

struct TKmtest {
    uint32_t Width = 0, Height = 0, Rate = 0, Scale = 0;  // 0: key left out
    uint64_t Frames = 0;
    uint32_t AudioRate = 0, Channels = 0, Bits = 0;
    uint64_t Samples = 0;
};
// The description text ("key=value" lines for every nonzero field).
std::string KmtestText(const TKmtest& d);
