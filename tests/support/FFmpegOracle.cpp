/*
 * Builds command lines for ffmpeg and ffprobe, runs them through a shell and turns what they print
 * into strings, counts, packets and pictures. Decoding and stream copies go through FFmpegOutput,
 * questions about a file through FFprobeOutput; both quote the path and give an empty string when
 * the command fails, which the counting and timing functions turn into their own failure value.
 * Argument strings are pasted in unquoted, so one string can carry several options. PSNR stands
 * apart and compares bytes in memory.
 */
#include "support/FFmpegOracle.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "support/TestSupport.h"

namespace {

// Input options that read packets exactly as the file stores them.
const char* const AsStoredOptions = "-fflags +nofillin+noparse";

// strtoll stops at the newline after the number, so "250\n" gives 250; -1 stands for empty output.
int64_t NumberOrFailure(const std::string& text) { return text.empty() ? -1 : std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

std::string FFprobeOutput(const std::string& path, const std::string& arguments) {
    std::string out;
    if (RunCommand("ffprobe -v error " + arguments + " " + ShellQuote(path) + " 2>/dev/null", &out) != 0) return "";
    return out;
}

bool HaveFFmpeg() {
    // The static runs both commands at the first call only; later calls reuse that answer.
    static const bool have = RunCommand("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1") == 0;
    return have;
}

bool MakeWithFFmpeg(const std::string& arguments) {
    // With -y an existing output is overwritten instead of asked about, and -nostdin keeps ffmpeg
    // from reading the test's input.
    return RunCommand("ffmpeg -nostdin -v error -y " + arguments + " >/dev/null 2>&1") == 0;
}

std::string FFmpegOutput(const std::string& input, const std::string& outputArgs, const std::string& inputOptions) {
    std::string out;
    if (RunCommand("ffmpeg -nostdin -v error " + inputOptions + " -i " + ShellQuote(input) + " " + outputArgs +
                       " - 2>/dev/null",
                   &out) != 0)
        return "";
    return out;
}

std::string FFmpegVideo(const std::string& path, const TFFmpegVideo& how) {
    std::string args = "-map 0:v:0 -fps_mode ";
    args += how.EveryPicture ? "passthrough" : "cfr";
    if (how.MaxFrames > 0) args += " -frames:v " + std::to_string(how.MaxFrames);
    return FFmpegOutput(path, args + " -f rawvideo -pix_fmt " + ShellQuote(how.PixelFormat), how.InputOptions);
}

std::vector<std::vector<uint8_t>> FFmpegPictures(const std::string& path, size_t pictureBytes, const TFFmpegVideo& how) {
    return SplitPictures(FFmpegVideo(path, how), pictureBytes);
}

std::vector<std::vector<uint8_t>> SplitPictures(const std::string& raw, size_t pictureBytes) {
    std::vector<std::vector<uint8_t>> pictures;
    // A pictureBytes of 0 would never advance, so the condition ends the loop at once. Ten bytes
    // cut by 4 give the pictures at 0 and 4, and the last 2 bytes are dropped.
    for (size_t at = 0; pictureBytes && at + pictureBytes <= raw.size(); at += pictureBytes)
        pictures.emplace_back(raw.begin() + at, raw.begin() + at + pictureBytes);
    return pictures;
}

std::string FFmpegAudio(const std::string& path, const std::string& sampleFormat) {
    return FFmpegOutput(path, "-map 0:a:0 -f " + ShellQuote(sampleFormat));
}

std::vector<TFFprobePacket> FFprobePackets(const std::string& path, const std::string& stream, bool asStored) {
    const std::string out = FFprobeOutput(path, std::string(asStored ? AsStoredOptions : "") + " -select_streams " +
                                                    stream + " -show_entries packet=dts,size,flags -of csv=p=0");
    std::vector<TFFprobePacket> packets;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string dts, size, flags;
        // A line holds dts, size and flags: "1024,812,K__" becomes Dts 1024, Size 812, Key true.
        // Lines with fewer fields are skipped.
        if (!std::getline(fields, dts, ',') || !std::getline(fields, size, ',') || !std::getline(fields, flags, ','))
            continue;
        const bool timed = !dts.empty() && dts != "N/A";
        if (asStored && !timed) continue;
        packets.push_back({timed ? std::stoll(dts) : -1, uint32_t(std::stoul(size)), flags.find('K') != std::string::npos});
    }
    return packets;
}

std::string FFmpegStreamCopy(const std::string& path, const std::string& stream, bool asStored) {
    return FFmpegOutput(path, "-map 0:" + stream + " -c copy -f data", asStored ? AsStoredOptions : "");
}

int64_t FFprobeFrameCount(const std::string& path) {
    return NumberOrFailure(
        FFprobeOutput(path, "-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0"));
}

int64_t FFprobePacketCount(const std::string& path, const std::string& stream) {
    return NumberOrFailure(FFprobeOutput(
        path, "-count_packets -select_streams " + stream + " -show_entries stream=nb_read_packets -of csv=p=0"));
}

double FFprobeStartTime(const std::string& path, const std::string& kind) {
    const std::string out =
        FFprobeOutput(path, "-select_streams " + kind + ":0 -show_entries stream=start_time -of csv=p=0");
    return out.empty() ? std::nan("") : std::strtod(out.c_str(), nullptr);
}

double PSNR(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    // Equal input would divide by zero below. For comparison, bytes that all differ by 1 make sum
    // equal n and give 10 * log10(65025), about 48.1 dB.
    if (sum == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 * double(n) / sum);
}

double PSNR(const std::string& a, const std::string& b) {
    // Checked here because the pointer form reads n bytes from both sides.
    if (a.size() != b.size() || a.empty()) return 0.0;
    return PSNR(reinterpret_cast<const uint8_t*>(a.data()), reinterpret_cast<const uint8_t*>(b.data()), a.size());
}
