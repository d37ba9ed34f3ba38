// The "AVI VFW compatibility Reader": through its plug-in functions and through
// the plug-in list, against ffmpeg's own decoding of the same files.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "avi/AVIFileReader.h"
#include "platform/avifile/AVIFile.h"
#include "readers/KOMRI_Plugin.h"
#include "readers/VFWAVIReader.h"
#include "support/AVIBuilder.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/ReaderFiles.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// Size is filled in before the call, since the reader is handed the table to complete. The check
// is an EXPECT because an ASSERT can only be used in a function that returns nothing.
PluginFunctionTable Functions() {
    PluginFunctionTable table{};
    table.Size = sizeof table;
    EXPECT_EQ(TBuiltinReader<&VFWAVIReaderDesc>::Class().GetPluginFunc(&table), 0u);
    return table;
}

// The reader's own functions read the frames into rows of width x 3 bytes.
constexpr TFrameRequest PackedRows{.Rows = TFrameRows::TopDownPacked};

// Every frame of the file equals ffmpeg's decoding of it (exactly, or to minPSNR).
void ExpectFramesMatchFFmpeg(TReaderFile& file, const std::string& path, double minPSNR = 0) {
    const VideoStreamInfoRecord v = file.VideoInfo();
    const std::vector<std::vector<uint8_t>> expected = FFmpegPictures(path, size_t(v.Width) * v.Height * 3);
    // The counts must agree before the loop, which indexes the expected pictures by frame number.
    ASSERT_EQ(expected.size(), uint64_t{v.Length}) << path;
    std::vector<uint8_t> picture;
    for (uint64_t f = 0; f < v.Length; ++f) {
        ASSERT_EQ(file.ReadFrame(f, picture, PackedRows), 0u) << path << " frame " << f;
        // A minPSNR of 0 asks for identical bytes; any other value is the lowest accepted PSNR. A
        // failed ASSERT leaves this helper only, and the calling test goes on.
        if (minPSNR == 0)
            ASSERT_TRUE(picture == expected[f]) << path << " frame " << f;
        else
            ASSERT_GE(PSNR(picture.data(), expected[f].data(), picture.size()), minPSNR) << path << " frame " << f;
    }
}

// avih dwStreams of a file written by ffmpeg (the main header's data starts at 32).
void PatchDeclaredStreams(const std::string& path, uint32_t streams) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    // The field lies at 32 + 24 = 56 and takes 4 bytes, so the file must reach at least byte 60.
    ASSERT_GT(bytes.size(), 60u);
    // Makes sure the fixed offsets fit this file before anything is overwritten: 12 bytes of RIFF
    // header and 12 of list header put the "avih" tag at 24.
    ASSERT_EQ(std::memcmp(bytes.data() + 24, "avih", 4), 0);
    std::memcpy(bytes.data() + 32 + 24, &streams, 4);
    WriteFileBytes(path, bytes);
}

class VFWAVIReader : public ::testing::Test {
protected:
    TTempDir Dir;
};

// Makes a 32 x 24 clip at 10 frames a second. The codec argument is a piece of the ffmpeg command
// line and may hold several options; the path is quoted for the shell. On failure the test is
// marked as failed, but the path is still returned.
std::string MakeVideoOnly(const TTempDir& dir, const std::string& name, const std::string& codec, int frames) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=32x24:rate=10 -frames:v " + std::to_string(frames) + " " +
                               codec + " " + ShellQuote(path)));
    return path;
}

}  // namespace

// The file has two streams but its header is changed to declare one. The first parser throws on
// that, and the plug-in list must then arrive at this reader, which has the low priority of -1,
// and still deliver both streams.
TEST_F(VFWAVIReader, AFileOurParserRefusesConvertsThroughThisReader) {
    REQUIRE_FFMPEG();
    const std::string path = Dir.File("clip.avi");
    // Lossless video and MS ADPCM audio: the same decoders as ffmpeg, so the same samples.
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=48x32:rate=10:duration=1 -f lavfi -i "
                               "sine=frequency=300:sample_rate=11025:duration=1 -c:v ffv1 -c:a adpcm_ms " +
                               ShellQuote(path)));
    const std::vector<std::vector<uint8_t>> frames = FFmpegPictures(path, 48 * 32 * 3);
    // 4-bit ADPCM is delivered as 16-bit PCM, its decoder's depth.
    const std::vector<uint8_t> samples = AsBytes(FFmpegAudio(path, "s16le"));
    ASSERT_EQ(frames.size(), 10u);
    // Done after ffmpeg has decoded the file, so the expected pictures and samples come from the
    // unchanged header.
    PatchDeclaredStreams(path, 1);
    EXPECT_THROW(TAVIFileReader reader(path), EAVIFileError);

    // A list of the test's own, with its registry in the temporary folder, so the process-wide
    // list is not touched.
    TKMPluginList list(Dir.File("registry.ini"), Dir.Path() + "/");
    RegisterBuiltinReaders(list);
    std::shared_ptr<TKMFile> file = list.OpenFile(path, KM_STREAM_VIDEO | KM_STREAM_AUDIO);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Plugin().Name, "VFWAVI");
    EXPECT_EQ(file->Plugin().Priority, -1);
    // Streams is a bit set: 1 for video plus 2 for audio makes 3.
    ASSERT_EQ(file->FileInfo().Streams, 3u);
    const VideoStreamInfoRecord& v = file->VideoInfo();
    EXPECT_EQ(uint64_t{v.Length}, 10u);
    EXPECT_EQ(v.Width, 48u);
    EXPECT_EQ(v.Height, 32u);
    EXPECT_EQ(double(v.Rate) / v.Scale, 10.0);
    EXPECT_EQ(v.BitCount, 24u);
    // Frames out of order, each equal to ffmpeg's picture.
    std::vector<uint8_t> picture(48 * 32 * 3);
    // Goes back as well as forward, and 9 is the last of the ten frames.
    for (uint64_t f : {0, 7, 3, 9, 8, 1}) {
        VideoReadRequest r{sizeof r, f, picture.data(), 48 * 3};
        ASSERT_EQ(file->ReadData(KM_STREAM_VIDEO, &r, nullptr), 0u) << f;
        EXPECT_TRUE(picture == frames[f]) << f;
    }
    const AudioStreamInfoRecord& a = file->AudioInfo();
    EXPECT_EQ(a.Rate, 11025u);
    EXPECT_EQ(a.Channels, 1u);
    EXPECT_EQ(a.BitsPerSample, 16u);
    EXPECT_EQ(a.BlockAlign, 2u);
    // One channel of 16 bits takes 2 bytes a sample, so Length counts samples and twice that is
    // the byte count.
    EXPECT_EQ(uint64_t{a.Length} * 2, samples.size());
    std::vector<uint8_t> audio(a.Length * 2);
    // Asks for the whole track in one read, from sample 0. The fourth field is the result,
    // SamplesRead, and starts at 0.
    AudioReadRequest r{sizeof r, 0, uint32_t(a.Length), 0, uint32_t(audio.size()), audio.data()};
    ASSERT_EQ(file->ReadData(KM_STREAM_AUDIO, &r, nullptr), 0u);
    EXPECT_EQ(uint64_t{r.SamplesRead}, uint64_t{a.Length});
    EXPECT_EQ(audio, samples);
    // The file goes before the readers are unregistered, because closing it still needs its
    // plug-in.
    file.reset();
    UnregisterBuiltinReaders(list);
}

TEST_F(VFWAVIReader, VideoOnlyOffersOneStream) {
    REQUIRE_FFMPEG();
    const std::string path = MakeVideoOnly(Dir, "v.avi", "-c:v mpeg4 -g 5", 12);
    TReaderFile file("VFWAVI", path);
    ASSERT_EQ(file.Status, 0u);
    EXPECT_EQ(file.Streams(), 1u);
    AudioStreamInfoRecord info{};
    info.Size = sizeof info;
    // With no audio stream, both the query and the read below must fail. The requests are
    // otherwise well formed, so the absent stream is the only reason to refuse them.
    EXPECT_EQ(file.Table.QueryStreamInfo(file.Handle, KM_STREAM_AUDIO, &info), KM_E_FAIL);
    std::vector<uint8_t> buffer(64);
    AudioReadRequest r{sizeof r, 0, 16, 0, uint32_t(buffer.size()), buffer.data()};
    EXPECT_EQ(file.Table.Read(file.Handle, KM_STREAM_AUDIO, &r), KM_E_FAIL);
    // Decoded by the same decoder as ffmpeg's; only the colour conversion may round apart.
    ExpectFramesMatchFFmpeg(file, path, 45);
}

// One stream that cannot be decoded must not cost the other: Open still succeeds, and only the
// audio bit is offered.
TEST_F(VFWAVIReader, AMissingVideoCodecLeavesTheAudio) {
    TAVIBuilder b;
    b.Streams.push_back({"vids", "QQQQ", 1, 25, 0, BitmapFormat(16, 16, 24, MakeFourCC("QQQQ"))});
    // The rate is 32000 / 4 = 8000 blocks a second, each block holding two 16-bit samples.
    b.Streams.push_back({"auds", std::string(4, '\0'), 4, 32000, 4, PcmFormat(2, 8000, 16, 16)});
    std::vector<uint8_t> pcm;
    // Writes 800 values, or 1600 bytes, which at 4 bytes a block makes the 400 samples expected
    // below. The largest value, 799 × 37 = 29563, fits in 16 bits, so no two are equal and a
    // shifted read would show.
    for (int i = 0; i < 800; ++i) PutU16(pcm, uint16_t(i * 37));
    b.Chunks.push_back({0, std::vector<uint8_t>(100, 1)});
    b.Chunks.push_back({1, pcm});
    WriteFileBytes(Dir.File("q.avi"), b.Build());
    TReaderFile file("VFWAVI", Dir.File("q.avi"));
    ASSERT_EQ(file.Status, 0u);
    EXPECT_EQ(file.Streams(), 2u);
    VideoStreamInfoRecord info{};
    info.Size = sizeof info;
    EXPECT_EQ(file.Table.QueryStreamInfo(file.Handle, KM_STREAM_VIDEO, &info), KM_E_FAIL);
    const AudioStreamInfoRecord a = file.AudioInfo();
    EXPECT_EQ(uint64_t{a.Length}, 400u);
    EXPECT_EQ(a.Channels, 2u);
    EXPECT_EQ(a.BlockAlign, 4u);
    // The 16-byte format block reads as one with no extra bytes: PCM as stored.
    EXPECT_EQ(file.ReadAllAudio(), pcm);
}

// Covers a path with no file, a file that is no AVI, and an AVI whose one stream has no decoder.
// Each must fail in the same way.
TEST_F(VFWAVIReader, FilesThatCannotBeOpenedFail) {
    TAVIBuilder empty;  // an AVI without a usable stream
    empty.Streams.push_back({"vids", "QQQQ", 1, 25, 0, BitmapFormat(16, 16, 24, MakeFourCC("QQQQ"))});
    empty.Chunks.push_back({0, {1, 2, 3}});
    WriteFileBytes(Dir.File("nocodec.avi"), empty.Build());
    WriteFileBytes(Dir.File("text.avi"), {'h', 'e', 'l', 'l', 'o'});
    std::vector<std::string> paths = {Dir.File("missing.avi"), Dir.File("text.avi"), Dir.File("nocodec.avi")};
    // The corpus is optional: without it the test runs on the files it made itself.
    if (!CorpusPath("avi/fc_new_zip_renamed.avi").empty()) paths.push_back(CorpusPath("avi/fc_new_zip_renamed.avi"));
    PluginFunctionTable table = Functions();
    for (const std::string& path : paths) {
        // An arbitrary mark that shows whether a failed Open wrote to the handle; it must be left
        // as it was.
        KMHandle handle = 12345;
        EXPECT_EQ(table.Open(path.c_str(), &handle), KM_E_FAIL) << path;
        EXPECT_EQ(handle, 12345u) << path;
    }
    EXPECT_EQ(table.Open(Dir.File("nocodec.avi").c_str(), nullptr), KM_E_FAIL);
    // Closing handle 0, which no successful Open returned here, counts as success.
    EXPECT_EQ(table.Close(0), 0u);
}

// Open and Close must each change the library's count by one, and an Open that fails must give
// back whatever it took.
TEST_F(VFWAVIReader, EveryOpenIsBalancedByOneLibraryExit) {
    REQUIRE_FFMPEG();
    const std::string good = MakeVideoOnly(Dir, "g.avi", "-c:v mjpeg", 2);
    // The count belongs to the process, so the checks are relative to its value at the start
    // rather than to 0.
    const int before = AVIFileInitCount();
    PluginFunctionTable table = Functions();
    KMHandle a = 0, b = 0, failed = 0;
    ASSERT_EQ(table.Open(good.c_str(), &a), 0u);
    // The same file opened twice gives two handles with a count each, so closing one leaves the
    // other usable.
    ASSERT_EQ(table.Open(good.c_str(), &b), 0u);
    EXPECT_EQ(AVIFileInitCount(), before + 2);
    EXPECT_EQ(table.Open(Dir.File("missing.avi").c_str(), &failed), KM_E_FAIL);
    // A folder exists as a path but is no file, which makes it a second way for Open to fail.
    EXPECT_EQ(table.Open(Dir.Path().c_str(), &failed), KM_E_FAIL);
    EXPECT_EQ(AVIFileInitCount(), before + 2);
    EXPECT_EQ(table.Close(a), 0u);
    EXPECT_EQ(AVIFileInitCount(), before + 1);
    EXPECT_EQ(table.Close(b), 0u);
    EXPECT_EQ(AVIFileInitCount(), before);
}

TEST_F(VFWAVIReader, FrameNumbersAndRequestSizes) {
    REQUIRE_FFMPEG();
    // With a single frame, number 1 is already out of range. The largest 64-bit number is tried as
    // well, since it would turn into -1 if it were taken as signed.
    const std::string one = MakeVideoOnly(Dir, "one.avi", "-c:v mjpeg", 1);
    TReaderFile file("VFWAVI", one);
    ASSERT_EQ(file.Status, 0u);
    ASSERT_EQ(uint64_t{file.VideoInfo().Length}, 1u);
    std::vector<uint8_t> picture;
    struct Case {
        uint64_t Frame;
        uint32_t Size;
        uint32_t Status;
    } cases[] = {
        {0, sizeof(VideoReadRequest), 0},
        {0, 16, 0},  // smaller records are accepted
        {0, sizeof(VideoReadRequest) + 1, KM_E_FAIL},
        {1, sizeof(VideoReadRequest), KM_E_FAIL},  // frame dwLength
        {~uint64_t{0}, sizeof(VideoReadRequest), KM_E_FAIL},
    };
    for (const Case& c : cases) {
        const TFrameRequest request{.Rows = TFrameRows::TopDownPacked, .Size = c.Size};
        EXPECT_EQ(file.ReadFrame(c.Frame, picture, request), c.Status) << c.Frame << " " << c.Size;
    }
    // The pitch of 96 is right for 32 pixels of 3 bytes, so the null buffer alone causes the
    // refusal. After that the buffer is valid and the pitch of 0 is refused.
    VideoReadRequest r{sizeof r, 0, nullptr, 96};
    EXPECT_EQ(file.Table.Read(file.Handle, KM_STREAM_VIDEO, &r), KM_E_FAIL);
    r.Buffer = picture.data();
    r.Pitch = 0;
    EXPECT_EQ(file.Table.Read(file.Handle, KM_STREAM_VIDEO, &r), KM_E_FAIL);
    // The refused requests must leave the reader able to deliver the frame.
    ExpectFramesMatchFFmpeg(file, one, 40);
}

TEST_F(VFWAVIReader, AudioRequestSizesAndRanges) {
    REQUIRE_FFMPEG();
    const std::string path = Dir.File("a.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i sine=sample_rate=8000:duration=1 -c:a pcm_s16le " + ShellQuote(path)));
    const std::vector<uint8_t> samples = AsBytes(FFmpegAudio(path, "s16le"));
    TReaderFile file("VFWAVI", path);
    ASSERT_EQ(file.Status, 0u);
    EXPECT_EQ(file.Streams(), 2u);
    ASSERT_EQ(uint64_t{file.AudioInfo().Length}, 8000u);
    // Room for 100 samples of 2 bytes, which is what cuts the request for 500 down to 100.
    std::vector<uint8_t> buffer(200, 0xEE);
    struct Case {
        uint32_t Size;
        uint64_t Position;
        uint32_t Count, BufferSize;
        // Read is the expected SamplesRead. From position 7990 of 8000 samples only 10 are left,
        // so a request for 50 still succeeds with 10; starting at 8000 leaves none and fails.
        uint32_t Status, Read;
    } cases[] = {
        {sizeof(AudioReadRequest), 100, 50, 200, 0, 50},
        {sizeof(AudioReadRequest), 100, 500, 200, 0, 100},  // the buffer holds 100
        {28, 7990, 50, 200, 0, 10},                        // up to the end
        {sizeof(AudioReadRequest) + 1, 0, 10, 200, KM_E_FAIL, 0},
        {sizeof(AudioReadRequest), 8000, 10, 200, KM_E_FAIL, 0},
        {sizeof(AudioReadRequest), 0, 10, 0, KM_E_FAIL, 0},
    };
    for (const Case& c : cases) {
        // The 99 stands in SamplesRead beforehand, so a result of 0 shows that the reader really
        // wrote it.
        AudioReadRequest r{c.Size, c.Position, c.Count, 99, c.BufferSize, buffer.data()};
        EXPECT_EQ(file.Table.Read(file.Handle, KM_STREAM_AUDIO, &r), c.Status) << c.Position;
        // A record refused for its size is left as it is.
        if (c.Size <= sizeof r) {
            // A failure on position or buffer size still reports 0 samples read.
            EXPECT_EQ(r.SamplesRead, c.Read) << c.Position;
        }
        if (c.Status == 0) {
            // Positions count samples and the buffers hold bytes: position 100 starts at byte 200
            // of the expected data.
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2 * c.Read, samples.begin() + 2 * c.Position));
        }
    }
    EXPECT_EQ(file.ReadAllAudio(), samples);
}

TEST_F(VFWAVIReader, UncompressedFramesTopDownAndPalettised) {
    REQUIRE_FFMPEG();
    // ffmpeg stores raw frames top-down (negative height).
    for (const char* pixelFormat : {"bgr24", "pal8", "rgb555le", "bgra"}) {
        // The four formats store 24, 8, 16 and 32 bits a pixel. None of them loses anything on the
        // way to 24 bits, so the frames are compared byte for byte.
        const std::string path =
            MakeVideoOnly(Dir, std::string(pixelFormat) + ".avi", std::string("-c:v rawvideo -pix_fmt ") + pixelFormat, 3);
        TReaderFile file("VFWAVI", path);
        ASSERT_EQ(file.Status, 0u) << pixelFormat;
        // The height is reported as positive even where the stored one is negative.
        EXPECT_EQ(file.VideoInfo().Height, 24u) << pixelFormat;
        ExpectFramesMatchFFmpeg(file, path);
    }
}

TEST_F(VFWAVIReader, BottomUpEightBitFramesGoThroughTheirColourTable) {
    // 4 × 2 pixels, bottom-up: the second stored row is the top of the picture.
    std::vector<uint8_t> palette(1024, 0);
    // Blue, green, red, the order used both in the colour table and in the delivered rows, so the
    // same bytes serve as input and as expectation.
    const uint8_t colours[4][3] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {200, 210, 220}};
    // The colours sit at indices 0, 60, 120 and 180, far enough apart that a wrongly scaled index
    // would land on black. An entry takes 4 bytes, so index 60 starts at byte 240; its fourth byte
    // stays 0.
    for (int i = 0; i < 4; ++i) std::memcpy(&palette[size_t(4) * (i * 60)], colours[i], 3);
    TAVIBuilder b;
    b.Streams.push_back({"vids", std::string(4, '\0'), 1, 25, 0, BitmapFormat(4, 2, 8, BI_RGB, palette)});
    // The first four bytes are the bottom row and the last four the top one. Rows of 4 pixels need
    // no padding at 8 bits.
    b.Chunks.push_back({0, {0, 60, 120, 180, 180, 120, 60, 0}});
    WriteFileBytes(Dir.File("p.avi"), b.Build());
    TReaderFile file("VFWAVI", Dir.File("p.avi"));
    ASSERT_EQ(file.Status, 0u);
    ASSERT_EQ(file.VideoInfo().Width, 4u);
    ASSERT_EQ(file.VideoInfo().Height, 2u);
    std::vector<uint8_t> picture;
    ASSERT_EQ(file.ReadFrame(0, picture, PackedRows), 0u);
    // Colour numbers from the top row down: the second stored row, 180 120 60 0, comes first as 3
    // 2 1 0.
    const int order[2][4] = {{3, 2, 1, 0}, {0, 1, 2, 3}};
    std::vector<uint8_t> expected;
    for (const auto& row : order)
        for (int c : row) expected.insert(expected.end(), colours[c], colours[c] + 3);
    EXPECT_EQ(picture, expected);
}

TEST_F(VFWAVIReader, CorpusFilesOfferTheStreamsTheyHave) {
    if (CorpusPath("avi").empty()) GTEST_SKIP() << "corpus not found";
    struct Case {
        const char* Name;
        uint32_t Streams;  // 0: Open fails
    } cases[] = {
        {"fate_VCR2test.avi", 3},
        {"fate_pcitva15.avi", 3},
        {"ft_fixture.avi", 3},           // MS ADPCM audio
        {"m3_sample_mpv_mp3.avi", 3},    // MP3 audio
        {"m3_sample_odml_avc_pcm.avi", 3},
        {"fq_pcm.avi", 2},               // a 16-byte PCM format
        {"rc_v210_4x4.avi", 1},          // a picture narrower than the converter's vector width
        {"truncated/fate_laracroft-cinepak-partial.avi", 3},  // no index
        {"small_AudioVideoInterleave_empty.avi", 1},          // no frames at all
        {"fc_mjpeg_0x0.avi", 0},                              // a picture of 0 × 0
        {"fc_new_zip_renamed.avi", 0},
    };
    for (const Case& c : cases) {
        const std::string path = CorpusPath(std::string("avi/") + c.Name);
        // Once the corpus folder exists, a file absent from it is a failure, not a reason to skip.
        ASSERT_FALSE(path.empty()) << c.Name;
        TReaderFile file("VFWAVI", path);
        if (c.Streams == 0) {
            EXPECT_EQ(file.Status, KM_E_FAIL) << c.Name;
            continue;
        }
        ASSERT_EQ(file.Status, 0u) << c.Name;
        ASSERT_EQ(file.Streams(), c.Streams) << c.Name;
        std::vector<uint8_t> picture;
        if (c.Streams & KM_STREAM_VIDEO) {
            // Only the status is checked here, not the pixels. For the file without frames the
            // loop does not run, and the stream being offered is all that is tested.
            for (uint64_t f = 0; f < file.VideoInfo().Length; ++f)
                ASSERT_EQ(file.ReadFrame(f, picture, PackedRows), 0u) << c.Name << " " << f;
        }
        if (c.Streams & KM_STREAM_AUDIO) {
            const AudioStreamInfoRecord a = file.AudioInfo();
            EXPECT_GT(uint64_t{a.Length}, 0u) << c.Name;
            // BlockAlign is the size of one sample over all channels, so the whole track must come
            // to Length times that.
            EXPECT_EQ(file.ReadAllAudio().size(), uint64_t{a.Length} * a.BlockAlign) << c.Name;
        }
    }
}

TEST_F(VFWAVIReader, ACorpusFileDecodesAsFFmpegDecodesIt) {
    REQUIRE_FFMPEG();
    const std::string path = CorpusPath("avi/fate_pcitva15.avi");
    if (path.empty()) GTEST_SKIP() << "corpus not found";
    TReaderFile file("VFWAVI", path);
    ASSERT_EQ(file.Status, 0u);
    ExpectFramesMatchFFmpeg(file, path, 45);
    // This file's audio is delivered as 8-bit samples, so ffmpeg is asked for unsigned bytes and
    // the two must be equal.
    EXPECT_EQ(file.ReadAllAudio(), AsBytes(FFmpegAudio(path, "u8")));
}
