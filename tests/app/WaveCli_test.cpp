// WAV files written by ffmpeg, converted by komri-convert: ffmpeg reads the
// AVI's audio with the sample count of the WAV file.
#include <gtest/gtest.h>

#include "base/FileNames.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Sample frames ffmpeg decodes from a file (as 16-bit, channels kept).
long DecodedFrames(const std::string& path, int channels) {
    std::string pcm;
    if (RunCommand("ffmpeg -v error -i " + ShellQuote(path) + " -f s16le -acodec pcm_s16le -", &pcm) != 0) return -1;
    return static_cast<long>(pcm.size() / (2u * static_cast<unsigned>(channels)));
}

}  // namespace

TEST(WaveCli, EachWaveFileBecomesAnAVIWithItsSamples) {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        const char* codec;  // ffmpeg's encoder options
        int channels;
        long tolerance;  // sample frames
    } cases[] = {
        {"s16", "-c:a pcm_s16le", 2, 0},
        {"u8", "-c:a pcm_u8", 1, 0},
        {"s24", "-c:a pcm_s24le", 2, 0},
        {"f32", "-c:a pcm_f32le", 1, 0},
        {"msadpcm", "-c:a adpcm_ms", 2, 0},
        {"imaadpcm", "-c:a adpcm_ima_wav", 1, 0},
        {"alaw", "-c:a pcm_alaw", 1, 0},
        {"mulaw", "-c:a pcm_mulaw", 1, 0},
        {"gsm", "-c:a libgsm_ms -ar 8000", 1, 0},
        // MP3 in WAV has blocks of 1152 bytes and only whole blocks are decoded; ffmpeg's own
        // count also holds the encoder's padding. Up to two frames short is accepted.
        {"mp3", "-c:a libmp3lame -b:a 128k", 2, 2304},
        {"ext6", "-c:a pcm_s16le -ac 6", 6, 0},
    };
    TTempDir dir;
    for (const Case& c : cases) {
        std::string wav = dir.File(std::string(c.name) + ".wav");
        std::string make = "ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -ac " +
                           std::to_string(c.channels) + " " + c.codec + " -y " + ShellQuote(wav);
        if (RunCommand(make) != 0) {
            ADD_FAILURE() << "ffmpeg could not make " << c.name << " (" << make << ")";
            continue;
        }
        std::string out;
        std::string convert = "KOMRI_REGISTRY=" + ShellQuote(dir.File("reg.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE) +
                              " -q " + ShellQuote(wav) + " 2>&1";
        EXPECT_EQ(RunCommand(convert, &out), 0) << c.name << ": " << out;
        std::string avi = ChangeFileExt(wav, ".avi");
        long want = DecodedFrames(wav, c.channels);
        long got = DecodedFrames(avi, c.channels);
        ASSERT_GT(want, 0) << c.name;
        EXPECT_LE(std::labs(got - want), c.tolerance) << c.name << ": " << got << " of " << want;
    }
}

TEST(WaveCli, FilesNoReaderOpensShowTheCannotOpenMessage) {
    TTempDir dir;
    std::string riffAvi = dir.File("notwave.wav");
    WriteFileText(riffAvi, std::string("RIFF\x04\x00\x00\x00" "AVI ", 12));
    std::string out;
    std::string convert = "KOMRI_REGISTRY=" + ShellQuote(dir.File("reg.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE) +
                          " -q " + ShellQuote(riffAvi) + " 2>&1";
    EXPECT_NE(RunCommand(convert, &out), 0);
    EXPECT_NE(out.find("ファイル " + riffAvi + " を開けません"), std::string::npos) << out;
}

#endif
