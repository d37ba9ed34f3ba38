// An uncompressed conversion past 4 GiB: komri-convert writes it, and
// ffprobe and our own AVI reader both read back every frame it claims and
// the last frame's pixels. Run alone with
//   ctest --test-dir build -R LargeOutputSlow --output-on-failure
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "readers/KOMRI_Plugin.h"
#include "support/AVIWalk.h"
#include "support/FFmpegOracle.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

constexpr uint32_t Width = 1920, Height = 1080;
// 6,220,800 bytes a frame: 700 frames are 4.35 GB, past 2^32.
constexpr uint64_t Frames = 700;
constexpr uint64_t NeededFreeBytes = uint64_t(10) << 30;

// The last frame through the built-in AVI reader's entry functions: its
// frame count and its pixels, top row first.
uint64_t ReadLastFrameWithOurReader(const std::string& path, std::vector<uint8_t>& topDown) {
    TKM_PluginClass avi{};
    for (const TKM_PluginClass& c : BuiltinReaderClasses())
        if (std::string(c.Name) == "AVI") avi = c;
    PluginFunctionTable table{};
    table.Size = sizeof table;
    KMHandle handle = 0;
    if (!avi.GetPluginFunc || avi.GetPluginFunc(&table) != 0 || table.Open(path.c_str(), &handle) != 0) return 0;
    VideoStreamInfoRecord info{};
    info.Size = sizeof info;
    uint64_t length = 0;
    if (table.QueryStreamInfo(handle, KM_STREAM_VIDEO, &info) == 0 && info.Width == Width && info.Height == Height) {
        length = info.Length;
        topDown.assign(size_t(Width) * Height * 3, 0);
        // Rows top first, packed: the pitch of the request says so.
        VideoReadRequest r{sizeof r, length - 1, topDown.data(), int32_t(Width * 3)};
        if (table.Read(handle, KM_STREAM_VIDEO, &r) != 0) topDown.clear();
    }
    table.Close(handle);
    return length;
}

}  // namespace

TEST(LargeOutputSlow, UncompressedPast4GiBReadsBackExactly) {
#ifdef KOMRI_UNDER_ASAN
    GTEST_SKIP() << "too slow under the address sanitizer: 4.35 GB pass through it";
#endif
    REQUIRE_FFMPEG();
    TTempDir dir;
    REQUIRE_FREE_BYTES(dir.Path(), NeededFreeBytes);

    const std::string input = dir.File("large.kmtest"), output = dir.File("large.avi");
    WriteFileText(input, KmtestText({.Width = Width, .Height = Height, .Rate = 25, .Frames = Frames}));
    std::string out;
    ASSERT_EQ(RunCommand("KOMRI_REGISTRY=" + ShellQuote(dir.File("registry.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE) +
                             " -q --uncompressed --plugin " + ShellQuote(KOMRI_TESTPATTERN_KMP) + " -o " +
                             ShellQuote(output) + " " + ShellQuote(input) + " 2>&1",
                         &out),
              0)
        << out;
    EXPECT_EQ(out, input + " -> " + output + ": 正常に完了しました。\n");
    const std::vector<uint8_t> last = TestPatternFrame(Width, Height, Frames - 1);

    // Our own walk over every part, chunk and index.
    TAVIWalk walk = WalkAVI(output);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    EXPECT_GT(walk.FileSize, uint64_t(1) << 32);
    EXPECT_GE(walk.Parts.size(), 5u);  // parts of at most 1 GiB
    ASSERT_EQ(walk.Streams.size(), 1u);
    ASSERT_EQ(walk.Streams[0].Chunks.size(), Frames);
    EXPECT_GT(walk.Streams[0].Chunks.back().Offset, uint64_t(1) << 32);

    // ffprobe decodes every frame; ffmpeg seeks to the last one (frame 699 is at 27.96 s).
    EXPECT_EQ(FFprobeFrameCount(output), int64_t(Frames));
    const std::string picture = FFmpegVideo(output, {.MaxFrames = 1, .InputOptions = "-ss 27.96"});
    EXPECT_TRUE(picture.size() == last.size() && std::memcmp(picture.data(), last.data(), last.size()) == 0)
        << "ffmpeg's last frame differs (" << picture.size() << " bytes)";

    // The AVI 2.0 reader: the frame count and the last frame.
    std::vector<uint8_t> ours;
    EXPECT_EQ(ReadLastFrameWithOurReader(output, ours), Frames);
    EXPECT_TRUE(ours == last) << "our reader's last frame differs (" << ours.size() << " bytes)";

    std::filesystem::remove(output);
}

#endif
