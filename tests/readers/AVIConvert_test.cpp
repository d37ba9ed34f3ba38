// End to end: AVI files made by ffmpeg, opened by the "AVI" reader and
// converted by komri-convert into uncompressed AVI files, whose frames and
// audio ffmpeg then reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "support/AVIBuilder.h"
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

std::string FFmpegAudio(const std::string& path, const char* format) {
    std::string raw;
    RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:a -f " + format + " - 2>/dev/null", &raw);
    return raw;
}

int LargestDifference8(const std::string& a, const std::string& b) {
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
    return worst;
}

}  // namespace

TEST(AVIConvert, UncompressedConversionsMatchFFmpeg) {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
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
        auto expected = DecodeWithFFmpeg(source, "bgr24", pictureBytes);
        auto converted = DecodeWithFFmpeg(output, "bgr24", pictureBytes);
        ASSERT_EQ(converted.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            if (c.exact) {
                EXPECT_EQ(converted[i], expected[i]) << "frame " << i;
            } else {
                EXPECT_GE(PSNR(converted[i].data(), expected[i].data(), pictureBytes), 45.0) << "frame " << i;
            }
        }
        if (c.audio.empty()) continue;
        // The ADPCM codecs decode to 8-bit PCM: those compare as 8-bit samples.
        bool sixteenBits = c.audio == "-c:a pcm_s16le" || c.audio == "-c:a pcm_f32le";
        const char* format = sixteenBits ? "s16le" : "u8";
        std::string theirs = FFmpegAudio(source, format), ours = FFmpegAudio(output, format);
        size_t frameBytes = sixteenBits ? 2 : 1;
        EXPECT_GT(ours.size(), frameBytes * 22050 * 2 / 10);
        EXPECT_LE(std::max(ours.size(), theirs.size()) - std::min(ours.size(), theirs.size()), frameBytes * 2048);
        if (sixteenBits) {
            EXPECT_GE(SNR16(ours, theirs), 90.0);
        } else {
            EXPECT_LE(LargestDifference8(ours, theirs), 1);
        }
    }
}

// The common AVI files of codecs whose decoders hold pictures back: every
// frame of the conversion is the picture encoded for it (the pictures in
// display order, one a chunk with data), and the conversion has as many
// frames as the file's index has positions. (Video only: the sound of these
// files is the audio tests'.)
TEST(AVIConvert, DelayCodecsKeepEveryPictureAtItsFrame) {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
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
            FramesOfChunks(fixture, c.corpus ? DecodeEveryPicture(source, pictureBytes) : encoded);
        // The index positions, as the stream header counts them.
        std::string stated;
        RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 " + ShellQuote(source),
                   &stated);
        const long positions = std::atol(stated.c_str());
        ASSERT_EQ(positions, long(expected.size()));
        std::string log;
        ASSERT_EQ(RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " -q -y --uncompressed --no-audio -o " + ShellQuote(output) +
                                 " " + ShellQuote(source) + " 2>&1",
                             &log),
                  0)
            << log;
        std::string count;
        RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 " +
                       ShellQuote(output),
                   &count);
        EXPECT_EQ(std::atol(count.c_str()), positions);
        const auto converted = DecodeWithFFmpeg(output, "bgr24", pictureBytes);
        ASSERT_EQ(converted.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_GE(PSNR(converted[i].data(), expected[i].data(), pictureBytes), 40.0)
                << "frame " << i << " shows picture " << NearestPicture(converted[i], expected);
    }
}

// ffmpeg's MP3 in AVI (a frame a chunk) is not read by the "AVI" reader: the
// search goes on to the next reader, and the file still converts with its audio.
TEST(AVIConvert, VariableRateMP3GoesToTheNextReader) {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TTempDir dir;
    std::string source = dir.File("mp3.avi"), output = dir.File("out.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=32x24:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 "
                               "-t 2 -ac 2 -c:v rawvideo -pix_fmt bgr24 -c:a libmp3lame -b:a 128k " + ShellQuote(source)));
    std::string info;
    RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " --info " + ShellQuote(source) + " 2>&1", &info);
    EXPECT_EQ(info.find("Reader:  AVI ("), std::string::npos) << info;
    EXPECT_NE(info.find("22050 Hz, 2 channels"), std::string::npos) << info;
    std::string log;
    ASSERT_EQ(RunCommand(ShellQuote(KOMRI_CONVERT_EXE) + " -q --uncompressed -o " + ShellQuote(output) + " " +
                             ShellQuote(source) + " 2>&1",
                         &log),
              0)
        << log;
    EXPECT_GT(FFmpegAudio(output, "s16le").size(), 4u * 22050 * 19 / 10);
}

#endif
