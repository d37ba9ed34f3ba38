// A 16-bit stereo WAV of 2.6 GB, its data well past 2^31 bytes: komri-convert
// writes every block where it was, as ffmpeg reads the AVI back. Run alone with
//   ctest --test-dir build -R LargeWaveSlow --output-on-failure
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Block i (one stereo frame, 4 bytes) holds the 32-bit value i: 2.6 GB of data.
constexpr uint64_t Blocks = 650'000'000;
constexpr uint64_t NeededFreeBytes = uint64_t(8) << 30;
constexpr size_t PieceBlocks = size_t(1) << 21;  // 8 MiB a write or read

bool WriteCountingWave(const std::string& path) {
    // The header of an empty file, its sizes then grown by the data to come.
    std::vector<uint8_t> head = BuildWaveFile(PcmFormat(2, 44100, 16), {});
    const uint32_t riffSize = uint32_t(head.size() - 8 + Blocks * 4), dataSize = uint32_t(Blocks * 4);
    std::memcpy(head.data() + 4, &riffSize, 4);
    std::memcpy(head.data() + head.size() - 4, &dataSize, 4);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, head.data(), head.size()) == ssize_t(head.size());
    std::vector<uint32_t> piece(PieceBlocks);
    for (uint64_t first = 0; ok && first < Blocks; first += PieceBlocks) {
        const size_t n = size_t(std::min<uint64_t>(PieceBlocks, Blocks - first));
        for (size_t k = 0; k < n; ++k) piece[k] = uint32_t(first + k);
        ok = write(fd, piece.data(), n * 4) == ssize_t(n * 4);
    }
    return close(fd) == 0 && ok;
}

}  // namespace

TEST(LargeWaveSlow, PCMBeyond2GiBConvertsEveryBlockInPlace) {
#ifdef KOMRI_UNDER_ASAN
    GTEST_SKIP() << "too slow under the address sanitizer: 2.6 GB pass through it";
#endif
    REQUIRE_FFMPEG();
    TTempDir dir;
    REQUIRE_FREE_BYTES(dir.Path(), NeededFreeBytes);

    const std::string input = dir.File("counting.wav"), output = dir.File("counting.avi");
    ASSERT_TRUE(WriteCountingWave(input));
    std::string out;
    ASSERT_EQ(RunCommand("KOMRI_REGISTRY=" + ShellQuote(dir.File("registry.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE) +
                             " -q -o " + ShellQuote(output) + " " + ShellQuote(input) + " 2>&1",
                         &out),
              0)
        << out;
    EXPECT_EQ(out, input + " -> " + output + ": 正常に完了しました。\n");
    std::filesystem::remove(input);

    // ffmpeg copies the AVI's samples out as they are; every block must be the next number.
    FILE* pipe = popen(("ffmpeg -nostdin -v error -i " + ShellQuote(output) + " -map 0:a -c:a copy -f s16le -").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<uint32_t> piece(PieceBlocks);
    uint64_t next = 0, wrong = 0, firstWrong = 0;
    size_t carry = 0;  // bytes of a block cut by the pipe
    for (;;) {
        const size_t got = fread(reinterpret_cast<uint8_t*>(piece.data()) + carry, 1, piece.size() * 4 - carry, pipe);
        if (got == 0) break;
        const size_t bytes = carry + got, blocks = bytes / 4;
        for (size_t k = 0; k < blocks; ++k, ++next) {
            if (piece[k] == uint32_t(next)) continue;
            if (wrong++ == 0) firstWrong = next;
        }
        carry = bytes % 4;
        std::memmove(piece.data(), reinterpret_cast<uint8_t*>(piece.data()) + blocks * 4, carry);
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(next, Blocks);
    EXPECT_EQ(carry, 0u);
    EXPECT_EQ(wrong, 0u) << "first wrong block " << firstWrong;
}

#endif
