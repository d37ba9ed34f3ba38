// Both AVI readers give frame N the picture encoded for it, whatever delay
// the codec's decoder has, in whatever order the frames are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/AVIBuilder.h"
#include "support/FFmpegOracle.h"
#include "support/ReaderFiles.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// Names handed to TReaderFile. Every test loops over both with the same file and the same expected
// pictures, so a difference between the two readers shows up as a failure of one of them.
const char* const Readers[] = {"AVI", "VFWAVI"};

// The ffmpeg commands below spell out 160x120 themselves, so a new size has to be entered there as
// well; otherwise the size check in ExpectNear fails.
constexpr int Width = 160, Height = 120, Frames = 50;

// Both size checks come before PSNR, which gets one length for two buffers. A failed ASSERT leaves
// only this function and the calling test goes on; a failed EXPECT moves to the next frame, so one
// run lists all wrong frames. Naming the nearest picture tells a frame shown at the wrong place
// from one decoded badly.
void ExpectNear(const std::vector<std::vector<uint8_t>>& frames, const std::vector<std::vector<uint8_t>>& expected,
                double minPSNR) {
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), expected[i].size()) << "frame " << i;
        EXPECT_GE(PSNR(frames[i].data(), expected[i].data(), frames[i].size()), minPSNR)
            << "frame " << i << " shows picture " << NearestPicture(frames[i], expected);
    }
}

class AVIDisplayOrder : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
    }
    // googletest builds a new fixture object for each test, so file names have to be unique only
    // within one test.
    TTempDir Dir;
};

}  // namespace

TEST_F(AVIDisplayOrder, DelayCodecsInOrderAndFiftyRandomReads) {
    const std::vector<std::vector<uint8_t>> encoded = EncodedPictures(Width, Height, Frames);
    ASSERT_EQ(encoded.size(), size_t(Frames));
    // B-frames make the stored order differ from the display order, which is what gives a decoder
    // its delay. With -g 12 several key frames fall into the 50 pictures, so random reads start
    // from different ones. The fine quantizers keep the coding loss within the 40 dB asked for
    // below.
    struct TCase {
        const char* name;
        std::string args;
    } cases[] = {
        {"mpeg4 with two B-frames", "-c:v mpeg4 -bf 2 -g 12 -qmin 1 -q:v 1"},
        {"libx264 with its default B-frames", "-c:v libx264 -crf 12 -g 12"},
        {"mpeg2video", "-c:v mpeg2video -bf 2 -g 12 -qmin 1 -q:v 1"},
    };
    std::vector<int> order(Frames);
    for (int i = 0; i < Frames; ++i) order[i] = i;
    // The fixed seed repeats the same order on every run with one standard library. It is a
    // permutation of 0 to 49, so each frame is requested exactly once.
    std::shuffle(order.begin(), order.end(), std::mt19937(50));
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Dir.File("clip.avi");
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " + std::to_string(Frames) +
                                   " -pix_fmt yuv420p " + c.args + " " + ShellQuote(path)));
        for (const char* reader : Readers) {
            SCOPED_TRACE(reader);
            TReaderFile file(reader, path);
            ASSERT_TRUE(file.Opened());
            ASSERT_EQ(uint64_t{file.Video.Length}, uint64_t(Frames));
            const std::vector<std::vector<uint8_t>> inOrder = file.ReadAllFrames();
            // With the usual peak of 255, 40 dB is a mean squared error of about 6.5 (65025 /
            // 10000): room for coding loss.
            ExpectNear(inOrder, encoded, 40.0);
            // A second reader starts without the decoder state that the straight pass left behind,
            // so its very first request is already a jump to order[0].
            TReaderFile random(reader, path);
            std::vector<uint8_t> picture;
            for (int i : order) {
                ASSERT_EQ(random.ReadFrame(i, picture), 0u) << i;
                // Compared with the same reader's straight pass and without tolerance: how a frame
                // is reached must not change a single byte of it.
                EXPECT_TRUE(picture == inOrder[i]) << "frame " << i << " read out of order shows picture "
                                                   << NearestPicture(picture, encoded);
            }
        }
    }
}

// Dropped frames after the last picture count, and show it.
TEST_F(AVIDisplayOrder, TrailingDroppedFramesShowTheLastPicture) {
    const std::string made = Dir.File("made.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 20 -pix_fmt yuv420p "
                               "-c:v mpeg4 -bf 2 -g 12 -qmin 1 -q:v 1 " + ShellQuote(made)));
    TAVIVideoFixture fixture = ReadAVIVideoFixture(made);
    ASSERT_EQ(fixture.Frames.size(), 20u);
    TAVIBuilder b;
    b.Streams.push_back({"vids", "FMP4", fixture.Scale, fixture.Rate, 0, fixture.Format});
    // Chunks keep their stored order and key flags, so the B-frame reordering survives the
    // rebuild.
    for (size_t i = 0; i < fixture.Frames.size(); ++i) b.Chunks.push_back({0, fixture.Frames[i], fixture.Keys[i]});
    for (int i = 0; i < 5; ++i) b.Chunks.push_back({0, {}, false});
    const std::string path = Dir.File("dropped.avi");
    WriteFileBytes(path, b.Build());
    std::vector<std::vector<uint8_t>> expected = EncodedPictures(Width, Height, 20);
    // Frames 20 to 24 expect copies of picture 19. A decoder that holds pictures back must have
    // delivered that one before the empty chunks can repeat it.
    expected.resize(25, expected.back());
    for (const char* reader : Readers) {
        SCOPED_TRACE(reader);
        TReaderFile file(reader, path);
        ASSERT_TRUE(file.Opened());
        EXPECT_EQ(uint64_t{file.Video.Length}, 25u);
        ExpectNear(file.ReadAllFrames(), expected, 40.0);
    }
}

// Real files, among them packed B-frames (two pictures in one chunk, an
// empty picture after) and dropped frames: their pictures in display order.
TEST_F(AVIDisplayOrder, CorpusFilesHaveTheirPicturesInDisplayOrder) {
    const char* const files[] = {"fate_packed_bframes.avi", "fq_avc.avi", "m3_sample_odml_avc_pcm.avi",
                                 "m3_sample_mpv_mp3.avi", "fc_bear_mpeg4asp_mp3.avi"};
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = CorpusPath(std::string("avi/") + name);
        // One missing file ends the whole test here; the names after it are not tried.
        if (path.empty()) GTEST_SKIP() << "no corpus";
        for (const char* reader : Readers) {
            SCOPED_TRACE(reader);
            TReaderFile file(reader, path);
            ASSERT_TRUE(file.Opened());
            // The height is taken as signed because a negative one marks rows stored top down. The
            // product counts 24-bit rows without padding.
            const size_t bytes = size_t(file.Video.Width) * 3 * std::abs(int32_t(file.Video.Height));
            const std::vector<std::vector<uint8_t>> pictures = FFmpegPictures(path, bytes, {.EveryPicture = true});
            std::vector<std::vector<uint8_t>> frames = file.ReadAllFrames();
            ASSERT_FALSE(pictures.empty());
            if (std::string(name) == "m3_sample_odml_avc_pcm.avi") {
                // OpenDML: the frames are the standard indexes' entries, which the test's walker does not read.
                ASSERT_EQ(frames.size(), pictures.size());
                ExpectNear(frames, pictures, 45.0);
            } else {
                // Chunks and pictures need not pair up one to one here, so ffmpeg's pictures are
                // first laid out over the file's chunks to get one expected picture per frame.
                ExpectNear(frames, FramesOfChunks(ReadAVIVideoFixture(path), pictures), 45.0);
            }
        }
    }
}

namespace {

// Run-length coded 8-bit rows (bottom row first): runs of one pixel, each row ended.
std::vector<uint8_t> RLE8(const std::vector<uint8_t>& bottomUp, int width) {
    // Needs at least one row and a size that is a multiple of width. A pixel becomes a count of 1
    // and its colour, a row ends with 0, 0. For width 2, the pixels 5, 6, 7, 8 give 1 5 1 6 0 0 1
    // 7 1 8 0 1.
    std::vector<uint8_t> out;
    for (size_t row = 0; row * width < bottomUp.size(); ++row) {
        for (int x = 0; x < width; ++x) out.insert(out.end(), {1, bottomUp[row * width + x]});
        out.insert(out.end(), {0, 0});
    }
    out.back() = 1;  // the end of the bitmap
    return out;
}

}  // namespace

// A palette change applies from the frame after it, for the frames that
// follow, read in order or not: as ffmpeg shows it.
TEST_F(AVIDisplayOrder, PaletteChangesApplyAtTheirFrames) {
    // Made by ffmpeg: a palette of its own for every picture.
    const std::string made = Dir.File("pal8.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 8 -vf "
                               "\"split[a][b];[a]palettegen=stats_mode=single:max_colors=16[p];[b][p]paletteuse=new=1\" "
                               "-c:v rawvideo -pix_fmt pal8 " + ShellQuote(made)));
    // Run-length coded (through the codec): four pixels of colours 0 to 3, two changes.
    std::vector<uint8_t> table;
    // Greys 0x000000, 0x202020, 0x404040 and 0x606060: four colours that are easy to tell apart
    // before any change.
    for (uint32_t i = 0; i < 4; ++i) PutU32(table, i * 0x202020u);
    TAVIBuilder b;
    b.Streams.push_back({"vids", std::string(4, '\0'), 1, 25, 0, BitmapFormat(4, 2, 8, 1 /* BI_RLE8 */, table)});
    const std::vector<uint8_t> coded = RLE8({0, 1, 2, 3, 3, 2, 1, 0}, 4);
    // Every frame carries the same coded bytes, so only the palette can make pictures differ. The
    // changes sit before frames 2 and 4, which gives three palettes: frames 0 and 1, 2 and 3, 4
    // and 5.
    for (int frame = 0; frame < 6; ++frame) {
        if (frame == 2) b.Chunks.push_back(PaletteChangeChunk(0, 1, {0xFF0000, 0x00FF00}));
        if (frame == 4) b.Chunks.push_back(PaletteChangeChunk(0, 3, {0x0000FF}));
        b.Chunks.push_back({0, coded});
    }
    const std::string rle = Dir.File("rle8.avi");
    WriteFileBytes(rle, b.Build());

    for (const std::string& path : {made, rle}) {
        SCOPED_TRACE(path);
        for (const char* reader : Readers) {
            SCOPED_TRACE(reader);
            TReaderFile file(reader, path);
            ASSERT_TRUE(file.Opened());
            const size_t bytes = size_t(file.Video.Width) * 3 * file.Video.Height;
            const std::vector<std::vector<uint8_t>> pictures = FFmpegPictures(path, bytes, {.EveryPicture = true});
            ASSERT_EQ(pictures.size(), uint64_t{file.Video.Length});
            std::vector<uint8_t> picture;
            // After the straight run, going from 5 back to 3 must undo the second change, 0 must
            // undo both, and the next 5 needs both again. A palette merely carried along from the
            // last read would fail here.
            for (uint64_t i : {0, 1, 2, 3, 4, 5, 3, 0, 5, 2, 1}) {
                if (i >= file.Video.Length) continue;
                ASSERT_EQ(file.ReadFrame(i, picture), 0u);
                EXPECT_TRUE(picture == pictures[i]) << "frame " << i;
            }
        }
    }
}
