/*
 * Exercises the small base helpers one by one: file names, text formatting, checked division, the
 * registry store, waiting objects, the tick count and file streams. The tests share no state;
 * those that need files make their own temporary folder. Mostly they pin down edge cases such as
 * empty input, limits and failures.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Format.h"
#include "base/Registry.h"
#include "base/Streams.h"
#include "base/Sync.h"
#include "base/System.h"
#include "support/TestSupport.h"

// The extension starts at the last dot of the name; a dot in a folder, as in "/a.b/movie", does
// not count. The folder keeps its closing slash, so folder and name joined give the path again.
TEST(FileNames, ExtensionFolderAndName) {
    struct Case {
        const char* path;
        const char* ext;
        const char* folder;
        const char* name;
    } cases[] = {
        {"/a/b/movie.avi", ".avi", "/a/b/", "movie.avi"},
        {"/a.b/movie", "", "/a.b/", "movie"},
        {"movie.tar.gz", ".gz", "", "movie.tar.gz"},
        {"/a/.hidden", ".hidden", "/a/", ".hidden"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
        EXPECT_EQ(ExtractFilePath(c.path), c.folder) << c.path;
        EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    }
    EXPECT_EQ(ChangeFileExt("/x/in.mpg", ".avi"), "/x/in.avi");
    EXPECT_EQ(ChangeFileExt("/x.d/in", ".avi"), "/x.d/in.avi");
    EXPECT_EQ(ExtractFileBaseName("/p/testpattern.kmp"), "testpattern");
}

TEST(FileNames, CaseInsensitiveComparisonAndTrim) {
    EXPECT_TRUE(SameFileName("/A/Movie.AVI", "/a/movie.avi"));
    EXPECT_FALSE(SameFileName("/a/movie.avi", "/a/movie.av"));
    // Case is ignored: a plain byte comparison would put "ABD" first, since 'A' sorts before 'a'.
    EXPECT_LT(CompareText("abc", "ABD"), 0);
    // Control characters such as \x01 are trimmed along with blanks.
    EXPECT_EQ(Trim(" \t\x01name.avi \r\n"), "name.avi");
    EXPECT_EQ(Trim("   "), "");
}

TEST(Format, FixedFormatsOnly) {
    EXPECT_EQ(Format("映像を出力中... %.2f%%", 12.5), "映像を出力中... 12.50%");
    // Long enough to show that the result is not cut to a small fixed buffer.
    std::string long_text(1000, 'x');
    EXPECT_EQ(Format("%s!", long_text.c_str()).size(), 1001u);
    // A '%' inside an argument is just a character.
    EXPECT_EQ(Format("ファイル %s を開けません", "/tmp/100%d.avi"), "ファイル /tmp/100%d.avi を開けません");
}

TEST(Exceptions, CheckedDivisionRaisesInsteadOfTrapping) {
    EXPECT_EQ(CheckedDiv(10u, 3u), 3u);
    try {
        // A plain integer division by zero is undefined and commonly kills the process, so the
        // check has to come first.
        CheckedDiv(1, 0);
        FAIL() << "no exception";
    } catch (const EDivByZero& e) {
        EXPECT_STREQ(e.what(), "ゼロによる除算");
    }
}

TEST(Registry, ValuesInFileOrderAndNumbersSkipped) {
    TTempDir dir;
    std::string path = dir.File("sub/registry.ini");
    TRegistryStore store(path);
    // Without the create flag a missing key is just reported; with it the file and its folder
    // "sub" are made.
    EXPECT_FALSE(store.OpenKey("Software\\KMPlugin", false));
    EXPECT_TRUE(store.OpenKey("Software\\KMPlugin", true));
    EXPECT_TRUE(FileExists(path));
    EXPECT_TRUE(store.KeyExists("Software\\KMPlugin"));
    EXPECT_TRUE(store.GetValueNames("Software\\KMPlugin").empty());

    // Changes the file behind the open store: the names that follow are right only if the store
    // reads the file again.
    WriteFileText(path,
                  "[HKEY_CURRENT_USER\\Software\\Other]\nz=/nope.kmp\n\n"
                  "[HKEY_CURRENT_USER\\Software\\KMPlugin]\nb=/p/b.kmp\ncount=dword:0000000a\na=/p/a.kmp\n");
    std::vector<std::string> names = store.GetValueNames("Software\\KMPlugin");
    ASSERT_EQ(names, (std::vector<std::string>{"b", "count", "a"}));
    std::string v;
    EXPECT_TRUE(store.ReadString("Software\\KMPlugin", "a", v));
    EXPECT_EQ(v, "/p/a.kmp");
    // A dword is listed among the names but is not readable as a string, the same answer as for a
    // missing value.
    EXPECT_FALSE(store.ReadString("Software\\KMPlugin", "count", v));
    EXPECT_FALSE(store.ReadString("Software\\KMPlugin", "gone", v));

    store.WriteString("Software\\KMPlugin", "c", "/p/c.kmp");
    names = store.GetValueNames("Software\\KMPlugin");
    EXPECT_EQ(names.back(), "c");
    EXPECT_TRUE(store.ReadString("Software\\Other", "z", v));
}

TEST(Sync, AutoResetEventReleasesOneWaitAndResets) {
    TAutoResetEvent ev;
    EXPECT_EQ(ev.WaitFor(10), TWaitResult::wrTimeout);
    ev.SetEvent();
    EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(ev.WaitFor(0), TWaitResult::wrTimeout);
    // The signal may come before or during the wait. Both work, because the event stays set until
    // one wait takes it.
    std::thread t([&] { ev.SetEvent(); });
    EXPECT_EQ(ev.WaitFor(5000), TWaitResult::wrSignaled);
    t.join();
}

TEST(Sync, SemaphoreCountsAndRespectsMaximum) {
    TSemaphore sem(0, 2);
    EXPECT_EQ(sem.WaitFor(0), TWaitResult::wrTimeout);
    EXPECT_TRUE(sem.Release(2));
    // A release beyond the maximum fails and adds nothing: exactly two waits succeed afterwards.
    EXPECT_FALSE(sem.Release(1));
    EXPECT_EQ(sem.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(sem.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(sem.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(System, TickCountAdvances) {
    uint32_t a = GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Unsigned subtraction stays right when the counter wraps between the two calls. The lower
    // limit is below 30 to allow for coarse ticks.
    uint32_t d = GetTickCount() - a;
    EXPECT_GE(d, 25u);
    EXPECT_LT(d, 5000u);
}

TEST(Streams, ReadBufferAndErrors) {
    TTempDir dir;
    std::string path = dir.File("data.bin");
    WriteFileBytes(path, {1, 2, 3, 4, 5});
    TFileStream s(path, fmOpenRead | fmShareDenyWrite);
    EXPECT_EQ(s.GetSize(), 5);
    uint8_t buf[8] = {};
    s.ReadBuffer(buf, 3);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(s.GetPosition(), 3);
    // Reading nothing succeeds and does not move the position, so two bytes are left and the next
    // request for three raises.
    s.ReadBuffer(buf, 0);
    EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
    EXPECT_THROW(TFileStream(dir.File("missing"), fmOpenRead), EFOpenError);
    // A folder is no file to read, and creating a file does not create its missing folders.
    EXPECT_THROW(TFileStream(dir.Path(), fmOpenRead), EFOpenError);
    EXPECT_THROW(TFileStream(dir.File("no/such/dir/x"), fmCreate), EFCreateError);
}
