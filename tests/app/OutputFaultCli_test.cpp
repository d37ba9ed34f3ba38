// komri-convert when its output cannot go on: the disk filling up (a small
// tmpfs of its own, or a file-size limit) and Ctrl-C. Each leaves a valid AVI
// file of the frames and samples it holds, read back by ffprobe with exactly
// the counts the file claims, and holding the right pictures and sound.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "app/ConvertJob.h"
#include "base/System.h"
#include "support/AVIFixtures.h"
#include "support/AVIWalk.h"
#include "support/BadInputs.h"
#include "support/FFmpegOracle.h"
#include "support/Processes.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

constexpr uint32_t Width = 32, Height = 24;  // 96-byte rows: no padding
constexpr uint32_t FrameBytes = Width * Height * 3;

std::string Text(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

// What is wrong with the content of a file converted from the test pattern
// (its counts already checked); empty when every frame and sample is right.
std::string ContentProblem(const std::string& path, const TKmtest& input, const TLeftAVI& avi, bool reference) {
    TAVIWalk walk = WalkAVI(path);
    for (const TWalkStream& s : walk.Streams) {
        if (s.Type == MakeFourCC("vids") && reference) {
            if (s.Chunks.empty()) continue;
            std::vector<uint8_t> last = ReadWalkChunk(path, s.Chunks.back());
            int64_t number = -1;
            if (last.size() >= 8) std::memcpy(&number, last.data(), 8);
            if (number != avi.Frames - 1) return "the last reference frame holds frame " + std::to_string(number);
        } else if (s.Type == MakeFourCC("vids")) {
            std::vector<uint8_t> expected;
            for (int64_t i = 0; i < avi.Frames; ++i) {
                std::vector<uint8_t> f = TestPatternFrame(Width, Height, uint64_t(i));
                expected.insert(expected.end(), f.begin(), f.end());
            }
            if (AsBytes(FFmpegVideo(path)) != expected) return "the pictures differ from the pattern";
        } else {
            std::vector<uint8_t> sound = AsBytes(FFmpegAudio(path, "s16le"));
            if (sound != TestPatternAudio(0, uint32_t(avi.Samples), input.Channels, 16))
                return "the sound differs from the pattern";
        }
    }
    return "";
}

class OutputFaultCli : public ::testing::Test {
protected:
    OutputFaultCli() {
        Options.WorkDir = Dir.Path();
        Options.Environment = {{"KOMRI_REGISTRY", Dir.File("registry.ini")}};
    }

    std::string Input(const std::string& name, const TKmtest& input) {
        const std::string path = Dir.File(name + ".kmtest");
        WriteFileText(path, KmtestText(input));
        return path;
    }

    std::vector<std::string> Convert(const std::string& options, const std::string& input, const std::string& output) {
        std::vector<std::string> argv{KOMRI_CONVERT_EXE, "--plugin", KOMRI_TESTPATTERN_KMP, "-o", output};
        for (size_t at = 0; at < options.size();) {
            size_t end = options.find(' ', at);
            if (end == std::string::npos) end = options.size();
            if (end > at) argv.push_back(options.substr(at, end - at));
            at = end + 1;
        }
        argv.push_back(input);
        return argv;
    }

    TTempDir Dir;
    TChildOptions Options;
};

// The sizes the file may reach, the jobs that meet that end.
constexpr uint64_t DiskSize = 1536u << 10;

struct TFullCase {
    const char* name;
    TKmtest input;
    const char* options;
};

std::vector<TFullCase> FullCases(uint64_t headerBytes) {
    const TKmtest video{.Width = Width, .Height = Height, .Rate = 25, .Frames = 100000};
    TKmtest both = video;
    both.AudioRate = 8000;
    both.Channels = 1;
    both.Bits = 16;
    both.Samples = 100000 * 320;
    const TKmtest sound{.AudioRate = 44100, .Channels = 2, .Bits = 16, .Samples = 10000000};
    // Frames that fit, with no room left for their indexes (ix00 and idx1,
    // 40 bytes and 24 a frame): the end comes while the file is completed.
    TKmtest indexes = video;
    indexes.Frames = (DiskSize - headerBytes) / (FrameBytes + 8);
    return {
        {"uncompressed video", video, "-q --uncompressed"},
        {"video and audio", both, "-q --uncompressed"},
        {"reference video", video, "-q --reference"},
        {"audio", sound, "-q"},
        {"the indexes", indexes, "-q --uncompressed"},
    };
}

}  // namespace

// The disk fills up: the job ends with the write error, the file stays
// readable with the frames that are wholly in it.
TEST_F(OutputFaultCli, DiskFullLeavesAValidFileOfTheFramesWritten) {
    REQUIRE_FFMPEG();
    // Where the data of a file begins.
    const std::string probe = Dir.File("probe.avi");
    const std::string one = Input("one", {.Width = Width, .Height = Height, .Rate = 25, .Frames = 1});
    ASSERT_EQ(RunChild(Convert("-q --uncompressed", one, probe), Options, 60, nullptr).ExitStatus, 0);
    TAVIWalk walk = WalkAVI(probe);
    ASSERT_TRUE(walk.Errors.empty() && walk.Streams.size() == 1 && walk.Streams[0].Chunks.size() == 1);
    const uint64_t headerBytes = walk.Streams[0].Chunks[0].Offset - 8;

    // A tmpfs of DiskSize in a mount namespace of the job's own, where the
    // system lets us make one; a file-size limit in any case.
    const std::string mount = Dir.File("disk"), keep = Dir.File("keep");
    mkdir(mount.c_str(), 0755);
    mkdir(keep.c_str(), 0755);
    auto inTmpfs = [&](std::vector<std::string> argv) { return OnSmallTmpfs(std::move(argv), DiskSize, mount, keep); };
    const bool tmpfs = RunChild(inTmpfs({}), Options, 60, nullptr).ExitStatus == 0;
    if (!tmpfs) std::cout << "[  SKIPPED    ] the tmpfs rows: this system lets no test mount one\n";

    for (const bool limitOnly : {false, true}) {
        if (!limitOnly && !tmpfs) continue;
        const std::vector<TFullCase> cases = FullCases(headerBytes);
        for (size_t i = 0; i < cases.size(); ++i) {
            const TFullCase& c = cases[i];
            SCOPED_TRACE(std::string(c.name) + (limitOnly ? ", file-size limit" : ", tmpfs"));
            const std::string name = std::string(limitOnly ? "limit-" : "tmpfs-") + std::to_string(i);
            const std::string input = Input(name, c.input);
            std::string results;
            TChildResult run;
            std::string written;  // as the job names it
            if (limitOnly) {
                written = keep + "/" + name + ".avi";
                TChildOptions limited = Options;
                limited.FileSizeLimit = DiskSize;
                run = RunChild(Convert(c.options, input, written), limited, 120, &results);
            } else {
                written = mount + "/" + name + ".avi";
                run = RunChild(inTmpfs(Convert(c.options, input, written)), Options, 120, &results);
            }
            ASSERT_TRUE(run.Exited) << "signal " << run.Signal << (run.TimedOut ? " (timed out)" : "") << "\n" << results;
            EXPECT_EQ(run.ExitStatus, 1) << results;
            // The system's reason: the disk is full, or the file may grow no more.
            const std::string reason = limitOnly ? " (" + SystemErrorText(EFBIG) + ")" : " (" + SystemErrorText(ENOSPC) + ")";
            EXPECT_EQ(results, input + " -> " + written + ": " + SJobCannotWrite + reason + "\n");

            const std::string file = keep + "/" + name + ".avi";
            struct stat st {};
            ASSERT_EQ(stat(file.c_str(), &st), 0) << "no file left";
            EXPECT_LE(uint64_t(st.st_size), DiskSize);
            TLeftAVI avi = CheckLeftAVI(file);
            ASSERT_EQ(avi.Problem, "");
            EXPECT_GT(c.input.Frames ? avi.Frames : avi.Samples, 0);
            if (std::string(c.name) == "the indexes") {
                // Frames go only as far as the indexes of the rest need room.
                EXPECT_LT(avi.Frames, int64_t(c.input.Frames));
                EXPECT_GE(avi.Frames, int64_t((DiskSize - headerBytes - 40) / (FrameBytes + 8 + 24)));
            }
            EXPECT_EQ(ContentProblem(file, c.input, avi, std::string(c.options).find("--reference") != std::string::npos), "");
        }
    }
}

// Ctrl-C while each part of a job is being written (by a reader slow enough
// that the job notices it, at its next progress step, before it has written
// much): the job ends "中断しました。" with every frame and sample it wrote.
TEST_F(OutputFaultCli, InterruptLeavesAValidFileOfTheFramesWritten) {
    REQUIRE_FFMPEG();
    struct Case {
        const char* name;
        const char* input;     // of the slow reader: frames and samples
        const char* progress;  // the part to interrupt has begun
    } cases[] = {
        {"video", "100000\n", "映像を出力中"},
        {"audio", "3 100000000\n", "音声を出力中"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("interrupted-") + c.name;
        const std::string input = Dir.File(name + ".slow"), output = Dir.File(name + ".avi");
        WriteFileText(input, c.input);
        TChildOptions options = Options;
        options.StandardOutput = Dir.File(name + ".out");
        options.StandardError = Dir.File(name + ".err");
        // Should Ctrl-C not stop it, the limit does (and the test fails).
        options.FileSizeLimit = 256u << 20;
        const pid_t child = StartChild({KOMRI_CONVERT_EXE, "--plugin", std::string(KOMRI_TEST_PLUGIN_DIR) + "/slowframes.kmp",
                                        "--uncompressed", "-o", output, input},
                                       options);
        ASSERT_GT(child, 0);
        bool started = false;
        for (int i = 0; i < 2000 && !started; ++i) {
            started = Text(options.StandardError).find(c.progress) != std::string::npos;
            if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(child, SIGINT);
        TChildResult run = WaitChild(child, 60);
        ASSERT_TRUE(started) << Text(options.StandardError);
        ASSERT_TRUE(run.Exited) << "signal " << run.Signal << (run.TimedOut ? " (went on after Ctrl-C)" : "");
        EXPECT_EQ(run.ExitStatus, 1);
        EXPECT_EQ(Text(options.StandardOutput), input + " -> " + output + ": " + SJobAborted + "\n");

        TLeftAVI avi = CheckLeftAVI(output);
        ASSERT_EQ(avi.Problem, "");
        ASSERT_TRUE(avi.HasVideo);
        if (std::string(c.name) == "audio") {
            EXPECT_EQ(avi.Frames, 3);
            EXPECT_GT(avi.Samples, 0);
            EXPECT_LT(avi.Samples, 100000000);
        } else {
            EXPECT_GT(avi.Frames, 0);
            EXPECT_LT(avi.Frames, 100000);
        }
        // Frame i is all i; sample k is k.
        std::vector<uint8_t> pictures;
        for (int64_t i = 0; i < avi.Frames; ++i) pictures.insert(pictures.end(), 16 * 16 * 3, uint8_t(i));
        EXPECT_TRUE(AsBytes(FFmpegVideo(output)) == pictures) << "the frames written are not the frames read";
        std::vector<uint8_t> sound;
        for (int64_t k = 0; k < avi.Samples; ++k) {
            sound.push_back(uint8_t(k));
            sound.push_back(uint8_t(k >> 8));
        }
        if (avi.HasAudio) {
            EXPECT_TRUE(AsBytes(FFmpegAudio(output, "s16le")) == sound) << "the samples written are not the samples read";
        }
    }
}

#endif
