// The "DSHOW" reader: its record, when its reads seek, what it copies, its
// audio fill, and whole conversions through it compared with ffmpeg.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "base/FileNames.h"
#include "base/Format.h"
#include "dshow/DSFilter_GetSample.h"
#include "readers/DirectShowReader.h"
#include "support/FFmpegOracle.h"
#include "support/GraphFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

using Reader = TBuiltinReader<&DirectShowReaderDesc>;

// One file opened through the reader's entry functions.
class THandle {
public:
    explicit THandle(const std::string& path) { FStatus = Reader::Open(path.c_str(), &FHandle); }
    ~THandle() { Reader::Close(FHandle); }
    // The handle was closed by the test itself.
    void Forget() { FHandle = 0; }
    uint32_t Status() const { return FStatus; }
    uint32_t Streams() {
        FileInfoRecord info{sizeof info, 0};
        EXPECT_EQ(Reader::QueryFileInfo(FHandle, &info), 0u);
        return info.Streams;
    }
    VideoStreamInfoRecord Video() {
        VideoStreamInfoRecord info{};
        info.Size = sizeof info;
        EXPECT_EQ(Reader::QueryStreamInfo(FHandle, KM_STREAM_VIDEO, &info), 0u);
        return info;
    }
    AudioStreamInfoRecord Audio() {
        AudioStreamInfoRecord info{};
        info.Size = sizeof info;
        EXPECT_EQ(Reader::QueryStreamInfo(FHandle, KM_STREAM_AUDIO, &info), 0u);
        return info;
    }
    // The frame's rows from the top, each of width × 3 bytes; pitch as the converter gives it.
    uint32_t Frame(uint64_t number, std::string& rows) {
        const VideoStreamInfoRecord info = Video();
        const size_t row = info.Width * 3;
        const size_t stride = DIBStride(int32_t(info.Width));
        std::vector<uint8_t> buffer(stride * info.Height, 0xEE);
        VideoReadRequest request{sizeof request, number, buffer.data(), static_cast<int32_t>(stride)};
        const uint32_t status = Reader::Read(FHandle, KM_STREAM_VIDEO, &request);
        rows.clear();
        for (size_t y = 0; y < info.Height; ++y) rows.append(reinterpret_cast<char*>(buffer.data()) + y * stride, row);
        return status;
    }
    std::string Frame(uint64_t number) {
        std::string rows;
        EXPECT_EQ(Frame(number, rows), 0u) << number;
        return rows;
    }
    uint32_t ReadAudio(AudioReadRequest& request) { return Reader::Read(FHandle, KM_STREAM_AUDIO, &request); }
    // Samples from position on, as many as fit in blocks blocks, at most count.
    std::string Audio(uint64_t position, uint32_t count, uint32_t blocks, uint32_t* read = nullptr) {
        const uint32_t block = Audio().BlockAlign;
        std::string out(size_t(blocks) * block, '\xEE');
        AudioReadRequest request{sizeof request, position, count, 0, blocks * block, out.data()};
        EXPECT_EQ(ReadAudio(request), 0u);
        if (read) *read = request.SamplesRead;
        out.resize(size_t(request.SamplesRead) * block);
        return out;
    }
    // Every frame in order, rows from the top.
    std::string AllFrames() {
        std::string all;
        for (uint64_t n = 0; n < Video().Length; ++n) all += Frame(n);
        return all;
    }
    // Every sample in order.
    std::string AllAudio() {
        const AudioStreamInfoRecord info = Audio();
        std::string all;
        uint32_t read = 0;
        for (uint64_t p = 0; p < info.Length; p += read) {
            all += Audio(p, 65536, 65536, &read);
            if (read == 0) break;
        }
        return all;
    }
    KMHandle Handle() const { return FHandle; }

private:
    KMHandle FHandle = 0;
    uint32_t FStatus = KM_E_FAIL;
};

int LargestSampleDifference(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return 65536;
    int largest = 0;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        int16_t x, y;
        std::memcpy(&x, a.data() + i, 2);
        std::memcpy(&y, b.data() + i, 2);
        largest = std::max(largest, std::abs(int(x) - int(y)));
    }
    return largest;
}

std::string FramesOf(const std::string& all, size_t frameBytes, size_t index) {
    return all.substr(index * frameBytes, frameBytes);
}

// The pictures shown, each once: repeats of a picture in the frames after it
// dropped (on both sides of a comparison: small test pictures repeat too).
std::string WithoutRepeats(const std::string& frames, size_t frameBytes) {
    std::string out;
    for (size_t at = 0; at + frameBytes <= frames.size(); at += frameBytes)
        if (out.size() < frameBytes || out.compare(out.size() - frameBytes, frameBytes, frames, at, frameBytes) != 0)
            out.append(frames, at, frameBytes);
    return out;
}

class DirectShowReader : public TMediaSuite<DirectShowReader> {
protected:
    // 5 s, 125 frames with key frames every 25, and a tone.
    static const std::string& LongClip() {
        static const std::string path =
            MakeMedia(*Dir, "long.mp4", TestSourceInputs(5.0) + " -c:v libx264 -g 25 -c:a aac");
        return path;
    }
    static const std::string& LongClipFrames() {
        static const std::string frames = FFmpegVideo(LongClip(), {.EveryPicture = true});
        return frames;
    }
};

TEST_F(DirectShowReader, ReadsInOrderNeverSeekAndFarReadsDo) {
    TWatchdog watchdog(120s);
    TGraphOverride graph;
    THandle file(LongClip());
    ASSERT_EQ(file.Status(), 0u);
    EXPECT_EQ(file.Streams(), 3u);
    const VideoStreamInfoRecord info = file.Video();
    EXPECT_EQ(uint64_t(info.Length), 125u);
    EXPECT_EQ(info.Rate, 25u);
    EXPECT_EQ(info.Scale, 1u);
    EXPECT_EQ(info.Width, 160u);
    EXPECT_EQ(info.Height, 120u);
    EXPECT_EQ(info.BitCount, 24u);
    const size_t frameBytes = 160 * 120 * 3;
    const std::string& expected = LongClipFrames();
    ASSERT_EQ(expected.size(), 125 * frameBytes);

    for (uint64_t n = 0; n < 30; ++n) EXPECT_TRUE(file.Frame(n) == FramesOf(expected, frameBytes, n)) << n;
    EXPECT_EQ(graph.Control.SeekCount(), 0u);

    THandle second(LongClip());
    EXPECT_TRUE(second.Frame(0) == FramesOf(expected, frameBytes, 0));
    EXPECT_TRUE(second.Frame(8) == FramesOf(expected, frameBytes, 8));  // skips records
    EXPECT_EQ(graph.Control.SeekCount(), 0u);
    EXPECT_TRUE(second.Frame(100) == FramesOf(expected, frameBytes, 100));  // beyond the next record + 10
    ASSERT_EQ(graph.Control.SeekCount(), 1u);
    EXPECT_DOUBLE_EQ(graph.Control.Seeks[0], 4.0);
    EXPECT_TRUE(second.Frame(101) == FramesOf(expected, frameBytes, 101));
    EXPECT_EQ(graph.Control.SeekCount(), 1u);

    // Any frame read at random is the frame read in order.
    std::mt19937 random(5);
    for (int i = 0; i < 12; ++i) {
        const uint64_t n = random() % 125;
        EXPECT_TRUE(second.Frame(n) == FramesOf(expected, frameBytes, n)) << n;
    }
    EXPECT_TRUE(second.Frame(124) == FramesOf(expected, frameBytes, 124));

    std::string rows;
    EXPECT_EQ(second.Frame(125, rows), KM_E_FAIL);  // FrameNumber = StreamLength
    EXPECT_EQ(second.Frame(uint64_t(-1), rows), KM_E_FAIL);
    VideoReadRequest request{sizeof request, 0, nullptr, 480};
    EXPECT_EQ(Reader::Read(second.Handle(), KM_STREAM_VIDEO, &request), KM_E_FAIL);
    std::vector<uint8_t> buffer(frameBytes);
    request = {sizeof request, 0, buffer.data(), 0};
    EXPECT_EQ(Reader::Read(second.Handle(), KM_STREAM_VIDEO, &request), KM_E_FAIL);
}

TEST_F(DirectShowReader, AudioReadsFillAndSeekAnEighthOfASecondEarly) {
    TWatchdog watchdog(60s);
    TGraphOverride graph;
    THandle file(LongClip());
    const AudioStreamInfoRecord info = file.Audio();
    // As many samples as decode (AAC ends with a whole frame).
    const std::string decoded = FFmpegAudio(LongClip(), "s16le");
    EXPECT_EQ(uint64_t(info.Length), decoded.size() / 2);
    EXPECT_EQ(info.Rate, 44100u);
    EXPECT_EQ(info.Scale, 1u);
    EXPECT_EQ(info.Channels, 1u);
    EXPECT_EQ(info.BitsPerSample, 16u);
    EXPECT_EQ(info.BlockAlign, 2u);

    // Read in order, the audio is ffmpeg's decoding, without a seek.
    std::string all;
    uint32_t read = 0;
    for (uint64_t p = 0; p < info.Length; p += read) {
        all += file.Audio(p, 4096, 4096, &read);
        ASSERT_GT(read, 0u);
    }
    EXPECT_EQ(graph.Control.SeekCount(), 0u);
    EXPECT_TRUE(all == decoded);

    // A read at 44,100 right after opening goes to 44,100 - 5,512.
    THandle fresh(LongClip());
    const std::string second = fresh.Audio(44100, 1000, 1000);
    ASSERT_EQ(graph.Control.SeekCount(), 1u);
    EXPECT_DOUBLE_EQ(graph.Control.Seeks[0], 38588.0 / 44100.0);
    // A lossy decoder restarted before the target differs from the one that
    // ran through only in the last bit.
    ASSERT_EQ(second.size(), 2000u);
    EXPECT_LE(LargestSampleDifference(second, decoded.substr(44100 * 2, 2000)), 1);

    // A buffer of 1,000 blocks holds 1,000 samples of the 4,096 asked for.
    fresh.Audio(50000, 4096, 1000, &read);
    EXPECT_EQ(read, 1000u);
    AudioReadRequest request{sizeof request, 0, 0, 77, 2000, all.data()};
    EXPECT_EQ(fresh.ReadAudio(request), 0u);  // SampleCount 0
    EXPECT_EQ(request.SamplesRead, 0u);
    request = {sizeof request, info.Length, 10, 77, 2000, all.data()};
    EXPECT_EQ(fresh.ReadAudio(request), 0u);  // at the end
    EXPECT_EQ(request.SamplesRead, 0u);
    request = {sizeof request, 0, 10, 0, 0, all.data()};
    EXPECT_EQ(fresh.ReadAudio(request), KM_E_FAIL);  // BufferSize 0
    request = {sizeof request + 1, 0, 10, 0, 2000, all.data()};
    EXPECT_EQ(fresh.ReadAudio(request), KM_E_FAIL);
}

// ---- Scripted sources --------------------------------------------------------------

class DirectShowReaderScripted : public ::testing::Test {
protected:
    // Each graph (one per driver) gets a source of its own made by make.
    void Use(std::function<TScriptedSource*()> make) {
        Graph.Control.MakeSource = [this, make](const std::u16string&) -> IBaseFilter* {
            Sources.emplace_back(make());
            return Sources.back().get();
        };
    }
    // Sources outlive the graphs that hold them.
    std::vector<std::unique_ptr<TScriptedSource>> Sources;
    TGraphOverride Graph;
};

TEST_F(DirectShowReaderScripted, PastTheLastRecordTheLastPictureOrBlack) {
    TWatchdog watchdog(30s);
    Use([] {
        TScriptedSource* source = TScriptedSource::Video(4, 2, 400'000, 1.0);
        source->AddFrames(8);
        return source;
    });
    {
        THandle file("eight frames");
        ASSERT_EQ(file.Status(), 0u);
        ASSERT_EQ(uint64_t(file.Video().Length), 25u);
        for (uint64_t n = 0; n < 8; ++n) EXPECT_EQ(file.Frame(n), std::string(24, char(n + 1)));
        EXPECT_EQ(file.Frame(8), std::string(24, char(8)));    // the last record again
        EXPECT_EQ(file.Frame(20), std::string(24, char(8)));
        EXPECT_EQ(Graph.Control.SeekCount(), 0u);
    }
    {
        // Frame 24 from the start seeks past the last record: nothing there, black.
        THandle file("eight frames");
        EXPECT_EQ(file.Frame(24), std::string(24, '\0'));
        EXPECT_EQ(Graph.Control.SeekCount(), 1u);
        EXPECT_EQ(file.Frame(23), std::string(24, '\0'));
    }
}

TEST_F(DirectShowReaderScripted, ATopDownPictureIsWrittenTopRowFirst) {
    TWatchdog watchdog(30s);
    for (const int32_t height : {3, -3}) {
        SCOPED_TRACE(height);
        Use([height] {
            TScriptedSource* source = TScriptedSource::Video(2, height, 400'000, 0.04);
            // Rows in memory: 8 bytes each (6 of pixels, 2 of padding), 'a', 'b', 'c'.
            std::vector<BYTE> rows;
            for (char c : {'a', 'b', 'c'}) rows.insert(rows.end(), 8, BYTE(c));
            source->Samples.push_back({0, 400'000, rows, true});
            return source;
        });
        THandle file("three rows");
        ASSERT_EQ(file.Status(), 0u);
        EXPECT_EQ(file.Video().Height, 3u);
        VideoReadRequest request{sizeof request, 0, nullptr, 8};
        std::vector<uint8_t> buffer(24);
        request.Buffer = buffer.data();
        ASSERT_EQ(Reader::Read(file.Handle(), KM_STREAM_VIDEO, &request), 0u);
        // A bottom-up source holds its top row last; rows keep their full stride.
        const std::string top = height > 0 ? "cccccccc" : "aaaaaaaa";
        const std::string bottom = height > 0 ? "aaaaaaaa" : "cccccccc";
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 8), top);
        EXPECT_EQ(std::string(buffer.begin() + 16, buffer.end()), bottom);
    }
}

TEST_F(DirectShowReaderScripted, AudioGapsAndTheEndAreSilence) {
    TWatchdog watchdog(30s);
    for (const uint16_t bits : {8, 16}) {
        SCOPED_TRACE(bits);
        Use([bits] {
            TScriptedSource* source = TScriptedSource::Audio(1, 8000, bits, 0.0625);  // 500 samples
            source->AddAudio(0, 100, 0x40);
            source->AddAudio(200, 100, 0x41);
            return source;
        });
        THandle file("tone with a gap");
        ASSERT_EQ(file.Status(), 0u);
        EXPECT_EQ(file.Streams(), uint32_t(KM_STREAM_AUDIO));
        const size_t block = bits / 8;
        const char silence = bits == 8 ? char(128) : 0;
        uint32_t read = 0;
        const std::string all = file.Audio(0, 1000, 1000, &read);
        EXPECT_EQ(read, 500u);
        const std::string expected = std::string(100 * block, 0x40) + std::string(100 * block, silence) +
                                     std::string(100 * block, 0x41) + std::string(200 * block, silence);
        EXPECT_EQ(all, expected);
        // Fewer samples than the buffer holds: no more than asked.
        EXPECT_EQ(file.Audio(150, 20, 1000, &read), std::string(20 * block, silence));
        EXPECT_EQ(read, 20u);
    }
}

TEST_F(DirectShowReaderScripted, AFileNeitherGraphCanUseDoesNotOpen) {
    TWatchdog watchdog(30s);
    Use([] { return TScriptedSource::Video(4, 2, 400'000, 0); });  // no length: neither driver takes it
    THandle file("nothing");
    EXPECT_EQ(file.Status(), KM_E_FAIL);
}

// ---- Whole conversions ----------------------------------------------------------------

#ifdef KOMRI_CONVERT_EXE
TEST_F(DirectShowReader, FilesOfManyKindsConvertAsFFmpegDecodesThem) {
    TWatchdog watchdog(240s);
    for (const TMediaRecipe& recipe : ContainerRecipes()) {
        SCOPED_TRACE(recipe.Name);
        const std::string input = MakeMedia(*Dir, recipe);
        ASSERT_FALSE(input.empty());
        std::string info;
        ASSERT_EQ(RunCommand(std::string(KOMRI_CONVERT_EXE) + " --info " + ShellQuote(input), &info), 0);
        EXPECT_NE(info.find("DSHOW"), std::string::npos) << info;
        const std::string output = Dir->File(recipe.Name + ".avi");
        ASSERT_EQ(RunCommand(std::string(KOMRI_CONVERT_EXE) + " -q --uncompressed -o " + ShellQuote(output) + " " +
                             ShellQuote(input) + " >/dev/null"),
                  0);
        THandle file(input);
        EXPECT_EQ(FFprobeFrameCount(output), long(file.Video().Length));
        // Against every picture ffmpeg decodes, once: a stream that starts
        // later than the other shows its first picture until then.
        const std::string ours = WithoutRepeats(FFmpegVideo(output, {.EveryPicture = true}), 160 * 120 * 3);
        const std::string theirs = WithoutRepeats(FFmpegVideo(input, {.EveryPicture = true}), 160 * 120 * 3);
        EXPECT_GE(PSNR(ours, theirs), 40.0) << ours.size() << " bytes against " << theirs.size();
        if (!recipe.HasAudio) continue;
        // Every decoded sample, after a lead of silence where the audio starts later.
        const size_t converted = FFmpegAudio(output, "s16le").size() / 2;
        const size_t source = FFmpegAudio(input, "s16le").size() / 2;
        EXPECT_EQ(converted, size_t(file.Audio().Length));
        EXPECT_GE(converted, source);
        EXPECT_LE(converted, source + 44100 / 10);
    }
}

// komri-convert's AVI and the ffmpeg command's: the same pictures, frame for
// frame, and as many samples (each as ffmpeg reads the two files back).
struct TConversions {
    std::string Ours, Theirs;
};
TConversions ConvertBoth(const TTempDir& dir, const std::string& input) {
    TConversions out{dir.File("ours-" + ExtractFileName(input) + ".avi"), dir.File("theirs-" + ExtractFileName(input) + ".avi")};
    EXPECT_EQ(RunCommand(std::string(KOMRI_CONVERT_EXE) + " -q --uncompressed -o " + ShellQuote(out.Ours) + " " +
                         ShellQuote(input) + " >/dev/null"),
              0);
    EXPECT_TRUE(MakeWithFFmpeg("-i " + ShellQuote(input) + " -c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le " +
                               ShellQuote(out.Theirs)));
    return out;
}

TEST_F(DirectShowReader, TimelinesMatchFFmpegsConversion) {
    TWatchdog watchdog(240s);
    const std::string inputs = TestSourceInputs(3.0, 25, "160x120", 48000);
    const std::string segment = MakeMedia(*Dir, "segment.ts", inputs + " -c:v libx264 -pix_fmt yuv420p -c:a mp2");
    ASSERT_FALSE(segment.empty());
    // Two segments joined byte for byte: the second's timestamps start again,
    // or jump a hundred seconds ahead.
    const std::string later =
        MakeMedia(*Dir, "later.ts", inputs + " -c:v libx264 -pix_fmt yuv420p -c:a mp2 -output_ts_offset 100");
    ASSERT_FALSE(later.empty());
    auto join = [&](const std::string& name, const std::string& second) {
        std::vector<uint8_t> bytes = ReadFileBytes(segment), more = ReadFileBytes(second);
        bytes.insert(bytes.end(), more.begin(), more.end());
        WriteFileBytes(Dir->File(name), bytes);
        return Dir->File(name);
    };
    const std::string joined = join("joined.ts", segment), jumping = join("jumping.ts", later);
    const std::string upright = MakeMedia(*Dir, "upright.mp4", TestSourceInputs(1.0) + " -c:v libx264 -c:a aac");
    ASSERT_FALSE(upright.empty());
    struct Case {
        std::string Input;
        long Frames;     // where the timeline is known: frames in both files
        long Samples;    // and samples
    };
    const std::string video = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 ";
    const std::vector<Case> cases = {
        {MakeMedia(*Dir, "elementary.m2v", video + "-c:v mpeg2video -bf 2"), 50, 0},
        {MakeMedia(*Dir, "late-pictures.mpg", video + "-c:v mpeg2video -bf 2 -f vob"), 50, 0},
        {MakeMedia(*Dir, "elementary.h264", video + "-c:v libx264"), 50, 0},
        {MakeMedia(*Dir, "elementary.hevc", video + "-c:v libx265 -x265-params log-level=none"), 50, 0},
        {joined, 150, 288000},
        {jumping, 150, 288000},
        {MakeMedia(*Dir, "turned.mp4", "-i " + ShellQuote(upright) + " -c copy -metadata:s:v:0 rotate=90"), 25, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Input);
        ASSERT_FALSE(c.Input.empty());
        const TConversions avi = ConvertBoth(*Dir, c.Input);
        const std::string ours = FFmpegVideo(avi.Ours, {.EveryPicture = true}), theirs = FFmpegVideo(avi.Theirs, {.EveryPicture = true});
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs) << "PSNR " << PSNR(ours, theirs);
        EXPECT_EQ(FFprobeFrameCount(avi.Ours), c.Frames);
        if (c.Samples == 0) continue;
        const size_t samples = FFmpegAudio(avi.Ours, "s16le").size() / 2;
        EXPECT_EQ(samples, FFmpegAudio(avi.Theirs, "s16le").size() / 2);
        if (c.Samples > 0) {
            EXPECT_EQ(long(samples), c.Samples);
        }
    }
}

// Audio of an hour, or ten minutes, has its whole length (made cheap: a low
// rate, silence for the hour).
TEST_F(DirectShowReader, LongAudioHasItsWholeLength) {
    TWatchdog watchdog(120s);
    const std::string mp3 =
        MakeMedia(*Dir, "ten-minutes.mp3", "-f lavfi -i sine=frequency=300:sample_rate=8000:duration=600 -c:a libmp3lame -b:a 8k");
    const std::string flac = MakeMedia(*Dir, "an-hour.flac", "-f lavfi -i anullsrc=r=8000:cl=mono -t 3600 -c:a flac");
    ASSERT_FALSE(mp3.empty() || flac.empty());
    THandle ten(mp3);
    EXPECT_EQ(uint64_t(ten.Audio().Length), FFmpegAudio(mp3, "s16le").size() / 2);
    THandle hour(flac);
    EXPECT_EQ(uint64_t(hour.Audio().Length), 3600u * 8000u);
    // The last samples are there to read, after a seek to them.
    uint32_t read = 0;
    hour.Audio(3600u * 8000u - 100, 1000, 1000, &read);
    EXPECT_EQ(read, 100u);
    // The command line tells the length, and why the rate of a video is what it is.
    std::string info;
    ASSERT_EQ(RunCommand(std::string(KOMRI_CONVERT_EXE) + " --info " + ShellQuote(flac), &info), 0);
    EXPECT_NE(info.find("28800000 samples, 3600.000 s"), std::string::npos) << info;
    ASSERT_EQ(RunCommand(std::string(KOMRI_CONVERT_EXE) + " --info " + ShellQuote(LongClip()), &info), 0);
    EXPECT_NE(info.find("rate: the rate the stream declares"), std::string::npos) << info;
}

TEST_F(DirectShowReader, NoiseNamedAsAMovieFailsToOpen) {
    std::vector<uint8_t> noise(100'000);
    std::mt19937 random(11);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    const std::string path = Dir->File("noise.mp4");
    WriteFileBytes(path, noise);
    std::string out;
    EXPECT_NE(RunCommand(std::string(KOMRI_CONVERT_EXE) + " --info " + ShellQuote(path) + " 2>&1", &out), 0);
    EXPECT_NE(out.find(Format(SKMCannotOpen, path.c_str())), std::string::npos) << out;
}
#endif

// ---- The timeline -------------------------------------------------------------------

// 240 frames at each common rate give 240 frames at that exact rate.
TEST_F(DirectShowReader, CommonRatesGiveTheirFramesExactly) {
    TWatchdog watchdog(240s);
    struct Rate {
        const char* Text;
        uint32_t Rate, Scale;
    };
    const Rate rates[] = {{"24000/1001", 24000, 1001}, {"25", 25, 1},         {"30000/1001", 30000, 1001}, {"30", 30, 1},
                          {"60000/1001", 60000, 1001}, {"60", 60, 1},         {"120", 120, 1}};
    const char* containers[][2] = {{"mp4", "-c:v libx264 -preset ultrafast"},
                                   {"webm", "-c:v libvpx -deadline realtime -cpu-used 8"}};
    for (const Rate& rate : rates)
        for (const auto& container : containers) {
            const std::string name = std::string("rate-") + std::to_string(rate.Rate) + "-" + std::to_string(rate.Scale) +
                                     "." + container[0];
            SCOPED_TRACE(name);
            const std::string path = MakeMedia(*Dir, name,
                                               std::string("-f lavfi -i testsrc2=size=64x48:rate=") + rate.Text +
                                                   " -frames:v 240 " + container[1]);
            ASSERT_FALSE(path.empty());
            THandle file(path);
            ASSERT_EQ(file.Status(), 0u);
            const VideoStreamInfoRecord info = file.Video();
            EXPECT_EQ(uint64_t(info.Length), 240u);
            EXPECT_EQ(info.Rate, rate.Rate);
            EXPECT_EQ(info.Scale, rate.Scale);
            EXPECT_TRUE(file.AllFrames() == FFmpegVideo(path, {.EveryPicture = true}));
        }
}

// Rates of hundreds of frames a second are kept, with every picture.
TEST_F(DirectShowReader, HighDeclaredRatesKeepEveryPicture) {
    TWatchdog watchdog(120s);
    for (const auto& [name, rate] : {std::pair<const char*, uint32_t>{"fast.mov", 300}, {"faster.mp4", 1000}}) {
        SCOPED_TRACE(name);
        const std::string path = MakeMedia(*Dir, name, "-f lavfi -i testsrc2=size=32x16:rate=" + std::to_string(rate) +
                                                           ":duration=0.5 -c:v libx264 -preset ultrafast");
        ASSERT_FALSE(path.empty());
        THandle file(path);
        const VideoStreamInfoRecord info = file.Video();
        EXPECT_EQ(info.Rate, rate);
        EXPECT_EQ(info.Scale, 1u);
        EXPECT_EQ(uint64_t(info.Length), uint64_t(rate / 2));
        EXPECT_TRUE(file.AllFrames() == FFmpegVideo(path, {.EveryPicture = true}));
    }
}

// Pictures without a steady rate: every one is shown, and the frames stay within
// 1.5 a picture; a frame read at random is the one read in order.
TEST_F(DirectShowReader, VariableRatesKeepEveryPictureWithinTheBound) {
    TWatchdog watchdog(120s);
    const std::string p24 = MakeMedia(*Dir, "part24.mp4", "-f lavfi -i testsrc2=size=64x48:rate=24:duration=1 -c:v libx264 "
                                                          "-video_track_timescale 96000");
    const std::string p48 = MakeMedia(*Dir, "part48.mp4", "-f lavfi -i testsrc2=size=64x48:rate=48:duration=1 -c:v libx264 "
                                                          "-video_track_timescale 96000");
    ASSERT_FALSE(p24.empty() || p48.empty());
    const std::string list = Dir->File("parts.txt");
    WriteFileText(list, "file '" + p24 + "'\nfile '" + p48 + "'\n");
    const std::string joined = MakeMedia(*Dir, "joined.mp4", "-f concat -safe 0 -i " + ShellQuote(list) + " -c copy");
    const std::string joinedMkv = MakeMedia(*Dir, "joined.mkv", "-f concat -safe 0 -i " + ShellQuote(list) + " -c copy");
    const std::string gap = MakeMedia(*Dir, "gap.mkv", "-f lavfi -i testsrc2=size=64x48:rate=25:duration=3 "
                                                       "-vf select='not(between(n\\,20\\,40))' -vsync vfr -c:v libx264");
    const size_t frameBytes = 64 * 48 * 3;
    for (const std::string& path : {joined, joinedMkv, gap}) {
        SCOPED_TRACE(path);
        ASSERT_FALSE(path.empty());
        THandle file(path);
        const std::string theirs = FFmpegVideo(path, {.EveryPicture = true});
        const size_t pictures = theirs.size() / frameBytes;
        const VideoStreamInfoRecord info = file.Video();
        EXPECT_LE(uint64_t(info.Length), pictures * 3 / 2 + 1);
        const std::string ours = file.AllFrames();
        EXPECT_TRUE(WithoutRepeats(ours, frameBytes) == WithoutRepeats(theirs, frameBytes));
        THandle random(path);
        std::mt19937 pick(9);
        for (int i = 0; i < 12; ++i) {
            const uint64_t n = pick() % info.Length;
            EXPECT_TRUE(random.Frame(n) == FramesOf(ours, frameBytes, n)) << n;
        }
    }
}

// The samples ffmpeg decodes, no more and no fewer: encoder delay and padding trimmed.
TEST_F(DirectShowReader, AudioHasTheSamplesFFmpegDecodes) {
    TWatchdog watchdog(120s);
    for (const char* spec : {"tone.mp3|-c:a libmp3lame", "tone.opus|-c:a libopus", "tone.m4a|-c:a aac",
                             "tone.aac|-c:a aac", "tone.mp2|-c:a mp2"}) {
        const std::string name(spec, std::strchr(spec, '|'));
        SCOPED_TRACE(name);
        const std::string path =
            MakeMedia(*Dir, name, std::string("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ") +
                                      (std::strchr(spec, '|') + 1));
        ASSERT_FALSE(path.empty());
        THandle file(path);
        const std::string decoded = FFmpegAudio(path, "s16le");
        EXPECT_EQ(uint64_t(file.Audio().Length), decoded.size() / 2);
        EXPECT_TRUE(file.AllAudio() == decoded);
    }
}

// Opening reads the file once and decodes no picture; the video graph starts
// with the first picture read.
TEST_F(DirectShowReader, OpeningProbesTheFileOnceAndDecodesNothing) {
    TWatchdog watchdog(60s);
    const int watcher = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watcher, 0);
    ASSERT_GE(inotify_add_watch(watcher, LongClip().c_str(), IN_OPEN), 0);
    auto opens = [&] {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(watcher, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n; at += ssize_t(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buffer + at)->len))
                ++count;
        return count;
    };
    {
        THandle file(LongClip());
        ASSERT_EQ(file.Status(), 0u);
        EXPECT_EQ(uint64_t(file.Video().Length), 125u);
        EXPECT_GT(uint64_t(file.Audio().Length), 0u);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(opens(), 1);
        file.Frame(0);
        EXPECT_EQ(opens(), 1);  // the video's decoder
    }
    close(watcher);
}

// A graph that stops without ending fails the read; closing during a long
// seek ends it at once.
TEST_F(DirectShowReaderScripted, AStalledGraphFailsTheRead) {
    TWatchdog watchdog(30s);
    TDSGetSample::SetDefaultWaitLimit(200);
    Use([] {
        TScriptedSource* source = TScriptedSource::Video(4, 2, 400'000, 1.0);
        source->AddFrames(3);
        source->EndOfStreamAtEnd = false;
        return source;
    });
    {
        THandle file("stalls after three frames");
        ASSERT_EQ(file.Status(), 0u);
        std::string rows;
        EXPECT_EQ(file.Frame(1, rows), 0u);
        EXPECT_EQ(file.Frame(2, rows), KM_E_FAIL);  // its end never comes
    }
    TDSGetSample::SetDefaultWaitLimit(TDSGetSample::DefaultWaitLimitMs);
}

namespace {
double ProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
}  // namespace

TEST_F(DirectShowReader, ClosingDuringALongSeekReturnsAtOnce) {
    TWatchdog watchdog(60s);
    const std::string path = MakeMedia(*Dir, "one-key-long.mp4", "-f lavfi -i testsrc2=size=640x360:rate=25:duration=40 "
                                                                  "-c:v libx264 -preset ultrafast -g 2000");
    ASSERT_FALSE(path.empty());
    auto file = std::make_unique<THandle>(path);
    ASSERT_EQ(file->Status(), 0u);
    std::atomic<uint32_t> status{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::string rows;
        status = file->Frame(980, rows);
        done = true;
    });
    // Well into decoding the 980 frames before it (about half a second of
    // processor time): judged by the work done, not by the clock, so that a
    // fast machine does not finish first and a slow one has started.
    const double started = ProcessorSeconds();
    while (!done && ProcessorSeconds() - started < 0.1) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(done);
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(Reader::Close(file->Handle()), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, 100ms);
    reader.join();
    EXPECT_EQ(status, KM_E_FAIL);
    file->Forget();
}

// Real files made by other projects: every picture the reader gives, in
// order, is one ffmpeg decodes (repeats that fill the frame rate aside).
TEST_F(DirectShowReader, CorpusFilesReadAsFFmpegDecodesThem) {
    if (CorpusPath("mov").empty()) GTEST_SKIP() << "corpus not found at " << KOMRI_CORPUS_DIR;
    TWatchdog watchdog(240s);
    const char* names[] = {
        "mpeg/ft_fixture.ps.mpg", "mpeg/ft_fixture2.mpg", "mpeg/fc_sample.mpeg", "mov/ft_fixture-mjpeg.mov",
        "mov/opf_photo-jpeg.mov", "mov/opf_dvcpro-pal-interlaced.mov", "mov/mediaarea_Demo_DV_720x480_CC.15frames.mov",
        "asf/ft_fixture.asf",     "asf/ft_fixture.wmv.asf", "dv/exiftool_DV_fragment.dv",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path = CorpusPath(name);
        THandle file(path);
        ASSERT_EQ(file.Status(), 0u);
        if (file.Streams() & KM_STREAM_VIDEO) {
            const VideoStreamInfoRecord info = file.Video();
            const size_t frameBytes = size_t(info.Width) * info.Height * 3;
            const std::string theirs = FFmpegVideo(path, {.EveryPicture = true});
            size_t matched = 0;
            std::string previous;
            for (uint64_t n = 0; n < info.Length; ++n) {
                const std::string picture = file.Frame(n);
                if (picture == previous) continue;
                previous = picture;
                while (matched * frameBytes < theirs.size() && FramesOf(theirs, frameBytes, matched) != picture) ++matched;
                ASSERT_LT(matched * frameBytes, theirs.size()) << "frame " << n << " is none that ffmpeg decodes";
            }
        }
        if (file.Streams() & KM_STREAM_AUDIO) {
            const AudioStreamInfoRecord info = file.Audio();
            uint32_t read = 0;
            uint64_t total = 0;
            for (uint64_t p = 0; p < info.Length; p += read, total += read) {
                file.Audio(p, 16384, 16384, &read);
                if (read == 0) break;
            }
            EXPECT_EQ(total, uint64_t(info.Length));
        }
    }
    // Header objects only: refused.
    EXPECT_EQ(THandle(CorpusPath("asf/exiftool_ASF.wmv")).Status(), KM_E_FAIL);
}

#ifdef KOMRI_CONVERT_EXE
// Real files: elementary MPEG video converts as ffmpeg converts it; the ASF
// without a rate keeps every picture within the bound; the WMV has its video.
TEST_F(DirectShowReader, CorpusTimelines) {
    if (CorpusPath("mpeg").empty()) GTEST_SKIP() << "corpus not found at " << KOMRI_CORPUS_DIR;
    TWatchdog watchdog(240s);
    for (const char* name : {"mpeg/ft_fixture2.mpg", "mpeg/ft_fixture.mpg"}) {
        SCOPED_TRACE(name);
        const TConversions avi = ConvertBoth(*Dir, CorpusPath(name));
        const std::string ours = FFmpegVideo(avi.Ours, {.EveryPicture = true}), theirs = FFmpegVideo(avi.Theirs, {.EveryPicture = true});
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
        EXPECT_EQ(FFprobeFrameCount(avi.Ours), FFprobeFrameCount(CorpusPath(name)));
    }
    const std::string asf = CorpusPath("asf/ft_fixture.asf");
    THandle file(asf);
    const std::string theirs = FFmpegVideo(asf, {.EveryPicture = true});
    const size_t frameBytes = 160 * 120 * 3;
    ASSERT_EQ(theirs.size(), 153 * frameBytes);
    EXPECT_LE(uint64_t(file.Video().Length), 230u);
    EXPECT_TRUE(WithoutRepeats(file.AllFrames(), frameBytes) == WithoutRepeats(theirs, frameBytes));
    THandle wmv(CorpusPath("asf/ft_fixture.wmv.asf"));
    EXPECT_EQ(wmv.Streams(), 3u);
    EXPECT_TRUE(wmv.AllFrames() == FFmpegVideo(CorpusPath("asf/ft_fixture.wmv.asf"), {.EveryPicture = true}));
}
#endif

}  // namespace
