// Frames, audio and ffmpeg/ffprobe read-backs for tests of written AVI files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Pixels of frame i, blue-green-red, row y from the top.
void PatternPixel(int width, int height, int64_t frame, int x, int y, uint8_t bgr[3]);
// Frame i as an AVI chunk holds it: bottom-up, rows padded to 4 bytes.
std::vector<uint8_t> PatternFrameDIB(int width, int height, int64_t frame);
// Frame i as ffmpeg's bgr24 rawvideo output gives it: top-down, packed.
std::vector<uint8_t> PatternFrameTopDown(int width, int height, int64_t frame);
// Deterministic audio bytes.
std::vector<uint8_t> PatternAudio(size_t bytes, uint32_t seed);

// Video frames ffprobe decodes (-1 when it fails), and packets it counts.
int64_t FFprobeFrameCount(const std::string& path);
int64_t FFprobePacketCount(const std::string& path, const std::string& stream);
// The decoded video as packed top-down bgr24, and the audio as raw bytes in
// the given sample format (s16le, u8, ...).
std::vector<uint8_t> FFmpegVideoBGR24(const std::string& path);
std::vector<uint8_t> FFmpegAudioBytes(const std::string& path, const std::string& sampleFormat);
