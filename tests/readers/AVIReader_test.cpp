/*
 * Opens AVI files through TReaderFile and holds the pictures, samples, lengths and status codes
 * that come back against ffmpeg's decoding or against values known beforehand. The files come from
 * an ffmpeg command, from TAVIBuilder where headers and chunks must be exact, or from a corpus
 * folder. The AVIReaderFiles fixture supplies a temporary folder, Make to encode a clip and
 * CheckAgainstFFmpeg to read one in two different orders. Tests that compare audio first ask
 * QueryStreamInfo for the PCM format, with the record's Size filled in, and then read the samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/vcm/VCM.h"
#include "readers/KOMRI_Plugin.h"
#include "readers/VideoDecode.h"
#include "support/AVIBuilder.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/ReaderFiles.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// Initialised by position, so the order of the fields matters. Entries that leave out the last
// three get a clip of 64x48 with 10 frames.
struct TMadeFile {
    const char* name;
    std::string arguments;  // ffmpeg output options
    bool exact;             // lossless or uncompressed: equal bytes
    int width = 64, height = 48, frames = 10;
};

class AVIReaderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
    }
    // Returns an empty path when ffmpeg fails, which callers have to check before opening it. The
    // options go into the command unquoted, after the input, so they may hold several arguments;
    // only the path is quoted. The exact flag is not used here.
    std::string Make(const TMadeFile& f) {
        std::string path = Dir.File(std::string(f.name) + ".avi");
        std::string source = "-f lavfi -i testsrc=size=" + std::to_string(f.width) + "x" + std::to_string(f.height) +
                             ":rate=25 -frames:v " + std::to_string(f.frames) + " ";
        if (!MakeWithFFmpeg(source + f.arguments + " " + ShellQuote(path))) return std::string();
        return path;
    }
    // Every frame, read in order and then in a shuffled order, against ffmpeg's decoding.
    void CheckAgainstFFmpeg(const std::string& path, bool exact, const char* what) {
        // Status tells whether the file opened, VideoStatus whether it has a usable video stream:
        // an audio-only file passes the first and fails the second. A failed ASSERT leaves only
        // this method, so a caller's loop goes on with its next file.
        TReaderFile avi("AVI", path);
        ASSERT_EQ(avi.Status, 0u) << what;
        ASSERT_EQ(avi.VideoStatus, 0u) << what;
        EXPECT_EQ(avi.Video.BitCount, 24u);
        EXPECT_GT(int32_t(avi.Video.Height), 0) << what << ": rows, whatever the source's order";
        // Rows are compared without padding. A picture 31 pixels wide has rows of 93 bytes here,
        // although an uncompressed AVI stores them padded to 96.
        size_t pictureBytes = size_t(avi.Video.Width) * 3 * avi.Rows();
        auto expected = FFmpegPictures(path, pictureBytes);
        // Equal counts also keep the loops below within both the file and the expected pictures.
        ASSERT_EQ(expected.size(), uint64_t{avi.Video.Length}) << what;
        std::vector<std::vector<uint8_t>> inOrder(expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(avi.ReadFrame(i, inOrder[i]), 0u) << what << " frame " << i;
            if (exact) {
                EXPECT_EQ(inOrder[i], expected[i]) << what << " frame " << i;
            } else {
                // 45 dB is a mean squared error of about 2 at a peak of 255, which allows for
                // decoders that round differently but not for a neighbouring picture with visible
                // motion.
                EXPECT_GE(PSNR(inOrder[i].data(), expected[i].data(), pictureBytes), 45.0) << what << " frame " << i;
            }
        }
        std::vector<uint8_t> again;
        for (size_t k = 0; k < expected.size(); ++k) {
            // Visits each frame once as long as the count is not a multiple of 7. Ten frames come
            // as 3, 0, 7, 4, 1, 8, 5, 2, 9, 6, so the reader has to jump both backwards and ahead;
            // four frames come as 3, 2, 1, 0.
            size_t i = (k * 7 + 3) % expected.size();
            ASSERT_EQ(avi.ReadFrame(i, again), 0u);
            // Exact even for lossy codecs, since the comparison is with this reader's own first
            // pass.
            EXPECT_EQ(again, inOrder[i]) << what << " random frame " << i;
        }
    }
    TTempDir Dir;
};

}  // namespace

TEST_F(AVIReaderFiles, FramesEqualFFmpegsDecoding) {
    // The flag is true where decoding leaves no choice of rounding. Short key frame distances such
    // as -g 4 make the shuffled pass land between key frames, and -bf 0 keeps stored and display
    // order the same. The odd 31x17 size needs row padding in the file, and DV gets 720x576
    // because its frame sizes are fixed.
    const TMadeFile files[] = {
        {"bgr24", "-c:v rawvideo -pix_fmt bgr24", true},
        {"bgr24odd", "-c:v rawvideo -pix_fmt bgr24", true, 31, 17, 3},
        {"pal8", "-vf format=pal8 -c:v rawvideo -pix_fmt pal8", true},
        {"rgb555", "-c:v rawvideo -pix_fmt rgb555le", true},
        {"bgra", "-c:v rawvideo -pix_fmt bgra", true},
        {"yuy2", "-c:v rawvideo -pix_fmt yuyv422", true},
        {"mjpeg", "-c:v mjpeg -q:v 3", false},
        {"mpeg4", "-c:v mpeg4 -vtag XVID -g 4 -bf 0", false},
        {"msmpeg4v3", "-c:v msmpeg4 -g 4", false},
        {"huffyuv", "-c:v huffyuv", true},
        {"ffv1", "-c:v ffv1", true},
        {"dvvideo", "-c:v dvvideo -pix_fmt yuv420p", false, 720, 576, 3},
        {"cinepak", "-c:v cinepak", false},
        {"msvideo1", "-c:v msvideo1", false},
        {"h264", "-c:v libx264 -bf 0 -g 5 -pix_fmt yuv420p", false},
    };
    for (const TMadeFile& f : files) {
        std::string path = Make(f);
        if (path.empty()) {
            // Recorded as a failure without leaving the loop, so one encoder that is not available
            // does not hide the results of the other formats.
            ADD_FAILURE() << "ffmpeg could not make " << f.name;
            continue;
        }
        CheckAgainstFFmpeg(path, f.exact, f.name);
    }
}

TEST_F(AVIReaderFiles, DVFourCCsAreDVKindsDecodedThroughYUY2AndOptionsChooseTheOutput) {
    // ffmpeg reads 'dvsd' only; the other tags hold the same frames.
    std::string plain = Make({"plain", "-c:v dvvideo -pix_fmt yuv420p", false, 720, 576, 2});
    ASSERT_FALSE(plain.empty());
    // YUY2 takes two bytes a pixel and RGB24 three, hence the different picture sizes for the same
    // clip.
    auto yuy2 = FFmpegPictures(plain, 720 * 2 * 576, {.PixelFormat = "yuyv422"});
    auto rgb = FFmpegPictures(plain, 720 * 3 * 576);
    ASSERT_EQ(yuy2.size(), 2u);
    // The expected DV picture is ffmpeg's YUY2 for frame 1, put through ConvertYUY2ToRGB24. Its
    // rounding differs from ffmpeg's direct RGB, so comparing bytes shows which of the two ways a
    // picture took.
    std::vector<uint8_t> throughYUY2(720 * 3 * 576);
    VideoReadRequest r{sizeof r, 0, throughYUY2.data(), 720 * 3};
    BITMAPINFOHEADER f{40, 720, 576, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
    ConvertYUY2ToRGB24(f, yuy2[1].data(), r);
    for (const char* tag : {"cdvc", "ipdv", "dvsd"}) {
        SCOPED_TRACE(tag);
        std::string path = Make({tag, std::string("-c:v dvvideo -pix_fmt yuv420p -strict -1 -vtag ") + tag, false, 720, 576, 2});
        ASSERT_FALSE(path.empty());
        TReaderFile avi("AVI", path);
        ASSERT_EQ(avi.Status, 0u);
        // True for cdvc and ipdv. The dvsd file is the control: with the same kind of content it
        // must give ffmpeg's direct RGB under all three option settings.
        bool dv = std::string(tag) != "dvsd";
        std::vector<uint8_t> picture;
        ASSERT_EQ(avi.ReadFrame(1, picture), 0u);
        EXPECT_EQ(picture, dv ? throughYUY2 : rgb[1]) << "default options";

        // Size 8: only AutoMode (0) counts.
        TAVIReadOptions noAuto;
        noAuto.Size = 8;
        noAuto.AutoMode = 0;
        // If this field were read in spite of Size, a DV file would return throughYUY2 and the
        // check below would fail.
        noAuto.OutputMode = OutputModeYUY2;  // beyond Size: ignored
        ASSERT_EQ(avi.ReadFrame(1, picture, {.Options = reinterpret_cast<const ReadOptionsRecord*>(&noAuto)}), 0u);
        EXPECT_EQ(picture, rgb[1]) << "AutoMode 0";

        // Size 40: the first 16 bytes count; the fourth field is ignored.
        struct {
            // The options followed by 24 more bytes, to make up the 40 that Size announces: a
            // caller built with a longer structure.
            TAVIReadOptions o;
            uint8_t tail[24];
        } large;
        large.o.Size = 40;
        large.o.AutoMode = 0;
        large.o.OutputMode = OutputModeYUY2;
        large.o.Reserved = 12345;
        // Neither these bytes nor the odd value in Reserved may influence the picture; a reader
        // that took them for options would be caught by the comparison below.
        std::memset(large.tail, 0xFF, sizeof large.tail);
        ASSERT_EQ(avi.ReadFrame(1, picture, {.Options = reinterpret_cast<const ReadOptionsRecord*>(&large)}), 0u);
        // YUY2 output is offered by DV files only; elsewhere mode 1 counts as 0.
        EXPECT_EQ(picture, dv ? throughYUY2 : rgb[1]) << "OutputMode 1";
    }
}

TEST_F(AVIReaderFiles, Dmb1GoesThroughTheFrameDecompressor) {
    std::string path = Make({"dmb1", "-c:v mjpeg -vtag dmb1", false, 64, 48, 4});
    ASSERT_FALSE(path.empty());
    // Constructed before the check opens the file, and kept until the count is read at the end.
    TCountingCodec spy(MakeFourCC("dmb1"), MakeFourCC("MJPG"));
    // Exact although MJPEG is lossy, and although the entry above says false: Make ignores that
    // flag, and this argument alone decides.
    CheckAgainstFFmpeg(path, true, "dmb1");
    // Only the frame decompressor's codec decoded (each frame once, then from its picture).
    EXPECT_GE(spy.Decompressions(), 4);
}

TEST_F(AVIReaderFiles, ACodecThatRefusesHandsOverAndDroppedFramesRepeat) {
    // Frame 5 is dropped: ffmpeg writes an empty chunk for the gap.
    std::string path = Dir.File("gap.avi");
    // The source's frame 5 is filtered out, and passthrough timing keeps its place empty. The 12
    // encoded pictures are source frames 0 to 4 and 6 to 12, so the file spans positions 0 to 12,
    // which is the length of 13 expected below.
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 12 -vf \"select='not(eq(n,5))'\" "
                               "-fps_mode passthrough -c:v mpeg4 -vtag XVID -g 4 -bf 0 " + ShellQuote(path)));
    TCountingCodec counter(MakeFourCC("XVID"), MakeFourCC("FMP4"));
    TReaderFile avi("AVI", path);
    ASSERT_EQ(avi.Status, 0u);
    ASSERT_EQ(uint64_t{avi.Video.Length}, 13u);
    std::vector<uint8_t> four, five, six, seven;
    ASSERT_EQ(avi.ReadFrame(4, four), 0u);
    ASSERT_EQ(avi.ReadFrame(5, five), 0u);
    EXPECT_EQ(five, four);
    ASSERT_EQ(avi.ReadFrame(6, six), 0u);
    // Shows that frame 6 was really decoded and is not another repeat of frame 4.
    EXPECT_NE(six, four);
    // Frame 7 follows frame 6 without pre-roll; the codec refuses it.
    counter.FailOpenDrivers();
    ASSERT_EQ(avi.ReadFrame(7, seven), 0u);  // the frame decompressor takes over
    auto expected = FFmpegPictures(path, 64 * 3 * 48);
    ASSERT_EQ(expected.size(), 13u);  // at a constant rate ffmpeg repeats a picture too
    // Frame 7 depends on the pictures since the key frame at 4. It can only be exact if the change
    // of decoder went back there instead of starting at 7.
    EXPECT_EQ(seven, expected[7]);
    // For good: the codec is not asked again, even where it could continue.
    counter.ResetCount();
    std::vector<uint8_t> again;
    ASSERT_EQ(avi.ReadFrame(5, again), 0u);
    EXPECT_EQ(again, four);
    ASSERT_EQ(avi.ReadFrame(6, again), 0u);
    EXPECT_EQ(again, six);
    // Going back to 5 decodes 4 once, the empty chunk costs nothing, and 6 continues from there.
    // Starting over for 6 would make the count 3.
    EXPECT_EQ(counter.Decompressions(), 2);  // the frame decompressor: 4 again, then on to 6
}

TEST_F(AVIReaderFiles, RequestsThatAreRefused) {
    std::string path = Make({"small", "-c:v rawvideo -pix_fmt bgr24", true, 8, 8, 3});
    TReaderFile avi("AVI", path);
    ASSERT_EQ(avi.Status, 0u);
    EXPECT_EQ(avi.Streams(), KM_STREAM_VIDEO);
    std::vector<uint8_t> picture;
    // Frame numbers start at 0, so 2 is the last of the three frames and the length itself is
    // already outside.
    EXPECT_EQ(avi.ReadFrame(2, picture), 0u);
    EXPECT_EQ(avi.ReadFrame(3, picture), KM_E_FAIL);  // FrameNumber = dwLength
    std::vector<uint8_t> buffer(24 * 8);
    // From here the same request is altered step by step: first no buffer, then a pitch of 0, then
    // a Size beyond the known structure. The buffer holds 8 rows of 24 bytes, exactly one picture.
    VideoReadRequest r{sizeof r, 0, nullptr, -24};
    EXPECT_EQ(avi.Table.Read(avi.Handle, KM_STREAM_VIDEO, &r), KM_E_FAIL);
    r.Buffer = buffer.data();
    r.Pitch = 0;
    EXPECT_EQ(avi.Table.Read(avi.Handle, KM_STREAM_VIDEO, &r), KM_E_FAIL);
    r.Pitch = 24;
    r.Size = sizeof r + 1;
    EXPECT_EQ(avi.Table.Read(avi.Handle, KM_STREAM_VIDEO, &r), KM_E_FAIL);
    r.Size = 16;
    // With a valid buffer and pitch, a Size of 16 is served; only the larger one was refused.
    EXPECT_EQ(avi.Table.Read(avi.Handle, KM_STREAM_VIDEO, &r), 0u);
    // The file has no audio stream, so both reading audio and asking for its description must
    // fail.
    AudioReadRequest a{sizeof a, 0, 10, 7, 0, buffer.data()};
    EXPECT_EQ(avi.Table.Read(avi.Handle, KM_STREAM_AUDIO, &a), KM_E_FAIL);
    AudioStreamInfoRecord ai{};
    ai.Size = sizeof ai;
    EXPECT_EQ(avi.Table.QueryStreamInfo(avi.Handle, KM_STREAM_AUDIO, &ai), KM_E_FAIL);
}

// A header may claim far more frames than the file holds: the reader offers
// the frames its index (or, without one, its chunks) holds, never more than
// the header says.
TEST(AVIReader, LengthIsWhatTheFileHolds) {
    TTempDir dir;
    TAVIBuilder file;
    // Rows of 4 pixels take 12 bytes and need no padding, so a picture is 48 bytes, the size of
    // each chunk below.
    file.Streams = {{"vids", std::string(4, '\0'), 1, 25, 0, RecordBytes(BITMAPINFOHEADER{40, 4, 4, 1, 24, 0, 48, 0, 0, 0, 0})}};
    for (uint8_t i = 0; i < 5; ++i) file.Chunks.push_back({0, std::vector<uint8_t>(48, i)});
    // Changes the Length of the shared builder on each call, so a case must pass its own value and
    // cannot rely on an earlier one.
    auto write = [&](const std::string& name, uint32_t length, bool withoutIndex) {
        file.Streams[0].Length = length;
        const std::string path = dir.File(name);
        WriteFileBytes(path, file.Build());
        if (withoutIndex) {
            std::vector<uint8_t> b = ReadFileBytes(path);
            // Cuts the file off where the index begins. What remains are the headers and chunks,
            // so frames can be counted only by walking them.
            b.resize(FindFourCC(b, "idx1"));
            WriteFileBytes(path, b);
        }
        return path;
    };
    std::string ffmpegMade;  // OpenDML indexes, as ffmpeg writes them
    if (HaveFFmpeg()) {
        ffmpegMade = dir.File("odml.avi");
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=4x4:rate=25 -frames:v 5 -c:v rawvideo -pix_fmt bgr24 " +
                                   ShellQuote(ffmpegMade)));
        std::vector<uint8_t> b = ReadFileBytes(ffmpegMade);
        // Skips the chunk's 8-byte header, then the 32 bytes of stream header fields before
        // dwLength: 4 + 4 + 4 + 2 + 2 for type, handler, flags, priority and language, and 4 each
        // for initial frames, scale, rate and start.
        PatchLE(b, FindFourCC(b, "strh") + 8 + 32, 0x7FFFFFF0u, 4);  // dwLength
        WriteFileBytes(ffmpegMade, b);
    }
    // The smaller of the two counts wins: a header of 6 with 5 indexed frames gives 5, a header of
    // 3 gives 3.
    struct Case {
        const char* name;
        std::string path;
        uint64_t frames;
    } cases[] = {
        {"idx1", write("idx1.avi", 0x7FFFFFF0u, false), 5},
        {"no index", write("walk.avi", 0x7FFFFFF0u, true), 5},
        {"one more than the index", write("plus1.avi", 6, false), 5},
        {"fewer than the index", write("fewer.avi", 3, false), 3},
        {"OpenDML", ffmpegMade, 5},
    };
    for (const Case& c : cases) {
        // Without ffmpeg only the OpenDML case has no path; the built files are still checked.
        if (c.path.empty()) continue;
        SCOPED_TRACE(c.name);
        TReaderFile avi("AVI", c.path);
        ASSERT_EQ(avi.Status, 0u);
        EXPECT_EQ(uint64_t{avi.Video.Length}, c.frames);  // a copy: the record is packed
        std::vector<uint8_t> picture;
        // The last frame offered must be readable and the next one refused, so the reported length
        // and the frames served agree.
        EXPECT_EQ(avi.ReadFrame(c.frames - 1, picture), 0u);
        EXPECT_EQ(avi.ReadFrame(c.frames, picture), KM_E_FAIL);
    }
}

TEST(AVIReader, FilesWithoutUsableStreamsAreRefused) {
    TTempDir dir;
    TAVIBuilder text;
    // A text stream is neither video nor audio, so nothing in this file can be offered.
    text.Streams = {{"txts", std::string(4, '\0'), 1, 25, 0, {1, 2, 3, 4}}};
    text.Chunks = {{0, {'h', 'i'}}};
    WriteFileBytes(dir.File("text.avi"), text.Build());
    EXPECT_NE(TReaderFile("AVI", dir.File("text.avi")).Status, 0u);

    TAVIBuilder unknown;
    unknown.Streams = {{"vids", std::string(4, '\0'), 1, 25, 0, RecordBytes(MakeBitmapHeader(16, 16, 24, MakeFourCC("ZZZZ")))}};
    unknown.Chunks = {{0, std::vector<uint8_t>(100, 1)}};
    WriteFileBytes(dir.File("unknown.avi"), unknown.Build());
    EXPECT_NE(TReaderFile("AVI", dir.File("unknown.avi")).Status, 0u);  // no codec, no other stream

    // Pictures larger than 8K UHD are refused, not allocated.
    TAVIBuilder huge = unknown;
    // The codec tag is one in common use, so that the size is the reason for refusal. At 24 bits
    // such a picture would take 16384 * 16384 * 3 bytes, about 805 million.
    huge.Streams[0].Format = RecordBytes(MakeBitmapHeader(16384, 16384, 24, MakeFourCC("MJPG")));
    WriteFileBytes(dir.File("huge.avi"), huge.Build());
    EXPECT_NE(TReaderFile("AVI", dir.File("huge.avi")).Status, 0u);

    WriteFileText(dir.File("zip.avi"), "PK\x03\x04 not an AVI at all");
    EXPECT_NE(TReaderFile("AVI", dir.File("zip.avi")).Status, 0u);
}

// A 'cdvc' file whose frames point into another file with the Windows path it was captured with.
TEST(AVIReader, CDVCReferenceFileFindsItsDataBesideIt) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    std::string source = dir.File("capture.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -frames:v 2 -c:v dvvideo -pix_fmt yuv420p -strict -1 -vtag cdvc " +
                               ShellQuote(source)));
    TAVIVideoFixture captured = ReadAVIVideoFixture(source);
    std::vector<uint8_t> bytes = ReadFileBytes(source);
    TAVIBuilder ref;
    ref.Streams = {{"vids", "cdvc", 1, 25, 0, captured.Format}};
    // The references are stored in reverse, so frame 0 points to captured frame 1. A reader that
    // took frames by number and ignored the stored offset would fail the comparisons at the end.
    for (int i : {1, 0}) {
        // The chunk header of frame i in the captured file.
        auto at = std::search(bytes.begin(), bytes.end(), captured.Frames[i].begin(), captured.Frames[i].end());
        ASSERT_NE(at, bytes.end());
        uint32_t offset = uint32_t(at - bytes.begin()) - 8;
        // Of this path only the file name exists in the temporary folder, so the data can be found
        // only by looking beside the reference file.
        ref.Chunks.push_back({0, CDVCReferenceRecord(offset, "D:\\DV\\capture.avi")});
    }
    std::string refPath = dir.File("ref.avi");
    WriteFileBytes(refPath, ref.Build());
    TReaderFile direct("AVI", source), reference("AVI", refPath);
    ASSERT_EQ(reference.Status, 0u);
    std::vector<uint8_t> a, b;
    ASSERT_EQ(direct.ReadFrame(1, a), 0u);
    ASSERT_EQ(reference.ReadFrame(0, b), 0u);
    EXPECT_EQ(a, b);
    ASSERT_EQ(direct.ReadFrame(0, a), 0u);
    ASSERT_EQ(reference.ReadFrame(1, b), 0u);
    EXPECT_EQ(a, b);
}

// Files made by other projects: every one that ffmpeg decodes decodes the
// same here. A decoder holding pictures back for reordering shows black
// first, and ffmpeg times not-coded frames differently: each picture is
// looked for among ffmpeg's nearby frames.
TEST(AVIReader, CorpusFiles) {
    std::string folder = CorpusPath("avi");
    if (folder.empty()) GTEST_SKIP() << "corpus not present";
    REQUIRE_FFMPEG();
    int compared = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() != ".avi") continue;
        std::string path = entry.path().string();
        SCOPED_TRACE(path);
        TReaderFile avi("AVI", path);  // never crashes; bad files are refused
        if (path.find("zip_renamed") != std::string::npos) {
            EXPECT_NE(avi.Status, 0u);
        }
        // Refused files and files without usable video are passed over; the count of compared
        // files at the end keeps these skips from emptying the test.
        if (avi.Status != 0 || avi.VideoStatus != 0) continue;
        size_t pictureBytes = size_t(avi.Video.Width) * 3 * avi.Rows();
        if (pictureBytes == 0) continue;
        // Twelve frames are compared at most, and the search looks up to two ahead, so index 13 is
        // the highest needed.
        auto expected = FFmpegPictures(path, pictureBytes, {.MaxFrames = 16});
        if (expected.empty()) continue;  // ffmpeg does not decode it either
        size_t n = std::min<size_t>(uint64_t{avi.Video.Length}, 12);
        int unmatched = 0;
        bool leading = true;
        for (size_t i = 0; i < n; ++i) {
            std::vector<uint8_t> picture;
            if (avi.ReadFrame(i, picture) != 0) {
                // A frame that cannot be read counts like one without a match, so both share the
                // allowance of two per file.
                ++unmatched;
                continue;
            }
            // Empty frames before the first picture are black; ffmpeg repeats its first picture there.
            leading = leading && std::all_of(picture.begin(), picture.end(), [](uint8_t b) { return b == 0; });
            if (leading) continue;
            double best = 0;
            // The start is limited to 0 because i - 2 would wrap around for an unsigned i. Frame 1
            // is compared with pictures 0 to 3, frame 5 with 3 to 7.
            for (size_t j = i > 2 ? i - 2 : 0; j <= i + 2 && j < expected.size(); ++j)
                best = std::max(best, PSNR(picture.data(), expected[j].data(), pictureBytes));
            if (best < 45.0) ++unmatched;
        }
        EXPECT_LE(unmatched, 2) << "of " << n << " frames";
        ++compared;
    }
    // Guards against a corpus in which nearly everything was skipped and nothing was really
    // tested.
    EXPECT_GT(compared, 10);
}

// The audio of files made by ffmpeg against ffmpeg's decoding into the same PCM format.
TEST_F(AVIReaderFiles, AudioHasTheExpectedSamples) {
    struct Case {
        const char* name;
        std::string codec;
        uint32_t bits;   // of the PCM delivered
        int tolerance;   // largest difference of one sample
    } cases[] = {
        {"pcm16", "-c:a pcm_s16le", 16, 0},
        {"pcm8", "-c:a pcm_u8", 8, 0},
        // ffmpeg stores float as WAVE_FORMAT_EXTENSIBLE: converted to 32-bit PCM at full scale.
        {"float", "-c:a pcm_f32le", 32, 1},
        // Compressed audio comes at its decoder's depth.
        {"msadpcm", "-c:a adpcm_ms", 16, 0},
        {"imaadpcm", "-c:a adpcm_ima_wav", 16, 0},
    };
    // Indexed by bits per sample: only entries 8, 16 and 32 are filled, and these are the depths
    // the cases use.
    const char* formats[] = {"", "", "", "", "", "", "", "", "u8", "", "", "", "", "", "", "", "s16le", "", "", "", "",
                             "", "", "", "", "", "", "", "", "", "", "", "s32le"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = Dir.File(std::string(c.name) + ".avi");
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=32x24:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050 "
                                   "-t 2 -ac 2 -c:v rawvideo -pix_fmt bgr24 " + c.codec + " " + ShellQuote(path)));
        TReaderFile avi("AVI", path);
        ASSERT_EQ(avi.Status, 0u);
        ASSERT_EQ(avi.Streams(), KM_STREAM_VIDEO | KM_STREAM_AUDIO);
        AudioStreamInfoRecord info{};
        // The record's size has to be filled in before the query.
        info.Size = sizeof info;
        ASSERT_EQ(avi.Table.QueryStreamInfo(avi.Handle, KM_STREAM_AUDIO, &info), 0u);
        EXPECT_EQ(info.Rate, 22050u);
        EXPECT_EQ(info.Scale, 1u);
        EXPECT_EQ(info.Channels, 2u);
        ASSERT_EQ(info.BitsPerSample, c.bits);
        // Two channels of whole bytes: 2 for 8 bits, 4 for 16 and 8 for 32.
        EXPECT_EQ(info.BlockAlign, 2 * c.bits / 8);
        std::vector<uint8_t> ours = avi.ReadAllAudio(0, 4096);
        EXPECT_EQ(ours.size(), info.Length * info.BlockAlign);

        const std::vector<uint8_t> theirs = AsBytes(FFmpegAudio(path, formats[c.bits]));
        size_t n = std::min(ours.size(), theirs.size());
        // At least 1.9 of the 2 seconds must be there, or 41,895 sample blocks. Without this an
        // almost empty result would pass, because only the common length is compared.
        EXPECT_GT(n, info.BlockAlign * 22050u * 19 / 10);
        int worst = 0;
        size_t bytes = c.bits / 8;
        for (size_t i = 0; i + bytes <= n; i += bytes) {
            int64_t a = 0, b = 0;
            std::memcpy(&a, ours.data() + i, bytes);
            std::memcpy(&b, theirs.data() + i, bytes);
            // The difference of two 32-bit values may not fit an int, so it is capped at 2^30
            // before the cast; that is still far above every tolerance.
            worst = std::max<int>(worst, int(std::min<int64_t>(std::llabs(a - b), 1 << 30)));
        }
        EXPECT_LE(worst, c.tolerance);
    }
    // A request with no room reads nothing.
    TReaderFile avi("AVI", Dir.File("pcm16.avi"));
    std::vector<uint8_t> block(64);
    // The buffer size is 0 and the count is preset to 99, so the final check shows that the reader
    // itself writes 0 even when it refuses.
    AudioReadRequest r{sizeof r, 0, 16, 99, 0, block.data()};
    EXPECT_EQ(avi.Table.Read(avi.Handle, KM_STREAM_AUDIO, &r), KM_E_FAIL);
    EXPECT_EQ(r.SamplesRead, 0u);
}

// Audio a codec frame a chunk, through both AVI readers: all of ffmpeg's
// samples, and reads in any order give the samples of one straight read.
TEST(AVIReader, PacketAudioInAnyOrderThroughBothReaders) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    for (const char* codec : {"-c:a libmp3lame -b:a 96k", "-c:a flac -sample_fmt s16"}) {
        SCOPED_TRACE(codec);
        const std::string path = dir.File("packets.avi");
        // Both codecs write to the same name; -y lets the second run replace the first file.
        ASSERT_TRUE(MakeWithFFmpeg("-y -f lavfi -i testsrc=size=32x24:rate=10 -f lavfi -i " +
                                   ShellQuote(ChirpSource(2.0, 44100, 2)) + " -t 2 -c:v rawvideo -pix_fmt bgr24 " + codec +
                                   " " + ShellQuote(path)));
        const std::string theirs = FFmpegAudio(path, "s16le");
        for (const char* reader : {"AVI", "VFWAVI"}) {
            SCOPED_TRACE(reader);
            TReaderFile avi(reader, path);
            ASSERT_EQ(avi.Status, 0u);
            AudioStreamInfoRecord info{};
            info.Size = sizeof info;
            ASSERT_EQ(avi.Table.QueryStreamInfo(avi.Handle, KM_STREAM_AUDIO, &info), 0u);
            // Two channels of 16 bits. The offsets and lengths below are computed with this 4.
            ASSERT_EQ(info.BlockAlign, 4u);
            const std::vector<uint8_t> all = avi.ReadAllAudio(0, 4096);
            EXPECT_EQ(uint64_t{info.Length} * 4, theirs.size());
            EXPECT_TRUE(all.size() == theirs.size() && std::memcmp(all.data(), theirs.data(), all.size()) == 0);
            // A fixed seed, so a failing position comes up again on the next run.
            std::mt19937 rng(3);
            std::vector<uint8_t> piece(4 * 3000);
            for (int i = 0; i < 20; ++i) {
                // The start is below Length - 3000 and the count at most 3000, so each request
                // ends inside the stream and must be filled completely. The buffer always has room
                // for 3000 blocks of 4 bytes.
                const uint64_t first = rng() % (info.Length - 3000);
                const uint32_t count = 1 + rng() % 3000;
                AudioReadRequest r{sizeof r, first, count, 0, uint32_t(piece.size()), piece.data()};
                ASSERT_EQ(avi.Table.Read(avi.Handle, KM_STREAM_AUDIO, &r), 0u);
                ASSERT_EQ(r.SamplesRead, count);
                EXPECT_EQ(std::memcmp(piece.data(), all.data() + first * 4, count * 4), 0) << "at " << first;
            }
        }
    }
}

// MP3 stored at a constant rate (blocks of one byte, chunks cut anywhere).
TEST(AVIReader, MP3AudioAtAConstantRate) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    std::string mp3 = dir.File("a.mp3");
    // Without the Xing frame and the ID3v2 tag the file starts directly with audio frames, so its
    // bytes can be cut into chunks as they are.
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i sine=frequency=440:sample_rate=22050 -t 2 -ac 2 -c:a libmp3lame -b:a 128k "
                               "-write_xing 0 -id3v2_version 0 " + ShellQuote(mp3)));
    std::vector<uint8_t> data = ReadFileBytes(mp3);
    // MPEG layer 3 of nBlockAlign 1 and its MPEGLAYER3WAVEFORMAT fields.
    const std::vector<uint8_t> format =
        WaveFormatBytes(0x55, 2, 22050, 16000, 1, 0, {1, 0, 2, 0, 0, 0, 0x40, 2, 1, 0, 0x71, 5});
    TAVIBuilder file;
    // The stream counts in single bytes: 16000 a second is 128 kbit/s divided by 8, and the Length
    // set below is simply the size of the data.
    file.Streams = {{"auds", std::string(4, '\0'), 1, 16000, 1, format}};
    file.Streams[0].Length = uint32_t(data.size());
    // Cuts every 1000 bytes regardless of where MP3 frames begin, so frames run across chunks and
    // have to be put together again. The last chunk takes what is left.
    for (size_t at = 0; at < data.size(); at += 1000)
        file.Chunks.push_back({0, std::vector<uint8_t>(data.begin() + at, data.begin() + std::min(data.size(), at + 1000))});
    std::string path = dir.File("mp3.avi");
    WriteFileBytes(path, file.Build());

    TReaderFile avi("AVI", path);
    ASSERT_EQ(avi.Status, 0u);
    EXPECT_EQ(avi.Streams(), KM_STREAM_AUDIO);
    AudioStreamInfoRecord info{};
    info.Size = sizeof info;
    ASSERT_EQ(avi.Table.QueryStreamInfo(avi.Handle, KM_STREAM_AUDIO, &info), 0u);
    EXPECT_EQ(info.BitsPerSample, 16u);
    EXPECT_EQ(info.Channels, 2u);
    std::vector<uint8_t> ours = avi.ReadAllAudio(0, 4096);
    const std::string raw = FFmpegAudio(path, "s16le");
    size_t n = std::min(ours.size(), raw.size());
    // 4 bytes a block for 1.9 seconds, or 167,580 bytes, so that the ratio below is measured over
    // nearly the whole clip.
    ASSERT_GT(n, 4u * 22050 * 19 / 10);
    double sum = 0, noise = 0;
    for (size_t i = 0; i + 2 <= n; i += 2) {
        int16_t a, b;
        std::memcpy(&a, ours.data() + i, 2);
        std::memcpy(&b, raw.data() + i, 2);
        sum += double(b) * b;
        noise += double(a - b) * (a - b);
    }
    // Signal to noise in decibels: at 60 dB the error energy is a millionth of the signal's. The
    // lower limit of 1.0 avoids a division by zero when both decodings are identical.
    EXPECT_GT(10 * std::log10(sum / std::max(noise, 1.0)), 60.0);
}

// The source length is counted in 64 bits: 3,000,000,000 blocks of 4 bytes.
TEST(AVIReader, AudioLengthBeyondFourGigabytes) {
    TTempDir dir;
    TAVIBuilder file;
    file.Streams = {{"auds", std::string(4, '\0'), 1, 44100, 4, PcmFormat(2, 44100, 16, 16)}};
    // Fits an unsigned 32-bit field but not a signed one, and the 12,000,000,000 bytes it stands
    // for do not fit 32 bits at all. The file holds only 100 blocks, so the length expected for
    // PCM audio is the header's.
    file.Streams[0].Length = 3000000000u;
    file.Chunks = {{0, std::vector<uint8_t>(400, 1)}};
    WriteFileBytes(dir.File("long.avi"), file.Build());
    TReaderFile avi("AVI", dir.File("long.avi"));
    ASSERT_EQ(avi.Status, 0u);
    AudioStreamInfoRecord info{};
    info.Size = sizeof info;
    ASSERT_EQ(avi.Table.QueryStreamInfo(avi.Handle, KM_STREAM_AUDIO, &info), 0u);
    EXPECT_EQ(uint64_t{info.Length}, 3000000000u);
}

TEST(AVIReader, AudioOnlyFileOffersAudio) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    std::string path = dir.File("a.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i sine=sample_rate=8000 -t 1 -c:a pcm_s16le " + ShellQuote(path)));
    TReaderFile avi("AVI", path);
    ASSERT_EQ(avi.Status, 0u);
    EXPECT_EQ(avi.Streams(), KM_STREAM_AUDIO);
    // The file opens, but asking for its video stream fails: the two states are kept apart.
    EXPECT_NE(avi.VideoStatus, 0u);
    AudioStreamInfoRecord info{};
    info.Size = sizeof info;
    ASSERT_EQ(avi.Table.QueryStreamInfo(avi.Handle, KM_STREAM_AUDIO, &info), 0u);
    // One second at 8000 samples a second, counted in sample blocks and not in bytes.
    EXPECT_EQ(uint64_t{info.Length}, 8000u);
}
