// Video fixtures for decoding tests: AVI files made by the ffmpeg command,
// their first video stream taken apart by a small walker of the test's own
// (independent of the product's parser), and ffmpeg's own decoding of them.
#pragma once

#include <cstdint>
#include <memory>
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

// Installs, for its lifetime, a driver under one FOURCC that forwards every
// message to the built-in decoder of another and counts the decompressions.
class TCountingCodec {
public:
    TCountingCodec(uint32_t installedFourCC, uint32_t realFourCC);
    ~TCountingCodec();
    TCountingCodec(const TCountingCodec&) = delete;
    TCountingCodec& operator=(const TCountingCodec&) = delete;
    int Decompressions() const { return *FCount; }
    void ResetCount() { *FCount = 0; }
    // Every decompression from now on fails.
    void FailFromNow() { *FFail = true; }

private:
    uint32_t FInstalled;
    std::shared_ptr<int> FCount = std::make_shared<int>(0);
    std::shared_ptr<bool> FFail = std::make_shared<bool>(false);
};
