// The ffmpeg and ffprobe commands as the independent oracle of the tests:
// making media, decoding it to raw pictures and samples, listing and counting
// what a file holds; and the skip of a test where the commands are missing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

bool HaveFFmpeg();

// Skips the test (from its body or its fixture's SetUp) without ffmpeg and ffprobe.
#define REQUIRE_FFMPEG() \
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed"

// Runs "ffmpeg -y <arguments>", inputs and output named in them; true on success.
bool MakeWithFFmpeg(const std::string& arguments);

// Standard output of "ffmpeg <inputOptions> -i <input> <outputArgs> -"; ""
// when ffmpeg fails.
std::string FFmpegOutput(const std::string& input, const std::string& outputArgs, const std::string& inputOptions = "");

struct TFFmpegVideo {
    std::string PixelFormat = "bgr24";
    // Every decoded picture once, in display order; otherwise the frames of
    // the stream's constant rate (a picture repeated or dropped to fill it).
    bool EveryPicture = false;
    int MaxFrames = 0;  // 0: all
    std::string InputOptions = "";  // before the input: "-start_number 7", "-ss 27.96"
};
// The first video stream decoded: packed rows of the pixel format, top row first.
std::string FFmpegVideo(const std::string& path, const TFFmpegVideo& how = {});
// Raw video cut into pictures of pictureBytes each (a part left over dropped).
std::vector<std::vector<uint8_t>> SplitPictures(const std::string& raw, size_t pictureBytes);
// The first video stream decoded and cut into pictures of pictureBytes each.
std::vector<std::vector<uint8_t>> FFmpegPictures(const std::string& path, size_t pictureBytes,
                                                 const TFFmpegVideo& how = {});
// The first audio stream decoded as interleaved samples of this raw format
// (u8, s16le, s24le, s32le, f32le).
std::string FFmpegAudio(const std::string& path, const std::string& sampleFormat);

// The packets of one stream ("v:0", "a:0") as ffmpeg's demuxer gives them;
// asStored: without its parser or filled-in values, only packets with a time.
struct TFFprobePacket {
    int64_t Dts;  // -1 when ffprobe gives none
    uint32_t Size;
    bool Key;
};
std::vector<TFFprobePacket> FFprobePackets(const std::string& path, const std::string& stream, bool asStored = false);
// The same packets' data, one after the other.
std::string FFmpegStreamCopy(const std::string& path, const std::string& stream, bool asStored = false);

// ffprobe's answer to "ffprobe <arguments> <path>"; "" when it fails.
std::string FFprobeOutput(const std::string& path, const std::string& arguments);
// ffprobe's count of the frames it decodes of the first video stream, and of
// the packets of a stream; -1 on failure.
int64_t FFprobeFrameCount(const std::string& path);
int64_t FFprobePacketCount(const std::string& path, const std::string& stream);
// ffprobe's start time in seconds of the first stream of a kind ("v", "a"); NaN on failure.
double FFprobeStartTime(const std::string& path, const std::string& kind);

// Peak signal-to-noise ratio in dB of two equal-sized byte pictures (infinite
// when equal); 0 for pictures of different sizes.
double PSNR(const uint8_t* a, const uint8_t* b, size_t n);
double PSNR(const std::string& a, const std::string& b);
