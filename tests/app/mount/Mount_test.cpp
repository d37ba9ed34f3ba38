// komri-mount through the kernel: a folder with reference AVIs of an MP4, an
// AVI and a BMP sequence, mounted in a temporary folder and read by cmp-like
// comparisons, ffprobe and ffmpeg; --all; inputs that go away; unmounting.
// Every mount is taken down again by the fixture, also when a test fails.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "support/AVIWalk.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/Processes.h"
#include "support/ReferenceFixtures.h"
#include "support/TestSupport.h"

#if defined(KOMRI_MOUNT_EXE) && defined(KOMRI_CONVERT_EXE)

namespace {

// Mounts folders with the program in a child process, reads the view through ordinary file calls,
// and compares it with files the converter writes. The suite makes its sources and expected files
// once; each test then mounts on a folder of its own through MountAt, whose TMount owns the child
// and a watching thread until it is destroyed. This lookup in the kernel's mount table decides
// both when a mount is ready and whether one was left behind. The path must be spelled as the
// table spells it: absolute, and without blanks, which the table escapes.
bool IsMountPoint(const std::string& path) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // Fields: id, parent, device, root, mount point, ...
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == path) return true;
    }
    return false;
}

// What is missing on this machine for mounting, or "".
std::string WhyNoMount() {
    // The first lack found is the answer. SetUp gives it as the reason for skipping, and
    // SetUpTestSuite makes no sources when there is one.
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to use";
    if (RunCommand("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is not installed";
    if (!HaveFFmpeg()) return "ffmpeg is not installed";
    return "";
}

// komri-mount -f SOURCE MOUNTPOINT in a child. Taken down when it dies: by
// fusermount3 and SIGTERM, and by force should a test hang on it.
class TMount {
public:
    // Returns once the mount shows up, the child has ended, or 1000 waits of 10 ms (about ten
    // seconds) have passed. It reports no failure itself, so callers must ask Mounted(). The log
    // lies beside the mount point because a file inside it would be hidden by the mount.
    TMount(const std::string& source, const std::string& mountPoint, const std::vector<std::string>& options,
           const std::string& registry)
        : FMountPoint(mountPoint), FLog(mountPoint + ".log") {
        std::vector<std::string> argv = {KOMRI_MOUNT_EXE, "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(source);
        argv.push_back(mountPoint);
        TChildOptions child;
        child.Environment = {{"KOMRI_REGISTRY", registry}};
        child.StandardOutput = FLog;
        FChild = StartChild(argv, child);
        for (int i = 0; i < 1000 && FChild > 0 && !IsMountPoint(mountPoint); ++i) {
            // A child that ended early is reaped here and its pid forgotten. Otherwise TakeDown
            // would wait for, or signal, a number the system may have given to another process.
            if (waitpid(FChild, nullptr, WNOHANG) == FChild) {
                FChild = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The 120 seconds count from here over the whole life of the mount, not for each read.
        // wait_for returns false only if FEnded is still unset when they are over.
        FWatch = std::thread([this] {
            std::unique_lock<std::mutex> lock(FLock);
            if (!FDone.wait_for(lock, std::chrono::seconds(120), [this] { return FEnded; })) ForceDown();
        });
    }
    // The watch must still be running during TakeDown, so that an unmount that hangs is also ended
    // by force. Only then is it told to stop and joined; destroying a thread that was not joined
    // would end the whole test program.
    ~TMount() {
        TakeDown("fusermount3");
        {
            std::lock_guard<std::mutex> lock(FLock);
            FEnded = true;
        }
        FDone.notify_all();
        FWatch.join();
    }
    TMount(const TMount&) = delete;
    TMount& operator=(const TMount&) = delete;

    bool Mounted() const { return IsMountPoint(FMountPoint); }
    std::string Log() const {
        std::vector<uint8_t> bytes = ReadFileBytes(FLog);
        return std::string(bytes.begin(), bytes.end());
    }
    struct TEnd {
        TChildResult Program;
        bool LeftMounted = false;  // before anything else took the mount down
    };
    // Unmounts by a signal to the program or by fusermount3: how the program ended.
    TEnd TakeDown(const std::string& how) {
        TEnd end;
        // Covers a child that never started and one already taken down, so the destructor may call
        // this again after a test did. The result is then a default TEnd, which says nothing about
        // the program.
        if (FChild <= 0) return end;
        // Any word other than fusermount3 and SIGINT sends SIGTERM.
        if (how == "fusermount3")
            RunCommand("fusermount3 -u " + ShellQuote(FMountPoint) + " 2>/dev/null");
        else
            kill(FChild, how == "SIGINT" ? SIGINT : SIGTERM);
        end.Program = WaitChild(FChild, 20);
        FChild = -1;
        // Looked up after the program has ended and before the forced unmount below, so it tells
        // whether the program's own ending removed the mount. The -z then detaches even a busy
        // mount, which lets the temporary folder be deleted.
        end.LeftMounted = IsMountPoint(FMountPoint);
        if (end.LeftMounted) RunCommand("fusermount3 -uz " + ShellQuote(FMountPoint) + " 2>/dev/null");
        return end;
    }

private:
    // Runs on the watching thread with FLock held. Killing the program comes first: once nothing
    // serves the mount, a read blocked on it fails instead of waiting, and the test can go on to
    // its end. FChild keeps its value so that TakeDown can still reap the child.
    void ForceDown() {
        if (FChild > 0) kill(FChild, SIGKILL);
        RunCommand("fusermount3 -uz " + ShellQuote(FMountPoint) + " 2>/dev/null");
        ADD_FAILURE() << "komri-mount did not answer in time; taken down by force";
    }

    std::string FMountPoint, FLog;
    // Above zero while there is a child to wait for, and -1 once it has been reaped.
    pid_t FChild = -1;
    std::mutex FLock;
    std::condition_variable FDone;
    // Guarded by FLock. The watch tests it on every wakeup, so a spurious one does not end the
    // wait.
    bool FEnded = false;
    std::thread FWatch;
};

// The piece is the size asked for in each read call, which lets tests choose how large the
// requests are. A file that does not open gives no bytes, and a read error ends the loop like the
// end of the file does; both show up as a difference when the caller compares.
std::vector<uint8_t> ReadWhole(const std::string& path, size_t piece = size_t(1) << 16) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::vector<uint8_t> bytes, buffer(piece);
    for (ssize_t n; (n = read(fd, buffer.data(), piece)) > 0;) bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    close(fd);
    return bytes;
}

// The names include "." and "..", and a folder that cannot be opened gives an empty set.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The static members serve the whole suite and are shared by its tests, so a test that deletes
// inputs must work on copies. Dir is new for each test and holds the mount point and the registry
// file of its mounts.
class Mount : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Shared stays null in this case. SetUp finds the same lack and skips each test before it
        // uses the folder.
        if (!WhyNoMount().empty()) return;
        Shared = new TTempDir;
        mkdir(Shared->File("source").c_str(), 0755);
        mkdir(Shared->File("expected").c_str(), 0755);
        Sources = MakeReferenceSources(Shared->File("source"), KOMRI_CONVERT_EXE);
        if (Sources.empty()) SetUpFailure = "ffmpeg or komri-convert could not make the sources";
        // An expected file has the name of its reference, only in another folder, so tests find it
        // through Name. What goes wrong is gathered as text, and SetUp fails each test with it.
        for (const TReferenceSource& s : Sources) {
            const std::string output = Convert(s.Reference, Shared->File("expected/" + Name(s.Reference)));
            if (!output.empty()) SetUpFailure += output;
        }
    }
    static void TearDownTestSuite() {
        delete Shared;
        Shared = nullptr;
    }
    void SetUp() override {
        const std::string why = WhyNoMount();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(SetUpFailure.empty()) << SetUpFailure;
        ASSERT_EQ(mkdir(Dir.File("view").c_str(), 0755), 0);
    }

    // "/tmp/x/clip.avi" gives "clip.avi". Without a slash rfind returns npos, which plus one wraps
    // to 0, so the whole text is the name.
    static std::string Name(const std::string& path) { return path.substr(path.rfind('/') + 1); }
    // komri-convert --uncompressed: "" when it completed, else what it said.
    static std::string Convert(const std::string& input, const std::string& output) {
        std::string said;
        const int status = RunCommand("KOMRI_REGISTRY=" + ShellQuote(Shared->File("registry.ini")) + " " +
                                          ShellQuote(KOMRI_CONVERT_EXE) + " -q -y --uncompressed -o " + ShellQuote(output) +
                                          " " + ShellQuote(input) + " 2>&1",
                                      &said);
        return status == 0 ? "" : "komri-convert of " + input + " ended with " + std::to_string(status) + ":\n" + said;
    }
    // Hands back the object even when mounting failed, because an EXPECT does not stop the test.
    // Callers therefore assert Mounted() again before they read.
    std::unique_ptr<TMount> MountAt(const std::string& source, const std::vector<std::string>& options = {}) {
        auto mount = std::make_unique<TMount>(source, View(), options, Dir.File("registry.ini"));
        EXPECT_TRUE(mount->Mounted()) << mount->Log();
        return mount;
    }
    // Without a name this is the mount point itself.
    std::string View(const std::string& name = "") const { return Dir.File("view") + (name.empty() ? "" : "/" + name); }

    static inline TTempDir* Shared = nullptr;
    static inline std::vector<TReferenceSource> Sources;
    static inline std::string SetUpFailure;
    TTempDir Dir;  // declared before the mounts of a test, so it goes after them
};

TEST_F(Mount, ReferenceAVIsReadAsTheUncompressedAVIsOfThem) {
    std::unique_ptr<TMount> mount = MountAt(Shared->File("source"));
    ASSERT_TRUE(mount->Mounted());
    for (const TReferenceSource& s : Sources) {
        SCOPED_TRACE(s.Name);
        const std::string viewed = View(Name(s.Reference));
        const std::vector<uint8_t> expected = ReadFileBytes(Shared->File("expected/" + Name(s.Reference)));
        struct stat st;
        ASSERT_EQ(stat(viewed.c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), expected.size());
        EXPECT_TRUE(ReadWhole(viewed) == expected);
        EXPECT_EQ(FFprobeFrameCount(viewed), 10);
        // The bytes were compared with the converter's output; the pictures are compared with
        // ffmpeg's own decoding of the source. A mistake that converter and mount share would show
        // only here.
        const std::string pictures = FFmpegVideo(viewed, {.EveryPicture = true}), original = FFmpegVideo(s.FFmpegInput, {.EveryPicture = true});
        ASSERT_EQ(pictures.size(), original.size());
        if (s.Exact)
            EXPECT_TRUE(pictures == original);
        else
            EXPECT_GE(PSNR(pictures, original), 40.0);
        // The inputs themselves are shown as they are.
        EXPECT_TRUE(ReadWhole(View(Name(s.Source))) == ReadFileBytes(s.Source));
    }
    EXPECT_EQ(Names(View()).count("clip.mp4.avi"), 0u);  // only with --all
    EXPECT_NE(open(View("clip.mp4").c_str(), O_WRONLY), 0);
    EXPECT_EQ(errno, EROFS);
}

TEST_F(Mount, RandomRangesFromSeveralReadersAtOnce) {
    // Four readers share a cache of three frames, so frames are dropped and decoded again while
    // others are being read.
    std::unique_ptr<TMount> mount = MountAt(Shared->File("source"), {"--cache-frames", "3"});
    ASSERT_TRUE(mount->Mounted());
    // Pictures that decode on their own come the same in any order.
    const TReferenceSource& avi = Sources.at(1);
    // The source was picked by its position in the list. Should that order change, this stops the
    // test before it relies on a source whose frames depend on each other.
    ASSERT_TRUE(avi.KeyFramesOnly);
    const std::vector<uint8_t> expected = ReadFileBytes(Shared->File("expected/" + Name(avi.Reference)));
    // Each thread counts in an element of its own, so no lock is needed, and the counts are read
    // only after the joins.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            int fd = open(View(Name(avi.Reference)).c_str(), O_RDONLY);
            // Fixed seeds, 1 to 4, ask for the same ranges in every run.
            std::mt19937_64 random(uint64_t(t) + 1);
            std::vector<uint8_t> piece;
            for (int i = 0; i < 50; ++i) {
                const uint64_t at = random() % expected.size();
                const size_t size = size_t(random() % 40000) + 1;
                // A range may reach past the end. In a file of 100,000 bytes, 5,000 bytes asked
                // for at 99,000 must give exactly 1,000.
                const size_t want = size_t(std::min<uint64_t>(size, expected.size() - at));
                piece.assign(size, 0);
                ssize_t n = pread(fd, piece.data(), size, off_t(at));
                if (n != ssize_t(want) || !std::equal(piece.begin(), piece.begin() + want, expected.begin() + at))
                    ++wrong[t];
            }
            close(fd);
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Frames larger than a huge page, with padded rows, handed to the kernel from
// where they were decoded: in reads of a megabyte and more, going forward,
// going back, and at random from several readers, through a cache of three
// frames whose memory is taken over by the next frames.
TEST_F(Mount, LargeFramesInLargeReadsForwardBackAndAtRandom) {
    const std::string source = Dir.File("source");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    // A row of 1022 pixels has 3,066 bytes and is padded to 3,068, so a frame takes 2,208,960
    // bytes, just over the 2,097,152 of a 2 MiB page. At 10 pictures a second, 0.6 seconds give
    // six frames, twice what the cache below keeps.
    ASSERT_EQ(RunCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1022x720:rate=10:duration=0.6 "
                         "-f lavfi -i sine=frequency=440:sample_rate=22050:duration=0.6 -c:v mjpeg -c:a pcm_s16le " +
                         ShellQuote(source + "/large.avi") + " 2>/dev/null"),
              0);
    ASSERT_EQ(RunCommand("KOMRI_REGISTRY=" + ShellQuote(Dir.File("registry.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE) +
                         " -q -y --reference -o " + ShellQuote(source + "/large-ref.avi") + " " +
                         ShellQuote(source + "/large.avi") + " >/dev/null 2>&1"),
              0);
    const std::string converted = Dir.File("large-expected.avi");
    ASSERT_EQ(Convert(source + "/large-ref.avi", converted), "");
    const std::vector<uint8_t> expected = ReadFileBytes(converted);
    // Six pictures without their row padding are 13,245,120 bytes. A conversion that stopped early
    // would otherwise serve as the expected file.
    ASSERT_GT(expected.size(), size_t(6) * 1022 * 720 * 3);

    std::unique_ptr<TMount> mount = MountAt(source, {"--cache-frames", "3"});
    ASSERT_TRUE(mount->Mounted());
    const std::string viewed = View("large-ref.avi");
    // A piece of 1 MiB is less than half a frame; one of 3 MiB is longer than a frame, so a full
    // one takes bytes from at least two.
    for (size_t piece : {size_t(1) << 20, size_t(3) << 20}) {
        SCOPED_TRACE("forward in pieces of " + std::to_string(piece));
        EXPECT_TRUE(ReadWhole(viewed, piece) == expected);
    }
    int fd = open(viewed.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        SCOPED_TRACE("back from the end");
        const size_t piece = size_t(1) << 20;
        std::vector<uint8_t> bytes(expected.size(), 0), buffer(piece);
        // The short piece comes last, at the start of the file. With 2,500,000 bytes the reads
        // would begin at 1,451,424, at 402,848 and at 0, the last one 402,848 bytes long.
        for (uint64_t end = expected.size(); end > 0;) {
            const uint64_t at = end > piece ? end - piece : 0;
            ASSERT_EQ(pread(fd, buffer.data(), size_t(end - at), off_t(at)), ssize_t(end - at)) << "at " << at;
            std::copy(buffer.begin(), buffer.begin() + ptrdiff_t(end - at), bytes.begin() + ptrdiff_t(at));
            end = at;
        }
        EXPECT_TRUE(bytes == expected);
    }
    close(fd);
    std::vector<int> wrong(3, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            int fd = open(viewed.c_str(), O_RDONLY);
            std::mt19937_64 random(uint64_t(t) + 11);
            std::vector<uint8_t> piece;
            for (int i = 0; i < 12; ++i) {
                const uint64_t at = random() % expected.size();
                // Up to 5 MiB, so a single read can span more than two frames.
                const size_t size = size_t(random() % (size_t(5) << 20)) + 1;
                const size_t want = size_t(std::min<uint64_t>(size, expected.size() - at));
                piece.assign(size, 0);
                if (pread(fd, piece.data(), size, off_t(at)) != ssize_t(want) ||
                    !std::equal(piece.begin(), piece.begin() + ptrdiff_t(want), expected.begin() + ptrdiff_t(at)))
                    ++wrong[t];
            }
            close(fd);
        });
    }
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(wrong, std::vector<int>(3, 0));
}

TEST_F(Mount, AllShowsEveryInputAsAnAVIBesideIt) {
    std::unique_ptr<TMount> mount = MountAt(Shared->File("source"), {"--all"});
    ASSERT_TRUE(mount->Mounted());
    const std::set<std::string> names = Names(View());
    // The ending is added to the whole name, so clip.mp4 and clip.mp4.avi can stand side by side,
    // and an input that already ends in .avi gets a second one.
    EXPECT_EQ(names.count("clip.mp4.avi"), 1u);
    EXPECT_EQ(names.count("clip-mjpeg.avi.avi"), 1u);
    EXPECT_EQ(names.count("frame000.bmp.avi"), 1u);
    // A reference AVI already is its uncompressed AVI.
    EXPECT_EQ(names.count("clip-mp4.avi.avi"), 0u);
    EXPECT_EQ(names.count("clip-mp4.avi"), 1u);
    EXPECT_EQ(FFprobeFrameCount(View("clip.mp4.avi")), 10);
    // The suite converted only the references, so the expected file for a plain input is made
    // here.
    const std::string expected = Dir.File("clip.mp4-expected.avi");
    ASSERT_EQ(Convert(Shared->File("source/clip.mp4"), expected), "");
    EXPECT_TRUE(ReadWhole(View("clip.mp4.avi")) == ReadFileBytes(expected));
    struct stat st;
    // A name with the right ending but no input behind it must not be found.
    EXPECT_NE(stat(View("nothing.mp4.avi").c_str(), &st), 0);
}

TEST_F(Mount, InputsThatGoAwayGiveInputOutputErrors) {
    // Copies of their own, to delete: an MP4 with its reference AVI, and an MP4 under --all.
    const std::string source = Dir.File("source");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    const TReferenceSource& mp4 = Sources.front();
    WriteFileBytes(source + "/clip.mp4", ReadFileBytes(mp4.Source));
    WriteFileBytes(source + "/other.mp4", ReadFileBytes(mp4.Source));
    // The size and the 10 frames are those of the clip it names.
    WriteReferenceAVI(source + "/ref.avi", 64, 48, 10, {source + "/clip.mp4"});
    std::unique_ptr<TMount> mount = MountAt(source, {"--all"});
    ASSERT_TRUE(mount->Mounted());

    for (const char* name : {"ref.avi", "other.mp4.avi"}) {
        SCOPED_TRACE(name);
        // Where frame 5 lies, from the headers and indexes alone.
        const TAVIWalk walk = WalkAVI(View(name));
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        ASSERT_EQ(walk.Streams.at(0).Chunks.size(), 10u);
        const uint64_t frame5 = walk.Streams[0].Chunks[5].Offset;
        // Opened while the input still exists, so the failure must come from the read and not from
        // the open.
        int fd = open(View(name).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(unlink((source + (std::string(name) == "ref.avi" ? "/clip.mp4" : "/other.mp4")).c_str()), 0);
        // The frame has not been read: it cannot be now.
        std::vector<uint8_t> piece(4096);
        // Cleared so that the EIO checked below cannot be left over from an earlier call.
        errno = 0;
        EXPECT_EQ(pread(fd, piece.data(), piece.size(), off_t(frame5)), -1);
        EXPECT_EQ(errno, EIO);
        close(fd);
    }
    // The mount stays and answers.
    EXPECT_TRUE(mount->Mounted());
    const std::set<std::string> names = Names(View());
    // ref.avi is a file of the folder and stays listed without its source, while other.mp4.avi
    // exists only through its input and goes with it.
    EXPECT_EQ(names.count("ref.avi"), 1u);
    EXPECT_EQ(names.count("other.mp4.avi"), 0u);
    struct stat st;
    EXPECT_EQ(stat(View("ref.avi").c_str(), &st), 0);
}

TEST_F(Mount, SignalsAndFusermountUnmountCleanly) {
    // The three mounts use the same folder in turn, so each must be gone before the next round
    // starts.
    for (const char* how : {"SIGTERM", "SIGINT", "fusermount3"}) {
        SCOPED_TRACE(how);
        std::unique_ptr<TMount> mount = MountAt(Shared->File("source"));
        ASSERT_TRUE(mount->Mounted());
        // A signal ends it with a file open and half read (fusermount3 -u
        // refuses a busy mount, as for any file system).
        const bool signal = std::string(how) != "fusermount3";
        int fd = open(View(Name(Sources.front().Reference)).c_str(), O_RDONLY);
        std::vector<uint8_t> piece(100000);
        EXPECT_EQ(read(fd, piece.data(), piece.size()), ssize_t(piece.size()));
        if (!signal) close(fd);
        const TMount::TEnd end = mount->TakeDown(how);
        if (signal) close(fd);
        EXPECT_TRUE(end.Program.Exited) << "signal " << end.Program.Signal << ", timed out " << end.Program.TimedOut << "\n" << mount->Log();
        EXPECT_EQ(end.Program.ExitStatus, 0) << mount->Log();
        // An exit status of 0 does not prove that the folder is free again, so the mount table is
        // asked as well.
        EXPECT_FALSE(end.LeftMounted);
    }
}

}  // namespace

#endif
