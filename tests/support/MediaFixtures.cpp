/*
 * Puts together ffmpeg arguments for synthetic pictures and a tone, and makes media files from
 * them in a test's temporary folder. A recipe supplies the codecs and the file name, whose
 * extension tells ffmpeg the container unless -f names one.
 */
#include "support/MediaFixtures.h"

#include <cstdio>

#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

const std::vector<TMediaRecipe>& ContainerRecipes() {
    // Built at the first call and kept, so the returned reference stays valid. The GIF maps the
    // pictures alone, since the inputs also carry a tone.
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
    // %g drops needless decimals: 1.0 seconds becomes "duration=1".
    std::snprintf(text, sizeof text,
                  "-f lavfi -i testsrc2=size=%s:rate=%d:duration=%g -f lavfi -i sine=frequency=440:sample_rate=%d:duration=%g",
                  size.c_str(), fps, seconds, sampleRate, seconds);
    return text;
}

std::string MakeMedia(const TTempDir& dir, const std::string& name, const std::string& args) {
    const std::string path = dir.File(name);
    // Only the path is quoted; args holds several options that the shell must split.
    return MakeWithFFmpeg(args + " " + ShellQuote(path)) ? path : "";
}

std::string MakeMedia(const TTempDir& dir, const TMediaRecipe& recipe, double seconds) {
    return MakeMedia(dir, recipe.Name, TestSourceInputs(seconds) + " " + recipe.Args);
}
