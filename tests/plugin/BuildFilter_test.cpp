// The open-dialog filter built from the readers.
#include <gtest/gtest.h>

#include "plugin/PluginFixtures.h"

namespace {

// The third argument is the stream mask, and 3 covers both video and audio. SAMEAVI repeats
// MOVIE's filter in other letter case to exercise duplicate removal, and STILL's lower priority
// separates sorted order from registration order.
KOMRI_TEST_READER(MOVIE, 0, 3, "Movie Reader", "AVI File(*.avi)|*.avi", false)
KOMRI_TEST_READER(SOUND, 0, KM_STREAM_AUDIO, "Sound Reader", "Wave File(*.wav)|*.wav", false)
KOMRI_TEST_READER(STILL, -1, KM_STREAM_VIDEO, "Still Reader", "BMP File(*.bmp)|*.bmp", false)
KOMRI_TEST_READER(SAMEAVI, 0, 3, "Same Filter Reader", "avi file(*.avi)|*.avi", false)
KOMRI_TEST_READER(PAIRS, 0, 3, "Pairs Reader", "One(*.a)|*.a|Two(*.b;*.c)|*.b;*.c", false)
KOMRI_TEST_READER(PERCENT, 0, 3, "Percent Reader", "Odd(*.%s%d)|*.%s%d", false)

constexpr const char* VideoFormat = "動画ファイル(%s)|%s";

class BuildFilter : public ::testing::Test {
protected:
    // Remembers every record it registers so that TearDown can take the same ones out again.
    void Register(std::initializer_list<TKM_PluginClass> records) {
        for (const TKM_PluginClass& r : records) {
            list.RegisterBuiltin(r);
            registered.push_back(r);
        }
    }
    void TearDown() override {
        for (const TKM_PluginClass& r : registered) list.UnregisterBuiltin(r);
    }

    TPluginSandbox sandbox;
    // Built from the sandbox's registry and folder, so it must be declared after the sandbox and
    // is destroyed before it.
    TKMPluginList list{sandbox.Registry(), sandbox.Folder()};
    std::vector<TKM_PluginClass> registered;
};

}  // namespace

TEST_F(BuildFilter, NoUsableEntryGivesOnlyAllFiles) {
    EXPECT_EQ(list.BuildFilter(3, VideoFormat, ""), "All Files(*.*)|*.*");
    Register({SOUND_Reader::Class()});
    // A sound-only reader does not match the video mask, so even the leading combined entry is
    // left out.
    EXPECT_EQ(list.BuildFilter(KM_STREAM_VIDEO, VideoFormat, ""), "All Files(*.*)|*.*");
}

TEST_F(BuildFilter, UnusableAndStreamlessLibrariesTakeNoPart) {
    sandbox.AddLibrary("funcfail");
    sandbox.AddLibrary("notypes");
    // A second list is built here because the fixture's own list was constructed before these
    // libraries were added.
    TKMPluginList libraries(sandbox.Registry(), sandbox.Folder());
    EXPECT_EQ(libraries.BuildFilter(3, VideoFormat, ""), "All Files(*.*)|*.*");
}

TEST_F(BuildFilter, MainWindowFormInRegistrationOrder) {
    Register({MOVIE_Reader::Class(), SOUND_Reader::Class(), STILL_Reader::Class(), SAMEAVI_Reader::Class()});
    // Patterns of every wanted entry (duplicates kept), then each distinct filter text
    // (letter case ignored, first kept), registration order even though STILL sorts last.
    EXPECT_EQ(list.BuildFilter(KM_STREAM_VIDEO, VideoFormat, ""),
              "動画ファイル(*.avi;*.bmp;*.avi)|*.avi;*.bmp;*.avi"
              "|AVI File(*.avi)|*.avi|BMP File(*.bmp)|*.bmp|All Files(*.*)|*.*");
    // The extra text goes after the readers' filters and before the closing All Files entry.
    EXPECT_EQ(list.BuildFilter(KM_STREAM_AUDIO, "Sound(%s)|%s", "Extra(*.x)|*.x"),
              "Sound(*.avi;*.wav;*.avi)|*.avi;*.wav;*.avi|AVI File(*.avi)|*.avi|Wave File(*.wav)|*.wav"
              "|Extra(*.x)|*.x|All Files(*.*)|*.*");
}

TEST_F(BuildFilter, SeveralPairsGiveEveryPieceAfterABar) {
    Register({PAIRS_Reader::Class()});
    // The filter is cut at every bar and only the first piece is dropped, so the second
    // description counts as an extension too and appears in the combined pattern.
    EXPECT_EQ(list.Items(0).Extensions(), (std::vector<std::string>{"*.a", "Two(*.b;*.c)", "*.b;*.c"}));
    EXPECT_EQ(list.BuildFilter(3, "V(%s)|%s", ""),
              "V(*.a;Two(*.b;*.c);*.b;*.c)|*.a;Two(*.b;*.c);*.b;*.c|One(*.a)|*.a|Two(*.b;*.c)|*.b;*.c|All Files(*.*)|*.*");
}

TEST_F(BuildFilter, PercentSignsFromReadersStayText) {
    Register({PERCENT_Reader::Class()});
    // Text inserted for one %s must not be scanned again as a format, or the reader's own %s and
    // %d would be replaced.
    EXPECT_EQ(list.BuildFilter(3, VideoFormat, ""),
              "動画ファイル(*.%s%d)|*.%s%d|Odd(*.%s%d)|*.%s%d|All Files(*.*)|*.*");
}

TEST_F(BuildFilter, ReaderWithoutExtensionsStartsWithItsFilter) {
    sandbox.AddLibrary("nobar");
    TKMPluginList libraries(sandbox.Registry(), sandbox.Folder());
    // Without a bar there are no extensions, so the combined entry is omitted while the reader's
    // text is still listed.
    EXPECT_EQ(libraries.BuildFilter(3, VideoFormat, ""), "Fake nobar without bar|All Files(*.*)|*.*");
}
