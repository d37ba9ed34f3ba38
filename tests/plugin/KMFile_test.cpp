// TKMFile: opening through one reader, tearing down on failure, reading.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/PluginFixtures.h"

namespace {

// Opens files through TKMFile and the plug-in list and compares, event by event, what the readers
// were asked to do. Each test has its own TPluginSandbox, whose call log is written by the test
// libraries and by the built-in-style readers declared here. A file holds a count on its reader
// from opening to closing, so a library is loaded before the first open and unloaded after the
// last close. Some tests clear the log first, so that the expected events start with the step
// under test. The last two keep a file while its list or its reader goes away.
KOMRI_TEST_READER(AUDIOONLY, 0, KM_STREAM_AUDIO, "Audio Only Reader", "Audio(*.aud)|*.aud", false)
KOMRI_TEST_READER(EXREADER, 0, 3, "Reader With ReadEx", "Ex(*.ex)|*.ex", true)

int LookupCalls = 0;
// Passes the index on to EXREADER's own lookup, so reads behave as without the counting. The count
// is a global because a plain function pointer carries no state.
void* CountingLookup(uint32_t index) {
    ++LookupCalls;
    return EXREADER_Reader::GetPluginFuncEx(index);
}

}  // namespace

TEST(KMFile, OpenAndCloseArePairedAndTheLastCloseUnloads) {
    TPluginSandbox sandbox;
    std::string path = sandbox.AddLibrary("noex");
    auto list = sandbox.MakeList();
    std::string a = sandbox.DataFile("a.noex", "noex"), b = sandbox.DataFile("b.noex", "noex");
    std::shared_ptr<TKMFile> fa = list->OpenFile(a, 3);
    std::shared_ptr<TKMFile> fb = list->OpenFile(b, 3);
    EXPECT_EQ(list->OpenFiles().size(), 2u);
    // Both files share the one list item of their library, and each holds one count on it.
    EXPECT_EQ(fa->Plugin().RefCount, 2);
    fa.reset();
    EXPECT_TRUE(IsLibraryLoaded(path));
    fb.reset();
    EXPECT_FALSE(IsLibraryLoaded(path));
    EXPECT_TRUE(list->OpenFiles().empty());
    // Fetching the information takes a load of its own, which ends before the first open. The
    // second open adds no "load", since the first file still holds the library.
    EXPECT_EQ(sandbox.LogOf("noex"), (std::vector<std::string>{
                                          "load", "info", "func", "unload",  // the information, once
                                          "load", "info", "func", "open a.noex ok", "qfi", "qsi 1", "qsi 2",
                                          "open b.noex ok", "qfi", "qsi 1", "qsi 2", "close", "close", "unload"}));
}

TEST(KMFile, FailedConstructionClosesWhatWasOpenedAndReleases) {
    struct Case {
        const char* library;
        std::string message;
        std::vector<std::string> calls;  // after the information was fetched
    } cases[] = {
        // Open gave status 0 but no handle: a failed open, and Close is not called.
        {"zerohandle", "ファイル %s を開けません", {"load", "info", "func", "open clip.zerohandle zero", "unload"}},
        // Audio information fails after video succeeded: the handle is still closed.
        {"audiofail", "ストリームの情報を取得できません",
         {"load", "info", "func", "open clip.audiofail ok", "qfi", "qsi 1", "qsi 2", "close", "unload"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        TPluginSandbox sandbox;
        std::string path = sandbox.AddLibrary(c.library);
        auto list = sandbox.MakeList();
        TKMPluginListItem& item = list->Items(0);
        // Fetched ahead and then cleared from the log, so that c.calls covers just the load made
        // by the constructor.
        ASSERT_TRUE(item.EnsureInfo());
        sandbox.ClearLog();
        std::string clip = sandbox.DataFile(std::string("clip.") + c.library, c.library);
        std::string expected = c.message;
        // The audiofail text has no %s and stays as it is; the zerohandle text gets the clip's
        // full path.
        if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, clip);
        // Constructed directly, because the list replaces the reader's particular message with its
        // general one, as the last check of this loop shows.
        EXPECT_EQ(MessageOf<EKMFileError>([&] { TKMFile file(item, *list, clip); }), expected);
        EXPECT_EQ(sandbox.LogOf(c.library), c.calls);
        // No destructor runs for an object whose constructor throws, so the count has to be given
        // back on the failure path itself.
        EXPECT_EQ(item.RefCount, 0);
        EXPECT_FALSE(IsLibraryLoaded(path));
        EXPECT_TRUE(list->OpenFiles().empty());
        // Through the list the same failure only means: no reader opens the file.
        EXPECT_EQ(MessageOf<EKMFileError>([&] { list->OpenFile(clip, 3); }), "ファイル " + clip + " を開けません");
    }
}

TEST(KMFile, AudioOnlyFileLeavesTheVideoRecordZero) {
    TPluginSandbox sandbox;
    TKMPluginList list(sandbox.Registry(), sandbox.Folder());
    list.RegisterBuiltin(AUDIOONLY_Reader::Class());
    std::string clip = sandbox.DataFile("clip.aud", "AUDIOONLY");
    std::shared_ptr<TKMFile> file = list.OpenFile(clip, 3);
    EXPECT_EQ(file->FileInfo().Streams, KM_STREAM_AUDIO);
    const VideoStreamInfoRecord zero{};
    // Compares the whole record, so its size field has to be zero too, unlike the filled audio
    // record below.
    EXPECT_EQ(std::memcmp(&file->VideoInfo(), &zero, sizeof zero), 0);
    EXPECT_EQ(file->AudioInfo().Size, sizeof(AudioStreamInfoRecord));
    EXPECT_EQ(file->AudioInfo().Rate, 8000u);
    // There is no "qsi 1": a stream the reader does not report is not asked about. A built-in
    // reader has no load or unload events either.
    EXPECT_EQ(sandbox.LogOf("AUDIOONLY"), (std::vector<std::string>{"open clip.aud ok", "qsi 2"}));
    file.reset();
    list.UnregisterBuiltin(AUDIOONLY_Reader::Class());
}

TEST(KMFile, ReadDataAsksTheLookupOnlyWhenOptionsAreGiven) {
    TPluginSandbox sandbox;
    TKMPluginList list(sandbox.Registry(), sandbox.Folder());
    // A copy, so that the lookup can be swapped for this test alone; the same copy is handed to
    // UnregisterBuiltin at the end.
    TKM_PluginClass record = EXREADER_Reader::Class();
    record.GetPluginFuncEx = &CountingLookup;
    list.RegisterBuiltin(record);
    std::shared_ptr<TKMFile> file = list.OpenFile(sandbox.DataFile("clip.ex", "EXREADER"), 3);
    // Drops whatever registering and opening counted, so the figures below come from ReadData
    // alone.
    LookupCalls = 0;
    sandbox.ClearLog();

    VideoReadRequest video{sizeof(VideoReadRequest), 0, nullptr, 0};
    AudioReadRequest audio{sizeof(AudioReadRequest), 0, 1, 0, 0, nullptr};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(file->ReadData(KM_STREAM_VIDEO, &video, nullptr), 0u);
    EXPECT_EQ(file->ReadData(KM_STREAM_AUDIO, &audio, nullptr), 0u);
    EXPECT_EQ(LookupCalls, 0);

    ReadOptionsRecord options{sizeof(ReadOptionsRecord), {}};
    EXPECT_EQ(file->ReadData(KM_STREAM_VIDEO, &video, &options), 0u);
    EXPECT_EQ(file->ReadData(KM_STREAM_VIDEO, &video, &options), 0u);
    EXPECT_EQ(LookupCalls, 2);  // asked on every call, nothing cached
    EXPECT_EQ(sandbox.LogOf("EXREADER"),
              (std::vector<std::string>{"read 1", "read 1", "read 1", "read 2", "readex 1", "readex 1"}));

    // A failure inside the reader comes back as a status.
    video.FrameNumber = TTestReaderData::ThrowingFrame;
    // ReadVideo logs the call and then throws ETempError at frame 666; the caller of ReadData sees
    // KM_E_FAIL and no exception.
    EXPECT_EQ(file->ReadData(KM_STREAM_VIDEO, &video, nullptr), KM_E_FAIL);
    file.reset();
    list.UnregisterBuiltin(record);
}

TEST(KMFile, ExternalReadExOnlyWithOptions) {
    TPluginSandbox sandbox;
    sandbox.AddLibrary("withex");
    sandbox.AddLibrary("noex");
    auto list = sandbox.MakeList();
    std::shared_ptr<TKMFile> withex = list->OpenFile(sandbox.DataFile("a.withex", "withex"), 3);
    std::shared_ptr<TKMFile> noex = list->OpenFile(sandbox.DataFile("a.noex", "noex"), 3);
    sandbox.ClearLog();
    // 24 bytes, two rows of 4 x 3 = 12; the request gives the same 12 as its row step.
    uint8_t pixels[4 * 3 * 2];
    VideoReadRequest video{sizeof(VideoReadRequest), 1, pixels, 12};
    ReadOptionsRecord options{sizeof(ReadOptionsRecord), {}};
    EXPECT_EQ(withex->ReadData(KM_STREAM_VIDEO, &video, nullptr), 0u);
    EXPECT_EQ(withex->ReadData(KM_STREAM_VIDEO, &video, &options), 0u);
    EXPECT_EQ(noex->ReadData(KM_STREAM_VIDEO, &video, &options), 0u);  // no lookup: Read
    // The first read passes no options and goes straight to Read. The second asks the library's
    // lookup, logged as "funcex 7", and then calls what it gave.
    EXPECT_EQ(sandbox.LogOf("withex"), (std::vector<std::string>{"read 1", "funcex 7", "readex 1"}));
    EXPECT_EQ(sandbox.LogOf("noex"), (std::vector<std::string>{"read 1"}));
}

TEST(KMFile, ListDestructionClosesFilesStillHeld) {
    TPluginSandbox sandbox;
    std::string path = sandbox.AddLibrary("noex");
    auto list = sandbox.MakeList();
    std::string clip = sandbox.DataFile("a.noex", "noex");
    std::shared_ptr<TKMFile> file = list->OpenFile(clip, 3);
    // Goes away while the test still holds the file, so the list has to close the file before the
    // library can be unloaded.
    list.reset();
    EXPECT_FALSE(IsLibraryLoaded(path));
    EXPECT_EQ(sandbox.LogOf("noex").back(), "unload");
    // The holder keeps a closed file: its name stays, reads fail.
    EXPECT_EQ(file->FileName(), clip);
    VideoReadRequest video{sizeof(VideoReadRequest), 0, nullptr, 0};
    EXPECT_EQ(file->ReadData(KM_STREAM_VIDEO, &video, nullptr), KM_E_FAIL);
    // Dropping the closed file must not close it again: a second "close" would follow "unload" in
    // the log.
    file.reset();
    EXPECT_EQ(sandbox.LogOf("noex").back(), "unload");
}

TEST(KMFile, UnregisteringAReaderClosesItsOpenFiles) {
    TPluginSandbox sandbox;
    TKMPluginList list(sandbox.Registry(), sandbox.Folder());
    list.RegisterBuiltin(AUDIOONLY_Reader::Class());
    std::shared_ptr<TKMFile> file = list.OpenFile(sandbox.DataFile("clip.aud", "AUDIOONLY"), 3);
    list.UnregisterBuiltin(AUDIOONLY_Reader::Class());
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.OpenFiles().empty());
    // Logged by the destructor of the reader's data, so the data is gone although the test still
    // holds the file.
    EXPECT_EQ(sandbox.LogOf("AUDIOONLY").back(), "close");
    AudioReadRequest audio{sizeof(AudioReadRequest), 0, 1, 0, 0, nullptr};
    EXPECT_EQ(file->ReadData(KM_STREAM_AUDIO, &audio, nullptr), KM_E_FAIL);
}
