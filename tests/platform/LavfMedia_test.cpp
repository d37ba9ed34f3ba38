// The file source's core on its own: what the probe tells, pictures and audio
// equal to ffmpeg's own decoding, frame-exact seeking, the turn of the display
// matrix, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "platform/graph/LavfMedia.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

using Kind = TLavfStreamKind;
using TFile = std::shared_ptr<const TLavfMediaFile>;

// Throws ELavfError when the file is refused. The result is shared because the same probed file is
// handed to several decoders in a test.
TFile Probe(const std::string& path) { return std::make_shared<const TLavfMediaFile>(path); }

// Decoded pictures lie bottom row first, with rows padded to a multiple of four bytes; ffmpeg's
// raw pictures are top row first without padding. Walking the rows backwards and copying Width * 3
// bytes of each makes them comparable: at 33 pixels, 99 bytes a row are kept.
std::string TopDown(const std::vector<uint8_t>& buffer, const TLavfVideoFormat& f) {
    std::string rows;
    for (int32_t y = f.Height - 1; y >= 0; --y)
        rows.append(reinterpret_cast<const char*>(buffer.data()) + size_t(y) * f.RowBytes(), size_t(f.Width) * 3);
    return rows;
}

// Pictures and Units run in step, so the same index gives a picture and its position and times.
struct TDecodedVideo {
    std::vector<std::string> Pictures;
    std::vector<TLavfUnit> Units;
    std::string All() const {
        std::string all;
        for (const std::string& p : Pictures) all += p;
        return all;
    }
};

// The data of all units is joined in Bytes, so a unit's place in it follows from the lengths of
// those before it.
struct TDecodedAudio {
    std::string Bytes;
    std::vector<TLavfUnit> Units;
};

// Every unit of the stream of that kind in order; take adds its data to out.
template <class TOut, class F>
TOut DecodeAll(const TFile& file, Kind kind, F take) {
    TOut out;
    TLavfStreamDecoder decoder(file, kind);
    // One buffer is used for every unit, so take must copy what it wants to keep before the next
    // call of Next overwrites it.
    std::vector<uint8_t> buffer(decoder.UnitSize());
    TLavfUnit unit;
    // Next returns false at the end of the stream. A file with nothing to decode therefore gives
    // an empty result and no error.
    while (decoder.Next(buffer.data(), unit)) {
        take(out, buffer, unit, decoder.UnitSize());
        out.Units.push_back(unit);
    }
    return out;
}

// Each unit must be one complete picture; it is stored already turned into ffmpeg's row order.
TDecodedVideo DecodeVideo(const TFile& file) {
    const TLavfVideoFormat& format = file->Stream(Kind::Video).Video;
    return DecodeAll<TDecodedVideo>(file, Kind::Video,
                                    [&](TDecodedVideo& out, const std::vector<uint8_t>& buffer, const TLavfUnit& unit, size_t) {
                                        EXPECT_EQ(unit.Length, format.PictureBytes());
                                        out.Pictures.push_back(TopDown(buffer, format));
                                    });
}

// Units may be shorter than the buffer, so only unit.Length bytes are taken; the rest may still
// hold data of an earlier unit. Every unit must also last some time.
TDecodedAudio DecodeAudio(const TFile& file) {
    return DecodeAll<TDecodedAudio>(
        file, Kind::Audio, [](TDecodedAudio& out, const std::vector<uint8_t>& buffer, const TLavfUnit& unit, size_t unitSize) {
            EXPECT_LE(unit.Length, unitSize);
            EXPECT_GT(unit.Stop, unit.Start);
            out.Bytes.append(reinterpret_cast<const char*>(buffer.data()), unit.Length);
        });
}

// Names ffmpeg's raw format for a sample depth, so that its output can be compared byte for byte.
// Depths not listed are taken as 16 bits.
std::string FFmpegSampleFormat(uint16_t bits) {
    switch (bits) {
        case 8: return "u8";
        case 24: return "s24le";
        case 32: return "s32le";
        default: return "s16le";
    }
}

// The tests share one folder and the files made in it, since encoding each recipe again for every
// test would be slow.
class LavfMediaTest : public TMediaSuite<LavfMediaTest> {
protected:
    static void TearDownTestSuite() {
        TMediaSuite::TearDownTestSuite();
        // Files is static and would keep its paths when the suite is run again in the same
        // process.
        Files.clear();
    }
    static std::string Make(const std::string& name, const std::string& args) { return MakeMedia(*Dir, name, args); }
    // The file of a container recipe, made on first use.
    static const std::string& Recipe(const TMediaRecipe& recipe) {
        // A recipe that failed is remembered too, as an empty path, and is not tried again; tests
        // check for that. Adding to a std::map does not move its other elements, so references
        // returned earlier stay valid.
        auto found = Files.find(recipe.Name);
        if (found == Files.end()) found = Files.emplace(recipe.Name, MakeMedia(*Dir, recipe)).first;
        return found->second;
    }
    static const std::string& Recipe(const std::string& name) {
        for (const TMediaRecipe& recipe : ContainerRecipes())
            if (recipe.Name == name) return Recipe(recipe);
        // A misspelt name is an error in the test itself, so it throws and cannot pass for a file
        // that ffmpeg failed to make.
        throw std::logic_error("no recipe " + name);
    }

    static std::map<std::string, std::string> Files;
};

std::map<std::string, std::string> LavfMediaTest::Files;

// These must match recipe names exactly. A name without a recipe is not reported; its comparison
// just never happens.
const std::set<std::string> CompareHere = {"mpeg2-mp2.mpg", "wmv2-wma2.asf", "vp9-opus.webm"};

// Every recipe is checked for size, picture count, positions and lengths; only those in
// CompareHere are also compared byte for byte.
TEST_F(LavfMediaTest, ContainersDecodeLikeFFmpeg) {
    for (const TMediaRecipe& recipe : ContainerRecipes()) {
        SCOPED_TRACE(recipe.Name);
        const std::string& path = Recipe(recipe);
        ASSERT_FALSE(path.empty()) << "ffmpeg could not make the file";
        const TFile file = Probe(path);
        ASSERT_TRUE(file->Has(Kind::Video));
        EXPECT_EQ(file->Stream(Kind::Video).Video.Width, 160);
        EXPECT_EQ(file->Stream(Kind::Video).Video.Height, 120);

        const TDecodedVideo video = DecodeVideo(file);
        const long frames = FFprobeFrameCount(path);
        EXPECT_EQ(long(video.Pictures.size()), frames);
        // The pictures and samples of every kind are compared through the
        // reader's conversions; here those of a few different decoders.
        const bool compare = CompareHere.count(recipe.Name) != 0;
        if (compare) {
            const std::string expected = FFmpegVideo(path, {.EveryPicture = true});
            EXPECT_TRUE(video.All() == expected) << "PSNR " << PSNR(video.All(), expected);
        }
        // Each picture on the frame after the last; the stream ends with the last.
        ASSERT_FALSE(video.Units.empty());
        // The length counts from time zero and not from the first picture: 25 pictures starting at
        // position 2 would give 27.
        EXPECT_EQ(file->Stream(Kind::Video).Length, video.Units[0].Position + frames);
        for (size_t i = 0; i < video.Units.size(); ++i) {
            EXPECT_EQ(video.Units[i].Position, video.Units[0].Position + int64_t(i));
            EXPECT_EQ(video.Units[i].NextPosition, video.Units[i].Position + 1);
        }
        EXPECT_EQ(video.Units.back().NextPosition, file->Stream(Kind::Video).Length);

        ASSERT_EQ(file->Has(Kind::Audio), recipe.HasAudio);
        // The video checks above apply to every recipe; what follows needs an audio stream.
        if (!recipe.HasAudio) continue;
        const TLavfAudioFormat& format = file->Stream(Kind::Audio).Audio;
        EXPECT_EQ(format.BitsPerSample, 16);
        EXPECT_EQ(format.Channels, 1);
        const TDecodedAudio audio = DecodeAudio(file);
        if (compare) {
            const std::string samples = FFmpegAudio(path, "s16le");
            EXPECT_TRUE(audio.Bytes == samples) << audio.Bytes.size() << " bytes against " << samples.size();
        }
        // The length is where the decoded samples end: as many as decode, after
        // their lead; millisecond timestamps may add up to two milliseconds.
        ASSERT_FALSE(audio.Units.empty());
        // Bytes divided by the size of a block give samples per channel, the unit that Position
        // and Length are counted in.
        const int64_t decoded = int64_t(audio.Bytes.size()) / format.BlockAlign();
        const int64_t length = file->Stream(Kind::Audio).Length, expected = audio.Units.front().Position + decoded;
        EXPECT_GE(length, expected);
        // Two milliseconds at 44100 Hz are 88 samples. Recipes with exact timestamps get no
        // allowance at all.
        EXPECT_LE(length, expected + (recipe.MillisecondTimes ? 2 * int64_t(format.SampleRate) / 1000 : 0));
    }
}

// The sizes cover different row layouts: 33 pixels make 99 bytes, which need padding, while 268
// make 804, already a multiple of four.
TEST_F(LavfMediaTest, PixelFormatsAndOddWidthsConvertLikeFFmpeg) {
    struct Case {
        const char* PixFmt;
        const char* Size;  // 160 wide: straight into the buffer; others through spare rows
    };
    for (const Case& c : {Case{"yuv420p", "160x24"}, Case{"yuv420p", "268x24"}, Case{"yuv420p", "33x17"},
                          Case{"yuv444p", "268x24"}, Case{"yuvj420p", "268x24"}, Case{"gray", "33x17"},
                          Case{"pal8", "33x17"}, Case{"yuv420p10le", "160x24"}}) {
        SCOPED_TRACE(std::string(c.PixFmt) + " " + c.Size);
        // FFV1 is lossless, so any difference comes from the conversion to RGB and not from the
        // coding. 0.12 seconds at 25 frames a second keep each file to 3 pictures.
        const std::string path = Make(std::string("pix-") + c.PixFmt + "-" + c.Size + ".mkv",
                                      std::string("-f lavfi -i testsrc2=size=") + c.Size + ":rate=25:duration=0.12 -pix_fmt " +
                                          c.PixFmt + " -c:v ffv1");
        ASSERT_FALSE(path.empty());
        const TFile file = Probe(path);
        EXPECT_EQ(file->Stream(Kind::Video).Video.RowBytes() % 4, 0u);
        const std::string ours = DecodeVideo(file).All();
        const std::string theirs = FFmpegVideo(path, {.EveryPicture = true});
        EXPECT_TRUE(ours == theirs) << "PSNR " << PSNR(ours, theirs);
    }
}

// The same picture is converted with different matrices and ranges depending on the stream's tags.
// The empty entry leaves them unset, and the result must then agree with what ffmpeg assumes.
TEST_F(LavfMediaTest, ColourMatrixAndRangeFollowTheStream) {
    for (const char* tags : {"-colorspace bt709", "-colorspace bt2020nc", "-colorspace smpte240m", "-color_range pc",
                             ""}) {
        SCOPED_TRACE(tags);
        // Every round uses the same file name, so the file has to be probed and decoded before the
        // next round makes its own.
        const std::string path = Make("colour.mp4", std::string("-f lavfi -i testsrc2=size=160x48:rate=25:duration=0.12 "
                                                                "-pix_fmt yuv420p -c:v libx264 ") +
                                                        tags);
        ASSERT_FALSE(path.empty());
        const std::string ours = DecodeVideo(Probe(path)).All();
        EXPECT_TRUE(ours == FFmpegVideo(path, {.EveryPicture = true}));
    }
}

// Pictures turn as ffmpeg turns them by default: width and height swap for a quarter turn.
TEST_F(LavfMediaTest, TheDisplayMatrixTurnsThePictures) {
    // The pictures are encoded once. The turned files copy the stream and change only the rotation
    // stored with it, so the coded data is the same in all of them.
    const std::string upright =
        Make("upright.mp4", "-f lavfi -i testsrc2=size=48x32:rate=25:duration=0.2 -c:v libx264 -pix_fmt yuv444p");
    ASSERT_FALSE(upright.empty());
    for (int degrees : {90, 180, 270}) {
        SCOPED_TRACE(degrees);
        const std::string path = Make("turned-" + std::to_string(degrees) + ".mp4",
                                      "-i " + ShellQuote(upright) + " -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees));
        ASSERT_FALSE(path.empty());
        const TFile file = Probe(path);
        const TLavfVideoFormat& format = file->Stream(Kind::Video).Video;
        // Only 90 and 270 degrees swap the sides, making 48x32 into 32x48. The probed format
        // already has the turned size, and buffers and rows are measured by it.
        const bool quarter = degrees != 180;
        EXPECT_EQ(format.Width, quarter ? 32 : 48);
        EXPECT_EQ(format.Height, quarter ? 48 : 32);
        const std::string ours = DecodeVideo(file).All();
        const std::string theirs = FFmpegVideo(path, {.EveryPicture = true});
        EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size();
    }
}

// Most targets lie between key frames, where the decoder has to start at an earlier one and decode
// up to the target. The files differ in container, key frame distance, B-frames and frame rate,
// one of them 30000/1001.
TEST_F(LavfMediaTest, SeekingIsFrameExact) {
    const std::string inputs = TestSourceInputs(4.0);
    const std::vector<std::string> files = {
        Make("gop12-bframes.mpg", inputs + " -map 0:v -c:v mpeg2video -bf 2 -g 12 -f vob"),
        Make("gop40.ts", inputs + " -map 0:v -c:v libx264 -g 40"),
        Make("gop50.webm", inputs + " -map 0:v -c:v libvpx -g 50"),
        Make("ntsc.mp4", "-f lavfi -i testsrc2=size=160x120:rate=30000/1001:duration=4 -c:v libx264 -g 40"),
    };
    // The fixed seed gives the same targets in every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        const TFile file = Probe(path);
        const TLavfVideoFormat& format = file->Stream(Kind::Video).Video;
        // Reading in order is the reference here: a picture reached by seeking must equal the one
        // that plain reading gives at that index.
        const TDecodedVideo all = DecodeVideo(file);
        ASSERT_GE(all.Pictures.size(), 100u);

        // One decoder serves all targets, so each seek starts from the state that the last one
        // left, forwards or backwards.
        TLavfStreamDecoder decoder(file, Kind::Video);
        std::vector<uint8_t> buffer(decoder.UnitSize());
        TLavfUnit unit;
        // The first two pictures and the last are always tried; the random ones are added to them.
        std::vector<size_t> targets = {0, 1, all.Pictures.size() - 1};
        for (int i = 0; i < 12; ++i) targets.push_back(random() % all.Pictures.size());
        for (size_t target : targets) {
            SCOPED_TRACE(target);
            // As the driver asks: the frame's time.
            decoder.Seek(TimeOfPosition(int64_t(target), format.Rate));
            ASSERT_TRUE(decoder.Next(buffer.data(), unit));
            EXPECT_EQ(unit.Position, int64_t(target));
            EXPECT_TRUE(TopDown(buffer, format) == all.Pictures[target]);
            // Reading on after a seek must continue with the following picture, neither repeating
            // nor skipping one. The last picture has none after it.
            if (target + 1 < all.Pictures.size()) {
                ASSERT_TRUE(decoder.Next(buffer.data(), unit));
                EXPECT_TRUE(TopDown(buffer, format) == all.Pictures[target + 1]);
            }
        }
        // Past the last picture, the last is in force; the start is reached again after that.
        decoder.Seek(TimeOfPosition(int64_t(all.Pictures.size() + 5), format.Rate));
        ASSERT_TRUE(decoder.Next(buffer.data(), unit));
        EXPECT_TRUE(TopDown(buffer, format) == all.Pictures.back());
        // The last picture is given once, then the stream is at its end.
        EXPECT_FALSE(decoder.Next(buffer.data(), unit));
        // Reaching the end must not be final: a seek has to make the decoder deliver pictures
        // again.
        decoder.Seek(0);
        ASSERT_TRUE(decoder.Next(buffer.data(), unit));
        EXPECT_TRUE(TopDown(buffer, format) == all.Pictures[0]);
    }
}

// A seek into a gap between pictures gives the picture in force there, as
// reading in order does, and a seek of a raw stream counts from its start.
TEST_F(LavfMediaTest, ASeekGivesThePictureInForce) {
    // The filter drops frames 20 to 40, and the variable frame rate keeps the others at their own
    // times. That leaves 54 pictures spread over 75 positions.
    const std::string gap = Make("gap.mp4", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=3 "
                                            "-vf select='not(between(n\\,20\\,40))' -vsync vfr -c:v libx264 -g 10");
    const std::string raw = Make("raw.h264", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=3 -c:v libx264 -g 10");
    for (const std::string& path : {gap, raw}) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        const TFile file = Probe(path);
        const TLavfVideoFormat& format = file->Stream(Kind::Video).Video;
        EXPECT_EQ(format.Rate, (TRate{25, 1}));
        // The length counts positions, so the gap does not shorten it and both files give 75.
        EXPECT_EQ(file->Stream(Kind::Video).Length, 75);
        // In order: the frame each picture is shown from.
        const TDecodedVideo all = DecodeVideo(file);
        // Maps the position from which a picture is shown to that picture; positions inside the
        // gap have no entry.
        std::map<int64_t, std::string> shown;
        for (size_t i = 0; i < all.Units.size(); ++i) shown[all.Units[i].Position] = all.Pictures[i];
        TLavfStreamDecoder decoder(file, Kind::Video);
        std::vector<uint8_t> buffer(decoder.UnitSize());
        TLavfUnit unit;
        // In the file with the gap 30 and 20 must both give picture 19, the last before it, and 41
        // is the first after it. In the raw stream every target has its own picture.
        for (int64_t target : {30, 20, 41, 60, 5}) {
            SCOPED_TRACE(target);
            decoder.Seek(TimeOfPosition(target, format.Rate));
            ASSERT_TRUE(decoder.Next(buffer.data(), unit));
            // upper_bound finds the first picture after the target, and the one before that is in
            // force. For 30 these are 41 and 19. There is always one before it, provided the first
            // picture is at or before the smallest target.
            auto inForce = std::prev(shown.upper_bound(target));
            EXPECT_EQ(unit.Position, inForce->first);
            EXPECT_TRUE(TopDown(buffer, format) == inForce->second);
        }
    }
}

// The samples are mono and 16 bits wide, so sample n starts at byte 2 * n of the decoded stream.
TEST_F(LavfMediaTest, AudioSeekingIsSampleExact) {
    const std::string path = Make("pcm.mov", TestSourceInputs(3.0) + " -map 1:a -c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    const TFile file = Probe(path);
    const std::string all = DecodeAudio(file).Bytes;
    TLavfStreamDecoder decoder(file, Kind::Audio);
    std::vector<uint8_t> buffer(decoder.UnitSize());
    TLavfUnit unit;
    // The order jumps both ways, so a decoder that can only go forwards from where it stands would
    // fail.
    for (int64_t sample : {int64_t(0), int64_t(38588), int64_t(1), int64_t(100000), int64_t(44099)}) {
        SCOPED_TRACE(sample);
        decoder.Seek(TimeOfPosition(sample, TRate{44100, 1}));
        ASSERT_TRUE(decoder.Next(buffer.data(), unit));
        // The unit has to begin at the very sample asked for, not at the start of the packet that
        // contains it.
        EXPECT_EQ(unit.Position, sample);
        // Keeps the comparison below from reading past the end of the decoded stream.
        ASSERT_LE(size_t(sample) * 2 + unit.Length, all.size());
        EXPECT_EQ(0, std::memcmp(buffer.data(), all.data() + sample * 2, unit.Length));
    }
}

// Linear PCM keeps its depth and decoders of wide integers theirs; the rest is 16 bits.
TEST_F(LavfMediaTest, AudioComesAtTheDepthItsDecoderGives) {
    struct Case {
        const char* Name;
        const char* Args;
        // The expected depth. Floating point and A-law come out as 16 bits, while 24-bit FLAC
        // keeps its 24.
        uint16_t Bits;
        int64_t MoreSamples;  // millisecond timestamps may add a little silence
    };
    for (const Case& c : {Case{"u8.wav", "-c:a pcm_u8", 8, 0}, Case{"s16.wav", "-c:a pcm_s16le", 16, 0},
                          Case{"s24.wav", "-c:a pcm_s24le", 24, 0}, Case{"s32.wav", "-c:a pcm_s32le", 32, 0},
                          Case{"f32.wav", "-c:a pcm_f32le", 16, 0}, Case{"alaw.wav", "-c:a pcm_alaw", 16, 0},
                          Case{"flac16.flac", "-c:a flac", 16, 0},
                          Case{"flac24.mkv", "-c:a flac -sample_fmt s32 -bits_per_raw_sample 24", 24, 88}}) {
        SCOPED_TRACE(c.Name);
        const std::string path =
            Make(c.Name, std::string("-f lavfi -i sine=frequency=300:duration=0.5 -ac 2 ") + c.Args);
        ASSERT_FALSE(path.empty());
        const TFile file = Probe(path);
        ASSERT_FALSE(file->Has(Kind::Video));
        const TLavfAudioFormat& format = file->Stream(Kind::Audio).Audio;
        EXPECT_EQ(format.BitsPerSample, c.Bits);
        EXPECT_EQ(format.Channels, 2);
        // Two channels of whole bytes: at 24 bits a block is 2 * 24 / 8 = 6 bytes, with no padding
        // to 8.
        EXPECT_EQ(format.BlockAlign(), 2 * c.Bits / 8);
        // ffmpeg is asked for the same depth, so the bytes can be compared directly.
        EXPECT_TRUE(DecodeAudio(file).Bytes == FFmpegAudio(path, FFmpegSampleFormat(c.Bits)));
        EXPECT_GE(file->Stream(Kind::Audio).Length, 22050);
        // Half a second at 44100 Hz is 22050 samples. The 88 more allowed for Matroska are the 2
        // milliseconds its timestamps may add.
        EXPECT_LE(file->Stream(Kind::Audio).Length, 22050 + c.MoreSamples);
    }
}

// Both streams count from one zero: the earlier of the first picture and the first sample.
TEST_F(LavfMediaTest, TimeZeroIsTheEarlierStreamsFirstDecodedTime) {
    // The delays are in seconds and are given to ffmpeg as input offsets. The last one is shorter
    // than a frame, which at 25 a second lasts 0.04.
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
        // ffprobe's start times are as stored in the file, so the earlier one is taken off both to
        // get times that count from zero.
        const double zero = std::min(videoStart, audioStart);
        const TFile file = Probe(path);

        const TDecodedVideo video = DecodeVideo(file);
        ASSERT_FALSE(video.Units.empty());
        // Unit times are in units of 100 nanoseconds, hence the division by 1e7 to get seconds.
        EXPECT_NEAR(video.Units.front().Start / 1e7, videoStart - zero, 0.001);
        // The delay is rounded to the nearest frame: 0.03 seconds are 0.75 of a frame, which puts
        // the first picture at position 1 and makes the length 26.
        EXPECT_EQ(video.Units.front().Position, std::llround((videoStart - zero) * 25));
        EXPECT_EQ(file->Stream(Kind::Video).Length, 25 + std::llround((videoStart - zero) * 25));

        TLavfStreamDecoder decoder(file, Kind::Audio);
        std::vector<uint8_t> buffer(decoder.UnitSize());
        TLavfUnit unit;
        ASSERT_TRUE(decoder.Next(buffer.data(), unit));
        EXPECT_NEAR(unit.Start / 1e7, audioStart - zero, 0.001);
        // Millisecond timestamps may add up to two milliseconds of silence.
        const double samples = (1.0 + audioStart - zero) * 44100;
        EXPECT_GE(double(file->Stream(Kind::Audio).Length), samples - 2);
        EXPECT_LE(double(file->Stream(Kind::Audio).Length), samples + 2 + 88);
    }
}

TEST_F(LavfMediaTest, FilesWithoutAUsableStreamAreRefused) {
    std::vector<uint8_t> noise(64 * 1024);
    // A fixed seed makes the noise the same in every run, so the refusal cannot depend on chance.
    std::mt19937 random(3);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    const std::string random_mp4 = Dir->File("noise.mp4");
    WriteFileBytes(random_mp4, noise);
    const std::string empty = Dir->File("empty.mpg");
    WriteFileBytes(empty, {});
    // A file libavformat reads, with a subtitle stream and nothing else.
    const std::string subtitles = Dir->File("only.srt");
    WriteFileText(subtitles, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    // Unreadable content, an empty file, a missing one and one without picture or sound all have
    // to end in the same exception, thrown by the constructor.
    for (const std::string& path : {random_mp4, empty, Dir->File("missing.mp4"), subtitles}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(TLavfMediaFile file(path), ELavfError);
    }
}

TEST_F(LavfMediaTest, ATruncatedFileDecodesWhatItHolds) {
    for (const char* name : {"h264-ac3.ts", "mpeg2-mp2.mpg", "vp8-vorbis.mkv"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = ReadFileBytes(Recipe(name));
        // The cut is made in a copy in memory and written under another name, so the recipe's file
        // stays whole for other tests.
        bytes.resize(bytes.size() / 2);
        const std::string path = Dir->File(std::string("half-") + name);
        WriteFileBytes(path, bytes);
        const TFile file = Probe(path);
        const TDecodedVideo video = DecodeVideo(file);
        // The bounds show that pictures were decoded from the half that is left, but not as many
        // as the whole file holds.
        EXPECT_GT(video.Pictures.size(), 3u);
        EXPECT_LT(video.Pictures.size(), 25u);
        // The length may differ from what really decodes, but the pictures may outnumber it by one
        // at most.
        EXPECT_LE(int64_t(video.Pictures.size()), file->Stream(Kind::Video).Length + 1);
        // The result is not used: decoding has to come to an end without an exception, and the
        // checks in DecodeAudio run on every unit.
        DecodeAudio(file);
    }
    // An index that lists more than the file holds ends where the data does.
    const std::string fast = Make("faststart.mp4", TestSourceInputs(2.0) + " -c:v libx264 -c:a aac -movflags faststart");
    ASSERT_FALSE(fast.empty());
    std::vector<uint8_t> bytes = ReadFileBytes(fast);
    // With faststart the index stands in front of the data, so cutting the end leaves it complete.
    // It still lists all 50 pictures although part of their data is gone.
    bytes.resize(bytes.size() * 2 / 3);
    const std::string cut = Dir->File("cut.mp4");
    WriteFileBytes(cut, bytes);
    const TFile file = Probe(cut);
    const size_t frames = DecodeVideo(file).Pictures.size();
    EXPECT_LT(frames, 50u);
    // The length has to follow the data that is there and not the index, to within two frames.
    EXPECT_NEAR(double(file->Stream(Kind::Video).Length), double(frames), 2.0);
}

// Real files made by other projects decode as ffmpeg decodes them.
TEST_F(LavfMediaTest, CorpusFilesDecodeLikeFFmpeg) {
    // A few of each kind; the reader's tests convert others.
    const std::vector<std::string> names = {
        "mpeg/ft_fixture.mpg", "mpeg/ax_sample_ac3.ps", "mov/ax_bt601.mov", "mov/opf_png.mov",
    };
    if (CorpusPath("mpeg").empty()) GTEST_SKIP() << "corpus not found at " << KOMRI_CORPUS_DIR;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = CorpusPath(name);
        ASSERT_FALSE(path.empty());
        const TFile file = Probe(path);
        // Files with only one of the two streams are allowed; whichever exist are compared.
        if (file->Has(Kind::Video)) {
            const std::string ours = DecodeVideo(file).All();
            const std::string theirs = FFmpegVideo(path, {.EveryPicture = true});
            EXPECT_TRUE(ours == theirs) << ours.size() << " bytes against " << theirs.size() << ", PSNR "
                                        << PSNR(ours, theirs);
        }
        if (file->Has(Kind::Audio)) {
            const std::string ours = DecodeAudio(file).Bytes;
            // The depth is taken from the probed stream, and ffmpeg is asked for the same one.
            EXPECT_TRUE(ours == FFmpegAudio(path, FFmpegSampleFormat(file->Stream(Kind::Audio).Audio.BitsPerSample)));
        }
    }
    // A header copied from a long recording over 15 frames of data: 15 frames.
    EXPECT_EQ(Probe(CorpusPath("mov/mediaarea_Demo_DV_720x480_CC.15frames.mov"))->Stream(Kind::Video).Length, 15);
    // Header objects only, or a header without data: refused, or nothing to decode.
    EXPECT_THROW(TLavfMediaFile(CorpusPath("asf/exiftool_ASF.wmv")), ELavfError);
    // This file opens and has a video stream, so it is not refused; decoding it just ends at once
    // with no picture.
    EXPECT_TRUE(DecodeVideo(Probe(CorpusPath("mov/hachoir_pentax_320x240.mov"))).Pictures.empty());
}

}  // namespace
