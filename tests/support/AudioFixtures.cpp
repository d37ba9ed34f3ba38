/*
 * Makes test sounds through ffmpeg and builds or reads WAVE files as plain bytes. PcmFormat goes
 * through WaveFormatBytes, BuildWaveFile wraps such a format block and its data in a file, and
 * ReadWaveChunks takes a file apart again.
 */
#include "support/AudioFixtures.h"

#include <cstring>
#include <stdexcept>

#include "platform/wintypes.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
}  // namespace

TWaveChunks ReadWaveChunks(const std::string& path) {
    std::vector<uint8_t> file = ReadFileBytes(path);
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAVE file: " + path);
    TWaveChunks chunks;
    size_t at = 12;
    while (at + 8 <= file.size()) {
        uint32_t size = U32(&file[at + 4]);
        size_t begin = at + 8;
        // A size that runs past the file is clamped to its end; begin cannot be past it, since the
        // loop asked for the 8 header bytes.
        size_t end = std::min(file.size(), begin + size);
        if (std::memcmp(&file[at], "fmt ", 4) == 0) chunks.Format.assign(file.begin() + begin, file.begin() + end);
        if (std::memcmp(&file[at], "data", 4) == 0) chunks.Data.assign(file.begin() + begin, file.begin() + end);
        // Chunks start at even offsets: one of 5 bytes has a pad byte behind it, so the next
        // header lies 6 bytes on.
        at = begin + size + (size & 1);
    }
    return chunks;
}

std::string ChirpSource(double seconds, int rate, int channels) {
    std::string exprs;
    for (int c = 0; c < channels; ++c) {
        if (c) exprs += "|";
        // The phase grows with t squared: channel 0 starts at 150 Hz and climbs 1,800 Hz a second,
        // channel 1 at 220 Hz and climbs 1,700.
        exprs += "0.6*sin(2*PI*(" + std::to_string(150 + 70 * c) + "+" + std::to_string(900 - 50 * c) + "*t)*t)";
    }
    return "aevalsrc=" + exprs + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

bool MakeAudioClip(const std::string& path, const std::string& source, const std::string& arguments) {
    return MakeWithFFmpeg("-f lavfi -i " + ShellQuote(source) + " " + arguments + " " + ShellQuote(path));
}

std::vector<uint8_t> BuildWaveFile(const std::vector<uint8_t>& format, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out;
    PutFourCC(out, "RIFF");
    // Counts what follows these first 8 bytes: 138 for an 18-byte format and 100 data bytes.
    PutU32(out, static_cast<uint32_t>(4 + 8 + format.size() + 8 + data.size()));
    PutFourCC(out, "WAVE");
    PutFourCC(out, "fmt ");
    PutU32(out, static_cast<uint32_t>(format.size()));
    out.insert(out.end(), format.begin(), format.end());
    PutFourCC(out, "data");
    PutU32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> WaveFormatBytes(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t block,
                                     uint16_t bits, const std::vector<uint8_t>& extra) {
    std::vector<uint8_t> f;
    PutU16(f, tag);
    PutU16(f, channels);
    PutU32(f, rate);
    PutU32(f, avg);
    PutU16(f, block);
    PutU16(f, bits);
    PutU16(f, static_cast<uint16_t>(extra.size()));
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

std::vector<uint8_t> PcmFormat(uint16_t channels, uint32_t rate, uint16_t bits, size_t size) {
    // Bits round up to whole bytes: 12-bit stereo takes 2 * 2 = 4 bytes a block.
    uint16_t block = static_cast<uint16_t>(channels * ((bits + 7) / 8));
    std::vector<uint8_t> f = WaveFormatBytes(WAVE_FORMAT_PCM, channels, rate, rate * block, block, bits);
    // A size of 16 drops the two cbSize bytes at the end.
    f.resize(size);
    return f;
}
