// Frames and audio of known content for tests of written AVI files, and
// the streams they are written to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/avifile/AVIFile.h"

// Pixels of frame i, blue-green-red, row y from the top.
void PatternPixel(int width, int height, int64_t frame, int x, int y, uint8_t bgr[3]);
// Frame i as an AVI chunk holds it: bottom-up, rows padded to 4 bytes.
std::vector<uint8_t> PatternFrameDIB(int width, int height, int64_t frame);
// Frame i as ffmpeg's bgr24 rawvideo output gives it: top-down, packed.
std::vector<uint8_t> PatternFrameTopDown(int width, int height, int64_t frame);
// Deterministic audio bytes.
std::vector<uint8_t> PatternAudio(size_t bytes, uint32_t seed);

// A 24-bit video stream and a PCM audio stream created in a file opened for writing.
TComPtr<IAVIStream> CreateVideoStream(IAVIFile* file, int width, int height, uint32_t compression = BI_RGB,
                                      uint32_t rate = 25);
TComPtr<IAVIStream> CreateAudioStream(IAVIFile* file, uint32_t rate, uint16_t channels, uint16_t bits);
