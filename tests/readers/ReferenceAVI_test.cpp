// Reference AVIs opened as ordinary video by both AVI readers: every frame
// is the picture of the source it names, read through the plug-in list.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>

#include "plugin/KOMRI_Manager.h"
#include "readers/AVIReader.h"
#include "readers/KOMRI_Plugin.h"
#include "readers/VFWAVIReader.h"
#include "support/FFmpegOracle.h"
#include "support/ReaderFiles.h"
#include "support/ReferenceFixtures.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// The process-wide list with the built-in readers, as the programs have it:
// the reference decoder reads through it.
class ReferenceAVIReaders : public ::testing::Test {
protected:
    // Runs once for the suite, because making the sources is slow work shared by the tests. The
    // registry variable is set before the readers are initialised, so that the list works with a
    // file in the temporary folder.
    static void SetUpTestSuite() {
        Folder = new TTempDir;
        setenv("KOMRI_REGISTRY", Folder->File("registry.ini").c_str(), 1);
        InitializeBuiltinReaders();
        if (HaveFFmpeg()) Sources = MakeReferenceSources(Folder->Path(), KOMRI_CONVERT_EXE);
    }
    // Undoes the setup in reverse: the readers and the list go first, and the folder with their
    // files is deleted last.
    static void TearDownTestSuite() {
        FinalizeBuiltinReaders();
        DestroyPluginList();
        unsetenv("KOMRI_REGISTRY");
        delete Folder;
        Folder = nullptr;
    }
    // A skip in SetUp keeps the test body from running, so the tests may use Sources.front()
    // without checking for an empty list.
    void SetUp() override {
        if (Sources.empty()) GTEST_SKIP() << "ffmpeg could not make the sources";
    }

    static inline TTempDir* Folder = nullptr;
    static inline std::vector<TReferenceSource> Sources;
};

// Each source is opened once through the list as the yardstick, then its reference file is opened
// by each AVI reader directly and compared with it frame by frame.
TEST_F(ReferenceAVIReaders, BothAVIReadersDeliverThePicturesOfTheSource) {
    const TKM_PluginClass readers[] = {TBuiltinReader<&AVIReaderDesc>::Class(), TBuiltinReader<&VFWAVIReaderDesc>::Class()};
    for (const TReferenceSource& s : Sources) {
        std::shared_ptr<TKMFile> source = PluginList().OpenNewFile(s.Source, KM_STREAM_VIDEO);
        const VideoStreamInfoRecord& sv = source->VideoInfo();
        for (const TKM_PluginClass& reader : readers) {
            SCOPED_TRACE(s.Name + " through " + reader.Name);
            TReaderFile file(reader, s.Reference);
            ASSERT_EQ(file.Status, 0u);
            ASSERT_TRUE(file.Streams() & KM_STREAM_VIDEO);
            const VideoStreamInfoRecord v = file.VideoInfo();
            EXPECT_EQ(uint64_t{v.Length}, uint64_t{sv.Length});
            EXPECT_EQ(v.Width, sv.Width);
            EXPECT_EQ(v.Height, sv.Height);
            // Rates are compared as fractions by cross-multiplying, in 64 bits against overflow:
            // 10/1 and 1000/100 agree because 10 × 100 = 1000 × 1.
            EXPECT_EQ(uint64_t(v.Rate) * sv.Scale, uint64_t(sv.Rate) * v.Scale);
            std::vector<uint8_t> picture, expected(size_t(sv.Width) * sv.Height * 3);
            // In order, then (where every frame decodes on its own) a few out of order.
            std::vector<uint64_t> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
            // These jumps go back as well as forward, so a reader that only steps on from its last
            // frame would be caught.
            if (s.KeyFramesOnly) order.insert(order.end(), {6, 2, 9, 0});
            for (uint64_t f : order) {
                ASSERT_EQ(file.ReadFrame(f, picture, {.Rows = TFrameRows::TopDownPacked}), 0u) << "frame " << f;
                // A positive pitch of exactly width × 3 gives rows top first without padding, the
                // same layout as TopDownPacked, so whole buffers can be compared.
                VideoReadRequest r{sizeof r, f, expected.data(), int32_t(sv.Width * 3)};
                ASSERT_EQ(source->ReadData(KM_STREAM_VIDEO, &r, nullptr), 0u);
                ASSERT_TRUE(picture == expected) << "frame " << f;
            }
            // Frame numbers start at 0, so Length is the first one out of range.
            EXPECT_NE(file.ReadFrame(v.Length, picture, {.Rows = TFrameRows::TopDownPacked}), 0u);
        }
    }
}

TEST_F(ReferenceAVIReaders, AReferenceToAReferenceReadsThrough) {
    // A reference AVI of the MP4's reference AVI: two files to the pictures.
    const TReferenceSource& mp4 = Sources.front();
    const std::string twice = Folder->File("twice.avi");
    WriteReferenceAVI(twice, 64, 48, 10, {mp4.Reference});
    std::shared_ptr<TKMFile> file = PluginList().OpenNewFile(twice, KM_STREAM_VIDEO);
    // The expected pictures come from the MP4 itself, not from its first reference file, so an
    // error repeated at both levels of reference would still show.
    std::shared_ptr<TKMFile> source = PluginList().OpenNewFile(mp4.Source, KM_STREAM_VIDEO);
    std::vector<uint8_t> picture(64 * 48 * 3), expected(picture.size());
    for (uint64_t f : {0, 5, 9}) {
        VideoReadRequest r{sizeof r, f, picture.data(), 64 * 3};
        ASSERT_EQ(file->ReadData(KM_STREAM_VIDEO, &r, nullptr), 0u) << f;
        VideoReadRequest e{sizeof e, f, expected.data(), 64 * 3};
        ASSERT_EQ(source->ReadData(KM_STREAM_VIDEO, &e, nullptr), 0u) << f;
        EXPECT_TRUE(picture == expected) << f;
    }
}

}  // namespace

#endif
