// komri-convert's lines in the language of the user's locale, as a new user
// meets them: LANG=C.UTF-8 gives English, LANG=ja_JP.UTF-8 the Japanese texts,
// whether that locale is installed or not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <iostream>

#include "app/ConvertJob.h"
#include "base/Format.h"
#include "base/System.h"
#include "support/Processes.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// One value of LANG and which of a case's two expected statuses goes with it.
struct TLanguageRun {
    const char* Lang;
    bool English;
};

// One conversion, run once per language. What only labels failures; Input and Output are full
// paths, which the result line repeats as given.
struct TLineCase {
    const char* What;
    std::string Input;
    std::string Output;
    bool OnFullDisk;
    std::string English, Japanese;  // the result line's status
};

}  // namespace

// Runs the real program once per language and case, and compares the end of its output with the
// expected line.
TEST(LanguageCli, ResultLinesFollowTheLocale) {
    TTempDir dir;
    const std::string missing = dir.File("missing.mp4"), unknown = dir.File("notes.none");
    const std::string clip = dir.File("clip.kmtest"), large = dir.File("large.kmtest");
    WriteFileText(unknown, "nothing a reader opens\n");
    WriteFileText(clip, KmtestText({.Width = 16, .Height = 8, .Rate = 25, .Frames = 5, .AudioRate = 8000, .Channels = 1,
                                    .Bits = 16, .Samples = 1600}));
    // 64 x 48 x 3 bytes x 40 frames is 368640 bytes, far more than the 64 KiB disk below can take,
    // so writing must fail part way.
    WriteFileText(large, KmtestText({.Width = 64, .Height = 48, .Rate = 25, .Frames = 40}));  // 360 KiB of pictures

    const std::string disk = dir.File("disk"), keep = dir.File("keep");
    mkdir(disk.c_str(), 0755);
    mkdir(keep.c_str(), 0755);
    constexpr uint64_t DiskSize = 64 * 1024;
    // A trial run with an empty command: exit status 0 shows that the mount works here. Both
    // directories must exist by now, as their paths are passed in.
    const bool tmpfs = RunChild(OnSmallTmpfs({}, DiskSize, disk, keep), {}, 60, nullptr).ExitStatus == 0;
    // A printed note instead of GTEST_SKIP, which would leave the test and lose the other three
    // cases too.
    if (!tmpfs) std::cout << "[  SKIPPED ROW ] the full disk: this system lets no test mount a tmpfs\n";

    // The S constants hold the Japanese texts themselves, so they are used here without Tr.
    const TLineCase cases[] = {
        {"a missing file", missing, dir.File("missing.avi"), false, "File " + missing + " does not exist",
         "ファイル " + missing + " が見つかりません"},
        {"a file no reader opens", unknown, dir.File("notes.avi"), false, "Cannot open file " + unknown,
         "ファイル " + unknown + " を開けません"},
        {"a full disk", large, disk + "/large.avi", true, "Cannot write to the AVI file (No space left on device)",
         std::string(SJobCannotWrite) + " (" + SystemErrorText(ENOSPC) + ")"},
        {"a completed job", clip, dir.File("clip.avi"), false, "Completed successfully", SJobCompleted},
    };
    // The second language reuses the same output paths, so clip.avi is already there; the -y below
    // lets it be replaced.
    for (const TLanguageRun language : {TLanguageRun{"C.UTF-8", true}, TLanguageRun{"ja_JP.UTF-8", false}}) {
        for (const TLineCase& c : cases) {
            SCOPED_TRACE(std::string(language.Lang) + ", " + c.What);
            if (c.OnFullDisk && !tmpfs) continue;
            TChildOptions options;
            options.WorkDir = dir.Path();
            // Nothing but LANG chooses (an empty variable counts as unset).
            options.Environment = {{"KOMRI_REGISTRY", dir.File("registry.ini")},
                                   {"KOMRI_LANG", ""},
                                   {"LANGUAGE", ""},
                                   {"LC_ALL", ""},
                                   {"LC_MESSAGES", ""},
                                   {"LANG", language.Lang}};
            // No -q here: the clip case also needs the progress lines.
            std::vector<std::string> argv{KOMRI_CONVERT_EXE, "-y", "--uncompressed", "--plugin",
                                          KOMRI_TESTPATTERN_KMP, "-o", c.Output, c.Input};
            if (c.OnFullDisk) argv = OnSmallTmpfs(argv, DiskSize, disk, keep);
            std::string output;
            const TChildResult run = RunChild(argv, options, 60, &output);
            // The exit status is not compared, since three of the cases are meant to fail; the
            // status text tells them apart.
            ASSERT_TRUE(run.Exited) << output;
            const std::string status = language.English ? c.English : c.Japanese;
            // Only the end is fixed: progress lines may come before the result line, but nothing
            // may follow it.
            EXPECT_TRUE(output.ends_with(c.Input + " -> " + c.Output + ": " + status + "\n")) << output;
            // The progress lines before it, in the same language (the first one comes at once).
            if (c.Input == clip) {
                // Progress lines carry the output's bare file name, unlike the result line, and
                // 0.0 is shown as 0.00%.
                const std::string progress = language.English ? "clip.avi: Writing video... 0.00%\n"
                                                              : "clip.avi: " + Format(SJobVideoProgress, 0.0) + "\n";
                EXPECT_NE(output.find(progress), std::string::npos) << output;
            }
        }
    }
}

#endif
