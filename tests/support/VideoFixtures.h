// Video fixtures for decoding tests: AVI files made by the ffmpeg command,
// their first video stream taken apart by a small walker of the test's own
// (independent of the product's parser), and ffmpeg's own decoding of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TAVIVideoFixture {
    std::vector<uint8_t> Format;             // the 'strf' block of the first video stream
    uint32_t Handler = 0, Rate = 0, Scale = 0;
    std::vector<std::vector<uint8_t>> Frames;  // chunk data in file order
    std::vector<bool> Keys;                  // key-frame flags from idx1 (all true without one)
};

// Parses a plain RIFF AVI (one RIFF part); throws std::runtime_error when it cannot.
TAVIVideoFixture ReadAVIVideoFixture(const std::string& path);

// Runs ffmpeg with the arguments (input and output included); true on success.
bool MakeWithFFmpeg(const std::string& arguments);

// ffmpeg's decoding of the first video stream, every frame as packed rows of
// pixelFormat, top row first; frameBytes is the size of one picture.
std::vector<std::vector<uint8_t>> DecodeWithFFmpeg(const std::string& path, const std::string& pixelFormat,
                                                   size_t frameBytes);

// Rows of a picture in the other vertical order.
std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& picture, size_t rowBytes);

// Peak signal-to-noise ratio in dB of two equal-sized byte pictures (inf when equal).
double PSNR(const uint8_t* a, const uint8_t* b, size_t n);
