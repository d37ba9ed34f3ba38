// The file source's core on its own: what the probe tells, pictures and audio
// equal to ffmpeg's own decoding, frame-exact seeking, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

#include "platform/graph/LavfMedia.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

using Kind = TLavfStreamKind;

// Frames or samples the reader will offer: the ceiling of rate times duration.
int64_t StreamLength(const TLavfStreamInfo& info, Kind kind) {
    const long double rate = kind == Kind::Audio ? static_cast<long double>(info.Audio.SampleRate)
                             : info.Video.AvgTimePerFrame ? 1e7L / info.Video.AvgTimePerFrame
                                                          : 30.0L;
    return static_cast<int64_t>(std::ceil(rate * static_cast<long double>(info.Duration)));
}

std::string TopDown(const std::vector<uint8_t>& buffer, const TLavfVideoFormat& f) {
    std::string rows;
    for (int32_t y = f.Height - 1; y >= 0; --y)
        rows.append(reinterpret_cast<const char*>(buffer.data()) + size_t(y) * f.RowBytes(), size_t(f.Width) * 3);
    return rows;
}

struct TDecodedVideo {
    std::vector<std::string> Pictures;
    std::vector<TLavfUnit> Units;
    std::string All() const {
        std::string all;
        for (const std::string& p : Pictures) all += p;
        return all;
    }
};

TDecodedVideo DecodeVideo(const TLavfMediaFile& file) {
    TDecodedVideo out;
    TLavfStreamDecoder decoder(file, Kind::Video);
    std::vector<uint8_t> buffer(decoder.UnitSize());
    TLavfUnit unit;
    while (decoder.Next(buffer.data(), unit)) {
        EXPECT_EQ(unit.Length, file.Stream(Kind::Video).Video.PictureBytes());
        out.Pictures.push_back(TopDown(buffer, file.Stream(Kind::Video).Video));
        out.Units.push_back(unit);
    }
    return out;
}

struct TDecodedAudio {
    std::string Bytes;
};

TDecodedAudio DecodeAudio(const TLavfMediaFile& file) {
    TDecodedAudio out;
    TLavfStreamDecoder decoder(file, Kind::Audio);
    std::vector<uint8_t> buffer(decoder.UnitSize());
    TLavfUnit unit;
    while (decoder.Next(buffer.data(), unit)) {
        EXPECT_LE(unit.Length, decoder.UnitSize());
        EXPECT_GT(unit.Stop, unit.Start);
        out.Bytes.append(reinterpret_cast<const char*>(buffer.data()), unit.Length);
    }
    return out;
}

std::string FFmpegSampleFormat(uint16_t bits) {
    switch (bits) {
        case 8: return "u8";
        case 24: return "s24le";
        case 32: return "s32le";
        default: return "s16le";
    }
}

// Codec frames are at most this long (WMA); the audio length may differ from
// the decoded count by one of them.
constexpr int64_t LongestCodecFrame = 2048;

class LavfMediaTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Dir = new TTempDir; }
    static void TearDownTestSuite() {
        delete Dir;
        Dir = nullptr;
        Files.clear();
    }
    void SetUp() override {
        if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
    static std::string Make(const std::string& name, const std::string& args) { return MakeMedia(*Dir, name, args); }
    // The file of a container recipe, made on first use.
    static const std::string& Recipe(const TMediaRecipe& recipe) {
        auto found = Files.find(recipe.Name);
        if (found == Files.end()) found = Files.emplace(recipe.Name, MakeMedia(*Dir, recipe)).first;
        return found->second;
    }
    static const std::string& Recipe(const std::string& name) {
        for (const TMediaRecipe& recipe : ContainerRecipes())
            if (recipe.Name == name) return Recipe(recipe);
        throw std::logic_error("no recipe " + name);
    }

    static TTempDir* Dir;
    static std::map<std::string, std::string> Files;
};

TTempDir* LavfMediaTest::Dir = nullptr;
std::map<std::string, std::string> LavfMediaTest::Files;

TEST_F(LavfMediaTest, ContainersDecodeLikeFFmpeg) {
    for (const TMediaRecipe& recipe : ContainerRecipes()) {
        SCOPED_TRACE(recipe.Name);
        const std::string& path = Recipe(recipe);
        ASSERT_FALSE(path.empty()) << "ffmpeg could not make the file";
        TLavfMediaFile file(path);
        ASSERT_TRUE(file.Has(Kind::Video));
        EXPECT_EQ(file.Stream(Kind::Video).Video.Width, 160);
        EXPECT_EQ(file.Stream(Kind::Video).Video.Height, 120);

        const TDecodedVideo video = DecodeVideo(file);
        const long frames = FFprobeFrameCount(path, "v");
        EXPECT_EQ(StreamLength(file.Stream(Kind::Video), Kind::Video), frames);
        EXPECT_EQ(long(video.Pictures.size()), frames);
        const std::string expected = FFmpegFrames(path);
        EXPECT_TRUE(video.All() == expected) << "PSNR " << PSNR(video.All(), expected);
        // Times count from the stream's start; each picture lies one frame after the last.
        ASSERT_FALSE(video.Units.empty());
        EXPECT_EQ(video.Units.front().Start, 0);
        for (size_t i = 1; i < video.Units.size(); ++i) EXPECT_GT(video.Units[i].Start, video.Units[i - 1].Start);

        ASSERT_EQ(file.Has(Kind::Audio), recipe.HasAudio);
        if (!recipe.HasAudio) continue;
        const TLavfAudioFormat& format = file.Stream(Kind::Audio).Audio;
        EXPECT_EQ(format.BitsPerSample, 16);
        EXPECT_EQ(format.Channels, 1);
        const TDecodedAudio audio = DecodeAudio(file);
        const std::string samples = FFmpegAudio(path, "s16le");
        EXPECT_TRUE(audio.Bytes == samples) << audio.Bytes.size() << " bytes against " << samples.size();
        const int64_t decoded = int64_t(samples.size()) / format.BlockAlign();
        EXPECT_LE(std::llabs(StreamLength(file.Stream(Kind::Audio), Kind::Audio) - decoded), LongestCodecFrame);
    }
}

TEST_F(LavfMediaTest, PixelFormatsAndOddWidthsConvertLikeFFmpeg) {
    struct Case {
        const char* PixFmt;
        const char* Size;  // 160 wide: straight into the buffer; others through spare rows
    };
    for (const Case& c : {Case{"yuv420p", "160x24"}, Case{"yuv420p", "268x24"}, Case{"yuv420p", "33x17"},
                          Case{"yuv422p", "268x24"}, Case{"yuv444p", "268x24"}, Case{"yuvj420p", "268x24"},
                          Case{"gray", "33x17"}, Case{"bgra", "268x24"}, Case{"pal8", "33x17"},
                          Case{"yuv420p10le", "160x24"}}) {
        {
            const char* pixFmt = c.PixFmt;
            const char* size = c.Size;
            SCOPED_TRACE(std::string(pixFmt) + " " + size);
            const std::string path = Make(std::string("pix-") + pixFmt + "-" + size + ".mkv",
                                          std::string("-f lavfi -i testsrc2=size=") + size +
                                              ":rate=25:duration=0.12 -pix_fmt " + pixFmt + " -c:v ffv1");
            ASSERT_FALSE(path.empty());
            TLavfMediaFile file(path);
            EXPECT_EQ(file.Stream(Kind::Video).Video.RowBytes() % 4, 0u);
            const std::string ours = DecodeVideo(file).All();
            const std::string theirs = FFmpegFrames(path);
            EXPECT_TRUE(ours == theirs) << "PSNR " << PSNR(ours, theirs);
        }
    }
}

TEST_F(LavfMediaTest, ColourMatrixAndRangeFollowTheStream) {
    for (const char* tags : {"-colorspace bt709", "-colorspace bt2020nc", "-colorspace smpte240m", "-colorspace fcc",
                             "-color_range pc", ""}) {
        SCOPED_TRACE(tags);
        const std::string path = Make("colour.mp4", std::string("-f lavfi -i testsrc2=size=160x48:rate=25:duration=0.12 "
                                                                "-pix_fmt yuv420p -c:v libx264 ") +
                                                        tags);
        ASSERT_FALSE(path.empty());
        const std::string ours = DecodeVideo(TLavfMediaFile(path)).All();
        EXPECT_TRUE(ours == FFmpegFrames(path));
    }
}

TEST_F(LavfMediaTest, SeekingIsFrameExact) {
    const std::string inputs = TestSourceInputs(5.0);
    const std::vector<std::string> files = {
        Make("gop12-bframes.mpg", inputs + " -map 0:v -c:v mpeg2video -bf 2 -g 12 -f vob"),
        Make("gop50.ts", inputs + " -map 0:v -c:v libx264 -g 50"),
        Make("gop60.webm", inputs + " -map 0:v -c:v libvpx -g 60"),
        Make("ntsc.mp4", "-f lavfi -i testsrc2=size=160x120:rate=30000/1001:duration=5 -c:v libx264 -g 40"),
    };
    std::mt19937 random(7);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        TLavfMediaFile file(path);
        const TLavfVideoFormat& format = file.Stream(Kind::Video).Video;
        const TDecodedVideo all = DecodeVideo(file);
        ASSERT_GE(all.Pictures.size(), 125u);
        const long double frameSeconds = format.AvgTimePerFrame / 1e7L;

        TLavfStreamDecoder decoder(file, Kind::Video);
        std::vector<uint8_t> buffer(decoder.UnitSize());
        TLavfUnit unit;
        std::vector<size_t> targets = {0, 1, all.Pictures.size() - 1};
        for (int i = 0; i < 12; ++i) targets.push_back(random() % all.Pictures.size());
        for (size_t target : targets) {
            SCOPED_TRACE(target);
            // As the driver asks: the frame number over the rate, in seconds.
            decoder.Seek(std::llround(double(target * frameSeconds) * 1e7));
            ASSERT_TRUE(decoder.Next(buffer.data(), unit));
            EXPECT_EQ(std::llround(unit.Start / (1e7L * frameSeconds)), int64_t(target));
            EXPECT_TRUE(TopDown(buffer, format) == all.Pictures[target]);
            if (target + 1 < all.Pictures.size()) {
                ASSERT_TRUE(decoder.Next(buffer.data(), unit));
                EXPECT_TRUE(TopDown(buffer, format) == all.Pictures[target + 1]);
            }
        }
        // Beyond the last picture nothing is left; the start is reached again after that.
        decoder.Seek(std::llround(double((all.Pictures.size() + 5) * frameSeconds) * 1e7));
        EXPECT_FALSE(decoder.Next(buffer.data(), unit));
        decoder.Seek(0);
        ASSERT_TRUE(decoder.Next(buffer.data(), unit));
        EXPECT_TRUE(TopDown(buffer, format) == all.Pictures[0]);
    }
}

TEST_F(LavfMediaTest, AudioSeekingIsSampleExact) {
    const std::string path = Make("pcm.mov", TestSourceInputs(3.0) + " -map 1:a -c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    TLavfMediaFile file(path);
    const std::string all = DecodeAudio(file).Bytes;
    TLavfStreamDecoder decoder(file, Kind::Audio);
    std::vector<uint8_t> buffer(decoder.UnitSize());
    TLavfUnit unit;
    for (int64_t sample : {int64_t(0), int64_t(38588), int64_t(1), int64_t(100000), int64_t(44099)}) {
        SCOPED_TRACE(sample);
        decoder.Seek(sample * 10'000'000 / 44100);
        ASSERT_TRUE(decoder.Next(buffer.data(), unit));
        EXPECT_EQ(std::llround(unit.Start * 44100 / 1e7), sample);
        ASSERT_LE(size_t(sample) * 2 + unit.Length, all.size());
        EXPECT_EQ(0, std::memcmp(buffer.data(), all.data() + sample * 2, unit.Length));
    }
}

TEST_F(LavfMediaTest, LinearPCMKeepsItsDepthAndEverythingElseIs16Bits) {
    struct Case {
        const char* Codec;
        uint16_t Bits;
    };
    for (const Case& c : {Case{"pcm_u8", 8}, Case{"pcm_s16le", 16}, Case{"pcm_s24le", 24}, Case{"pcm_s32le", 32},
                          Case{"pcm_f32le", 16}, Case{"pcm_alaw", 16}}) {
        SCOPED_TRACE(c.Codec);
        const std::string path =
            Make(std::string(c.Codec) + ".wav", "-f lavfi -i sine=frequency=300:duration=0.5 -ac 2 -c:a " + std::string(c.Codec));
        ASSERT_FALSE(path.empty());
        TLavfMediaFile file(path);
        ASSERT_FALSE(file.Has(Kind::Video));
        const TLavfAudioFormat& format = file.Stream(Kind::Audio).Audio;
        EXPECT_EQ(format.BitsPerSample, c.Bits);
        EXPECT_EQ(format.Channels, 2);
        EXPECT_EQ(format.BlockAlign(), 2 * c.Bits / 8);
        EXPECT_TRUE(DecodeAudio(file).Bytes == FFmpegAudio(path, FFmpegSampleFormat(c.Bits)));
        EXPECT_EQ(StreamLength(file.Stream(Kind::Audio), Kind::Audio), 22050);
    }
}

// Both streams count from one zero: the earliest start, or the first picture
// when that comes less than a frame and a half later.
TEST_F(LavfMediaTest, ALateStreamKeepsItsLeadAndALittleLateVideoStartsTheFile) {
    struct Case {
        const char* Name;
        const char* VideoDelay;
        const char* AudioDelay;
    };
    for (const Case& c : {Case{"late-audio.mkv", "0", "0.5"}, Case{"late-video.mkv", "0.5", "0"},
                          Case{"video-a-frame-late.mkv", "0.03", "0"}}) {
        SCOPED_TRACE(c.Name);
        const std::string path =
            Make(c.Name, std::string("-itsoffset ") + c.VideoDelay + " -f lavfi -i testsrc2=size=160x120:rate=25:duration=1 " +
                             "-itsoffset " + c.AudioDelay +
                             " -f lavfi -i sine=sample_rate=44100:duration=1 -c:v libx264 -c:a pcm_s16le");
        ASSERT_FALSE(path.empty());
        const double videoStart = FFprobeStartTime(path, "v"), audioStart = FFprobeStartTime(path, "a");
        const double earliest = std::min(videoStart, audioStart);
        const double zero = videoStart - earliest < 1.5 * 0.04 ? videoStart : earliest;
        TLavfMediaFile file(path);

        const TDecodedVideo video = DecodeVideo(file);
        ASSERT_FALSE(video.Units.empty());
        EXPECT_NEAR(video.Units.front().Start / 1e7, videoStart - zero, 0.001);
        EXPECT_EQ(StreamLength(file.Stream(Kind::Video), Kind::Video), 25 + std::llround((videoStart - zero) * 25));

        TLavfStreamDecoder decoder(file, Kind::Audio);
        std::vector<uint8_t> buffer(decoder.UnitSize());
        TLavfUnit unit;
        ASSERT_TRUE(decoder.Next(buffer.data(), unit));
        EXPECT_NEAR(unit.Start / 1e7, audioStart - zero, 0.001);
        EXPECT_NEAR(double(StreamLength(file.Stream(Kind::Audio), Kind::Audio)), (1.0 + audioStart - zero) * 44100, 2);
    }
}

TEST_F(LavfMediaTest, FilesWithoutAUsableStreamAreRefused) {
    std::vector<uint8_t> noise(64 * 1024);
    std::mt19937 random(3);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    const std::string random_mp4 = Dir->File("noise.mp4");
    WriteFileBytes(random_mp4, noise);
    const std::string empty = Dir->File("empty.mpg");
    WriteFileBytes(empty, {});
    // A file libavformat reads, with a subtitle stream and nothing else.
    const std::string subtitles = Dir->File("only.srt");
    WriteFileText(subtitles, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    for (const std::string& path : {random_mp4, empty, Dir->File("missing.mp4"), subtitles}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(TLavfMediaFile file(path), ELavfError);
    }
}

TEST_F(LavfMediaTest, ATruncatedFileDecodesWhatItHolds) {
    for (const char* name : {"h264-ac3.ts", "mpeg2-mp2.mpg", "vp8-vorbis.mkv"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = ReadFileBytes(Recipe(name));
        bytes.resize(bytes.size() / 2);
        const std::string path = Dir->File(std::string("half-") + name);
        WriteFileBytes(path, bytes);
        TLavfMediaFile file(path);
        const TDecodedVideo video = DecodeVideo(file);
        EXPECT_GT(video.Pictures.size(), 3u);
        EXPECT_LT(video.Pictures.size(), 25u);
        EXPECT_LE(long(video.Pictures.size()), StreamLength(file.Stream(Kind::Video), Kind::Video) + 1);
        DecodeAudio(file);
    }
    // An index that lists more than the file holds ends where the data does.
    const std::string fast = Make("faststart.mp4", TestSourceInputs(2.0) + " -c:v libx264 -c:a aac -movflags faststart");
    ASSERT_FALSE(fast.empty());
    std::vector<uint8_t> bytes = ReadFileBytes(fast);
    bytes.resize(bytes.size() * 2 / 3);
    const std::string cut = Dir->File("cut.mp4");
    WriteFileBytes(cut, bytes);
    TLavfMediaFile file(cut);
    const size_t frames = DecodeVideo(file).Pictures.size();
    EXPECT_LT(frames, 50u);
    EXPECT_NEAR(double(StreamLength(file.Stream(Kind::Video), Kind::Video)), double(frames), 2.0);
}

// Real files made by other projects decode as ffmpeg decodes them.
TEST_F(LavfMediaTest, CorpusFilesDecodeLikeFFmpeg) {
    // A few of each kind; the reader's tests convert the rest.
    const std::vector<std::string> names = {
        "mpeg/ft_fixture.ps.mpg", "mpeg/ft_fixture.mpg", "mpeg/ax_sample_ac3.ps",
        "mov/ax_bt601.mov",       "mov/opf_png.mov",     "mov/mediaarea_Demo_DV_720x480_CC.15frames.mov",
        "asf/ft_fixture.wmv.asf", "dv/exiftool_DV_fragment.dv",
    };
    if (CorpusPath("mpeg").empty()) GTEST_SKIP() << "corpus not found at " << KOMRI_CORPUS_DIR;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = CorpusPath(name);
        ASSERT_FALSE(path.empty());
        TLavfMediaFile file(path);
        if (file.Has(Kind::Video)) {
            const std::string ours = DecodeVideo(file).All();
            const std::string theirs = FFmpegFrames(path);
            EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size() << ", PSNR "
                                        << PSNR(ours, theirs);
        }
        if (file.Has(Kind::Audio)) {
            const std::string ours = DecodeAudio(file).Bytes;
            EXPECT_TRUE(ours == FFmpegAudio(path, FFmpegSampleFormat(file.Stream(Kind::Audio).Audio.BitsPerSample)));
        }
    }
    // A header copied from a long recording over 15 frames of data: 15 frames.
    TLavfMediaFile cut(CorpusPath("mov/mediaarea_Demo_DV_720x480_CC.15frames.mov"));
    EXPECT_EQ(StreamLength(cut.Stream(Kind::Video), Kind::Video), 15);
    // Header objects only, or a header without data: refused, or nothing to decode.
    EXPECT_THROW(TLavfMediaFile(CorpusPath("asf/exiftool_ASF.wmv")), ELavfError);
    TLavfMediaFile empty(CorpusPath("mov/hachoir_pentax_320x240.mov"));
    EXPECT_TRUE(DecodeVideo(empty).Pictures.empty());
}

}  // namespace
