// End to end: AVI files made by ffmpeg, opened by the "AVI" reader and
// converted by komri-convert into uncompressed AVI files, whose frames and
// audio ffmpeg then reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/AVIBuilder.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

struct TConvertCase {
    const char* name;
    std::string video;  // ffmpeg video options
    std::string audio;  // ffmpeg audio options, "" for none
    bool exact;         // lossless or uncompressed video: equal bytes
    int width = 64, height = 48;
};

// Signal-to-noise ratio in dB of a against b, 16-bit samples (inf when equal).
double SNR16(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size()) / 2;
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t x, y;
        std::memcpy(&x, a.data() + 2 * i, 2);
        std::memcpy(&y, b.data() + 2 * i, 2);
        signal += double(y) * y;
        noise += double(x - y) * (x - y);
    }
    return noise == 0 ? INFINITY : 10 * std::log10(signal / noise);
}

// Normalised correlation of 16-bit samples a and b at offset 0, over what both have.
double Correlation16(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size()) / 2;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t x, y;
        std::memcpy(&x, a.data() + 2 * i, 2);
        std::memcpy(&y, b.data() + 2 * i, 2);
        ab += double(x) * y;
        aa += double(x) * x;
        bb += double(y) * y;
    }
    return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb);
}

// The same file with more streams declared than it has: our own parser
// refuses it, so the second AVI reader opens it.
std::string ForSecondReader(const TTempDir& dir, const std::string& path) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    const uint32_t streams = 100;
    if (bytes.size() < 60 || std::memcmp(bytes.data() + 24, "avih", 4) != 0) return "";
    std::memcpy(bytes.data() + 32 + 24, &streams, 4);
    const std::string copy = dir.File("second-" + path.substr(path.rfind('/') + 1));
    WriteFileBytes(copy, bytes);
    return copy;
}

// Converts the file with komri-convert (and checks which reader took it):
// the output's audio as ffmpeg decodes it to 16 bits.
std::string ConvertedAudio(const TTempDir& dir, const std::string& input, const std::string& reader) {
    std::string info, log;
    RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " --info " + ShellQuote(input) + " 2>&1", &info);
    EXPECT_NE(info.find("Reader:  " + reader + " ("), std::string::npos) << info;
    const std::string output = dir.File(reader + "-" + input.substr(input.rfind('/') + 1));
    EXPECT_EQ(RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " -q --uncompressed -o " + ShellQuote(output) + " " +
                             ShellQuote(input) + " 2>&1",
                         &log),
              0)
        << log;
    return FFmpegAudio(output, "s16le");
}

// Through both AVI readers: as many samples as ffmpeg decodes from the file,
// within one codec frame, and the same signal from the first sample on.
void ExpectWholeAudioThroughBothReaders(const TTempDir& dir, const std::string& path, size_t frameBytes) {
    const std::string theirs = FFmpegAudio(path, "s16le");
    ASSERT_FALSE(theirs.empty());
    const std::string second = ForSecondReader(dir, path);
    ASSERT_FALSE(second.empty());
    for (const auto& [input, reader] : {std::pair{path, std::string("AVI")}, std::pair{second, std::string("VFWAVI")}}) {
        SCOPED_TRACE(reader);
        const std::string ours = ConvertedAudio(dir, input, reader);
        EXPECT_LE(std::max(ours.size(), theirs.size()) - std::min(ours.size(), theirs.size()), frameBytes)
            << ours.size() << " bytes of " << theirs.size();
        EXPECT_GE(Correlation16(ours, theirs), 0.999);
    }
}

}  // namespace

TEST(AVIConvert, UncompressedConversionsMatchFFmpeg) {
    REQUIRE_FFMPEG();
    const TConvertCase cases[] = {
        {"bgr24", "-c:v rawvideo -pix_fmt bgr24", "-c:a pcm_s16le", true},
        {"pal8", "-vf format=pal8 -c:v rawvideo -pix_fmt pal8", "-c:a pcm_u8", true},
        {"rgb555", "-c:v rawvideo -pix_fmt rgb555le", "-c:a adpcm_ms", true},
        {"bgra", "-c:v rawvideo -pix_fmt bgra", "-c:a adpcm_ima_wav", true},
        {"mjpeg", "-c:v mjpeg", "-c:a pcm_f32le", false},
        {"mpeg4", "-c:v mpeg4 -vtag XVID -g 4 -bf 0", "", false},
        {"msmpeg4v3", "-c:v msmpeg4", "", false},
        {"huffyuv", "-c:v huffyuv", "", true},
        {"ffv1", "-c:v ffv1", "", true},
        {"dvvideo", "-c:v dvvideo -pix_fmt yuv420p", "", false, 720, 576},
        {"cinepak", "-c:v cinepak", "", false},
        {"msvideo1", "-c:v msvideo1", "", false},
        {"h264", "-c:v libx264 -bf 0 -g 4 -pix_fmt yuv420p", "", false},
    };
    TTempDir dir;
    for (const TConvertCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = dir.File(std::string(c.name) + ".avi"), output = dir.File(std::string(c.name) + "-out.avi");
        std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        std::string inputs = "-f lavfi -i testsrc=size=" + size + ":rate=25 ";
        if (!c.audio.empty()) inputs += "-f lavfi -i sine=frequency=300:sample_rate=22050 ";
        ASSERT_TRUE(MakeWithFFmpeg(inputs + "-t 0.24 " + c.video + " " + c.audio + " " + ShellQuote(source)));

        std::string info;
        RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " --info " + ShellQuote(source) + " 2>&1", &info);
        EXPECT_NE(info.find("Reader:  AVI (AVI2(OpenDML) File Reader)"), std::string::npos) << info;
        std::string log;
        ASSERT_EQ(RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " -q --uncompressed -o " + ShellQuote(output) + " " +
                                 ShellQuote(source) + " 2>&1",
                             &log),
                  0)
            << log;

        size_t pictureBytes = size_t(c.width) * 3 * c.height;
        auto expected = FFmpegPictures(source, pictureBytes);
        auto converted = FFmpegPictures(output, pictureBytes);
        ASSERT_EQ(converted.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            if (c.exact) {
                EXPECT_EQ(converted[i], expected[i]) << "frame " << i;
            } else {
                EXPECT_GE(PSNR(converted[i].data(), expected[i].data(), pictureBytes), 45.0) << "frame " << i;
            }
        }
        if (c.audio.empty()) continue;
        // The 8-bit source compares as 8-bit samples; ADPCM decodes to 16 bits.
        const bool eightBits = c.audio == "-c:a pcm_u8";
        const std::string format = eightBits ? "u8" : "s16le";
        const std::string theirs = FFmpegAudio(source, format), ours = FFmpegAudio(output, format);
        EXPECT_EQ(ours.size(), theirs.size());
        if (eightBits)
            EXPECT_EQ(ours, theirs);
        else
            EXPECT_GE(SNR16(ours, theirs), 90.0);
    }
}

// The common AVI files of codecs whose decoders hold pictures back: every
// frame of the conversion is the picture encoded for it (the pictures in
// display order, one a chunk with data), and the conversion has as many
// frames as the file's index has positions. (Video only: the sound of these
// files is the audio tests'.)
TEST(AVIConvert, DelayCodecsKeepEveryPictureAtItsFrame) {
    REQUIRE_FFMPEG();
    constexpr int width = 160, height = 120, frames = 50;
    const std::vector<std::vector<uint8_t>> encoded = EncodedPictures(width, height, frames);
    ASSERT_EQ(encoded.size(), size_t(frames));
    struct TCase {
        const char* name;
        std::string args;  // ffmpeg output options; "" for the file with dropped frames at its end
        const char* corpus = nullptr;  // instead, a file of the corpus
    } cases[] = {
        {"mpeg4 + MP3", "-c:v mpeg4 -qmin 1 -q:v 1 -c:a libmp3lame"},
        {"libx264 (its B-frames) + AAC", "-c:v libx264 -crf 12 -c:a aac"},
        {"mpeg2video + MP2", "-c:v mpeg2video -qmin 1 -q:v 1 -c:a mp2"},
        {"mpeg4 -bf 2 + AC-3", "-c:v mpeg4 -bf 2 -qmin 1 -q:v 1 -c:a ac3"},
        {"mpeg4 -bf 2, five dropped frames at the end", ""},
        {"XviD's packed B-frames", "", "avi/fate_packed_bframes.avi"},
    };
    TTempDir dir;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = dir.File("in.avi"), output = dir.File("out.avi");
        if (c.corpus) {
            source = CorpusPath(c.corpus);
            if (source.empty()) continue;  // no corpus here
        }
        const std::string inputs = "-f lavfi -i testsrc2=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                                   "-frames:v " + std::to_string(frames) + " -t 2 -pix_fmt yuv420p ";
        if (!c.args.empty()) {
            ASSERT_TRUE(MakeWithFFmpeg(inputs + c.args + " " + ShellQuote(source)));
        } else if (!c.corpus) {
            ASSERT_TRUE(MakeWithFFmpeg(inputs + "-an -c:v mpeg4 -bf 2 -qmin 1 -q:v 1 " + ShellQuote(dir.File("made.avi"))));
            TAVIVideoFixture made = ReadAVIVideoFixture(dir.File("made.avi"));
            TAVIBuilder b;
            b.Streams.push_back({"vids", "FMP4", made.Scale, made.Rate, 0, made.Format});
            for (size_t i = 0; i < made.Frames.size(); ++i) b.Chunks.push_back({0, made.Frames[i], made.Keys[i]});
            for (int i = 0; i < 5; ++i) b.Chunks.push_back({0, {}, false});
            WriteFileBytes(source, b.Build());
        }
        // ffmpeg leaves a frame empty where timing asks for it: that frame shows the picture before.
        // The corpus file's pictures are known from ffmpeg's decoding.
        const TAVIVideoFixture fixture = ReadAVIVideoFixture(source);
        const size_t pictureBytes = fixture.PictureBytes();
        const std::vector<std::vector<uint8_t>> expected =
            FramesOfChunks(fixture, c.corpus ? FFmpegPictures(source, pictureBytes, {.EveryPicture = true}) : encoded);
        // The index positions, as the stream header counts them.
        const long positions =
            std::atol(FFprobeOutput(source, "-select_streams v:0 -show_entries stream=nb_frames -of csv=p=0").c_str());
        ASSERT_EQ(positions, long(expected.size()));
        std::string log;
        ASSERT_EQ(RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " -q -y --uncompressed --no-audio -o " + ShellQuote(output) +
                                 " " + ShellQuote(source) + " 2>&1",
                             &log),
                  0)
            << log;
        EXPECT_EQ(FFprobePacketCount(output, "v:0"), positions);
        const auto converted = FFmpegPictures(output, pictureBytes);
        ASSERT_EQ(converted.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_GE(PSNR(converted[i].data(), expected[i].data(), pictureBytes), 40.0)
                << "frame " << i << " shows picture " << NearestPicture(converted[i], expected);
    }
}

// Compressed audio as the ffmpeg command stores it in AVI, a codec frame a
// chunk (dwSampleSize 0, nBlockAlign larger than a frame), through both AVI readers.
TEST(AVIConvert, PacketAudioIsWholeThroughBothReaders) {
    REQUIRE_FFMPEG();
    struct TCase {
        const char* Name;
        std::string Codecs;
        size_t FrameSamples;            // of the audio codec
        uint32_t StatedByteRate = 0;    // written over nAvgBytesPerSec when not 0
    } cases[] = {
        {"mp3_cbr", "-c:v mpeg4 -c:a libmp3lame -b:a 128k", 1152},
        {"mp3_vbr", "-c:v mpeg4 -c:a libmp3lame -q:a 4", 1152},
        {"mp3_mono", "-c:v mpeg4 -ac 1 -ar 22050 -c:a libmp3lame -b:a 48k", 576},
        {"mp3_default_rate", "-c:v mpeg4 -c:a libmp3lame", 1152},
        {"aac", "-c:v libx264 -c:a aac", 1024},
        {"mp2", "-c:v mpeg2video -c:a mp2", 1152},
        {"ac3", "-c:v mpeg4 -bf 2 -c:a ac3", 1536},
        {"flac", "-c:v mpeg4 -c:a flac -sample_fmt s16", 4608},
        // A header claiming 40,000 bytes a second for a 16,000 bytes a second stream.
        {"mp3_overstated_byte_rate", "-c:v mpeg4 -c:a libmp3lame -b:a 128k", 1152, 40000},
    };
    TTempDir dir;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = dir.File(std::string(c.Name) + ".avi");
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc2=size=64x48:rate=25 -f lavfi -i " +
                                   ShellQuote(ChirpSource(2.0, 44100, 2)) + " -t 2 " + c.Codecs + " " + ShellQuote(path)));
        if (c.StatedByteRate) {
            // nAvgBytesPerSec of the audio format (the second 'strf'), 8 bytes into its data.
            std::vector<uint8_t> bytes = ReadFileBytes(path);
            const size_t avg = FindFourCC(bytes, "strf", 1) + 8 + 8;
            uint32_t stated = 0;
            std::memcpy(&stated, &bytes.at(avg), 4);
            ASSERT_EQ(stated, 16000u);
            PatchLE(bytes, avg, c.StatedByteRate, 4);
            WriteFileBytes(path, bytes);
        }
        const size_t channels = c.Codecs.find("-ac 1") == std::string::npos ? 2 : 1;
        ExpectWholeAudioThroughBothReaders(dir, path, c.FrameSamples * channels * 2);
    }
}

// Files made by other projects with audio a frame a chunk, or OpenDML PCM.
TEST(AVIConvert, CorpusAudioIsWholeThroughBothReaders) {
    REQUIRE_FFMPEG();
    if (CorpusPath("avi").empty()) GTEST_SKIP() << "corpus not found";
    struct TCase {
        const char* Name;
        size_t FrameBytes;  // one codec frame of the decoded audio
    } cases[] = {
        {"fc_bear_mpeg4asp_mp3.avi", 576 * 2},    {"ma_aac_file1.avi", 1024 * 2},
        {"ma_ac3_file1.avi", 1536 * 2},           {"fq_flac.avi", 4608 * 2},
        {"m3_sample_mpv_mp3.avi", 1152 * 4},      {"ax_sample-unflagged-audio-keyframes.avi", 1152 * 4},
        {"m3_sample_odml_avc_pcm.avi", 4},
    };
    TTempDir dir;
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ExpectWholeAudioThroughBothReaders(dir, CorpusPath(std::string("avi/") + c.Name), c.FrameBytes);
    }
}

#endif
