// Audio fixtures: short clips made by the ffmpeg command, and a minimal RIFF
// WAVE chunk reader that does not share code with the product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The "fmt " block and "data" bytes of a well-formed WAVE file.
struct TWaveChunks {
    std::vector<uint8_t> Format;
    std::vector<uint8_t> Data;
};
TWaveChunks ReadWaveChunks(const std::string& path);

// A non-periodic test signal for lavfi: a rising tone, different in every channel.
std::string ChirpSource(double seconds, int rate, int channels = 1);

// ffmpeg -f lavfi -i <source> <arguments> <path>; false when ffmpeg fails
// (an encoder missing from this build).
bool MakeAudioClip(const std::string& path, const std::string& source, const std::string& arguments);

// A WAVE file from a format block and data bytes.
std::vector<uint8_t> BuildWaveFile(const std::vector<uint8_t>& format, const std::vector<uint8_t>& data);
// A PCM format block: WAVEFORMATEX (18 bytes, cbSize 0), or PCMWAVEFORMAT (16).
std::vector<uint8_t> PcmFormat(uint16_t channels, uint32_t rate, uint16_t bits, size_t size = 18);
// A WAVEFORMATEX of any values, with cbSize = extra.size() and the extra bytes after it.
std::vector<uint8_t> WaveFormatBytes(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t block,
                                     uint16_t bits, const std::vector<uint8_t>& extra = {});
