// komri-convert with reader libraries that crash, throw, hang or end their
// process: the job of such a reader ends with a message naming the library
// and the fault, the batch's other jobs complete, every AVI left behind reads
// back, and no reader host outlives the program.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/AVIFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/Processes.h"
#include "support/ReaderHosts.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

constexpr const char* Timeout = "0.5";
// The misbehaving readers serve frames of 16 x 8 whose bytes are the frame's number, until frame 5.
constexpr int BadWidth = 16, BadHeight = 8, FramesBeforeFault = 5;
const TKmtest GoodClip{.Width = 8, .Height = 6, .Rate = 25, .Frames = 4};

std::string Library(const std::string& name) { return std::string(KOMRI_TEST_PLUGIN_DIR) + "/" + name + ".kmp"; }
std::string Named(const std::string& name, const std::string& fault) { return "プラグイン " + Library(name) + fault; }

}  // namespace

TEST(ReaderFaultCli, TheFaultyReadersJobFailsAndTheBatchGoesOn) {
    REQUIRE_FFMPEG();
    const std::string crashed = " がクラッシュしました (SIGSEGV)";
    struct Case {
        const char* library;
        bool faultMidway;     // the job wrote frames before the fault
        std::string message;  // "%s" stands for the input's path
        std::string listing;  // a line of --list-readers
    } cases[] = {
        {"crash_open", false, "ファイル %s を開けません (" + Named("crash_open", crashed) + ")", ""},
        {"crash_info", false, "ファイル %s を開けません", "not usable: " + Named("crash_info", crashed)},
        {"crash_read", true, Named("crash_read", crashed), ""},
        {"throw_read", true, Named("throw_read", " で例外が発生しました"), ""},
        {"hang_read", true, Named("hang_read", std::string(" が ") + Timeout + " 秒以内に応答しませんでした"), ""},
        {"exit_read", true, Named("exit_read", " が終了しました (終了コード 3)"), ""},
        {"overrun_read", true, Named("overrun_read", crashed), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        TTempDir dir;
        const std::string bad = dir.File(std::string("bad.") + c.library);
        WriteFileText(bad, c.library);
        WriteFileText(dir.File("first.kmtest"), KmtestText(GoodClip));
        WriteFileText(dir.File("last.kmtest"), KmtestText(GoodClip));
        // Marks the hosts of this run, to find any left behind.
        const std::string mark = "KOMRI_TEST_RUN=" + dir.Path();

        TChildOptions options;
        options.WorkDir = dir.Path();
        options.Environment = {{"KOMRI_REGISTRY", dir.File("registry.ini")},
                               {"KOMRI_READER_TIMEOUT", Timeout},
                               {"KOMRI_TEST_RUN", dir.Path()}};
        std::string output;
        TChildResult result = RunChild({KOMRI_CONVERT_EXE, "--plugin", KOMRI_TESTPATTERN_KMP, "--plugin",
                                        Library(c.library), "--uncompressed", "--list-readers", "first.kmtest", bad,
                                        "last.kmtest"},
                                       options, 60, &output);
        ASSERT_TRUE(result.Exited) << "signal " << result.Signal << "\n" << output;
        EXPECT_EQ(result.ExitStatus, 1) << output;
        EXPECT_TRUE(ReaderHostsWithEnvironment(mark).empty());

        std::string message = c.message;
        if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, bad);
        const std::string badAVI = dir.File(std::string("bad.avi"));
        for (const std::string& line : {dir.File("first.kmtest") + " -> " + dir.File("first.avi") + ": 正常に完了しました。",
                                        bad + " -> " + badAVI + ": " + message,
                                        dir.File("last.kmtest") + " -> " + dir.File("last.avi") + ": 正常に完了しました。"})
            EXPECT_NE(output.find(line + "\n"), std::string::npos) << line << "\n" << output;
        if (!c.listing.empty()) {
            EXPECT_NE(output.find(c.listing + "\n"), std::string::npos) << output;
        }

        for (const char* name : {"first.avi", "last.avi"}) EXPECT_EQ(FFprobeFrameCount(dir.File(name)), 4) << name;
        if (!c.faultMidway) {
            EXPECT_FALSE(std::filesystem::exists(badAVI));
            continue;
        }
        // The frames before the fault, each as the reader delivered it.
        EXPECT_EQ(FFprobeFrameCount(badAVI), FramesBeforeFault);
        std::vector<uint8_t> expected;
        for (int frame = 0; frame < FramesBeforeFault; ++frame)
            expected.insert(expected.end(), size_t(BadWidth) * BadHeight * 3, static_cast<uint8_t>(frame));
        EXPECT_EQ(AsBytes(FFmpegVideo(badAVI)), expected);
    }
}

// A program killed while its reader hangs leaves no host behind: the host sees its parent go.
TEST(ReaderFaultCli, AHangingHostEndsWithAKilledProgram) {
    TTempDir dir;
    const std::string bad = dir.File("bad.hang_read");
    WriteFileText(bad, "hang_read");
    const std::string mark = "KOMRI_TEST_RUN=" + dir.Path();
    TChildOptions options;
    options.WorkDir = dir.Path();
    options.Environment = {{"KOMRI_REGISTRY", dir.File("registry.ini")},
                           {"KOMRI_READER_TIMEOUT", "600"},
                           {"KOMRI_TEST_RUN", dir.Path()}};
    const pid_t child = StartChild({KOMRI_CONVERT_EXE, "--plugin", Library("hang_read"), "--uncompressed", bad}, options);
    ASSERT_GT(child, 0);
    // Bounded waits for what the processes do, not for how fast.
    auto waitUntil = [](const std::function<bool()>& done) {
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    // The job's host is there (the five good frames take it no time; then it hangs).
    const bool hanging = waitUntil([&] { return std::filesystem::exists(dir.File("bad.avi")) &&
                                                !ReaderHostsWithEnvironment(mark).empty(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, SIGKILL);
    WaitChild(child, 10);
    ASSERT_TRUE(hanging);
    EXPECT_TRUE(waitUntil([&] { return ReaderHostsWithEnvironment(mark).empty(); }));
}

#endif
