// Registration of built-in readers, the search order and OpenFile's two passes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "base/System.h"
#include "plugin/PluginFixtures.h"
#include "support/Processes.h"
#include "support/Watchdog.h"

namespace {

// Registered in this order; the search order differs.
KOMRI_TEST_READER(ZETA, 0, 3, "Zeta Reader", "Zeta(*.avi)|*.avi", false)
KOMRI_TEST_READER(VFW, -1, 3, "Vfw Reader", "VFW(*.avi)|*.avi", false)
KOMRI_TEST_READER(ALPHA, 0, 3, "alpha Reader", "Alpha(*.avi)|*.avi", true)
KOMRI_TEST_READER(WILD, 0, 3, "Any Reader", "Anything(*.*)|*.*", false)
KOMRI_TEST_READER(DS, -2, 3, "DS Reader", "Many(*.avi;*.mpg)|*.avi;*.mpg", false)
KOMRI_TEST_READER(PICTURE, 0, KM_STREAM_VIDEO, "Bitmap Reader", "BMP(*.bmp)|*.bmp", false)

const TKM_PluginClass Builtins[] = {ZETA_Reader::Class(), VFW_Reader::Class(),  ALPHA_Reader::Class(),
                                    WILD_Reader::Class(), DS_Reader::Class(), PICTURE_Reader::Class()};

// A sandbox whose list holds two libraries (noex usable, funcfail not) and
// the six test readers registered after them.
class SearchOrder : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox.AddLibrary("noex");
        sandbox.AddLibrary("funcfail");
        list = sandbox.MakeList();
        for (const TKM_PluginClass& c : Builtins) list->RegisterBuiltin(c);
    }
    void TearDown() override {
        for (const TKM_PluginClass& c : Builtins) list->UnregisterBuiltin(c);
    }
    std::vector<std::string> SortedNames() {
        std::vector<std::string> names;
        for (int i = 0; i < list->Count(); ++i) names.push_back(list->SortedItems(i).Name);
        return names;
    }
    // Opens a data file whose text names the readers that accept it.
    std::shared_ptr<TKMFile> Open(const std::string& name, const std::string& acceptedBy, uint32_t mask = 3) {
        std::string path = sandbox.DataFile(name, acceptedBy);
        sandbox.ClearLog();
        return list->OpenFile(path, mask);
    }

    TPluginSandbox sandbox;
    std::unique_ptr<TKMPluginList> list;
};

}  // namespace

TEST_F(SearchOrder, RegistrationKeepsLibrariesFirst) {
    std::vector<std::string> names;
    for (int i = 0; i < list->Count(); ++i) names.push_back(list->Items(i).Name);
    EXPECT_EQ(names, (std::vector<std::string>{"funcfail", "noex", "ZETA", "VFW", "ALPHA", "WILD", "DS", "PICTURE"}));
    EXPECT_EQ(list->Items(3).Priority, -1);
    EXPECT_FALSE(list->Items(3).IsExternal);
    EXPECT_TRUE(list->NeedsSort());
}

TEST_F(SearchOrder, PriorityThenWildThenBuiltinThenDescription) {
    // Group 0: claimed extensions before "*.*", built-ins before libraries,
    // descriptions alphabetically (ignoring case); an unusable entry goes last.
    EXPECT_EQ(SortedNames(),
              (std::vector<std::string>{"ALPHA", "PICTURE", "ZETA", "noex", "WILD", "funcfail", "VFW", "DS"}));
    EXPECT_FALSE(list->NeedsSort());

    list->SortedItems(0);
    list->Items(2).SetPriority(5);  // ZETA
    EXPECT_TRUE(list->NeedsSort());
    EXPECT_EQ(SortedNames().front(), "ZETA");
}

TEST_F(SearchOrder, ClaimedExtensionFirstThenRestOfGroupThenLowerPriorities) {
    EXPECT_THROW(Open("clip.avi", "nobody"), EKMFileError);
    // DS claims only ".mpg", the extension of its last pattern.
    EXPECT_EQ(sandbox.OpenAttempts(),
              (std::vector<std::string>{"ALPHA", "ZETA", "PICTURE", "noex", "WILD", "VFW", "DS"}));

    EXPECT_THROW(Open("clip", "nobody"), EKMFileError);  // no extension: only second passes
    EXPECT_EQ(sandbox.OpenAttempts(),
              (std::vector<std::string>{"ALPHA", "PICTURE", "ZETA", "noex", "WILD", "VFW", "DS"}));

    EXPECT_THROW(Open("clip.MPG", "nobody", KM_STREAM_AUDIO), EKMFileError);  // PICTURE has no audio
    EXPECT_EQ(sandbox.OpenAttempts(), (std::vector<std::string>{"ALPHA", "ZETA", "noex", "WILD", "VFW", "DS"}));
}

TEST_F(SearchOrder, FirstReaderThatOpensWins) {
    struct Case {
        const char* file;
        const char* acceptedBy;
        const char* opener;
        std::vector<std::string> attempts;
    } cases[] = {
        {"a.avi", "ZETA noex VFW", "ZETA", {"ALPHA", "ZETA"}},
        // noex claims ".noex": it is tried before every built-in of its group.
        {"a.noex", "ALPHA noex", "noex", {"noex"}},
        {"a.avi", "DS VFW", "VFW", {"ALPHA", "ZETA", "PICTURE", "noex", "WILD", "VFW"}},
        {"a.mpg", "DS", "DS", {"ALPHA", "PICTURE", "ZETA", "noex", "WILD", "VFW", "DS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " / " + c.acceptedBy);
        std::shared_ptr<TKMFile> file = Open(c.file, c.acceptedBy);
        EXPECT_EQ(file->Plugin().Name, c.opener);
        EXPECT_EQ(sandbox.OpenAttempts(), c.attempts);
    }
}

TEST_F(SearchOrder, FileWithoutAWantedStreamCountsAsFailed) {
    std::shared_ptr<TKMFile> file = Open("a.avi", "ALPHA:audio ZETA", KM_STREAM_VIDEO);
    EXPECT_EQ(file->Plugin().Name, "ZETA");
    EXPECT_EQ(sandbox.LogOf("ALPHA"), (std::vector<std::string>{"open a.avi ok", "qsi 2", "close"}));
    EXPECT_EQ(list->OpenFiles().size(), 1u);
}

TEST_F(SearchOrder, OpenNameIsTrimmedAndAnOpenNameGivesTheSameObject) {
    std::string path = sandbox.DataFile("a.avi", "ALPHA:audio");
    std::shared_ptr<TKMFile> file = list->OpenFile(" \t" + path + "\r\n", 3);
    EXPECT_EQ(file->FileName(), path);
    sandbox.ClearLog();

    // Same name (the system compares file names without case): the same object, no reader asked.
    std::string other = path;
    other.replace(other.size() - 5, 5, "A.AVI");
    EXPECT_EQ(list->OpenFile(other, 3), file);
    EXPECT_EQ(list->OpenFile(path, KM_STREAM_AUDIO), file);
    // It has none of the wanted streams: cannot open, still without trying any reader.
    try {
        list->OpenFile(path + " ", KM_STREAM_VIDEO);
        FAIL() << "no exception";
    } catch (const EKMFileError& e) {
        EXPECT_EQ(e.Message(), "ファイル " + path + " を開けません");
    }
    EXPECT_TRUE(sandbox.Log().empty());
    EXPECT_EQ(list->OpenFiles().size(), 1u);
}

TEST_F(SearchOrder, DisabledBuiltinIsNeverUsed) {
    TKM_PluginClass disabled = Builtins[2];  // ALPHA
    list->UnregisterBuiltin(disabled);
    disabled.Disabled = 1;
    list->RegisterBuiltin(disabled);
    TKMPluginListItem& item = list->Items(list->Count() - 1);
    EXPECT_TRUE(item.EnsureInfo());
    EXPECT_FALSE(item.IsUsable());
    EXPECT_EQ(Open("a.avi", "ALPHA ZETA")->Plugin().Name, "ZETA");
    EXPECT_EQ(sandbox.OpenAttempts(), std::vector<std::string>{"ZETA"});
}

TEST_F(SearchOrder, UnregisterRemovesEveryEntryOfTheRecord) {
    list->RegisterBuiltin(Builtins[0]);
    EXPECT_EQ(list->Count(), 9);
    list->UnregisterBuiltin(Builtins[0]);
    EXPECT_EQ(list->Count(), 7);
    for (const std::string& name : SortedNames()) EXPECT_NE(name, "ZETA");
}

TEST_F(SearchOrder, BuiltinInformationIsAskedAgainAfterEveryLastRelease) {
    TKMPluginListItem& zeta = list->Items(2);
    ASSERT_TRUE(zeta.EnsureInfo());
    std::memset(&zeta.Info, 0, sizeof zeta.Info);
    EXPECT_STREQ(zeta.GetInfo().Description, "Zeta Reader");  // Size 0: asked once more
    std::memset(&zeta.Info, 0, sizeof zeta.Info);
    zeta.Info.Size = 1;
    EXPECT_STREQ(zeta.GetInfo().Description, "");  // what the last acquisition stored
    zeta.Acquire();
    EXPECT_STREQ(zeta.GetInfo().Description, "Zeta Reader");
    EXPECT_NE(KMOpenFunc(zeta.Functions.Open), nullptr);
    EXPECT_EQ(zeta.ReadExLookup, nullptr);
    zeta.Release();
    EXPECT_EQ(KMOpenFunc(zeta.Functions.Open), nullptr);
}

TEST_F(SearchOrder, EntriesWhoseInformationFailedGoLastInTheirGroupInRegistrationOrder) {
    list->AddPluginFile(sandbox.Folder() + "missing-b.kmp");
    list->AddPluginFile(sandbox.Folder() + "missing-a.kmp");
    EXPECT_EQ(SortedNames(), (std::vector<std::string>{"ALPHA", "PICTURE", "ZETA", "noex", "WILD", "funcfail", "missing-b",
                                                       "missing-a", "VFW", "DS"}));
}

// A pipe would keep a reader waiting for ever, a device would feed it
// without end: no reader is asked to open either.
TEST_F(SearchOrder, PipesDevicesAndSocketsReachNoReader) {
    TWatchdog watchdog(std::chrono::seconds(60));
    const std::string pipe = sandbox.SubFolder("odd") + "pipe.avi", socketPath = sandbox.SubFolder("odd") + "socket.avi";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(s);
    for (const std::string& path : {pipe, socketPath, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        sandbox.ClearLog();
        try {
            list->OpenFile(path, 3);
            ADD_FAILURE() << "opened";
        } catch (const EKMFileError& e) {
            EXPECT_EQ(e.Message(), "ファイル " + path + " を開けません (通常のファイルではありません)");
        }
        EXPECT_TRUE(sandbox.OpenAttempts().empty());
    }
}

// When no reader opens a file and the system cannot read it either, the
// message ends with the system's reason.
TEST_F(SearchOrder, CannotOpenEndsWithWhyTheSystemCannotRead) {
    const std::string folder = sandbox.SubFolder("folder.avi");
    const std::string unreadable = sandbox.DataFile("unreadable.avi", "ZETA");
    chmod(unreadable.c_str(), 0);
    const std::string nobodys = sandbox.DataFile("nobodys.avi", "nobody");
    struct Case {
        std::string path, reason;
    } cases[] = {
        {sandbox.Folder() + "missing.avi", " (" + SystemErrorText(ENOENT) + ")"},
        {folder.substr(0, folder.size() - 1), " (" + SystemErrorText(EISDIR) + ")"},
        {unreadable, " (" + SystemErrorText(EACCES) + ")"},
        {nobodys, ""},  // readable: the readers just do not take it
    };
    TWithoutFileCapabilities withoutRootsPower;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (const int handle = c.path == unreadable ? open(unreadable.c_str(), O_RDONLY) : -1; handle >= 0) {
            close(handle);
            std::cout << "[  SKIPPED ROW ] this system cannot make a file unreadable for us\n";
            continue;
        }
        try {
            list->OpenFile(c.path, 3);
            ADD_FAILURE() << "opened";
        } catch (const EKMFileError& e) {
            EXPECT_EQ(e.Message(), "ファイル " + c.path + " を開けません" + c.reason);
        }
    }
}
