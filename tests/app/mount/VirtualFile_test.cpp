// Virtual AVI files without the kernel: every byte of one equals the file the
// engine writes of the same input (the test-pattern reader's), whatever the
// streams and the part size, also when read in random pieces from several
// threads through a cache far smaller than the file.
#include "app/mount/VirtualFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "app/ConvertJob.h"
#include "app/NewJob.h"
#include "platform/avifile/AVIFileWriter.h"
#include "plugin/KOMRI_Manager.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

namespace {

class TQuietHost final : public TConvertJobHost {
public:
    void RefreshJobRow(TConvertJobItem&) override {}
    void ProcessMessages() override {}
    bool AbortRequested() override { return false; }
};

class VirtualFile : public ::testing::Test {
protected:
    VirtualFile() : List(Dir.File("registry.ini"), "") { List.AddPluginFile(KOMRI_TESTPATTERN_KMP); }
    ~VirtualFile() override { SetAVIWriterLimits(TAVIWriterLimits{}); }

    std::string Input(const std::string& name, const TKmtest& description) {
        const std::string path = Dir.File(name);
        WriteFileText(path, KmtestText(description));
        return path;
    }
    // What komri-convert --uncompressed writes of the input.
    std::vector<uint8_t> Converted(const std::string& input) {
        std::shared_ptr<TKMFile> probe = List.OpenFile(input, KM_STREAM_VIDEO | KM_STREAM_AUDIO);
        TConvertJobItem job = MakeNewJob(input, probe->FileInfo());
        probe.reset();
        job.ReferenceVideo = false;
        job.OutputFile = Dir.File("converted.avi");
        TQuietHost host;
        ConvertJob(job, host, List);
        return ReadFileBytes(job.OutputFile);
    }
    std::unique_ptr<TVirtualFile> Open(const std::string& input, TFrameCache& cache) {
        struct stat st;
        EXPECT_EQ(stat(input.c_str(), &st), 0);
        return std::make_unique<TVirtualFile>(List, input, IdentityOf(st), cache);
    }
    static std::vector<uint8_t> ReadAll(TVirtualFile& file, size_t piece) {
        std::vector<uint8_t> bytes(file.Layout().Size());
        for (uint64_t at = 0; at < bytes.size();) {
            int64_t n = file.Read(at, piece, bytes.data() + at);
            EXPECT_GT(n, 0) << "at " << at;
            if (n <= 0) break;
            at += uint64_t(n);
        }
        return bytes;
    }

    TTempDir Dir;
    TKMPluginList List;
};

TEST_F(VirtualFile, EveryByteIsTheConvertedFile) {
    const struct TCase {
        const char* name;
        TKmtest input;
        uint32_t partSize;
    } cases[] = {
        {"video and 16-bit stereo", {33, 17, 25, 1, 12, 8000, 2, 16, 12345}, AVIWriterMaxPartSize},
        {"video only", {64, 48, 10, 1, 7, 0, 0, 0, 0}, AVIWriterMaxPartSize},
        {"audio only", {0, 0, 0, 0, 0, 44100, 2, 16, 100000}, AVIWriterMaxPartSize},
        // Mono 8-bit: chunks of 65,536 bytes and a last one of odd size, with its pad byte.
        {"8-bit mono", {16, 16, 5, 1, 5, 22050, 1, 8, 65536 * 2 + 1001}, AVIWriterMaxPartSize},
        {"24-bit audio", {20, 10, 30000, 1001, 9, 48000, 3, 24, 30001}, AVIWriterMaxPartSize},
        // OpenDML parts: frames of 9 KiB in parts of 64 KiB and 200 KiB.
        {"many parts", {64, 48, 25, 1, 60, 8000, 1, 16, 70000}, 64u << 10},
        {"a few parts", {64, 48, 25, 1, 60, 8000, 2, 16, 90000}, 200u << 10},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetAVIWriterLimits({c.partSize, 2048});
        const std::string input = Input("clip.kmtest", c.input);
        const std::vector<uint8_t> expected = Converted(input);
        TFrameCache cache(16);
        std::unique_ptr<TVirtualFile> file = Open(input, cache);
        ASSERT_EQ(file->Layout().Size(), expected.size());
        // In pieces that do not line up with chunks, and in one read.
        EXPECT_TRUE(ReadAll(*file, 4093) == expected);
        EXPECT_TRUE(ReadAll(*file, expected.size() + 100) == expected);
        std::vector<uint8_t> past(16);
        EXPECT_EQ(file->Read(expected.size(), past.size(), past.data()), 0);
    }
}

TEST_F(VirtualFile, RandomRangesFromSeveralThreadsThroughASmallCache) {
    SetAVIWriterLimits({128u << 10, 2048});
    const std::string input = Input("clip.kmtest", {48, 30, 25, 1, 40, 8000, 2, 16, 20000});
    const std::vector<uint8_t> expected = Converted(input);
    // 4,327 bytes a frame: the last cache keeps three of them (by its bytes) and reads one ahead.
    const std::pair<size_t, size_t> caches[] = {{1, 0}, {3, 0}, {16, 0}, {16, 10000}};
    for (const auto& [frames, bytes] : caches) {
        SCOPED_TRACE(std::to_string(frames) + " frames, " + std::to_string(bytes) + " bytes in the cache");
        TFrameCache cache(frames, bytes);
        std::unique_ptr<TVirtualFile> file = Open(input, cache);
        std::vector<std::thread> readers;
        std::vector<int> wrong(4, 0);
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                std::mt19937_64 random(uint64_t(t) * 7919 + frames + bytes);
                std::vector<uint8_t> piece;
                for (int i = 0; i < 50; ++i) {
                    const uint64_t at = random() % expected.size();
                    const size_t size = size_t(random() % 20000) + 1;
                    piece.assign(size, 0);
                    const int64_t n = file->Read(at, size, piece.data());
                    const size_t want = size_t(std::min<uint64_t>(size, expected.size() - at));
                    if (n != int64_t(want) || !std::equal(piece.begin(), piece.begin() + want, expected.begin() + at))
                        ++wrong[t];
                }
            });
        }
        for (std::thread& r : readers) r.join();
        EXPECT_EQ(wrong, std::vector<int>(4, 0));
    }
}

TEST_F(VirtualFile, FramesDecodedAheadOfAReaderThatWentElsewhereDoNotCrowdOutTheFrameRead) {
    const std::string input = Input("clip.kmtest", {48, 30, 25, 1, 40, 0, 0, 0, 0});
    // Five frames' bytes and a half: five are kept, three of them read ahead.
    const uint32_t frameBytes = 30 * ((48 * 3 + 3) & ~3u);
    TFrameCache cache(16, frameBytes * 11 / 2);
    std::unique_ptr<TVirtualFile> file = Open(input, cache);
    std::vector<uint8_t> piece(64);
    auto readIn = [&](int64_t frame, int pieces) {
        for (int i = 0; i < pieces; ++i)
            ASSERT_EQ(file->Read(file->Layout().FrameOffset(frame) + uint64_t(i) * piece.size(), piece.size(), piece.data()),
                      int64_t(piece.size()));
    };
    auto decodedReach = [&](uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (file->FramesDecoded() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return file->FramesDecoded() >= count;
    };
    // Going forward from 0 and from 10: frames decoded ahead that no one reads.
    readIn(0, 1);
    ASSERT_TRUE(decodedReach(4));
    readIn(10, 1);
    readIn(11, 1);
    ASSERT_TRUE(decodedReach(9));
    // A frame far away, read in pieces, is decoded once.
    const uint64_t before = file->FramesDecoded();
    readIn(30, 6);
    EXPECT_EQ(file->FramesDecoded() - before, 1u);
}

TEST_F(VirtualFile, AnInputThatIsGoneOrReplacedGivesInputOutputErrors) {
    const TKmtest clip{32, 24, 25, 1, 8, 8000, 1, 16, 8000};
    for (bool replace : {false, true}) {
        const std::string input = Input("clip.kmtest", clip);
        TFrameCache cache(4);
        std::unique_ptr<TVirtualFile> file = Open(input, cache);
        std::vector<uint8_t> bytes(4096);
        ASSERT_EQ(file->Read(0, bytes.size(), bytes.data()), int64_t(bytes.size()));
        ASSERT_EQ(unlink(input.c_str()), 0);
        if (replace) Input("clip.kmtest", TKmtest{32, 24, 25, 1, 9, 8000, 1, 16, 8000});
        EXPECT_EQ(file->Read(0, bytes.size(), bytes.data()), -EIO) << (replace ? "replaced" : "deleted");
    }
}

TEST_F(VirtualFile, FilesTheWriterCannotHoldAreRefused) {
    // A super index of three entries holds three parts; this input needs more.
    SetAVIWriterLimits({64u << 10, 3});
    const std::string input = Input("clip.kmtest", {64, 48, 25, 1, 40, 0, 0, 0, 0});
    TFrameCache cache(4);
    EXPECT_THROW(Open(input, cache), EVirtualAVIError);
    // The engine stops at the same chunk.
    EXPECT_THROW(Converted(input), EConvertJobError);
}

}  // namespace
