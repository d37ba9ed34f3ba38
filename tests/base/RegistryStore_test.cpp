// The registry store is the user's file: read as it is, never replaced by a
// guess, written back through its link with its mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>

#include "base/Exceptions.h"
#include "base/Registry.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

namespace {

// Written without the HKEY_CURRENT_USER root that the section headings in the file carry.
constexpr const char* Key = "Software\\KMPlugin";

// Raw bytes, so that line ends and a byte order mark are compared exactly.
std::string Text(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

// What must stay the same for a file to count as untouched. The inode also catches a file replaced
// by a copy with equal bytes.
struct TFileState {
    std::string Bytes;
    mode_t Mode = 0;
    ino_t Inode = 0;
    bool operator==(const TFileState&) const = default;
};

TFileState StateOf(const std::string& path) {
    // Zeroed first, so a path that does not exist gives mode and inode 0. lstat() describes a link
    // itself and not its target, and only a regular file has its text read.
    struct stat st {};
    lstat(path.c_str(), &st);
    return {S_ISREG(st.st_mode) ? Text(path) : "", st.st_mode, st.st_ino};
}

}  // namespace

TEST(RegistryStore, AStoreThatExistsIsNotRewrittenForAMissingKey) {
    TTempDir dir;
    const std::string path = dir.File("registry.ini");
    WriteFileText(path, "[HKEY_CURRENT_USER\\Software\\Other]\nx=1\n");
    chmod(path.c_str(), 0600);
    const TFileState before = StateOf(path);
    TRegistryStore store(path);
    // Succeeds although the file has no such key: the key is not added, and the file keeps its
    // bytes, mode and inode.
    EXPECT_TRUE(store.OpenKey(Key, true));
    EXPECT_TRUE(store.GetValues(Key).empty());
    EXPECT_TRUE(StateOf(path) == before);

    // A missing store is made, with the key.
    TRegistryStore fresh(dir.File("new/registry.ini"));
    EXPECT_TRUE(fresh.OpenKey(Key, true));
    EXPECT_TRUE(fresh.KeyExists(Key));
}

TEST(RegistryStore, AStoreThatCannotBeReadOrParsedRaisesAndStaysAsItIs) {
    TTempDir dir;
    struct Case {
        const char* name;
        // A std::string and not a char pointer, so that the row with a zero byte keeps what
        // follows it.
        std::string text;
        mode_t mode;
        bool folder;
    } cases[] = {
        {"unreadable", "[HKEY_CURRENT_USER\\Software\\KMPlugin]\na=/a.kmp\n", 0, false},
        {"a line that is no value", "[HKEY_CURRENT_USER\\Software\\KMPlugin]\na=/a.kmp\nthis is not a store\n", 0644, false},
        {"a section left open", "[HKEY_CURRENT_USER\\Software\\KMPlugin\na=/a.kmp\n", 0644, false},
        {"a value without a name", "[HKEY_CURRENT_USER\\Software\\KMPlugin]\n=/a.kmp\n", 0644, false},
        {"binary bytes", std::string("[HKEY_CURRENT_USER\\Software\\KMPlugin]\na=/a\0.kmp\n", 46), 0644, false},
        {"a folder", "", 0755, true},
    };
    // Root can open files whatever their mode, which would defeat the unreadable row. It is made
    // before the loop and lasts through all rows.
    TWithoutFileCapabilities withoutRootsPower;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".ini");
        if (c.folder) {
            mkdir(path.c_str(), c.mode);
        } else {
            WriteFileText(path, c.text);
            chmod(path.c_str(), c.mode);
        }
        // Only the row with mode 0 is tried out. If the file opens all the same, the row proves
        // nothing and is skipped.
        if (const int handle = c.mode == 0 ? open(path.c_str(), O_RDONLY) : -1; handle >= 0) {
            close(handle);
            std::cout << "[  SKIPPED ROW ] this system cannot make a file unreadable for us\n";
            continue;
        }
        // Taken after chmod(), so that the mode set for the row is part of what must not change.
        const TFileState before = StateOf(path);
        TRegistryStore store(path);
        // Reading raises too: an empty answer would look the same as a store without values.
        EXPECT_THROW(store.GetValues(Key), Exception);
        EXPECT_THROW(store.OpenKey(Key, true), Exception);
        EXPECT_THROW(store.WriteString(Key, "b", "/b.kmp"), Exception);
        EXPECT_TRUE(StateOf(path) == before);
    }
}

TEST(RegistryStore, AByteOrderMarkIsReadAndKept) {
    TTempDir dir;
    const std::string path = dir.File("registry.ini");
    WriteFileText(path, "\xEF\xBB\xBF[HKEY_CURRENT_USER\\Software\\KMPlugin]\r\na=/p/a.kmp\r\n");
    TRegistryStore store(path);
    std::string value;
    ASSERT_TRUE(store.ReadString(Key, "a", value));
    EXPECT_EQ(value, "/p/a.kmp");
    store.WriteString(Key, "b", "/p/b.kmp");
    // The old lines keep their \r\n and the mark stays in front; the added line ends in a plain
    // \n.
    EXPECT_EQ(Text(path), "\xEF\xBB\xBF[HKEY_CURRENT_USER\\Software\\KMPlugin]\r\na=/p/a.kmp\r\nb=/p/b.kmp\n");
}

TEST(RegistryStore, AWriteGoesThroughALinkAndKeepsTheMode) {
    TTempDir dir;
    std::filesystem::create_directory(dir.File("real"));
    const std::string target = dir.File("real/registry.ini"), link = dir.File("registry.ini");
    WriteFileText(target, "[HKEY_CURRENT_USER\\Software\\KMPlugin]\na=/p/a.kmp\n");
    chmod(target.c_str(), 0600);
    // The target is relative to the link's own folder, so it must come back unchanged from
    // read_symlink() below.
    ASSERT_EQ(symlink("real/registry.ini", link.c_str()), 0);
    // A store that simply replaced the file at this path would turn the link into a regular file
    // and leave the target without the new value.
    TRegistryStore(link).WriteString(Key, "b", "/p/b.kmp");
    EXPECT_EQ(std::filesystem::read_symlink(link), "real/registry.ini");
    EXPECT_EQ(Text(target), "[HKEY_CURRENT_USER\\Software\\KMPlugin]\na=/p/a.kmp\nb=/p/b.kmp\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("real")), std::filesystem::directory_iterator()), 1);
}
