// Reader libraries in their hosts: frames come over whole, in order or not;
// and a library that fails on its own makes a failed call with a message
// naming it, is unloaded (its host gone), and loads again at its next use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/System.h"
#include "plugin/PluginFixtures.h"
#include "support/TestPattern.h"
#include "support/Watchdog.h"

namespace {

constexpr uint32_t BadWidth = 16, BadHeight = 8;
constexpr uint64_t FaultFrame = 5;
// Short, so the hanging reader costs the test half a second.
constexpr const char* ShortTimeout = "0.5";

class ReaderHostFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv(ReadersInProcessVariable); v && std::string(v) == "1")
            GTEST_SKIP() << "the faults would end the test program itself";
    }

    // Reads one frame; its pixels in rows of 48 bytes, bottom-up as the conversion asks.
    uint32_t ReadFrame(TKMFile& file, uint64_t frame, std::vector<uint8_t>& pixels) {
        const int32_t rowBytes = BadWidth * 3;
        pixels.assign(size_t(rowBytes) * BadHeight, 0);
        VideoReadRequest request{sizeof(VideoReadRequest), frame, pixels.data() + size_t(BadHeight - 1) * rowBytes,
                                 -rowBytes};
        return file.ReadData(KM_STREAM_VIDEO, &request, nullptr);
    }

    TPluginSandbox sandbox;
    TScopedEnvironment timeout{ReaderTimeoutVariable, ShortTimeout};
    TWatchdog watchdog{std::chrono::seconds(120)};
};

std::string Named(const std::string& library, const std::string& fault) { return "プラグイン " + library + fault; }

}  // namespace

TEST(ReaderHostReading, FramesInOrderOrNotComeOverWhole) {
    // Rows of 6 x 3 bytes, bottom-up as the conversion's bitmap has them:
    // padded to 20 bytes, or 24 apart, where the 4 bytes past the padding stay the caller's.
    constexpr uint32_t W = 6, H = 4, Padded = 20;
    TPluginSandbox sandbox;
    sandbox.AddTestPattern();
    auto list = sandbox.MakeList();
    const std::string clip = sandbox.DataFile("clip.kmtest", KmtestText({.Width = W, .Height = H, .Rate = 25, .Frames = 6}));
    std::shared_ptr<TKMFile> file = list->OpenFile(clip, 3);
    // Rows padded to 20 are also taken where the reader left them (ReadFrameInPlace).
    for (auto [rowStep, inPlace] : {std::pair{20, false}, std::pair{24, false}, std::pair{20, true}}) {
        // In order, a step back, in order again to the last frame, and the first once more.
        for (uint64_t frame : {0, 1, 2, 3, 1, 2, 3, 4, 5, 0}) {
            SCOPED_TRACE(testing::Message() << "step " << rowStep << (inPlace ? " in place" : "") << ", frame " << frame);
            std::vector<uint8_t> bitmap(size_t(rowStep) * H, 0xCC);
            uint8_t* topRow = bitmap.data() + size_t(H - 1) * rowStep;
            const uint8_t* image = bitmap.data();
            if (inPlace) {
                ASSERT_EQ(file->ReadFrameInPlace(frame, topRow, -rowStep, image), 0u);
            } else {
                VideoReadRequest request{sizeof(VideoReadRequest), frame, topRow, -rowStep};
                ASSERT_EQ(file->ReadData(KM_STREAM_VIDEO, &request, nullptr), 0u);
            }
            const std::vector<uint8_t> expected = TestPatternFrame(W, H, frame);
            for (uint32_t y = 0; y < H; ++y) {
                const uint8_t* row = image + size_t(H - 1 - y) * rowStep;
                EXPECT_TRUE(std::equal(row, row + W * 3, expected.begin() + y * W * 3)) << "row " << y;
                if (!inPlace) {
                    EXPECT_EQ(std::count(row + Padded, row + rowStep, 0xCC), rowStep - int32_t(Padded)) << "row " << y;
                }
            }
        }
    }
}

TEST(ReaderHostReading, ReadsFromTwoThreadsTakeTurns) {
    constexpr uint32_t W = 8, H = 4, Frames = 40;
    TPluginSandbox sandbox;
    sandbox.AddTestPattern();
    auto list = sandbox.MakeList();
    const std::string text = KmtestText({.Width = W, .Height = H, .Rate = 25, .Frames = Frames});
    // Two files of one library: one host serves both.
    std::shared_ptr<TKMFile> files[] = {list->OpenFile(sandbox.DataFile("a.kmtest", text), 3),
                                        list->OpenFile(sandbox.DataFile("b.kmtest", text), 3)};
    int wrong[2] = {0, 0};
    auto readAll = [&](int which) {
        std::vector<uint8_t> rows(W * 3 * H);
        for (uint64_t frame = 0; frame < Frames; ++frame) {
            VideoReadRequest request{sizeof(VideoReadRequest), frame, rows.data(), int32_t(W * 3)};
            if (files[which]->ReadData(KM_STREAM_VIDEO, &request, nullptr) != 0 || rows != TestPatternFrame(W, H, frame))
                ++wrong[which];
        }
    };
    std::thread other(readAll, 1);
    readAll(0);
    other.join();
    EXPECT_EQ(wrong[0], 0);
    EXPECT_EQ(wrong[1], 0);
}

TEST(ReaderHostReading, ReadingEveryFrameInOrderAsksForEachOnce) {
    TPluginSandbox sandbox;
    sandbox.AddLibrary("noex");
    auto list = sandbox.MakeList();
    std::shared_ptr<TKMFile> file = list->OpenFile(sandbox.DataFile("a.noex", "noex"), 3);
    sandbox.ClearLog();
    uint8_t pixels[4 * 3 * 2];
    for (uint64_t frame = 0; frame < file->VideoInfo().Length; ++frame) {
        VideoReadRequest video{sizeof(VideoReadRequest), frame, pixels, 12};
        EXPECT_EQ(file->ReadData(KM_STREAM_VIDEO, &video, nullptr), 0u);
    }
    file.reset();
    EXPECT_EQ(sandbox.LogOf("noex"), (std::vector<std::string>{"read 1", "read 1", "read 1", "close", "unload"}));
}

TEST_F(ReaderHostFaults, AFaultInReadFailsThatReadAndTheNextUseLoadsAgain) {
    struct Case {
        const char* library;
        std::string fault;
    } cases[] = {
        {"crash_read", " がクラッシュしました (SIGSEGV)"},
        {"throw_read", " で例外が発生しました"},
        {"hang_read", std::string(" が ") + ShortTimeout + " 秒以内に応答しませんでした"},
        {"exit_read", " が終了しました (終了コード 3)"},
        // In the program it would have written over the program's own memory.
        {"overrun_read", " がクラッシュしました (SIGSEGV)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        TPluginSandbox sandbox;
        const std::string path = sandbox.AddLibrary(c.library);
        auto list = sandbox.MakeList();
        TKMPluginListItem& item = list->Items(0);
        const std::string clip = sandbox.DataFile(std::string("clip.") + c.library, c.library);
        std::shared_ptr<TKMFile> file = list->OpenFile(clip, 3);
        std::vector<uint8_t> pixels;
        for (uint64_t frame = 0; frame < FaultFrame; ++frame) {
            ASSERT_EQ(ReadFrame(*file, frame, pixels), 0u);
            EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), static_cast<uint8_t>(frame)));
            EXPECT_EQ(file->ReaderFault(), "");
        }
        EXPECT_EQ(ReadFrame(*file, FaultFrame, pixels), KM_E_FAIL);
        EXPECT_EQ(file->ReaderFault(), Named(path, c.fault));
        EXPECT_THROW(file->CheckReader(), EKMReaderFault);
        // Unloaded: no host is left, and every later call fails at once.
        EXPECT_FALSE(item.IsLoaded());
        EXPECT_FALSE(IsLibraryLoaded(path));
        EXPECT_TRUE(ChildReaderHosts().empty());
        EXPECT_EQ(ReadFrame(*file, 0, pixels), KM_E_FAIL);
        file.reset();
        EXPECT_EQ(item.RefCount, 0);

        // The next use starts over with a new host.
        file = list->OpenFile(clip, 3);
        EXPECT_TRUE(IsLibraryLoaded(path));
        ASSERT_EQ(ReadFrame(*file, FaultFrame - 1, pixels), 0u);
        EXPECT_EQ(file->ReaderFault(), "");
        file.reset();
        list.reset();
        EXPECT_TRUE(ChildReaderHosts().empty());
    }
}

TEST_F(ReaderHostFaults, AFaultWhileOpeningOrDescribingGoesOnToTheNextReader) {
    const std::string crashOpen = sandbox.AddLibrary("crash_open");
    const std::string crashInfo = sandbox.AddLibrary("crash_info");
    sandbox.AddLibrary("noex");
    auto list = sandbox.MakeList();
    TKMPluginListItem& info = list->Items(0);
    TKMPluginListItem& open = list->Items(1);
    ASSERT_EQ(open.Name, "crash_open");
    ASSERT_EQ(info.Name, "crash_info");

    // The information is asked once: a library that crashes there takes no part.
    EXPECT_FALSE(info.IsUsable());
    EXPECT_EQ(info.InfoError, Named(crashInfo, " がクラッシュしました (SIGSEGV)"));

    // Every reader that wants the file is tried; the crash is named when none opens it.
    const std::string both = sandbox.DataFile("both.bad", "crash_open crash_info noex");
    std::shared_ptr<TKMFile> file = list->OpenFile(both, 3);
    EXPECT_EQ(&file->Plugin(), &list->Items(2));
    EXPECT_FALSE(open.IsLoaded());
    file.reset();
    const std::string only = sandbox.DataFile("only.bad", "crash_open crash_info");
    try {
        list->OpenFile(only, 3);
        FAIL() << "no exception";
    } catch (const EKMFileError& e) {
        EXPECT_EQ(e.Message(), "ファイル " + only + " を開けません (" + Named(crashOpen, " がクラッシュしました (SIGSEGV)") + ")");
    }
    EXPECT_EQ(open.RefCount, 0);
    EXPECT_TRUE(ChildReaderHosts().empty());
}

TEST_F(ReaderHostFaults, WorkThatOutlastsTheLimitIsNotCutOff) {
    // The reader keeps the processor busy for a second; the limit is half of that.
    sandbox.AddLibrary("busy_read");
    auto list = sandbox.MakeList();
    std::shared_ptr<TKMFile> file = list->OpenFile(sandbox.DataFile("clip.bad", "busy_read"), 3);
    std::vector<uint8_t> pixels;
    EXPECT_EQ(ReadFrame(*file, FaultFrame, pixels), 0u);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), static_cast<uint8_t>(FaultFrame)));
    EXPECT_EQ(file->ReaderFault(), "");
}

TEST_F(ReaderHostFaults, TheWaiterGivesUpAHangingCall) {
    TScopedEnvironment longTimeout(ReaderTimeoutVariable, "600");
    const std::string path = sandbox.AddLibrary("hang_read");
    auto list = sandbox.MakeList();
    std::shared_ptr<TKMFile> file = list->OpenFile(sandbox.DataFile("clip.bad", "hang_read"), 3);
    int waits = 0;
    TKMCallWaiterScope waiting(*list, [&waits] { return ++waits == 3; });
    std::vector<uint8_t> pixels;
    EXPECT_EQ(ReadFrame(*file, 0, pixels), 0u);
    EXPECT_EQ(waits, 0);  // a quick answer is not waited for
    EXPECT_EQ(ReadFrame(*file, FaultFrame, pixels), KM_E_FAIL);
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(file->ReaderFault(), Named(path, " の呼び出しを中断しました"));
    EXPECT_TRUE(ChildReaderHosts().empty());
}

TEST_F(ReaderHostFaults, AHostThatCannotStartIsNamed) {
    sandbox.AddLibrary("noex");
    const std::string missing = sandbox.SubFolder("nohost") + "komri-reader-host";
    const std::string build = ReaderHostProgram();
    SetReaderHostProgram(missing);
    auto list = sandbox.MakeList();
    EXPECT_FALSE(list->Items(0).IsUsable());
    SetReaderHostProgram(build);
    EXPECT_EQ(list->Items(0).InfoError, "リーダーホスト " + missing + " を起動できません (" + SystemErrorText(ENOENT) + ")");
}
