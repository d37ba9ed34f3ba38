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
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

PluginFunctionTable Functions() {
    PluginFunctionTable table{};
    table.Size = sizeof table;
    EXPECT_EQ(TBuiltinReader<&VFWAVIReaderDesc>::Class().GetPluginFunc(&table), 0u);
    return table;
}

// One file opened through the reader's own functions.
class TOpenedFile {
public:
    explicit TOpenedFile(const std::string& path) : FTable(Functions()) { Status = FTable.Open(path.c_str(), &Handle); }
    ~TOpenedFile() {
        if (Status == 0) {
            EXPECT_EQ(FTable.Close(Handle), 0u);
        }
    }
    TOpenedFile(const TOpenedFile&) = delete;
    TOpenedFile& operator=(const TOpenedFile&) = delete;

    uint32_t Streams() {
        FileInfoRecord info{};
        info.Size = sizeof info;
        EXPECT_EQ(FTable.QueryFileInfo(Handle, &info), 0u);
        return info.Streams;
    }
    VideoStreamInfoRecord Video() {
        VideoStreamInfoRecord info{};
        info.Size = sizeof info;
        EXPECT_EQ(FTable.QueryStreamInfo(Handle, KM_STREAM_VIDEO, &info), 0u);
        return info;
    }
    AudioStreamInfoRecord Audio() {
        AudioStreamInfoRecord info{};
        info.Size = sizeof info;
        EXPECT_EQ(FTable.QueryStreamInfo(Handle, KM_STREAM_AUDIO, &info), 0u);
        return info;
    }
    // Frame as rows of width × 3 bytes, top row first.
    uint32_t ReadFrame(uint64_t frame, std::vector<uint8_t>& picture, uint32_t size = sizeof(VideoReadRequest)) {
        const VideoStreamInfoRecord v = Video();
        picture.assign(size_t(v.Width) * v.Height * 3, 0);
        VideoReadRequest r{};
        r.Size = size;
        r.FrameNumber = frame;
        r.Buffer = picture.data();
        r.Pitch = int32_t(v.Width * 3);
        return FTable.Read(Handle, KM_STREAM_VIDEO, &r);
    }
    // Every sample frame, read in pieces of at most 64 KiB.
    std::vector<uint8_t> ReadAllAudio() {
        const AudioStreamInfoRecord a = Audio();
        std::vector<uint8_t> all;
        std::vector<uint8_t> piece(65536);
        for (uint64_t at = 0; at < a.Length;) {
            AudioReadRequest r{};
            r.Size = sizeof r;
            r.SamplePosition = at;
            r.SampleCount = uint32_t(piece.size() / a.BlockAlign);
            r.BufferSize = uint32_t(piece.size());
            r.Buffer = piece.data();
            if (FTable.Read(Handle, KM_STREAM_AUDIO, &r) != 0 || r.SamplesRead == 0) break;
            all.insert(all.end(), piece.begin(), piece.begin() + size_t(r.SamplesRead) * a.BlockAlign);
            at += r.SamplesRead;
        }
        return all;
    }

    PluginFunctionTable& Table() { return FTable; }
    uint32_t Status = 0;
    KMHandle Handle = 0;

private:
    PluginFunctionTable FTable;
};

std::vector<uint8_t> DecodeAudioWithFFmpeg(const std::string& path, const std::string& sampleFormat) {
    std::string raw;
    RunCommand("ffmpeg -nostdin -v error -i " + ShellQuote(path) + " -map 0:a:0 -f " + sampleFormat + " - 2>/dev/null",
               &raw);
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Every frame of the file equals ffmpeg's decoding of it (exactly, or to minPSNR).
void ExpectFramesMatchFFmpeg(TOpenedFile& file, const std::string& path, double minPSNR = 0) {
    const VideoStreamInfoRecord v = file.Video();
    const std::vector<std::vector<uint8_t>> expected = DecodeWithFFmpeg(path, "bgr24", size_t(v.Width) * v.Height * 3);
    ASSERT_EQ(expected.size(), uint64_t{v.Length}) << path;
    std::vector<uint8_t> picture;
    for (uint64_t f = 0; f < v.Length; ++f) {
        ASSERT_EQ(file.ReadFrame(f, picture), 0u) << path << " frame " << f;
        if (minPSNR == 0)
            ASSERT_TRUE(picture == expected[f]) << path << " frame " << f;
        else
            ASSERT_GE(PSNR(picture.data(), expected[f].data(), picture.size()), minPSNR) << path << " frame " << f;
    }
}

// avih dwStreams of a file written by ffmpeg (the main header's data starts at 32).
void PatchDeclaredStreams(const std::string& path, uint32_t streams) {
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    ASSERT_GT(bytes.size(), 60u);
    ASSERT_EQ(std::memcmp(bytes.data() + 24, "avih", 4), 0);
    std::memcpy(bytes.data() + 32 + 24, &streams, 4);
    WriteFileBytes(path, bytes);
}

class VFWAVIReader : public ::testing::Test {
protected:
    void RequireFFmpeg() {
        if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    }
    TTempDir Dir;
};

std::string MakeVideoOnly(const TTempDir& dir, const std::string& name, const std::string& codec, int frames) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=32x24:rate=10 -frames:v " + std::to_string(frames) + " " +
                               codec + " " + ShellQuote(path)));
    return path;
}

}  // namespace

TEST_F(VFWAVIReader, AFileOurParserRefusesConvertsThroughThisReader) {
    RequireFFmpeg();
    const std::string path = Dir.File("clip.avi");
    // Lossless video and MS ADPCM audio: the same decoders as ffmpeg, so the same samples.
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=48x32:rate=10:duration=1 -f lavfi -i "
                               "sine=frequency=300:sample_rate=11025:duration=1 -c:v ffv1 -c:a adpcm_ms " +
                               ShellQuote(path)));
    const std::vector<std::vector<uint8_t>> frames = DecodeWithFFmpeg(path, "bgr24", 48 * 32 * 3);
    // 4-bit ADPCM is delivered as 16-bit PCM, its decoder's depth.
    const std::vector<uint8_t> samples = DecodeAudioWithFFmpeg(path, "s16le");
    ASSERT_EQ(frames.size(), 10u);
    PatchDeclaredStreams(path, 1);
    EXPECT_THROW(TAVIFileReader reader(path), EAVIFileError);

    TKMPluginList list(Dir.File("registry.ini"), Dir.Path() + "/");
    RegisterBuiltinReaders(list);
    std::shared_ptr<TKMFile> file = list.OpenFile(path, KM_STREAM_VIDEO | KM_STREAM_AUDIO);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Plugin().Name, "VFWAVI");
    EXPECT_EQ(file->Plugin().Priority, -1);
    ASSERT_EQ(file->FileInfo().Streams, 3u);
    const VideoStreamInfoRecord& v = file->VideoInfo();
    EXPECT_EQ(uint64_t{v.Length}, 10u);
    EXPECT_EQ(v.Width, 48u);
    EXPECT_EQ(v.Height, 32u);
    EXPECT_EQ(double(v.Rate) / v.Scale, 10.0);
    EXPECT_EQ(v.BitCount, 24u);
    // Frames out of order, each equal to ffmpeg's picture.
    std::vector<uint8_t> picture(48 * 32 * 3);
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
    EXPECT_EQ(uint64_t{a.Length} * 2, samples.size());
    std::vector<uint8_t> audio(a.Length * 2);
    AudioReadRequest r{sizeof r, 0, uint32_t(a.Length), 0, uint32_t(audio.size()), audio.data()};
    ASSERT_EQ(file->ReadData(KM_STREAM_AUDIO, &r, nullptr), 0u);
    EXPECT_EQ(uint64_t{r.SamplesRead}, uint64_t{a.Length});
    EXPECT_EQ(audio, samples);
    file.reset();
    UnregisterBuiltinReaders(list);
}

TEST_F(VFWAVIReader, VideoOnlyOffersOneStream) {
    RequireFFmpeg();
    const std::string path = MakeVideoOnly(Dir, "v.avi", "-c:v mpeg4 -g 5", 12);
    TOpenedFile file(path);
    ASSERT_EQ(file.Status, 0u);
    EXPECT_EQ(file.Streams(), 1u);
    AudioStreamInfoRecord info{};
    info.Size = sizeof info;
    EXPECT_EQ(file.Table().QueryStreamInfo(file.Handle, KM_STREAM_AUDIO, &info), KM_E_FAIL);
    std::vector<uint8_t> buffer(64);
    AudioReadRequest r{sizeof r, 0, 16, 0, uint32_t(buffer.size()), buffer.data()};
    EXPECT_EQ(file.Table().Read(file.Handle, KM_STREAM_AUDIO, &r), KM_E_FAIL);
    // Decoded by the same decoder as ffmpeg's; only the colour conversion may round apart.
    ExpectFramesMatchFFmpeg(file, path, 45);
}

TEST_F(VFWAVIReader, AMissingVideoCodecLeavesTheAudio) {
    TAVIBuilder b;
    b.Streams.push_back({"vids", "QQQQ", 1, 25, 0, MakeBitmapFormat(16, 16, 24, MakeFourCC("QQQQ"))});
    b.Streams.push_back({"auds", std::string(4, '\0'), 4, 32000, 4, MakePCMFormat(2, 8000, 16)});
    std::vector<uint8_t> pcm;
    for (int i = 0; i < 800; ++i) PutU16(pcm, uint16_t(i * 37));
    b.Chunks.push_back({0, std::vector<uint8_t>(100, 1)});
    b.Chunks.push_back({1, pcm});
    WriteFileBytes(Dir.File("q.avi"), b.Build());
    TOpenedFile file(Dir.File("q.avi"));
    ASSERT_EQ(file.Status, 0u);
    EXPECT_EQ(file.Streams(), 2u);
    VideoStreamInfoRecord info{};
    info.Size = sizeof info;
    EXPECT_EQ(file.Table().QueryStreamInfo(file.Handle, KM_STREAM_VIDEO, &info), KM_E_FAIL);
    const AudioStreamInfoRecord a = file.Audio();
    EXPECT_EQ(uint64_t{a.Length}, 400u);
    EXPECT_EQ(a.Channels, 2u);
    EXPECT_EQ(a.BlockAlign, 4u);
    // The 16-byte format block reads as one with no extra bytes: PCM as stored.
    EXPECT_EQ(file.ReadAllAudio(), pcm);
}

TEST_F(VFWAVIReader, FilesThatCannotBeOpenedFail) {
    TAVIBuilder empty;  // an AVI without a usable stream
    empty.Streams.push_back({"vids", "QQQQ", 1, 25, 0, MakeBitmapFormat(16, 16, 24, MakeFourCC("QQQQ"))});
    empty.Chunks.push_back({0, {1, 2, 3}});
    WriteFileBytes(Dir.File("nocodec.avi"), empty.Build());
    WriteFileBytes(Dir.File("text.avi"), {'h', 'e', 'l', 'l', 'o'});
    std::vector<std::string> paths = {Dir.File("missing.avi"), Dir.File("text.avi"), Dir.File("nocodec.avi")};
    if (!CorpusPath("avi/fc_new_zip_renamed.avi").empty()) paths.push_back(CorpusPath("avi/fc_new_zip_renamed.avi"));
    PluginFunctionTable table = Functions();
    for (const std::string& path : paths) {
        KMHandle handle = 12345;
        EXPECT_EQ(table.Open(path.c_str(), &handle), KM_E_FAIL) << path;
        EXPECT_EQ(handle, 12345u) << path;
    }
    EXPECT_EQ(table.Open(Dir.File("nocodec.avi").c_str(), nullptr), KM_E_FAIL);
    EXPECT_EQ(table.Close(0), 0u);
}

TEST_F(VFWAVIReader, EveryOpenIsBalancedByOneLibraryExit) {
    RequireFFmpeg();
    const std::string good = MakeVideoOnly(Dir, "g.avi", "-c:v mjpeg", 2);
    const int before = AVIFileInitCount();
    PluginFunctionTable table = Functions();
    KMHandle a = 0, b = 0, failed = 0;
    ASSERT_EQ(table.Open(good.c_str(), &a), 0u);
    ASSERT_EQ(table.Open(good.c_str(), &b), 0u);
    EXPECT_EQ(AVIFileInitCount(), before + 2);
    EXPECT_EQ(table.Open(Dir.File("missing.avi").c_str(), &failed), KM_E_FAIL);
    EXPECT_EQ(table.Open(Dir.Path().c_str(), &failed), KM_E_FAIL);
    EXPECT_EQ(AVIFileInitCount(), before + 2);
    EXPECT_EQ(table.Close(a), 0u);
    EXPECT_EQ(AVIFileInitCount(), before + 1);
    EXPECT_EQ(table.Close(b), 0u);
    EXPECT_EQ(AVIFileInitCount(), before);
}

TEST_F(VFWAVIReader, FrameNumbersAndRequestSizes) {
    RequireFFmpeg();
    const std::string one = MakeVideoOnly(Dir, "one.avi", "-c:v mjpeg", 1);
    TOpenedFile file(one);
    ASSERT_EQ(file.Status, 0u);
    ASSERT_EQ(uint64_t{file.Video().Length}, 1u);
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
    for (const Case& c : cases) EXPECT_EQ(file.ReadFrame(c.Frame, picture, c.Size), c.Status) << c.Frame << " " << c.Size;
    VideoReadRequest r{sizeof r, 0, nullptr, 96};
    EXPECT_EQ(file.Table().Read(file.Handle, KM_STREAM_VIDEO, &r), KM_E_FAIL);
    r.Buffer = picture.data();
    r.Pitch = 0;
    EXPECT_EQ(file.Table().Read(file.Handle, KM_STREAM_VIDEO, &r), KM_E_FAIL);
    ExpectFramesMatchFFmpeg(file, one, 40);
}

TEST_F(VFWAVIReader, AudioRequestSizesAndRanges) {
    RequireFFmpeg();
    const std::string path = Dir.File("a.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i sine=sample_rate=8000:duration=1 -c:a pcm_s16le " + ShellQuote(path)));
    const std::vector<uint8_t> samples = DecodeAudioWithFFmpeg(path, "s16le");
    TOpenedFile file(path);
    ASSERT_EQ(file.Status, 0u);
    EXPECT_EQ(file.Streams(), 2u);
    ASSERT_EQ(uint64_t{file.Audio().Length}, 8000u);
    std::vector<uint8_t> buffer(200, 0xEE);
    struct Case {
        uint32_t Size;
        uint64_t Position;
        uint32_t Count, BufferSize;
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
        AudioReadRequest r{c.Size, c.Position, c.Count, 99, c.BufferSize, buffer.data()};
        EXPECT_EQ(file.Table().Read(file.Handle, KM_STREAM_AUDIO, &r), c.Status) << c.Position;
        // A record refused for its size is left as it is.
        if (c.Size <= sizeof r) {
            EXPECT_EQ(r.SamplesRead, c.Read) << c.Position;
        }
        if (c.Status == 0) {
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2 * c.Read, samples.begin() + 2 * c.Position));
        }
    }
    EXPECT_EQ(file.ReadAllAudio(), samples);
}

TEST_F(VFWAVIReader, UncompressedFramesTopDownAndPalettised) {
    RequireFFmpeg();
    // ffmpeg stores raw frames top-down (negative height).
    for (const char* pixelFormat : {"bgr24", "pal8", "rgb555le", "bgra"}) {
        const std::string path =
            MakeVideoOnly(Dir, std::string(pixelFormat) + ".avi", std::string("-c:v rawvideo -pix_fmt ") + pixelFormat, 3);
        TOpenedFile file(path);
        ASSERT_EQ(file.Status, 0u) << pixelFormat;
        EXPECT_EQ(file.Video().Height, 24u) << pixelFormat;
        ExpectFramesMatchFFmpeg(file, path);
    }
}

TEST_F(VFWAVIReader, BottomUpEightBitFramesGoThroughTheirColourTable) {
    // 4 × 2 pixels, bottom-up: the second stored row is the top of the picture.
    std::vector<uint8_t> palette(1024, 0);
    const uint8_t colours[4][3] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {200, 210, 220}};
    for (int i = 0; i < 4; ++i) std::memcpy(&palette[size_t(4) * (i * 60)], colours[i], 3);
    TAVIBuilder b;
    b.Streams.push_back({"vids", std::string(4, '\0'), 1, 25, 0, MakeBitmapFormat(4, 2, 8, BI_RGB, palette)});
    b.Chunks.push_back({0, {0, 60, 120, 180, 180, 120, 60, 0}});
    WriteFileBytes(Dir.File("p.avi"), b.Build());
    TOpenedFile file(Dir.File("p.avi"));
    ASSERT_EQ(file.Status, 0u);
    ASSERT_EQ(file.Video().Width, 4u);
    ASSERT_EQ(file.Video().Height, 2u);
    std::vector<uint8_t> picture;
    ASSERT_EQ(file.ReadFrame(0, picture), 0u);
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
        ASSERT_FALSE(path.empty()) << c.Name;
        TOpenedFile file(path);
        if (c.Streams == 0) {
            EXPECT_EQ(file.Status, KM_E_FAIL) << c.Name;
            continue;
        }
        ASSERT_EQ(file.Status, 0u) << c.Name;
        ASSERT_EQ(file.Streams(), c.Streams) << c.Name;
        std::vector<uint8_t> picture;
        if (c.Streams & KM_STREAM_VIDEO) {
            for (uint64_t f = 0; f < file.Video().Length; ++f) ASSERT_EQ(file.ReadFrame(f, picture), 0u) << c.Name << " " << f;
        }
        if (c.Streams & KM_STREAM_AUDIO) {
            const AudioStreamInfoRecord a = file.Audio();
            EXPECT_GT(uint64_t{a.Length}, 0u) << c.Name;
            EXPECT_EQ(file.ReadAllAudio().size(), uint64_t{a.Length} * a.BlockAlign) << c.Name;
        }
    }
}

TEST_F(VFWAVIReader, ACorpusFileDecodesAsFFmpegDecodesIt) {
    RequireFFmpeg();
    const std::string path = CorpusPath("avi/fate_pcitva15.avi");
    if (path.empty()) GTEST_SKIP() << "corpus not found";
    TOpenedFile file(path);
    ASSERT_EQ(file.Status, 0u);
    ExpectFramesMatchFFmpeg(file, path, 45);
    EXPECT_EQ(file.ReadAllAudio(), DecodeAudioWithFFmpeg(path, "u8"));
}
