// Reading ahead in the compression manager's decompressors: every frame gets
// the picture encoded for it, whatever the decoder's delay, in any order of
// requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/vcm/VCM.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// A decompressor reading ahead over a fixture's chunks, frames into
// 24-bit rows top first.
class TReader {
public:
    explicit TReader(const TAVIVideoFixture& fixture) : Source(fixture), Fixture(fixture) {
        Input = fixture.Format;
        Input.resize(Input.size() + 256 * 4 + 12, 0);
        In = reinterpret_cast<BITMAPINFOHEADER*>(Input.data());
        Width = In->biWidth;
        Height = std::abs(In->biHeight);
        Out = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), Width, Height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
        Handle = ICOpen(ICTYPE_VIDEO, In->biCompression, ICMODE_DECOMPRESS);
        if (!Handle) return;
        Began = ICSendMessage(Handle, ICM_DECOMPRESS_BEGIN, uintptr_t(In), uintptr_t(&Out)) == ICERR_OK &&
                ICSendMessage(Handle, ICM_READAHEAD_BEGIN, uintptr_t(&Source), 0) == ICERR_OK;
    }
    ~TReader() {
        if (Handle) ICClose(Handle);
    }
    LRESULT Frame(int64_t position, std::vector<uint8_t>& picture) {
        picture.assign(size_t(Width) * 3 * Height, 0xCD);
        ICDECOMPRESSFRAME d{position, &Out, picture.data(), Width * 3};
        return ICSendMessage(Handle, ICM_DECOMPRESS_FRAME, uintptr_t(&d), sizeof d);
    }
    std::vector<std::vector<uint8_t>> InOrder() {
        std::vector<std::vector<uint8_t>> all(Fixture.Frames.size());
        for (size_t i = 0; i < all.size(); ++i)
            if (Frame(int64_t(i), all[i]) != ICERR_OK) all[i].clear();
        return all;
    }

    TFixtureChunkSource Source;
    const TAVIVideoFixture& Fixture;
    std::vector<uint8_t> Input;
    BITMAPINFOHEADER* In = nullptr;
    BITMAPINFOHEADER Out{};
    int32_t Width = 0, Height = 0;
    HIC Handle = 0;
    bool Began = false;
};

constexpr int Width = 160, Height = 120, Frames = 50;

struct TDelayCodec {
    const char* name;
    std::string args;  // ffmpeg video options
};

const TDelayCodec DelayCodecs[] = {
    {"mpeg4 with two B-frames", "-c:v mpeg4 -bf 2 -g 12 -qmin 1 -q:v 1"},
    {"libx264 with its default B-frames", "-c:v libx264 -crf 12 -g 12"},
    {"mpeg2video with open groups", "-c:v mpeg2video -bf 2 -g 12 -qmin 1 -q:v 1"},
};

class FrameReadAhead : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
        Encoded = EncodedPictures(Width, Height, Frames);
        ASSERT_EQ(Encoded.size(), size_t(Frames));
    }
    TAVIVideoFixture Make(const TDelayCodec& c) {
        std::string path = Dir.File("clip.avi");
        EXPECT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " + std::to_string(Frames) +
                                   " -pix_fmt yuv420p " + c.args + " " + ShellQuote(path)));
        return ReadAVIVideoFixture(path);
    }
    // Each frame at least 40 dB from the picture encoded for it.
    void ExpectEncoded(const std::vector<std::vector<uint8_t>>& frames) {
        ASSERT_EQ(frames.size(), Encoded.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(frames[i].size(), Encoded[i].size()) << "frame " << i;
            EXPECT_GE(PSNR(frames[i].data(), Encoded[i].data(), Encoded[i].size()), 40.0)
                << "frame " << i << " shows picture " << NearestPicture(frames[i], Encoded);
        }
    }
    TTempDir Dir;
    std::vector<std::vector<uint8_t>> Encoded;
};

}  // namespace

TEST_F(FrameReadAhead, DelayCodecsPutEveryPictureAtItsFrameInAnyOrder) {
    for (const TDelayCodec& c : DelayCodecs) {
        SCOPED_TRACE(c.name);
        TAVIVideoFixture fixture = Make(c);
        ASSERT_EQ(fixture.Frames.size(), size_t(Frames));
        TReader reader(fixture);
        ASSERT_TRUE(reader.Began);
        std::vector<std::vector<uint8_t>> inOrder = reader.InOrder();
        ExpectEncoded(inOrder);
        // Each chunk read once when reading in order.
        EXPECT_EQ(reader.Source.Reads.load(), Frames);

        std::vector<int> order(Frames);
        for (int i = 0; i < Frames; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(15));
        TReader random(fixture);
        std::vector<uint8_t> picture;
        for (int i : order) {
            ASSERT_EQ(random.Frame(i, picture), ICERR_OK) << i;
            EXPECT_EQ(picture, inOrder[i]) << "frame " << i << " read out of order shows picture "
                                           << NearestPicture(picture, Encoded);
        }
    }
}

TEST_F(FrameReadAhead, PackedBitstreamKeepsItsTimeline) {
    std::string corpus = CorpusPath("avi/fate_packed_bframes.avi");
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    TAVIVideoFixture fixture = ReadAVIVideoFixture(corpus);
    TReader reader(fixture);
    ASSERT_TRUE(reader.Began);
    // ffmpeg's decoding is the pictures in display order, one a chunk.
    const auto pictures = FFmpegPictures(corpus, size_t(reader.Width) * 3 * reader.Height, {.EveryPicture = true});
    ASSERT_EQ(pictures.size(), fixture.Frames.size());
    std::vector<std::vector<uint8_t>> frames = reader.InOrder();
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], pictures[i]) << "frame " << i << " shows picture " << NearestPicture(frames[i], pictures);
    std::vector<uint8_t> picture;
    for (int i : {14, 3, 11, 0, 7, 8}) {
        ASSERT_EQ(reader.Frame(i, picture), ICERR_OK);
        EXPECT_EQ(picture, pictures[i]) << "frame " << i;
    }
}

// Where reading starts again: a request behind the pictures kept, or beyond
// the chunks read with a key frame between, starts at a key frame; a decoder
// that reorders starts far enough before the request for the pictures that
// stand before their key frame.
TEST_F(FrameReadAhead, RequestsStartAtTheKeyFrameTheyNeed) {
    struct TCase {
        TDelayCodec codec;
        std::vector<std::pair<int, int>> steps;  // frame, where reading starts again (-1: it goes on)
    } cases[] = {
        {{"low delay", "-c:v mpeg4 -bf 0 -g 8 -q:v 2"}, {{0, 0}, {2, -1}, {20, 16}, {21, -1}, {10, 8}, {45, 40}, {3, 0}}},
        // Key frames at 0, 10, 22, 34 and 46: the I-pictures are coded before the B-pictures they follow.
        {{"B-frames", "-c:v mpeg4 -bf 2 -g 12 -q:v 2"}, {{40, 22}, {41, -1}, {30, 10}, {49, -1}, {5, 0}, {45, 22}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.codec.name);
        TAVIVideoFixture fixture = Make(c.codec);
        TReader reader(fixture);
        ASSERT_TRUE(reader.Began);
        std::vector<uint8_t> picture;
        for (auto [frame, start] : c.steps) {
            std::vector<int64_t> before = reader.Source.Log();
            ASSERT_EQ(reader.Frame(frame, picture), ICERR_OK);
            EXPECT_GE(PSNR(picture.data(), Encoded[frame].data(), picture.size()), 35.0) << frame;
            std::vector<int64_t> after = reader.Source.Log();
            int64_t last = before.empty() ? -1 : before.back();
            int64_t first = INT64_MAX;
            for (size_t i = before.size(); i < after.size(); ++i) first = std::min(first, after[i]);
            if (start < 0) {
                EXPECT_TRUE(first == INT64_MAX || first > last) << "frame " << frame << " read again from " << first;
            } else {
                // The run before may still have read a few chunks on after the
                // last request; the new run begins where the positions jump.
                int64_t restart = INT64_MAX, previous = last;
                for (size_t i = before.size(); i < after.size() && restart == INT64_MAX; ++i) {
                    if (before.empty() || after[i] != previous + 1) restart = after[i];
                    previous = after[i];
                }
                EXPECT_EQ(restart, start) << "frame " << frame;
            }
        }
    }
}

// A dropped frame shows the picture before it (black before the first); a
// chunk that cannot be read fails that frame only; frames past the end are refused.
TEST_F(FrameReadAhead, DroppedAndUnreadableFrames) {
    TAVIVideoFixture fixture = Make({"intra", "-c:v mjpeg -q:v 2"});
    ASSERT_EQ(fixture.Frames.size(), size_t(Frames));
    fixture.Frames[0].clear();
    fixture.Frames[10].clear();
    fixture.Frames[11].clear();
    TReader reader(fixture);
    ASSERT_TRUE(reader.Began);
    reader.Source.Unreadable = {20};
    std::vector<uint8_t> picture, nine;
    ASSERT_EQ(reader.Frame(0, picture), ICERR_OK);
    EXPECT_EQ(picture, std::vector<uint8_t>(picture.size(), 0));
    ASSERT_EQ(reader.Frame(9, nine), ICERR_OK);
    EXPECT_GE(PSNR(nine.data(), Encoded[9].data(), nine.size()), 30.0);
    for (int i : {10, 11}) {
        ASSERT_EQ(reader.Frame(i, picture), ICERR_OK);
        EXPECT_EQ(picture, nine) << i;
    }
    ASSERT_EQ(reader.Frame(19, picture), ICERR_OK);
    EXPECT_NE(reader.Frame(20, picture), ICERR_OK);
    ASSERT_EQ(reader.Frame(21, picture), ICERR_OK);
    EXPECT_GE(PSNR(picture.data(), Encoded[21].data(), picture.size()), 30.0);
    // Read again from elsewhere: the same.
    ASSERT_EQ(reader.Frame(11, picture), ICERR_OK);
    EXPECT_EQ(picture, nine);
    EXPECT_EQ(reader.Frame(Frames, picture), ICERR_BADPARAM);
}
