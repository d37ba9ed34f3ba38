// Discovery of reader libraries and their counted loading.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/FileNames.h"
#include "plugin/PluginFixtures.h"
#include "support/TestPattern.h"

namespace {

// Builds plug-in lists from a sandbox's registry store and folders, checks which entries come out
// and in what order, and then follows single entries as their libraries are loaded and unloaded.
// Discovery makes entries from paths without loading anything; the information is fetched at first
// need, and Acquire and Release count the uses after that. ItemNames turns a list into its names
// in list order, so that a whole discovery is compared at once. The call log shows which entry
// points a library was really asked for. Two tests change environment variables, which belong to
// the whole process, and undo that before they end.
std::vector<std::string> ItemNames(TKMPluginList& list) {
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list.Items(i).Name);
    return names;
}

// ExpectOpensClip repeats the 5, 3 and 100 as literals and reads frame 2, so a change here has to
// be carried over there.
const TKmtest SmallClip{.Width = 5, .Height = 3, .Rate = 25, .Frames = 4, .AudioRate = 8000, .Channels = 2,
                        .Bits = 16, .Samples = 100};

// Opens a clip through whichever test-pattern library the list found and checks a frame.
void ExpectOpensClip(TPluginSandbox& sandbox, TKMPluginList& list, const std::string& expectedLibrary) {
    std::string clip = sandbox.DataFile("clip.kmtest", KmtestText(SmallClip));
    std::shared_ptr<TKMFile> file = list.OpenFile(clip, 3);
    // The path tells which copy was used: the one in the plug-in folder, or the library where the
    // registry value points.
    EXPECT_EQ(file->Plugin().LibraryPath, expectedLibrary);
    EXPECT_EQ(file->FileInfo().Streams, 3u);
    EXPECT_EQ(file->VideoInfo().Width, 5u);
    EXPECT_EQ(uint64_t(file->AudioInfo().Length), 100u);
    // Three rows of 5 x 3 = 15 bytes without padding, 45 in all. The positive step of 15 lays them
    // out as TestPatternFrame does, so the buffers compare directly.
    std::vector<uint8_t> rows(5 * 3 * 3);
    VideoReadRequest request{sizeof(VideoReadRequest), 2, rows.data(), 15};
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_EQ(file->ReadData(KM_STREAM_VIDEO, &request, nullptr), 0u);
    EXPECT_EQ(rows, TestPatternFrame(5, 3, 2));
}

}  // namespace

TEST(Discovery, TestPatternFoundInThePluginFolder) {
    TPluginSandbox sandbox;
    std::string library = sandbox.AddTestPattern();
    auto list = sandbox.MakeList();
    ASSERT_EQ(ItemNames(*list), std::vector<std::string>{"testpattern"});
    EXPECT_TRUE(list->Items(0).IsExternal);
    EXPECT_EQ(list->Items(0).Priority, 0);
    ExpectOpensClip(sandbox, *list, library);
}

TEST(Discovery, TestPatternListedInTheRegistryStore) {
    TPluginSandbox sandbox;
    sandbox.RegisterValue("pattern", KOMRI_TESTPATTERN_KMP);
    auto list = sandbox.MakeList();
    // The entry is named after the library's file, not after the registry value "pattern".
    ASSERT_EQ(ItemNames(*list), std::vector<std::string>{"testpattern"});
    ExpectOpensClip(sandbox, *list, KOMRI_TESTPATTERN_KMP);
}

TEST(Discovery, RegistryValuesInOrderThenFolderAndOnePathGivesOneEntry) {
    TPluginSandbox sandbox;
    std::string inFolder = sandbox.AddLibrary("noex");
    sandbox.AddLibrary("withex");
    // This path lies outside the plug-in folder, so nobar can come from the registry alone.
    sandbox.RegisterValue("b", TPluginSandbox::TestLibrary("nobar"));
    sandbox.RegisterValue("count", "dword:0000000a");  // not text: skipped
    sandbox.RegisterValue("a", inFolder);               // the same path as the folder's copy
    // The same path again, written in other letter case: file names compare case-insensitively.
    std::string upper = inFolder;
    // toupper is undefined for negative values, which a plain char may hold, hence the step
    // through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    sandbox.RegisterValue("c", upper);
    auto list = sandbox.MakeList();
    // Value b gives nobar, count is skipped, a gives noex, and c repeats it. The folder then
    // offers noex again and adds withex. The values keep the order they were written in: b comes
    // before a.
    EXPECT_EQ(ItemNames(*list), (std::vector<std::string>{"nobar", "noex", "withex"}));
    // The spelling met first is kept, here that of value a and not the upper-case one of value c.
    EXPECT_EQ(list->Items(1).LibraryPath, inFolder);
}

TEST(Discovery, MissingKeyIsCreatedAndOnlyKmpFilesAreTaken) {
    TPluginSandbox sandbox;
    // The ending matches in any letter case, and the content is not looked at: a text file becomes
    // an entry too.
    WriteFileText(sandbox.Folder() + "Other.KMP", "not a library");
    WriteFileText(sandbox.Folder() + "readme.txt", "");
    WriteFileText(sandbox.Folder() + "kmp", "");
    // A folder is left out even when its name ends in .kmp.
    std::filesystem::create_directory(sandbox.Folder() + "folder.kmp");
    auto list = sandbox.MakeList();
    // Nothing has written the store before this point, so the key can only come from building the
    // list.
    EXPECT_TRUE(TRegistryStore(sandbox.Registry()).KeyExists("Software\\KMPlugin"));
    ASSERT_EQ(ItemNames(*list), std::vector<std::string>{"Other"});
    // Nothing is loaded by discovery.
    EXPECT_FALSE(list->Items(0).InfoTried);
}

TEST(Discovery, RegistryThenEachFolderInTurnWithWhereEachCameFrom) {
    TPluginSandbox sandbox;
    sandbox.RegisterValue("listed", TPluginSandbox::TestLibrary("nobar"));
    // Relies on the folder ending in a slash, as SubFolder returns it.
    auto copyTo = [](const std::string& folder, const std::string& library, const std::string& name) {
        std::filesystem::copy_file(TPluginSandbox::TestLibrary(library), folder + name);
        return folder + name;
    };
    // Name order would put "a" first in every folder; the folders' order wins.
    const std::string program = sandbox.SubFolder("bin"), user = sandbox.SubFolder("home"),
                      installed = sandbox.SubFolder("lib");
    copyTo(program, "noex", "z.kmp");
    copyTo(user, "withex", "m.kmp");
    copyTo(installed, "withex", "a.kmp");
    const std::string again = copyTo(installed, "withex", "b.kmp");
    // The missing folder is passed over without an error, and the installed one, given twice, adds
    // its files once.
    TKMPluginList list(sandbox.Registry(), {{program, TKMPluginOrigin::ProgramFolder},
                                            {sandbox.Folder() + "missing/", TKMPluginOrigin::UserFolder},
                                            {user, TKMPluginOrigin::UserFolder},
                                            {installed, TKMPluginOrigin::InstalledFolder},
                                            {installed, TKMPluginOrigin::InstalledFolder}});
    // Already found through its folder, so this adds no entry.
    list.AddPluginFile(again);
    // m, a and b are copies of one library and still count as three: entries are told apart by
    // path, not by content.
    EXPECT_EQ(ItemNames(list), (std::vector<std::string>{"nobar", "z", "m", "a", "b"}));
    const std::vector<TKMPluginOrigin> origins = {TKMPluginOrigin::Registry, TKMPluginOrigin::ProgramFolder,
                                                  TKMPluginOrigin::UserFolder, TKMPluginOrigin::InstalledFolder,
                                                  TKMPluginOrigin::InstalledFolder};
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Items(i).Origin, origins[size_t(i)]) << i;
}

TEST(Discovery, DefaultFoldersAreTheProgramsTheUsersAndTheInstalledOnes) {
    const char* savedHome = std::getenv("HOME");
    // Copied, because setenv may invalidate the text getenv returned. Afterwards savedHome only
    // tells whether HOME was set at all.
    const std::string home = savedHome ? savedHome : "";
    setenv("HOME", "/home/reader/", 1);
    std::vector<TKMSearchFolder> folders = DefaultSearchFolders();
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].Path, ProgramFolder());
    EXPECT_EQ(folders[0].Origin, TKMPluginOrigin::ProgramFolder);
    // The slash at the end of HOME is not doubled.
    EXPECT_EQ(folders[1].Path, "/home/reader/.local/lib/komri/readers/");
    EXPECT_EQ(folders[1].Origin, TKMPluginOrigin::UserFolder);
    EXPECT_EQ(folders[2].Origin, TKMPluginOrigin::InstalledFolder);
    EXPECT_EQ(folders[2].Path.find(".."), std::string::npos) << folders[2].Path;
    EXPECT_EQ(folders[2].Path.back(), '/');
    // Without a home folder there is no user's folder, rather than one relative to the current folder.
    unsetenv("HOME");
    folders = DefaultSearchFolders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[1].Origin, TKMPluginOrigin::InstalledFolder);
    if (savedHome) setenv("HOME", home.c_str(), 1);
}

TEST(Discovery, ProcessWideListReadsTheUsersRegistryStore) {
    TPluginSandbox sandbox;
    sandbox.RegisterValue("pattern", KOMRI_TESTPATTERN_KMP);
    setenv("KOMRI_REGISTRY", sandbox.Registry().c_str(), 1);
    // Drops any list built earlier in the process, so that the next PluginList call reads the
    // store named just above.
    DestroyPluginList();
    TKMPluginList& list = PluginList();
    EXPECT_EQ(&list, &PluginList());
    // A lower bound, since other sources may add readers after the one from the registry.
    ASSERT_GE(list.Count(), 1);
    EXPECT_EQ(list.Items(0).LibraryPath, KOMRI_TESTPATTERN_KMP);
    // Done while the sandbox still exists, and so that a later PluginList call does not get a list
    // built from this store.
    DestroyPluginList();
    unsetenv("KOMRI_REGISTRY");
}

// ---------------------------------------------------------------------------
// Counted loading and the libraries that cannot be used

TEST(Loading, UnusableLibrariesFailOnceWithTheirMessage) {
    struct Case {
        const char* library;
        std::string error;
        std::vector<std::string> calls;
    } cases[] = {
        {"noinfo", "KOMRI Plugin Error (kmGetPluginInfo))", {"load", "unload"}},
        {"funcfail", "KOMRI Plugin Error (kmGetPluginFunc))", {"load", "info", "func", "unload"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        TPluginSandbox sandbox;
        std::string path = sandbox.AddLibrary(c.library);
        auto list = sandbox.MakeList();
        TKMPluginListItem& item = list->Items(0);
        // Three questions, yet c.calls holds a single load: the failure is remembered, not tried
        // again.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(item.IsUsable());
        EXPECT_EQ(item.InfoError, c.error);
        EXPECT_FALSE(IsLibraryLoaded(path));
        EXPECT_EQ(item.Module, nullptr);
        EXPECT_EQ(item.RefCount, 0);
        EXPECT_EQ(KMOpenFunc(item.Functions.Open), nullptr);
        // Where IsUsable answers false, GetInfo and Extensions throw.
        EXPECT_THROW(item.GetInfo(), EKMFileError);
        EXPECT_THROW(item.Extensions(), EKMFileError);

        // Asked once only, and never tried for a file it would accept.
        std::string file = sandbox.DataFile(std::string("x.") + c.library, c.library);
        EXPECT_THROW(list->OpenFile(file, 3), EKMFileError);
        // noinfo stops before any call into the library, while funcfail gives its information and
        // fails at the table. Both are unloaded again.
        EXPECT_EQ(sandbox.LogOf(c.library), c.calls);
    }
}

TEST(Loading, FileThatIsNoLibraryGivesTheCannotLoadText) {
    TPluginSandbox sandbox;
    std::string path = sandbox.Folder() + "broken.kmp";
    // The ending alone makes this an entry; the failure comes when Acquire tries to load it.
    WriteFileText(path, "MZ this is no shared object");
    auto list = sandbox.MakeList();
    TKMPluginListItem& item = list->Items(0);
    try {
        item.Acquire();
        FAIL() << "no exception";
    } catch (const EKMFileError& e) {
        EXPECT_EQ(e.Message(), "プラグイン " + path + " を読み込めません");
    }
    // A failed Acquire leaves no count behind, so no Release belongs to it.
    EXPECT_EQ(item.RefCount, 0);
    EXPECT_FALSE(item.IsUsable());
}

TEST(Loading, AcquireLoadsOnceAndTheLastReleaseUnloads) {
    TPluginSandbox sandbox;
    std::string path = sandbox.AddLibrary("withex");
    auto list = sandbox.MakeList();
    TKMPluginListItem& item = list->Items(0);
    item.Acquire();
    item.Acquire();
    EXPECT_EQ(item.RefCount, 2);
    EXPECT_TRUE(IsLibraryLoaded(path));
    // These two answer alike whether the library runs in this process or in a host, unlike the
    // pointers checked below.
    EXPECT_TRUE(item.HasTable());
    EXPECT_TRUE(item.HasReadExLookup());
    // The table is the program's to call only when the library runs in it.
    if (list->ReadersInProcess()) {
        EXPECT_NE(KMReadFunc(item.Functions.Read), nullptr);
        EXPECT_EQ(item.Functions.Size, sizeof(PluginFunctionTable));
        EXPECT_NE(item.ReadExLookup, nullptr);
    } else {
        ASSERT_NE(item.Host, nullptr);
        EXPECT_TRUE(item.Host->Alive());
        // Two Acquire calls, but one host process.
        EXPECT_EQ(ChildReaderHosts(), std::vector<pid_t>{item.Host->Pid()});
    }
    item.Release();
    EXPECT_TRUE(IsLibraryLoaded(path));
    item.Release();
    EXPECT_FALSE(IsLibraryLoaded(path));
    EXPECT_FALSE(item.IsLoaded());
    EXPECT_FALSE(item.HasTable());
    EXPECT_FALSE(item.HasReadExLookup());
    EXPECT_EQ(item.Module, nullptr);
    EXPECT_EQ(item.Host, nullptr);
    EXPECT_TRUE(ChildReaderHosts().empty());
    // The whole table is compared, since a pointer left in it would lead into an unloaded library.
    const PluginFunctionTable zero{};
    EXPECT_EQ(std::memcmp(&item.Functions, &zero, sizeof zero), 0);
    EXPECT_EQ(item.ReadExLookup, nullptr);
    item.Release();  // an extra release is harmless
    // The count stops at 0. At -1, the next Acquire would bring it to 0 with the library in use.
    EXPECT_EQ(item.RefCount, 0);
    // The information and extensions stay.
    EXPECT_STREQ(item.Info.Description, "Fake withex Reader");
    EXPECT_EQ(item.ExtensionList, std::vector<std::string>{"*.withex"});
    // Here the first Acquire fetched the information within its own load, so there is one load in
    // all. Asking for it beforehand costs a separate one, as the next test shows.
    EXPECT_EQ(sandbox.LogOf("withex"), (std::vector<std::string>{"load", "info", "func", "unload"}));
}

TEST(Loading, InformationIsFetchedOnceAndEveryUseLoadsAgain) {
    TPluginSandbox sandbox;
    std::string path = sandbox.AddLibrary("noex");
    auto list = sandbox.MakeList();
    TKMPluginListItem& item = list->Items(0);
    EXPECT_TRUE(item.EnsureInfo());
    EXPECT_TRUE(item.IsUsable());
    EXPECT_EQ(item.GetInfo().StreamTypes, 3u);
    EXPECT_FALSE(IsLibraryLoaded(path));
    EXPECT_EQ(sandbox.LogOf("noex"), (std::vector<std::string>{"load", "info", "func", "unload"}));

    item.Acquire();
    EXPECT_FALSE(item.HasReadExLookup());  // no kmGetPluginFuncEx: still fully usable
    EXPECT_EQ(item.ReadExLookup, nullptr);
    item.Release();
    // Four events from fetching the information and four more from this Acquire and Release, as
    // each load asks for information and table again.
    EXPECT_EQ(sandbox.LogOf("noex").size(), 8u);
}

TEST(Loading, ReaderWithoutStreamTypesOrFilterBar) {
    TPluginSandbox sandbox;
    sandbox.AddLibrary("notypes");
    sandbox.AddLibrary("nobar");
    auto list = sandbox.MakeList();
    // Folder entries are sorted by name, so nobar comes first although notypes was added first.
    TKMPluginListItem& nobar = list->Items(0);
    TKMPluginListItem& notypes = list->Items(1);
    ASSERT_EQ(notypes.Name, "notypes");
    EXPECT_TRUE(notypes.IsUsable());  // loads without error ...
    EXPECT_EQ(notypes.GetInfo().StreamTypes, 0u);
    EXPECT_TRUE(nobar.IsUsable());
    EXPECT_TRUE(nobar.Extensions().empty());

    // ... but is never asked to open anything; nobar opens in the second pass.
    std::string file = sandbox.DataFile("clip.nobar", "notypes nobar");
    std::shared_ptr<TKMFile> opened = list->OpenFile(file, 3);
    EXPECT_EQ(&opened->Plugin(), &nobar);
    EXPECT_EQ(sandbox.OpenAttempts(), std::vector<std::string>{"nobar"});
}

TEST(Discovery, AStoreThatCannotBeParsedTakesNoPartAndStaysAsItIs) {
    TPluginSandbox sandbox;
    sandbox.AddLibrary("noex");
    // The key and the withex value are well formed; the last line is neither a key nor a value.
    const std::string text = "[HKEY_CURRENT_USER\\Software\\KMPlugin]\nwithex=" + TPluginSandbox::TestLibrary("withex") +
                             "\nthe user was typing here\n";
    WriteFileText(sandbox.Registry(), text);
    auto list = sandbox.MakeList();
    // withex is missing although its line stands before the bad one: the store is taken whole or
    // not at all.
    EXPECT_EQ(ItemNames(*list), std::vector<std::string>{"noex"});
    // A missing store gets its key created, but this one must not be rewritten, or the user's text
    // would be lost.
    std::vector<uint8_t> kept = ReadFileBytes(sandbox.Registry());
    EXPECT_EQ(std::string(kept.begin(), kept.end()), text);
}
