// WAV files written by ffmpeg, converted by komri-convert: ffmpeg reads the
// AVI's audio with the sample count of the WAV file.
#include <gtest/gtest.h>

#include <cstring>

#include "base/FileNames.h"
#include "support/AVIWalk.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Sample frames ffmpeg decodes from a file (as 16-bit, channels kept).
long DecodedFrames(const std::string& path, int channels) {
    const std::string pcm = FFmpegAudio(path, "s16le");
    if (pcm.empty()) return -1;
    return static_cast<long>(pcm.size() / (2u * static_cast<unsigned>(channels)));
}

}  // namespace

TEST(WaveCli, EachWaveFileBecomesAnAVIWithItsSamples) {
    REQUIRE_FFMPEG();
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
        std::string make = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -ac " +
                           std::to_string(c.channels) + " " + c.codec + " " + ShellQuote(wav);
        if (!MakeWithFFmpeg(make)) {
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

// PCM whose samples fill part of their container (12 bits in 16, 20 in 24,
// 5 in 8) converts to PCM of the container's depth; compressed audio made
// from a 16-bit sine converts to 16 bits. Every sample is ffmpeg's.
TEST(WaveCli, AudioComesAtItsContainerOrDecodedDepth) {
    REQUIRE_FFMPEG();
    struct TCase {
        const char* Name;
        std::string Corpus;     // a corpus file, or
        std::string Sox;        // sox's arguments for a file whose header then gets ValidBits, or
        std::string FFmpeg;     // ffmpeg's encoder options for a 16-bit sine
        uint16_t ValidBits;     // of a sox-made file
        uint16_t Bits;          // of the AVI's PCM
        const char* Raw;        // ffmpeg's raw format of that depth
    } cases[] = {
        {"corpus 12-bit", "wav/scipy/test-8000Hz-le-4ch-9S-12bit.wav", "", "", 0, 16, "s16le"},
        {"corpus 20-bit", "wav/scipy/test-1234Hz-le-1ch-10S-20bit-extra.wav", "", "", 0, 24, "s24le"},
        {"corpus 5-bit", "wav/scipy/test-8000Hz-le-5ch-9S-5bit.wav", "", "", 0, 8, "u8"},
        {"sox 12-bit", "", "-r 8000 -c 4 -b 16 -e signed-integer", "", 12, 16, "s16le"},
        {"sox 20-bit", "", "-r 44100 -c 2 -b 24 -e signed-integer", "", 20, 24, "s24le"},
        {"sox 5-bit", "", "-r 8000 -c 5 -b 8 -e unsigned-integer", "", 5, 8, "u8"},
        {"IMA ADPCM", "", "", "-c:a adpcm_ima_wav", 0, 16, "s16le"},
        {"MS ADPCM", "", "", "-c:a adpcm_ms", 0, 16, "s16le"},
        {"A-law", "", "", "-c:a pcm_alaw", 0, 16, "s16le"},
        {"mu-law", "", "", "-c:a pcm_mulaw", 0, 16, "s16le"},
        {"GSM", "", "", "-ar 8000 -c:a libgsm_ms", 0, 16, "s16le"},
    };
    TTempDir dir;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string wav = dir.File(std::string(c.Name) + ".wav");
        for (char& ch : wav)
            if (ch == ' ') ch = '_';
        if (!c.Corpus.empty()) {
            const std::string path = CorpusPath(c.Corpus);
            if (path.empty()) GTEST_SKIP() << "corpus not found";
            WriteFileBytes(wav, ReadFileBytes(path));
        } else if (!c.Sox.empty()) {
            // sox writes the samples left-justified in their container; the header then says how many bits count.
            const std::string made = dir.File("sox.wav");
            ASSERT_EQ(RunCommand("sox -n " + c.Sox + " " + ShellQuote(made) + " synth 0.5 sine 300-900 dither -p " +
                                 std::to_string(c.ValidBits) + " 2>&1"),
                      0);
            const TWaveChunks chunks = ReadWaveChunks(made);
            ASSERT_GE(chunks.Format.size(), 16u);
            std::vector<uint8_t> format(chunks.Format.begin(), chunks.Format.begin() + 16);
            format[0] = 1;  // WAVE_FORMAT_PCM
            format[1] = 0;
            std::memcpy(&format[14], &c.ValidBits, 2);
            WriteFileBytes(wav, BuildWaveFile(format, chunks.Data));
        } else {
            ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 " + c.FFmpeg + " " +
                                       ShellQuote(wav)));
        }
        const std::string avi = dir.File("out.avi");
        std::string out;
        EXPECT_EQ(RunCommand("KOMRI_REGISTRY=" + ShellQuote(dir.File("reg.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE) +
                                 " -q -y -o " + ShellQuote(avi) + " " + ShellQuote(wav) + " 2>&1",
                             &out),
                  0)
            << out;
        const TAVIWalk walk = WalkAVI(avi);
        ASSERT_EQ(walk.Streams.size(), 1u);
        const std::vector<uint8_t>& written = walk.Streams[0].Format;
        ASSERT_GE(written.size(), 16u);
        EXPECT_EQ(written[0] | (written[1] << 8), 1);
        EXPECT_EQ(written[14] | (written[15] << 8), c.Bits);
        const std::vector<uint8_t> theirs = AsBytes(FFmpegAudio(wav, c.Raw)), ours = AsBytes(FFmpegAudio(avi, c.Raw));
        EXPECT_FALSE(theirs.empty());
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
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
