// komri-convert --uncompressed of reference AVIs: the pictures of the
// sources they name, and a clear message (never a hang) for references that
// cannot be followed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/Format.h"
#include "platform/vcm/ReferenceFrames.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/Processes.h"
#include "support/ReferenceFixtures.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Runs the converter as a child process on reference AVIs and checks its exit status, its output
// and the file it writes. Convert puts the executable before the arguments, sets a time limit of
// 60 and gathers both streams in one string; SetUp must have filled Options first. The first test
// converts a reference and its source separately, compares the two files, and then compares the
// pictures with ffmpeg's. The second builds references to a missing file, to a named pipe and to
// each other, and expects status 1 with the matching message.
class ReferenceCli : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
        Options.WorkDir = Dir.Path();
        Options.Environment = {{"KOMRI_REGISTRY", Dir.File("registry.ini")}};
    }
    // komri-convert with the arguments; its output (both streams).
    TChildResult Convert(const std::vector<std::string>& arguments, std::string& output) {
        std::vector<std::string> argv = {KOMRI_CONVERT_EXE};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunChild(argv, Options, 60, &output);
    }

    TTempDir Dir;
    TChildOptions Options;
};

TEST_F(ReferenceCli, UncompressedOfAReferenceIsTheSourcesPictures) {
    const std::vector<TReferenceSource> sources = MakeReferenceSources(Dir.Path(), KOMRI_CONVERT_EXE);
    ASSERT_FALSE(sources.empty());
    for (const TReferenceSource& s : sources) {
        SCOPED_TRACE(s.Name);
        // The two names are the same for every source, so from the second round on the conversions
        // have to replace the files of the round before.
        const std::string viaReference = Dir.File("via-reference.avi"), direct = Dir.File("direct.avi");
        std::string output;
        ASSERT_EQ(Convert({"-q", "-y", "--uncompressed", "-o", viaReference, s.Reference}, output).ExitStatus, 0) << output;
        ASSERT_EQ(Convert({"-q", "-y", "--uncompressed", "-o", direct, s.Source}, output).ExitStatus, 0) << output;
        // The same file as converting the source itself, sound included.
        EXPECT_TRUE(ReadFileBytes(viaReference) == ReadFileBytes(direct));
        const std::string pictures = FFmpegVideo(viaReference, {.EveryPicture = true}), expected = FFmpegVideo(s.FFmpegInput, {.EveryPicture = true});
        ASSERT_EQ(pictures.size(), expected.size());
        // 64 × 48 pixels of 3 bytes in 10 pictures are 92,160 bytes. Equal sizes alone would also
        // hold if both decodes came back empty.
        ASSERT_EQ(pictures.size(), size_t(64 * 48 * 3 * 10));
        if (s.Exact)
            EXPECT_TRUE(pictures == expected);
        else
            EXPECT_GE(PSNR(pictures, expected), 40.0);
    }
}

TEST_F(ReferenceCli, ReferencesThatCannotBeFollowedEndWithTheirReason) {
    const std::string missing = Dir.File("gone.mp4"), fifo = Dir.File("pipe.mp4");
    // Opening a pipe for reading blocks until someone opens it for writing, which no one does
    // here. A converter that opened it would run into the time limit.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string a = Dir.File("a.avi"), b = Dir.File("b.avi");
    WriteReferenceAVI(a, 32, 24, 5, {b});
    WriteReferenceAVI(b, 32, 24, 5, {a});
    WriteReferenceAVI(Dir.File("missing.avi"), 32, 24, 5, {missing});
    WriteReferenceAVI(Dir.File("fifo.avi"), 32, 24, 5, {fifo});
    // The loop's message starts at the file the input names, not at the input: a.avi leads to b, b
    // to a, and a to b again.
    const struct {
        const char* input;
        std::string message;
    } cases[] = {
        {"missing.avi", Format(SReferenceMissing, missing.c_str())},
        {"fifo.avi", Format(SReferenceNotRegular, fifo.c_str())},
        {"a.avi", Format(SReferenceLoop, (b + " → " + a + " → " + b).c_str())},
    };
    for (const auto& c : cases) {
        std::string output;
        const TChildResult result = Convert({"-q", "-y", "--uncompressed", "-o", Dir.File("out.avi"), Dir.File(c.input)}, output);
        EXPECT_FALSE(result.TimedOut) << c.input;
        EXPECT_TRUE(result.Exited) << c.input << "\n" << output;
        // Every frame failed: the job did not complete.
        EXPECT_EQ(result.ExitStatus, 1) << c.input << "\n" << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.input << "\n" << output;
    }
}

}  // namespace

#endif
