#include "support/MediaFixtures.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "support/TestSupport.h"

const std::vector<TMediaRecipe>& ContainerRecipes() {
    static const std::vector<TMediaRecipe> recipes = {
        {"h264-aac.mp4", "-c:v libx264 -pix_fmt yuv420p -c:a aac"},
        {"mpeg2-mp2.mpg", "-c:v mpeg2video -bf 2 -g 12 -c:a mp2 -f vob"},
        {"h264-ac3.ts", "-c:v libx264 -pix_fmt yuv420p -c:a ac3"},
        {"mjpeg-pcm.mov", "-c:v mjpeg -c:a pcm_s16le"},
        {"wmv2-wma2.asf", "-c:v wmv2 -c:a wmav2", true, true},
        {"flv1-mp3.flv", "-c:v flv1 -c:a libmp3lame", true, true},
        {"vp8-vorbis.mkv", "-c:v libvpx -c:a libvorbis", true, true},
        {"vp9-opus.webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus -ar 48000", true, true},
        {"animated.gif", "-map 0:v -r 10", false},
    };
    return recipes;
}

std::string TestSourceInputs(double seconds, int fps, const std::string& size, int sampleRate) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "-f lavfi -i testsrc2=size=%s:rate=%d:duration=%g -f lavfi -i sine=frequency=440:sample_rate=%d:duration=%g",
                  size.c_str(), fps, seconds, sampleRate, seconds);
    return text;
}

std::string MakeMedia(const TTempDir& dir, const std::string& name, const std::string& args) {
    const std::string path = dir.File(name);
    if (RunCommand("ffmpeg -nostdin -v error -y " + args + " " + ShellQuote(path) + " 2>/dev/null") != 0) return "";
    return path;
}

std::string MakeMedia(const TTempDir& dir, const TMediaRecipe& recipe, double seconds) {
    return MakeMedia(dir, recipe.Name, TestSourceInputs(seconds) + " " + recipe.Args);
}

std::string FFmpegOutput(const std::string& path, const std::string& outputArgs) {
    std::string out;
    if (RunCommand("ffmpeg -nostdin -v quiet -i " + ShellQuote(path) + " " + outputArgs + " - 2>/dev/null", &out) != 0)
        return "";
    return out;
}

std::string FFmpegFrames(const std::string& path) {
    return FFmpegOutput(path, "-map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt bgr24");
}

std::string FFmpegAudio(const std::string& path, const std::string& format) {
    return FFmpegOutput(path, "-map 0:a:0 -f " + format);
}

long FFprobeFrameCount(const std::string& path, const std::string& kind) {
    std::string out;
    if (RunCommand("ffprobe -v quiet -count_frames -select_streams " + kind +
                       ":0 -show_entries stream=nb_read_frames -of csv=p=0 " + ShellQuote(path),
                   &out) != 0)
        return -1;
    return std::strtol(out.c_str(), nullptr, 10);
}

double FFprobeStartTime(const std::string& path, const std::string& kind) {
    std::string out;
    if (RunCommand("ffprobe -v quiet -select_streams " + kind + ":0 -show_entries stream=start_time -of csv=p=0 " +
                       ShellQuote(path),
                   &out) != 0 || out.empty())
        return std::nan("");
    return std::strtod(out.c_str(), nullptr);
}

double PSNR(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = double(static_cast<unsigned char>(a[i])) - double(static_cast<unsigned char>(b[i]));
        sum += d * d;
    }
    if (sum == 0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / sum);
}
