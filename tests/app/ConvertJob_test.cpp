/*
 * The tests run whole conversion jobs through RunConvertBatch and then judge the AVI file left on
 * disk, the job's status text and what the fake host was shown. Input comes from generated pattern
 * files, from a scripted reader built into this program, or from reader libraries that crash,
 * refuse or hang. The scripted reader takes its behaviour from one global, Script, which the
 * fixture resets before each test and which table-driven tests reset again per case. The written
 * file is parsed with WalkAVI and, where ffmpeg is present, also decoded or probed with it, so the
 * writer is not judged by its own code alone.
 */
#include "app/ConvertJob.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Format.h"
#include "base/System.h"
#include "platform/avifile/AVIFileWriter.h"
#include "plugin/KOMRI_Manager.h"
#include "plugins/ReaderCommon.h"
#include "readers/AVIReader.h"
#include "readers/KOMRI_Plugin.h"
#include "support/AVIFixtures.h"
#include "support/AVIWalk.h"
#include "support/BadInputs.h"
#include "support/FFmpegOracle.h"
#include "support/ReaderHosts.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

namespace {

// The array reference of length 5 accepts just four characters plus the terminating zero, so a tag
// of another length does not compile.
constexpr uint32_t Tag(const char (&s)[5]) { return MakeFourCC(s); }

// ---------------------------------------------------------------------------
// A reader built into the test, for what the test-pattern reader cannot do:
// failing chosen reads, odd stream records, counting calls. Opens "*.job".

struct TScript {
    // Streams decides what the reader says the file contains; Video and Audio are handed out
    // unchanged as its stream records. The defaults describe ten 16 x 8 frames of 24 bits at 25/1
    // and 1,000 samples of 8 kHz mono 16-bit sound.
    uint32_t Streams = KM_STREAM_VIDEO | KM_STREAM_AUDIO;
    VideoStreamInfoRecord Video{sizeof(VideoStreamInfoRecord), 10, 25, 1, 16, 8, 24};
    AudioStreamInfoRecord Audio{sizeof(AudioStreamInfoRecord), 1000, 8000, 1, 1, 16, 2};
    // Frame numbers whose read returns an error. The records still announce these frames, so the
    // engine has to cope with the gap.
    std::vector<int64_t> FailFrames;
    // Compared with the first sample of a read, not with the samples inside it. With 40000 and
    // reads of 32,768, the read at 32768 still delivers everything up to 65536, and the one at
    // 65536 fails.
    uint64_t AudioFailAt = UINT64_MAX;
    uint64_t AudioEndsAt = UINT64_MAX;  // no samples from here on
    int Opens = 0, Closes = 0, VideoReads = 0;
    std::vector<uint32_t> AudioCounts;
};
// The plugin interface passes plain functions without a context pointer, so the script has to be a
// global. A test that changes it in a loop must assign a fresh TScript first, or counters and
// settings carry over from the previous case.
TScript Script;

// Judges the name alone and never touches the disk, so tests can use paths of files that do not
// exist. Opens counts accepted names only; a refused name leaves it unchanged. The handle is a
// constant because every open shares the one Script.
uint32_t ScriptOpen(const char* name, KMHandle* handle) {
    if (!test_readers::HasExtension(name, ".job")) return KM_E_FAIL;
    ++Script.Opens;
    *handle = 1;
    return 0;
}
uint32_t ScriptClose(KMHandle) {
    ++Script.Closes;
    return 0;
}
uint32_t ScriptFileInfo(KMHandle, FileInfoRecord* info) {
    info->Streams = Script.Streams;
    return 0;
}
// Copies the whole record, including the size in its first field, so a test can announce values
// that no real file would have.
uint32_t ScriptStreamInfo(KMHandle, uint32_t type, void* info) {
    if (type == KM_STREAM_VIDEO) std::memcpy(info, &Script.Video, sizeof Script.Video);
    if (type == KM_STREAM_AUDIO) std::memcpy(info, &Script.Audio, sizeof Script.Audio);
    return 0;
}
uint32_t ScriptRead(KMHandle, uint32_t type, void* request) {
    if (type == KM_STREAM_VIDEO) {
        auto* r = static_cast<VideoReadRequest*>(request);
        ++Script.VideoReads;
        // The read was counted before this check, so VideoReads includes failed reads and would
        // also reveal a retry.
        if (std::count(Script.FailFrames.begin(), Script.FailFrames.end(), int64_t(r->FrameNumber))) return KM_E_FAIL;
        int w = int(Script.Video.Width), h = int(Script.Video.Height);
        for (int y = 0; y < h; ++y) {
            // The offset is computed in ptrdiff_t because the pitch is signed: with a negative
            // pitch the rows run upwards in memory from Buffer.
            uint8_t* row = static_cast<uint8_t*>(r->Buffer) + ptrdiff_t(y) * r->Pitch;
            for (int x = 0; x < w; ++x) PatternPixel(w, h, int64_t(r->FrameNumber), x, y, row + x * 3);
        }
        return 0;
    }
    // Whatever is not video is taken as an audio request.
    auto* r = static_cast<AudioReadRequest*>(request);
    // Recorded before the failure check, so the size of a read that fails appears in the list too.
    Script.AudioCounts.push_back(r->SampleCount);
    if (r->SamplePosition >= Script.AudioFailAt) return KM_E_FAIL;
    uint32_t block = Script.Audio.BlockAlign;
    // The stream record goes on announcing Audio.Length while AudioEndsAt cuts the delivery, which
    // makes a reader that promises more than it gives. Such a read succeeds with a smaller count,
    // unlike one stopped by AudioFailAt.
    const uint32_t n = test_readers::BlocksToDeliver(*r, std::min(Script.Audio.Length, Script.AudioEndsAt), block);
    // Each byte depends on its absolute position in the stream, so the same sample has the same
    // value however the reads are divided. At position 1 with 2-byte blocks the first byte is 2 *
    // 7 + 3 = 17.
    for (uint64_t i = 0; i < n * block; ++i)
        static_cast<uint8_t*>(r->Buffer)[i] = uint8_t((r->SamplePosition * block + i) * 7 + 3);
    r->SamplesRead = n;
    return 0;
}
uint32_t ScriptInfo(PluginInfoRecord* info) {
    return test_readers::FillPluginInfo(info, 1, KM_STREAM_VIDEO | KM_STREAM_AUDIO, "Scripted test reader",
                                        "Scripted(*.job)|*.job");
}
uint32_t ScriptFunctions(PluginFunctionTable* table) {
    return test_readers::FillFunctionTable(table, ScriptOpen, ScriptClose, ScriptFileInfo, ScriptStreamInfo, ScriptRead);
}
const TKM_PluginClass ScriptClass{ScriptInfo, ScriptFunctions, nullptr, 0, 0, "Scripted"};

// ---------------------------------------------------------------------------
// The caller of the engine, with a clock the test drives.

class TFakeHost : public TConvertJobHost {
public:
    // Both lists grow together, so the same index gives the text and the percentage of one
    // refresh.
    void RefreshJobRow(TConvertJobItem& job) override {
        Shown.push_back(job.Status);
        ShownProgress.push_back(job.Progress);
    }
    // The count goes up before the callback runs, so a callback that tests Processed == 3 acts
    // during the third call.
    void ProcessMessages() override {
        ++Processed;
        if (OnProcess) OnProcess();
    }
    bool AbortRequested() override { return Abort; }
    // Returns the time before the step is added: the first reading is exactly Now as the test set
    // it. The unsigned sum wraps past 2^32, as a real tick counter does.
    uint32_t TickCount() override {
        uint32_t now = Now;
        Now += Step;
        return now;
    }

    uint32_t Now = 100000;
    // The default is far above the 200 ms update interval, so tests that leave it alone get an
    // update after every frame and can count on that to time an abort.
    uint32_t Step = 1000;  // every reading of the clock moves it on
    bool Abort = false;
    int Processed = 0;
    std::function<void()> OnProcess;
    std::vector<std::string> Shown;
    std::vector<double> ShownProgress;  // the job's percentage at each of them
};


class ConvertJobTest : public ::testing::Test {
protected:
    // Registers the pattern reader and the scripted one for every test. Script is reset here
    // because it outlives the fixture, and a test must not see what the one before it left behind.
    ConvertJobTest() : Plugins(Dir.File("registry.ini"), "") {
        Plugins.AddPluginFile(KOMRI_TESTPATTERN_KMP);
        Plugins.RegisterBuiltin(ScriptClass);
        Script = TScript{};
    }

    // A second call with the same name overwrites the first file, which loops over cases rely on.
    std::string Pattern(const std::string& name, const std::string& body) {
        std::string path = Dir.File(name + ".kmtest");
        WriteFileText(path, body);
        return path;
    }

    // The output is always the same out.avi, so a second job in one batch needs an OutputFile of
    // its own or it would overwrite the first.
    TConvertJobItem Job(const std::string& input, bool video, bool audio, bool reference) {
        TConvertJobItem job;
        job.InputFile = input;
        job.OutputFile = Dir.File("out.avi");
        job.VideoOutput = video;
        job.AudioOutput = audio;
        job.ReferenceVideo = reference;
        return job;
    }

    // Runs one job as the batch does and returns its final status.
    std::string Run(TConvertJobItem& job) {
        // The batch takes pointers and writes the status into the caller's job, so the result can
        // be read after it returns. An EAbort passes straight through this method, so tests that
        // abort call RunConvertBatch themselves.
        std::vector<TConvertJobItem*> jobs{&job};
        RunConvertBatch(jobs, Host, Plugins);
        return job.Status;
    }

    // Order matters: Plugins is initialised with a path from Dir, so Dir must be declared first.
    // It is then also destroyed last, after the plugin list that was given a file in it.
    TTempDir Dir;
    TKMPluginList Plugins;
    TFakeHost Host;
};

// A reference job stores no pixels: each chunk is a 10-byte head followed by the input's path,
// while the stream format still gives the real picture size. The reader's 30000/1001 must arrive
// as that pair, not rounded to a single number.
TEST_F(ConvertJobTest, ReferenceFramesCarryPathAndFrameNumber) {
    std::string input = Pattern("three", "width=16\nheight=8\nframes=3\nrate=30000\nscale=1001\n");
    TConvertJobItem job = Job(input, true, false, true);
    ASSERT_EQ(Run(job), SJobCompleted);
    EXPECT_EQ(Host.Shown.front(), SJobOpening);

    TAVIWalk walk = WalkAVI(job.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams.size(), 1u);
    const TWalkStream& v = walk.Streams[0];
    EXPECT_EQ(v.Handler, Tag("KOMR"));
    EXPECT_EQ(v.ChunkId, Tag("00dc"));
    EXPECT_EQ(v.Rate, 30000u);
    EXPECT_EQ(v.Scale, 1001u);
    EXPECT_EQ(v.SuggestedBufferSize, 1024u);
    BITMAPINFOHEADER bi;
    ASSERT_EQ(v.Format.size(), sizeof bi);
    std::memcpy(&bi, v.Format.data(), sizeof bi);
    EXPECT_EQ(bi.biBitCount, 24);
    EXPECT_EQ(bi.biCompression, Tag("komr"));
    EXPECT_EQ(bi.biWidth, 16);
    EXPECT_EQ(bi.biHeight, 8);
    ASSERT_EQ(v.Chunks.size(), 3u);
    for (int64_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> c = ReadWalkChunk(job.OutputFile, v.Chunks[size_t(i)]);
        // The exact size also proves that no terminating zero follows the path; its length is
        // known from the head alone.
        ASSERT_EQ(c.size(), input.size() + 10);
        ReferenceFrameRecord head;
        std::memcpy(&head, c.data(), sizeof head);
        // Fields of the packed record are read by value.
        int64_t frameNumber = head.FrameNumber;
        size_t pathLength = head.PathLength;
        EXPECT_EQ(frameNumber, i);
        EXPECT_EQ(pathLength, input.size());
        EXPECT_EQ(std::string(c.begin() + 10, c.end()), input);
    }
}

TEST_F(ConvertJobTest, UncompressedVideoAndAudioMatchTheGeneratedData) {
    REQUIRE_FFMPEG();
    // A row of 30 pixels takes 90 bytes and is padded to 92 in the file, so a frame is 20 * 92 =
    // 1,840 bytes. A width whose rows need no padding would not notice a mistake there.
    const int w = 30, h = 20;  // 90-byte rows: padded in the file
    // Two full blocks and a remainder: with 4-byte sample frames a 65,536-byte block holds 16,384
    // of them, and the last 1,000 make a chunk of 4,000 bytes.
    const uint64_t samples = 2 * 16384 + 1000;
    std::string input = Pattern("av", "width=30\nheight=20\nframes=4\nrate=25\naudio_rate=44100\nchannels=2\nbits=16\nsamples=" +
                                          std::to_string(samples) + "\n");
    TConvertJobItem job = Job(input, true, true, false);
    ASSERT_EQ(Run(job), SJobCompleted);

    TAVIWalk walk = WalkAVI(job.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams.size(), 2u);
    const TWalkStream& v = walk.Streams[0];
    const TWalkStream& a = walk.Streams[1];
    EXPECT_EQ(v.ChunkId, Tag("00db"));
    EXPECT_EQ(v.Handler, 0u);
    EXPECT_EQ(v.SuggestedBufferSize, 20u * 92u);
    EXPECT_EQ(a.ChunkId, Tag("01wb"));
    // For PCM the stream's scale is the block alignment and its rate the bytes per second: 44100 *
    // 4 = 176400, and 176400 / 4 gives back 44,100 samples a second.
    EXPECT_EQ(a.Scale, 4u);
    EXPECT_EQ(a.Rate, 176400u);
    EXPECT_EQ(a.SampleSize, 4u);
    // 65,536-byte blocks of 16,384 sample frames, the remainder last.
    ASSERT_EQ(a.Chunks.size(), 3u);
    EXPECT_EQ(a.Chunks[0].Size, 65536u);
    EXPECT_EQ(a.Chunks[1].Size, 65536u);
    EXPECT_EQ(a.Chunks[2].Size, 4000u);
    WAVEFORMATEX wf;
    ASSERT_EQ(a.Format.size(), sizeof wf);
    std::memcpy(&wf, a.Format.data(), sizeof wf);
    EXPECT_EQ(wf.nBlockAlign, 4);
    EXPECT_EQ(wf.nAvgBytesPerSec, 176400u);

    // The generated frames are joined in order and compared with the whole decoded output at once;
    // the size check comes first so that a missing frame is told apart from a wrong pixel.
    std::vector<uint8_t> expected;
    for (int i = 0; i < 4; ++i) {
        std::vector<uint8_t> f = TestPatternFrame(w, h, uint64_t(i));
        expected.insert(expected.end(), f.begin(), f.end());
    }
    std::vector<uint8_t> decoded = AsBytes(FFmpegVideo(job.OutputFile));
    ASSERT_EQ(decoded.size(), expected.size());
    EXPECT_TRUE(decoded == expected) << "pixels differ (or are upside down)";
    EXPECT_TRUE(AsBytes(FFmpegAudio(job.OutputFile, "s16le")) == TestPatternAudio(0, uint32_t(samples), 2, 16)) << "audio differs";
}

TEST_F(ConvertJobTest, StreamsAsTheJobAndTheFileHaveThem) {
    const std::string both = "width=8\nheight=8\nframes=2\nrate=25\naudio_rate=8000\nchannels=1\nbits=8\nsamples=100\n";
    struct Case {
        const char* name;
        std::string description;
        bool video, audio;
        // The two digits of a chunk id are the stream's position in this file, not its kind. Sound
        // on its own is therefore stream 00, where next to video it would be 01.
        std::vector<uint32_t> ids;
    } cases[] = {
        {"video only", both, true, false, {Tag("00db")}},
        {"audio only", both, false, true, {Tag("00wb")}},
        {"file without video", "audio_rate=8000\nchannels=1\nbits=8\nsamples=100\n", false, true, {Tag("00wb")}},
        {"file without audio", "width=8\nheight=8\nframes=2\nrate=25\n", true, false, {Tag("00db")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TConvertJobItem job = Job(Pattern("streams", c.description), c.video, c.audio, false);
        ASSERT_EQ(Run(job), SJobCompleted);
        TAVIWalk walk = WalkAVI(job.OutputFile);
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        ASSERT_EQ(walk.Streams.size(), c.ids.size());
        for (size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(walk.Streams[i].ChunkId, c.ids[i]);
    }
}

// Bits are divided by 8 before the channels are multiplied in. Two channels of 4 bits therefore
// give 0 * 2 = 0 and not 1, and one channel of 12 bits gives 1. Bits and channels are cut to 16
// bits before that: 0x10010 and 0x10002 become 16 and 2, hence 2 * 2 = 4.
TEST(MakePCMFormat, BlockAlignAndByteRate) {
    struct Case {
        uint32_t rate, bits, channels;
        uint16_t blockAlign, wantBits, wantChannels;
        uint32_t bytesPerSec;
    } cases[] = {
        {44100, 16, 2, 4, 16, 2, 176400},
        {8000, 12, 1, 1, 12, 1, 8000},
        {48000, 24, 6, 18, 24, 6, 864000},
        {22050, 4, 2, 0, 4, 2, 0},              // block alignment 0: the audio part divides by it
        {8000, 0x10010, 0x10002, 4, 16, 2, 32000},  // both cut to 16 bits
    };
    for (const Case& c : cases) {
        WAVEFORMATEX wf = MakePCMFormat(c.rate, c.bits, c.channels);
        EXPECT_EQ(wf.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(wf.nSamplesPerSec, c.rate);
        EXPECT_EQ(wf.nBlockAlign, c.blockAlign) << c.bits << " bits";
        EXPECT_EQ(wf.wBitsPerSample, c.wantBits);
        EXPECT_EQ(wf.nChannels, c.wantChannels);
        EXPECT_EQ(wf.nAvgBytesPerSec, c.bytesPerSec);
        EXPECT_EQ(wf.cbSize, 0);
    }
}

TEST_F(ConvertJobTest, FrameTheReaderFailsRepeatsThePreviousOne) {
    Script.FailFrames = {5};
    TConvertJobItem job = Job(Dir.File("clip.job"), true, false, false);
    ASSERT_EQ(Run(job), SJobCompleted);
    // One read per frame, the failed one included: a failure is not tried again.
    EXPECT_EQ(Script.VideoReads, 10);
    TAVIWalk walk = WalkAVI(job.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams[0].Chunks.size(), 10u);
    auto frame = [&](size_t i) { return ReadWalkChunk(job.OutputFile, walk.Streams[0].Chunks[i]); };
    EXPECT_EQ(frame(4), PatternFrameDIB(16, 8, 4));
    // The repeat is the last frame that was read, and frame 6 below shows that reading goes on
    // normally afterwards, with the numbering unshifted.
    EXPECT_EQ(frame(5), frame(4));
    EXPECT_EQ(frame(6), PatternFrameDIB(16, 8, 6));
}

// With a step of 60 the readings after an update stand at 60, 120, 180 and 240 ms, so the fourth
// frame after it is the next one shown: 0, 4, 8. With 100, the second stands at exactly 200, which
// is not enough, so every third frame is shown. The start 0xFFFFFF00 is 256 ms before the wrap,
// which the frames of the first few readings cross.
TEST_F(ConvertJobTest, ProgressIsThrottledOnTheTickCount) {
    struct Case {
        uint32_t start, step;  // every reading of the clock advances it by step
        std::vector<std::string> video;
    } cases[] = {
        // Frame 0 at once; then only when more than 200 ms passed since the
        // clock was read at the last update.
        {100000, 60, {"映像を出力中... 0.00%", "映像を出力中... 40.00%", "映像を出力中... 80.00%"}},
        {100000, 100, {"映像を出力中... 0.00%", "映像を出力中... 30.00%", "映像を出力中... 60.00%", "映像を出力中... 90.00%"}},
        // The first update does not depend on where the clock stands, nor on its wrapping.
        {0, 60, {"映像を出力中... 0.00%", "映像を出力中... 40.00%", "映像を出力中... 80.00%"}},
        {0xFFFFFF00u, 60, {"映像を出力中... 0.00%", "映像を出力中... 40.00%", "映像を出力中... 80.00%"}},
        {100000, 0, {"映像を出力中... 0.00%"}},
    };
    Script.Audio.Length = 40000;  // blocks of 32,768 mono 16-bit frames: 32,768 and 7,232
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // A new host drops the texts, percentages and counters of the previous case as well as its
        // clock.
        Host = TFakeHost{};
        Host.Now = c.start;
        Host.Step = c.step;
        TConvertJobItem job = Job(Dir.File("clip.job"), true, true, false);
        ASSERT_EQ(Run(job), SJobCompleted);
        // The audio share is 32768 / 40000 = 81.92%. The second block, at 100%, comes one step
        // after that update and is not shown; the completed status follows instead.
        std::vector<std::string> expected{SJobOpening};
        expected.insert(expected.end(), c.video.begin(), c.video.end());
        // The audio part starts its own count: its first block shows at once.
        expected.push_back("音声を出力中... 81.92%");
        expected.push_back(SJobCompleted);
        EXPECT_EQ(Host.Shown, expected);
        // The percentage for a progress bar is the one the text shows; 0 while opening.
        ASSERT_EQ(Host.ShownProgress.size(), expected.size());
        EXPECT_EQ(Host.ShownProgress.front(), 0);
        // The first entry is the opening text and the last the final status; neither holds a
        // percentage, so the loop leaves them out.
        for (size_t i = 1; i + 1 < expected.size(); ++i)
            EXPECT_TRUE(expected[i].ends_with(Format(" %.2f%%", Host.ShownProgress[i]))) << expected[i];
        // Once before the frames, then at every update.
        EXPECT_EQ(Host.Processed, int(expected.size()) - 1);
    }
}

TEST_F(ConvertJobTest, AbortDuringVideoKeepsTheFramesWritten) {
    REQUIRE_FFMPEG();
    std::string input = Pattern("long", "width=32\nheight=24\nframes=50\nrate=25\naudio_rate=8000\nchannels=1\nbits=16\nsamples=8000\n");
    TConvertJobItem first = Job(input, true, true, false);
    TConvertJobItem second = Job(input, true, true, false);
    second.OutputFile = Dir.File("second.avi");
    // A status set beforehand shows that the batch does not even mark jobs it never reached.
    second.Status = "前の状態";
    // Asked at the update after frame 1 (the 3rd time messages are processed).
    Host.OnProcess = [&] {
        if (Host.Processed == 3) Host.Abort = true;
    };
    std::vector<TConvertJobItem*> jobs{&first, &second};
    // An abort leaves the batch as an exception, unlike a failed job, so nothing after the current
    // job is started. The job's own status is still set and its file completed before the
    // exception gets here.
    EXPECT_THROW(RunConvertBatch(jobs, Host, Plugins), EAbort);
    EXPECT_EQ(first.Status, SJobAborted);
    EXPECT_EQ(second.Status, "前の状態");
    EXPECT_FALSE(FileExists(second.OutputFile));
    EXPECT_TRUE(Plugins.OpenFiles().empty());

    TAVIWalk walk = WalkAVI(first.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams.size(), 2u);
    EXPECT_EQ(walk.Streams[0].Chunks.size(), 2u);
    // The audio stream was declared before any frame was written, so it exists in the file but is
    // empty.
    EXPECT_TRUE(walk.Streams[1].Chunks.empty());
    EXPECT_EQ(FFprobeFrameCount(first.OutputFile), 2);
    std::vector<uint8_t> expected = TestPatternFrame(32, 24, 0), f1 = TestPatternFrame(32, 24, 1);
    expected.insert(expected.end(), f1.begin(), f1.end());
    EXPECT_TRUE(AsBytes(FFmpegVideo(first.OutputFile)) == expected);
}

TEST_F(ConvertJobTest, FailuresEndTheJobWithTheirText) {
    struct Case {
        const char* name;
        std::function<void(TScript&, TConvertJobItem&)> setup;
        std::string status;
        // Doubles as the expected number of closes. The missing folder is discovered only after
        // the input is open, so that case shows the reader being closed on the way out; the
        // unknown extension is never accepted and gives 0.
        int opens;  // the input was opened (and closed again) first
    } cases[] = {
        {"no output folder", [&](TScript&, TConvertJobItem& j) { j.OutputFile = Dir.File("missing/out.avi"); },
         std::string(SJobCannotCreateAVI) + " (" + SystemErrorText(ENOENT) + ")", 1},
        {"no reader", [&](TScript&, TConvertJobItem& j) { j.InputFile = Dir.File("clip.none"); },
         "ファイル " + Dir.File("clip.none") + " を開けません (" + SystemErrorText(ENOENT) + ")", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script = TScript{};
        Host = TFakeHost{};
        TConvertJobItem job = Job(Dir.File("clip.job"), true, true, false);
        c.setup(Script, job);
        EXPECT_EQ(Run(job), c.status);
        EXPECT_EQ(Host.Shown.front(), SJobOpening);
        EXPECT_EQ(Host.Shown.back(), c.status);
        EXPECT_EQ(Script.Opens, c.opens);
        EXPECT_EQ(Script.Closes, c.opens);
        EXPECT_TRUE(Plugins.OpenFiles().empty());
    }
}

// A reader that delivers less than it announced: the file is completed
// with what came, but the job says what was short and by how much.
TEST_F(ConvertJobTest, LostStreamsEndTheJobWithWhatWasShort) {
    // Ten frames are announced. Six failures are reported and five are accepted, so the limit lies
    // between them. The six include frame 0, for which no earlier picture exists to repeat, and
    // still ten chunks must be written.
    std::vector<int64_t> sixFrames{0, 1, 2, 3, 4, 5}, fiveFrames{1, 3, 5, 7, 9};
    struct Case {
        const char* name;
        bool video, audio, reference;
        uint64_t audioLength;  // 8 kHz mono 16-bit
        // The first makes a read return an error, the second makes it succeed with fewer samples;
        // both have to lead to the same kind of report.
        uint64_t audioFailAt, audioEndsAt;
        std::vector<int64_t> failFrames;
        // The seconds are the missing samples over the rate: (100000 - 65536) / 8000 = 4.31. The
        // tolerance depends on the stream's length: 900 samples missing of 4,000, or 0.11 s, are
        // reported and 700 are not, while 1,696 missing of 100,000, or 0.21 s, pass.
        std::string status;
        uint64_t samples;  // in the file
    } cases[] = {
        {"audio fails after two blocks", false, true, false, 100000, 40000, UINT64_MAX, {},
         "音声が 4.31 秒足りません (65536 / 100000 サンプル)", 65536},
        {"a long stream ends 0.2 s early", false, true, false, 100000, 98304, UINT64_MAX, {}, SJobCompleted, 98304},
        {"a short clip loses all its audio", false, true, false, 4000, 0, UINT64_MAX, {},
         "音声が 0.50 秒足りません (0 / 4000 サンプル)", 0},
        {"a short clip ends a tenth of a second early", false, true, false, 4000, UINT64_MAX, 3100, {},
         "音声が 0.11 秒足りません (3100 / 4000 サンプル)", 3100},
        {"a short clip ends a codec frame early", false, true, false, 4000, UINT64_MAX, 3300, {}, SJobCompleted, 3300},
        {"six of ten frames fail", true, false, false, 0, UINT64_MAX, UINT64_MAX, sixFrames,
         "映像の 6 / 10 フレームを読めませんでした", 0},
        {"half of the frames fail", true, false, false, 0, UINT64_MAX, UINT64_MAX, fiveFrames, SJobCompleted, 0},
        {"both", true, true, false, 4000, 0, UINT64_MAX, sixFrames,
         "映像の 6 / 10 フレームを読めませんでした。音声が 0.50 秒足りません (0 / 4000 サンプル)", 0},
        {"reference frames read nothing", true, false, true, 0, UINT64_MAX, UINT64_MAX, sixFrames, SJobCompleted, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script = TScript{};
        Script.Streams = (c.video ? KM_STREAM_VIDEO : 0) | (c.audio ? KM_STREAM_AUDIO : 0);
        Script.Audio.Length = c.audioLength;
        Script.AudioFailAt = c.audioFailAt;
        Script.AudioEndsAt = c.audioEndsAt;
        Script.FailFrames = c.failFrames;
        TConvertJobItem job = Job(Dir.File("clip.job"), c.video, c.audio, c.reference);
        EXPECT_EQ(Run(job), c.status);
        TAVIWalk walk = WalkAVI(job.OutputFile);
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        ASSERT_EQ(walk.Streams.size(), size_t(c.video) + size_t(c.audio));
        if (c.video) {
            // All ten frames are in the file whatever failed, so the picture keeps its length and
            // stays in step with the sound.
            EXPECT_EQ(walk.Streams.front().Chunks.size(), 10u);
        }
        if (c.audio) {
            EXPECT_EQ(walk.Streams.back().Length, c.samples);
        }
        if (HaveFFmpeg()) {
            EXPECT_EQ(CheckLeftAVI(job.OutputFile).Problem, "");
        }
    }
    // Blocks of 32,768 two-byte frames: the reads asked for.
    Script = TScript{};
    // Run once more for the request sizes. The third read starts at 65536 with 34,464 samples
    // left, so it still asks for a full block; it fails, and no fourth read follows.
    Script.Streams = KM_STREAM_AUDIO;
    Script.Audio.Length = 100000;
    Script.AudioFailAt = 40000;
    TConvertJobItem job = Job(Dir.File("clip.job"), false, true, false);
    Run(job);
    EXPECT_EQ(Script.AudioCounts, (std::vector<uint32_t>{32768, 32768, 32768}));
}

TEST_F(ConvertJobTest, VideoRateFromTheJobOrTheReaderOr25) {
    struct Case {
        uint32_t readerRate, readerScale;
        // A rate given in the job wins even over a valid one from the reader. An empty one falls
        // back to the reader's, and if either half of that is zero the whole pair is replaced by
        // 25/1, so 30/0 does not become 30/1.
        TVideoRate job, written;
    } cases[] = {
        {30000, 1001, {}, {30000, 1001}},
        {0, 0, {}, {25, 1}},
        {0, 1, {}, {25, 1}},
        {30, 0, {}, {25, 1}},
        {30000, 1001, {24, 1}, {24, 1}},
        {0, 0, {30000, 1001}, {30000, 1001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.readerRate) + "/" + std::to_string(c.readerScale));
        Script = TScript{};
        Script.Video.Rate = c.readerRate;
        Script.Video.Scale = c.readerScale;
        TConvertJobItem job = Job(Dir.File("clip.job"), true, false, true);
        job.FrameRate = c.job;
        ASSERT_EQ(Run(job), SJobCompleted);
        TAVIWalk walk = WalkAVI(job.OutputFile);
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        EXPECT_EQ(walk.Streams[0].Rate, c.written.Rate);
        EXPECT_EQ(walk.Streams[0].Scale, c.written.Scale);
        if (HaveFFmpeg()) {
            EXPECT_EQ(CheckLeftAVI(job.OutputFile).Problem, "");
        }
    }

    // 2^31 frames is a negative 32-bit count: no frames, and no reads.
    Script = TScript{};
    Script.Video.Length = uint64_t(1) << 31;
    TConvertJobItem job = Job(Dir.File("clip.job"), true, false, false);
    ASSERT_EQ(Run(job), SJobCompleted);
    EXPECT_EQ(Script.VideoReads, 0);
    TAVIWalk walk = WalkAVI(job.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    EXPECT_TRUE(walk.Streams[0].Chunks.empty());
}

// What an AVI file cannot hold is refused before the old output is touched;
// the edges it can hold give files that ffprobe reads.
TEST_F(ConvertJobTest, DescriptionsTheFileCannotHoldAreRefusedFirst) {
    auto picture = [](uint32_t w, uint32_t h) { return Format(SJobBadPictureSize, w, h); };
    // The rate is passed as text because the message shows it as a fraction when the scale is not
    // 1, as in 8000/0, and as a plain number otherwise.
    auto sound = [](const char* rate, uint32_t channels, uint32_t bits) {
        return Format(SJobBadAudioFormat, rate, channels, bits);
    };
    // The pairs sit on both sides of a limit: 32767 wide is written and 32768 refused. A 32767 x
    // 32767 frame takes 98,304 * 32,767 bytes, about 3.2 billion and above 2 GiB, yet passes as
    // references, whose chunks hold no pixels.
    struct Case {
        const char* name;
        bool video, reference;
        std::function<void(TScript&)> setup;
        std::string status;
    } cases[] = {
        {"no width", true, false, [](TScript& s) { s.Video.Width = 0; }, picture(0, 8)},
        {"no height", true, false, [](TScript& s) { s.Video.Height = 0; }, picture(16, 0)},
        {"no picture", true, true, [](TScript& s) { s.Video.Width = s.Video.Height = 0; }, picture(0, 0)},
        {"32768 wide", true, true, [](TScript& s) { s.Video.Width = 32768; }, picture(32768, 8)},
        {"a frame above 2 GiB", true, false, [](TScript& s) { s.Video.Width = s.Video.Height = 32767; }, picture(32767, 32767)},
        {"32767 x 32767 as references", true, true, [](TScript& s) { s.Video.Width = s.Video.Height = 32767; }, SJobCompleted},
        {"32767 wide", true, false, [](TScript& s) { s.Video.Width = 32767; }, SJobCompleted},
        {"audio scale 0", false, false, [](TScript& s) { s.Audio.Scale = 0; }, sound("8000/0", 1, 16)},
        {"audio rate 0", false, false, [](TScript& s) { s.Audio.Rate = 0; }, sound("0", 1, 16)},
        {"rate above 2^31 - 1", false, false, [](TScript& s) { s.Audio.Rate = 0x80000000u; }, sound("2147483648", 1, 16)},
        {"rate 2^31 - 1", false, false,
         [](TScript& s) {
             // One channel of 8 bits makes the byte rate equal to the sample rate, so the largest
             // rate is tested without the byte rate overflowing.
             s.Audio.Rate = 0x7FFFFFFF;
             s.Audio.BitsPerSample = 8;
             s.Audio.BlockAlign = 1;
         },
         SJobCompleted},
        {"byte rate above 32 bits", false, false,
         [](TScript& s) {
             // Two 16-bit channels give 2147483647 * 4 = 8,589,934,588 bytes a second, which a
             // 32-bit field cannot hold although the rate itself is allowed.
             s.Audio.Rate = 0x7FFFFFFF;
             s.Audio.Channels = 2;
         },
         sound("2147483647", 2, 16)},
        {"no channels", false, false, [](TScript& s) { s.Audio.Channels = 0; }, sound("8000", 0, 16)},
        {"70,000 channels", false, false, [](TScript& s) { s.Audio.Channels = 70000; }, sound("8000", 70000, 16)},
        {"513 channels", false, false, [](TScript& s) { s.Audio.Channels = 513; }, sound("8000", 513, 16)},
        {"no bits", false, false, [](TScript& s) { s.Audio.BitsPerSample = 0; }, sound("8000", 1, 0)},
        {"40 bits", false, false, [](TScript& s) { s.Audio.BitsPerSample = 40; }, sound("8000", 1, 40)},
        {"12 bits in 16", false, false, [](TScript& s) { s.Audio.BitsPerSample = 12; }, SJobCompleted},
        {"4 bits in 8", false, false,
         [](TScript& s) {
             // The bits alone would need half a byte; the reader delivers whole bytes, so its
             // block alignment has to be changed together with them.
             s.Audio.BitsPerSample = 4;
             s.Audio.BlockAlign = 1;
         },
         SJobCompleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script = TScript{};
        Script.Audio.Length = 800;
        c.setup(Script);
        // Each case converts a single stream, so a refusal can come from nothing but the record
        // that was altered.
        TConvertJobItem job = Job(Dir.File("clip.job"), c.video, !c.video, c.reference);
        // Known content in the output's place reveals whether a refused job opened or truncated
        // the file.
        WriteFileText(job.OutputFile, "old output");
        EXPECT_EQ(Run(job), c.status);
        EXPECT_EQ(Script.Opens, 1);
        EXPECT_EQ(Script.Closes, 1);
        if (c.status != SJobCompleted) {
            std::vector<uint8_t> kept = ReadFileBytes(job.OutputFile);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), "old output");
            // A refused job leaves no AVI, so the checks below would have nothing to parse.
            continue;
        }
        TAVIWalk walk = WalkAVI(job.OutputFile);
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        if (!c.video) {
            // The bits of the whole bytes a sample fills.
            WAVEFORMATEX wf;
            ASSERT_EQ(walk.Streams[0].Format.size(), sizeof wf);
            std::memcpy(&wf, walk.Streams[0].Format.data(), sizeof wf);
            // Rounded up to whole bytes: 12 bits give (12 + 7) / 8 * 8 = 16 and 4 bits give 8.
            // That keeps the header consistent with the block alignment the reader delivers.
            EXPECT_EQ(wf.wBitsPerSample, (Script.Audio.BitsPerSample + 7) / 8 * 8);
            EXPECT_EQ(wf.nBlockAlign, Script.Audio.BlockAlign);
            EXPECT_EQ(walk.Streams[0].Length, 800u);
        }
        if (HaveFFmpeg()) {
            EXPECT_EQ(CheckLeftAVI(job.OutputFile).Problem, "");
        }
    }
}

TEST_F(ConvertJobTest, ReferencePathMustFitTheWorkBuffer) {
    const std::string folder = Dir.File("");
    // Pads the name so that the whole path, folder and extension included, is exactly n bytes; n
    // must be at least the folder's length plus 4, or the unsigned subtraction wraps. Names this
    // long work because the scripted reader never looks for the file.
    auto nameOfLength = [&](size_t n) { return folder + std::string(n - folder.size() - 4, 'p') + ".job"; };
    Script.Video.Length = 2;

    TConvertJobItem fits = Job(nameOfLength(MaxReferencePathLength), true, false, true);
    ASSERT_EQ(Run(fits), SJobCompleted);
    TAVIWalk walk = WalkAVI(fits.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams[0].Chunks.size(), 2u);
    // The longest path plus the 10-byte head fills a chunk of exactly 65,536 bytes.
    EXPECT_EQ(walk.Streams[0].Chunks[1].Size, 65536u);

    // One byte more is refused before anything is touched.
    TConvertJobItem tooLong = Job(nameOfLength(MaxReferencePathLength + 1), true, false, true);
    WriteFileText(tooLong.OutputFile, "old output");
    EXPECT_NE(Run(tooLong).find("参照フレーム"), std::string::npos) << tooLong.Status;
    // The ten bytes are the text written just above, so the old file is still there.
    EXPECT_EQ(ReadFileBytes(tooLong.OutputFile).size(), 10u);
}

TEST_F(ConvertJobTest, WriteFailureLeavesAReadableFile) {
    REQUIRE_FFMPEG();
    // A frame is 64 * 48 * 3 = 9,216 bytes, so the 200 frames need about 1.8 MB and the limit
    // below is reached after some thirty of them.
    std::string input = Pattern("big", "width=64\nheight=48\nframes=200\nrate=25\n");
    TConvertJobItem job = Job(input, true, false, false);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit limited = old;
    // Only the soft limit is lowered, since a process may raise that again up to the hard one.
    limited.rlim_cur = 300000;
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which is the error the job has to report.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string status = Run(job);
    // Put back before the checks, so that the limit covers the job and not the files that later
    // code writes.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(status, std::string(SJobCannotWrite) + " (" + SystemErrorText(EFBIG) + ")");
    TAVIWalk walk = WalkAVI(job.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    // How many frames fit depends on headers and indexes, so the count is taken from the file and
    // compared with what ffprobe finds, within loose bounds.
    int64_t frames = int64_t(walk.Streams[0].Chunks.size());
    EXPECT_GT(frames, 10);
    EXPECT_LE(walk.FileSize, 300000u);
    EXPECT_EQ(FFprobeFrameCount(job.OutputFile), frames);
}

// An OpenDML file of several parts, read back by the built-in AVI 2.0 reader
// as the next job's input.
TEST_F(ConvertJobTest, OpenDMLOutputReadBackByTheAVIReader) {
    // The limits are global to the program. A destructor restores them even when an ASSERT leaves
    // the test early, so later tests do not write files cut into small parts.
    struct TRestoreLimits {
        ~TRestoreLimits() { SetAVIWriterLimits(TAVIWriterLimits{}); }
    } restore;
    // The job writes 60 * 9,216 bytes of video and 400,000 of sound, 952,960 in all. Against 256
    // KiB that is more than three and a half parts, hence the four expected below.
    SetAVIWriterLimits({256u << 10, 2048});
    const uint32_t w = 64, h = 48, frames = 60, samples = 200000;
    TConvertJobItem job = Job(Pattern("parts", KmtestText({.Width = w, .Height = h, .Rate = 25, .Frames = frames,
                                                            .AudioRate = 8000, .Channels = 1, .Bits = 16,
                                                            .Samples = samples})),
                              true, true, false);
    ASSERT_EQ(Run(job), SJobCompleted);
    TAVIWalk walk = WalkAVI(job.OutputFile);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    EXPECT_GE(walk.Parts.size(), 4u);

    // Registered only now, since the fixture does not include this reader. The plugin name checked
    // below makes sure that it is the one that opened the file.
    Plugins.RegisterBuiltin(TBuiltinReader<&AVIReaderDesc>::Class());
    std::shared_ptr<TKMFile> file = Plugins.OpenFile(job.OutputFile, KM_STREAM_VIDEO | KM_STREAM_AUDIO);
    EXPECT_EQ(file->Plugin().Name, "AVI");
    VideoStreamInfoRecord video = file->VideoInfo();
    AudioStreamInfoRecord audio = file->AudioInfo();
    uint64_t videoLength = video.Length, audioLength = audio.Length;
    EXPECT_EQ(videoLength, frames);
    EXPECT_EQ(audioLength, samples);
    std::vector<uint8_t> picture(w * h * 3);
    for (uint32_t i = 0; i < frames; ++i) {
        // The pitch is the bare row length without padding, so the buffer can be compared directly
        // with the generated frame.
        VideoReadRequest request{sizeof request, i, picture.data(), int32_t(w * 3)};
        ASSERT_EQ(file->ReadData(KM_STREAM_VIDEO, &request, nullptr), 0u) << i;
        EXPECT_TRUE(picture == TestPatternFrame(w, h, i)) << "frame " << i;
    }
    std::vector<uint8_t> sound, block(65536);
    // A read may return fewer samples than asked for, for instance where a part of the file ends,
    // so the position moves by what came. The check for more than 0 keeps a reader that delivers
    // nothing from looping forever.
    for (uint64_t p = 0; p < samples;) {
        AudioReadRequest request{sizeof request, p, 32768, 0, uint32_t(block.size()), block.data()};
        ASSERT_EQ(file->ReadData(KM_STREAM_AUDIO, &request, nullptr), 0u);
        ASSERT_GT(request.SamplesRead, 0u);
        sound.insert(sound.end(), block.begin(), block.begin() + request.SamplesRead * 2);
        p += request.SamplesRead;
    }
    EXPECT_TRUE(sound == TestPatternAudio(0, samples, 1, 16)) << "audio differs";
}

}  // namespace

// ---------------------------------------------------------------------------
// Reader libraries that fail on their own, in their hosts

class ConvertJobFaultTest : public ConvertJobTest {
protected:
    // Skipping in SetUp keeps the test body from running at all. These tests need readers in
    // processes of their own, where a crash or a hang does not take the test program with it.
    void SetUp() override {
        if (Plugins.ReadersInProcess()) GTEST_SKIP() << "the faults would end the test program itself";
    }
    // An input of a misbehaving reader library of tests/plugins (frames of 16 x 8, the 6th one misbehaves).
    std::string BadInput(const std::string& library) {
        // Adds the library to the readers the fixture already registered, so one batch can mix a
        // bad input with a good one. The file's content is just the library's name.
        Plugins.AddPluginFile(LibraryPath(library));
        std::string path = Dir.File("input.bad");
        WriteFileText(path, library);
        return path;
    }
    static std::string LibraryPath(const std::string& library) {
        return std::string(KOMRI_TEST_PLUGIN_DIR) + "/" + library + ".kmp";
    }
    // Read by the pattern reader, so a job on it shows whether the batch still works after another
    // reader has failed.
    std::string Clip() { return Pattern("clip", "width=8\nheight=6\nframes=3\nrate=25\n"); }
};

TEST_F(ConvertJobFaultTest, AReaderThatCrashesEndsItsJobAndTheBatchGoesOn) {
    REQUIRE_FFMPEG();
    TConvertJobItem bad = Job(BadInput("crash_read"), true, false, false);
    TConvertJobItem good = Job(Clip(), true, false, false);
    good.OutputFile = Dir.File("good.avi");
    std::vector<TConvertJobItem*> jobs{&bad, &good};
    // No exception is expected here: a crash ends its own job, in contrast to an abort, which ends
    // the batch.
    RunConvertBatch(jobs, Host, Plugins);
    EXPECT_EQ(bad.Status, "プラグイン " + LibraryPath("crash_read") + " がクラッシュしました (SIGSEGV)");
    EXPECT_EQ(good.Status, SJobCompleted);
    // Frames 0 to 4 came before the crash and must be in a readable file.
    EXPECT_EQ(FFprobeFrameCount(bad.OutputFile), 5);
    EXPECT_EQ(FFprobeFrameCount(good.OutputFile), 3);
    EXPECT_TRUE(ChildReaderHosts().empty());
}

TEST_F(ConvertJobFaultTest, AFrameTheHostedReaderFailsRepeatsThePreviousOne) {
    REQUIRE_FFMPEG();
    // Frames of 16 x 8 whose bytes are their number; frame 5 is refused.
    TConvertJobItem job = Job(BadInput("refuse_read"), true, false, false);
    EXPECT_EQ(Run(job), SJobCompleted);
    std::vector<uint8_t> expected;
    // The second 4 stands in the place of refused frame 5. A frame is 16 * 8 * 3 = 384 equal
    // bytes, so its number can be read off any pixel. The crossing into another process must not
    // change how a failed read is handled.
    for (int frame : {0, 1, 2, 3, 4, 4, 6, 7, 8, 9}) expected.insert(expected.end(), 16 * 8 * 3, uint8_t(frame));
    EXPECT_TRUE(AsBytes(FFmpegVideo(job.OutputFile)) == expected);
}

TEST_F(ConvertJobFaultTest, AbortGivesUpAReadThatHangs) {
    REQUIRE_FFMPEG();
    // Far beyond the watchdog: only the abort can end the read in time.
    TScopedEnvironment timeout(ReaderTimeoutVariable, "600");
    // Ends the wait if the abort does not work; at 60 seconds it strikes long before the reader's
    // own limit of 600.
    TWatchdog watchdog(std::chrono::seconds(60));
    TConvertJobItem hung = Job(BadInput("hang_read"), true, false, false);
    TConvertJobItem next = Job(Clip(), true, false, false);
    next.OutputFile = Dir.File("next.avi");
    // Messages are processed once before the frames and after each of the five
    // good ones; the next times are while the sixth is awaited.
    Host.OnProcess = [&] {
        // Six calls are used up before the sixth read, one before the frames and five after them.
        // The seventh shows that messages are processed during the wait, and the abort follows in
        // the eighth.
        if (Host.Processed == 8) Host.Abort = true;
    };
    std::vector<TConvertJobItem*> jobs{&hung, &next};
    EXPECT_THROW(RunConvertBatch(jobs, Host, Plugins), EAbort);
    EXPECT_EQ(hung.Status, SJobAborted);
    EXPECT_EQ(next.Status, "");
    EXPECT_EQ(FFprobeFrameCount(hung.OutputFile), 5);
    EXPECT_TRUE(Plugins.OpenFiles().empty());
    // The hung reader's process must be gone too, not left running behind the aborted batch.
    EXPECT_TRUE(ChildReaderHosts().empty());
}
