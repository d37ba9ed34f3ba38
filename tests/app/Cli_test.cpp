// komri-convert run as a program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/FileNames.h"
#include "base/System.h"
#include "platform/wintypes.h"
#include "support/AVIFixtures.h"
#include "support/AVIWalk.h"
#include "support/FFmpegOracle.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Runs komri-convert in a folder of its own with its own registry store;
// the result is the exit status, output gets standard output and error.
class Cli : public ::testing::Test {
protected:
    // environment: more "NAME=value" words for the program's environment.
    int Run(const std::string& arguments, std::string* output = nullptr, const std::string& environment = "") {
        std::string text;
        // The environment words go unquoted before the program's name, where the shell takes them
        // as assignments for that one command. A value with blanks must come already quoted. The
        // cd lets tests name their files relatively, while the expected messages hold absolute
        // paths.
        std::string command = "cd " + ShellQuote(dir.Path()) + " && KOMRI_REGISTRY=" +
                              ShellQuote(dir.File("registry.ini")) + " " + environment + " " +
                              ShellQuote(KOMRI_CONVERT_EXE) + " " + arguments + " 2>&1";
        // The text is gathered in a local string, so a caller that passes the same output to
        // several runs gets only the last run's text.
        int status = RunCommand(command, &text);
        if (output) *output = text;
        return status;
    }

    TTempDir dir;
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs of blanks as one blank (std::regex trips the sanitizer build's warnings).
std::string SingleSpaced(const std::string& text) {
    // A blank is dropped only when the last character kept is a blank too: "a   b" becomes "a b".
    // Line breaks stay, so a pattern ending in \n still pins the end of a row.
    std::string s;
    for (char c : text)
        if (c != ' ' || s.empty() || s.back() != ' ') s += c;
    return s;
}

}  // namespace

TEST_F(Cli, HelpAndVersion) {
    std::string out;
    ASSERT_EQ(Run("--help", &out), 0);
    // Only these pieces are fixed; the wording around them may change without breaking the test.
    for (const char* part : {"Usage: komri-convert [options]", "-h, --help", "--plugin PATH", "--list-readers",
                             "--info ", "--frame-rate R", "-y, --overwrite", "-n, --no-overwrite", "-V, --version"})
        EXPECT_TRUE(Contains(out, part)) << part << "\n" << out;
    ASSERT_EQ(Run("-V", &out), 0);
    EXPECT_EQ(out, std::string("komri-convert ") + KOMRI_VERSION + "\n");
}

TEST_F(Cli, ListsAnExtraLibraryGivenByARelativePath) {
    std::string out;
    // The copy lies in a subfolder and is named relatively on the command line, while the Library
    // row must show its absolute path.
    std::filesystem::create_directory(dir.File("libs"));
    std::filesystem::copy_file(KOMRI_TESTPATTERN_KMP, dir.File("libs/testpattern.kmp"));
    ASSERT_EQ(Run("--plugin libs/testpattern.kmp --list-readers", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "Readers in the order they are tried")) << out;
    EXPECT_TRUE(Contains(out, "testpattern  ")) << out;
    // Column widths follow the other readers listed; only the words of the row are fixed.
    EXPECT_TRUE(Contains(SingleSpaced(out), "testpattern 0 library video+audio usable\n")) << out;
    EXPECT_TRUE(Contains(out, "Description: KOMRI Test Pattern Reader\n")) << out;
    EXPECT_TRUE(Contains(out, "Filter:      Test Pattern(*.kmtest)|*.kmtest\n")) << out;
    EXPECT_TRUE(Contains(out, "Claims:      .kmtest\n")) << out;
    EXPECT_TRUE(Contains(out, "Library:     " + dir.File("libs/testpattern.kmp") + "\n")) << out;
    EXPECT_TRUE(Contains(out, "Found in:    --plugin\n")) << out;
    EXPECT_TRUE(Contains(out, "Runs in:     a komri-reader-host process of its own\n")) << out;
    // The same listing with readers loaded in the program itself; the variable is set for this run
    // only, and the "Runs in" row must follow it.
    ASSERT_EQ(Run("--plugin libs/testpattern.kmp --list-readers", &out, "KOMRI_READERS_IN_PROCESS=1"), 0) << out;
    EXPECT_TRUE(Contains(out, "Runs in:     this program (KOMRI_READERS_IN_PROCESS=1)\n")) << out;
}

TEST_F(Cli, ListShowsWhyALibraryIsNotUsable) {
    std::string out;
    std::string lib = std::string(KOMRI_TEST_PLUGIN_DIR) + "/funcfail.kmp";
    // The library is found through the registry store here, not through --plugin. The doubled
    // backslashes are C++ escapes; the file holds single ones.
    WriteFileText(dir.File("registry.ini"), "[HKEY_CURRENT_USER\\Software\\KMPlugin]\nbroken=" + lib + "\n");
    // Exit status 0: a library that cannot be used is something to list, not a failure of the
    // listing.
    ASSERT_EQ(Run("--list-readers", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "funcfail")) << out;
    EXPECT_TRUE(Contains(out, "not usable: KOMRI Plugin Error (kmGetPluginFunc))\n")) << out;
    EXPECT_TRUE(Contains(out, "Library:     " + lib)) << out;
    EXPECT_TRUE(Contains(out, "Found in:    the registry store ([HKEY_CURRENT_USER\\Software\\KMPlugin])\n")) << out;
}

TEST_F(Cli, InfoTellsTheReaderAndTheStreams) {
    TKmtest clip{.Width = 320, .Height = 240, .Rate = 30000, .Scale = 1001, .Frames = 50, .AudioRate = 44100,
                 .Channels = 2, .Bits = 16, .Samples = 88200};
    WriteFileText(dir.File("clip.kmtest"), KmtestText(clip));
    std::string out;
    ASSERT_EQ(Run("--plugin " + ShellQuote(KOMRI_TESTPATTERN_KMP) + " --info clip.kmtest", &out), 0) << out;
    // The derived values: 30000/1001 is 29.970 frames a second, 50 frames last 50 * 1001 / 30000 =
    // 1.668 s, a block is 2 channels * 2 bytes = 4, and 88200 samples at 44100 Hz last 2.000 s.
    // Comparing the whole text also pins the order of the rows.
    EXPECT_EQ(out,
              "File:    " + dir.File("clip.kmtest") +
                  "\n"
                  "Reader:  testpattern (KOMRI Test Pattern Reader)\n"
                  "Video:   320 x 240, 24 bits, 50 frames at 30000/1001 (29.970) fps, 1.668 s\n"
                  "Audio:   44100 Hz, 2 channels, 16 bits, block 4, 88200 samples, 2.000 s\n");

    WriteFileText(dir.File("audio.kmtest"), KmtestText({.AudioRate = 8000, .Channels = 1, .Bits = 8, .Samples = 4000}));
    // The --plugin=PATH form must work like --plugin PATH above. For the sound, 4000 samples at
    // 8000 Hz last 0.500 s, and one 8-bit channel makes a block of 1.
    ASSERT_EQ(Run("--plugin=" + ShellQuote(KOMRI_TESTPATTERN_KMP) + " --info audio.kmtest", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "Video:   none\nAudio:   8000 Hz, 1 channels, 8 bits, block 1, 4000 samples, 0.500 s\n"))
        << out;
}

TEST_F(Cli, FileNoReaderOpensFailsWithTheMessage) {
    WriteFileText(dir.File("bad.kmtest"), "width=0\n");
    std::string out;
    // Status 1 stands for an input that failed; mistakes on the command line give 2, as
    // CommandLineErrors checks.
    EXPECT_EQ(Run("--plugin " + ShellQuote(KOMRI_TESTPATTERN_KMP) + " --info bad.kmtest", &out), 1);
    EXPECT_EQ(out, "komri-convert: ファイル " + dir.File("bad.kmtest") + " を開けません\n");
}

TEST_F(Cli, CommandLineErrors) {
    // Each message is the text that must follow "komri-convert: ", in full or only its beginning.
    // In the rate that does not fit, 4294967296 is 2^32, one more than 32 bits can hold.
    struct Case {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"", "nothing to do"},
        {"--bogus", "unknown option '--bogus'"},
        {"-x", "unknown option '-x'"},
        {"--info", "--info needs an INPUT to describe"},
        {"--info=a.kmtest", "option --info takes no value"},
        {"--info -o out.avi a.kmtest", "--info converts nothing; --output has no use with it"},
        {"--info -y a.kmtest", "--info converts nothing; --overwrite has no use with it"},
        {"-y -n a.kmtest", "--overwrite and --no-overwrite exclude each other"},
        {"-y", "no INPUT to convert"},
        {"--frame-rate 0 a.kmtest", "--frame-rate '0': a frame rate must be above 0"},
        {"--frame-rate 25/0 a.kmtest", "--frame-rate '25/0': a frame rate must be above 0"},
        {"--frame-rate fast a.kmtest", "--frame-rate 'fast': not a number of frames a second"},
        {"--frame-rate -24 a.kmtest", "--frame-rate '-24': not a number of frames a second"},
        {"--frame-rate 1/ a.kmtest", "--frame-rate '1/': a fraction needs whole numbers on both sides"},
        {"--frame-rate 4294967296 a.kmtest", "--frame-rate '4294967296': does not fit an AVI file's 32-bit rate and scale"},
        {"--list-readers=yes", "option --list-readers takes no value"},
        {"-o out.avi a.kmtest b.kmtest", "--output names the file of one INPUT; use --output-dir for several"},
        {"-o out.avi -d . a.kmtest", "--output and --output-dir exclude each other"},
        {"--uncompressed --reference a.kmtest", "--uncompressed and --reference exclude each other"},
        {"--no-video --uncompressed a.kmtest", "--uncompressed needs the video that --no-video leaves out"},
        {"--no-video --no-audio a.kmtest", "--no-video and --no-audio leave nothing to write"},
        {"--uncompressed", "no INPUT to convert"},
        {"-d missing a.kmtest", "no folder at 'missing'"},
        {"--plugin missing.kmp --list-readers", "no reader library at 'missing.kmp'"},
    };
    // None of the inputs named in the rows exists in the folder. Status 2 with the row's own
    // message thus shows that the command line is judged before an input is opened.
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Run(c.arguments, &out), 2) << c.arguments;
        EXPECT_TRUE(Contains(out, std::string("komri-convert: ") + c.message)) << c.arguments << "\n" << out;
        // The hint must follow every one of these errors, whichever check found it.
        EXPECT_TRUE(Contains(out, "Try 'komri-convert --help'.")) << out;
    }
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

// Ends in a blank so that further options can be appended directly.
const std::string TestPattern = "--plugin " + ShellQuote(KOMRI_TESTPATTERN_KMP) + " ";
// Six frames at 25 a second last 0.24 s, 4000 samples at 8000 Hz last 0.5 s: the audio outlasts
// the video, and both must be written to their end.
const TKmtest SmallClip{.Width = 32, .Height = 24, .Rate = 25, .Frames = 6, .AudioRate = 8000, .Channels = 1, .Bits = 16,
                        .Samples = 4000};

// One id for each stream, in file order, so a single comparison checks the number, order and kind
// of the streams. In an AVI chunk id the two digits are the stream number; dc marks compressed
// video, db uncompressed video and wb audio.
std::vector<uint32_t> ChunkIds(const TAVIWalk& walk) {
    std::vector<uint32_t> ids;
    for (const TWalkStream& s : walk.Streams) ids.push_back(s.ChunkId);
    return ids;
}

}  // namespace

TEST_F(Cli, ConvertsWithTheDefaultsOfANewJob) {
    WriteFileText(dir.File("clip.kmtest"), KmtestText(SmallClip));
    // An input that already has the AVI extension, in capitals. Replacing the extension alone
    // could lead back to the input's own name, so the output is expected as MOVIE-komri.avi.
    WriteFileText(dir.File("MOVIE.AVI"), KmtestText(SmallClip));
    std::string out;
    ASSERT_EQ(Run(TestPattern + "-q clip.kmtest MOVIE.AVI", &out), 0) << out;
    const std::string reference = " (参照 AVI: komri-mount を通して再生できます)";
    // The result lines come in the order of the inputs, with absolute paths on both sides.
    EXPECT_EQ(out, dir.File("clip.kmtest") + " -> " + dir.File("clip.avi") + ": 正常に完了しました。" + reference + "\n" +
                       dir.File("MOVIE.AVI") + " -> " + dir.File("MOVIE-komri.avi") + ": 正常に完了しました。" + reference +
                       "\n");

    TAVIWalk walk = WalkAVI(dir.File("clip.avi"));
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    // Reference video and the audio, as a new job in the window gets them.
    EXPECT_EQ(ChunkIds(walk), (std::vector<uint32_t>{MakeFourCC("00dc"), MakeFourCC("01wb")}));
    ASSERT_EQ(walk.Streams[0].Chunks.size(), 6u);
    // The input was named relatively; the frames carry its absolute path.
    std::vector<uint8_t> frame = ReadWalkChunk(dir.File("clip.avi"), walk.Streams[0].Chunks[5]);
    // The last of the six chunks is read. Its path begins after 10 bytes and runs to the chunk's
    // end, and its first byte is the frame's index counted from 0, hence 5. Reading a later frame
    // shows that the index is really counted up.
    EXPECT_EQ(std::string(frame.begin() + 10, frame.end()), dir.File("clip.kmtest"));
    EXPECT_EQ(frame[0], 5);
}

TEST_F(Cli, OptionsChooseTheStreamsAndTheOutput) {
    WriteFileText(dir.File("clip.kmtest"), KmtestText(SmallClip));
    std::filesystem::create_directory(dir.File("out"));
    struct Case {
        const char* options;
        const char* output;
        // Leaving out a stream renumbers the rest: with --no-video the audio is stream 0 and its
        // id 00wb, not the 01wb it has behind a video stream.
        std::vector<uint32_t> ids;
        const char* note;  // after the result of a reference AVI
    } cases[] = {
        {"--uncompressed", "clip.avi", {MakeFourCC("00db"), MakeFourCC("01wb")}, ""},
        {"--reference --no-audio -o out/ref.avi", "out/ref.avi", {MakeFourCC("00dc")},
         " (参照 AVI: komri-mount を通して再生できます)"},
        {"--no-video -d out", "out/clip.avi", {MakeFourCC("00wb")}, ""},
        {"--uncompressed --no-audio --output=out/u.avi", "out/u.avi", {MakeFourCC("00db")}, ""},
    };
    // The rows share one folder but each writes another file, so no row meets an existing output
    // and none needs -y.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string out;
        ASSERT_EQ(Run(TestPattern + "-q " + c.options + " clip.kmtest", &out), 0) << out;
        EXPECT_EQ(out, dir.File("clip.kmtest") + " -> " + dir.File(c.output) + ": 正常に完了しました。" + c.note + "\n");
        TAVIWalk walk = WalkAVI(dir.File(c.output));
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        EXPECT_EQ(ChunkIds(walk), c.ids);
    }
    // Only the uncompressed file goes to ffprobe: its frames can be read without komri-mount,
    // which the note on reference files asks for.
    if (HaveFFmpeg()) {
        EXPECT_EQ(FFprobeFrameCount(dir.File("out/u.avi")), 6);
    }
}

TEST_F(Cli, FailingJobsGiveTheirMessageAndTheOthersStillRun) {
    WriteFileText(dir.File("good.kmtest"), KmtestText(SmallClip));
    WriteFileText(dir.File("bad.kmtest"), "width=0\n");
    WriteFileText(dir.File("same.kmtest"), KmtestText(SmallClip));
    // A folder named like an input: it exists but cannot be read as a file, so its message differs
    // from the missing one's.
    std::filesystem::create_directory(dir.File("folder.kmtest"));
    std::filesystem::create_directory(dir.File("out"));
    // An input named same.avi gets the "-komri" name, so it does not meet same.kmtest's output.
    WriteFileText(dir.File("same.avi"), KmtestText(SmallClip));
    std::string out;
    // Three of the six jobs complete, yet the status is 1: a single failed job is enough. The
    // failing inputs come first, so the good ones run only if the batch goes on after a failure.
    EXPECT_EQ(Run(TestPattern + "-q -d out missing.kmtest folder.kmtest bad.kmtest good.kmtest same.kmtest same.avi", &out),
              1);
    const std::string reference = " (参照 AVI: komri-mount を通して再生できます)";
    // Puts together one result line from names relative to the folder, since the program prints
    // them absolute.
    auto line = [&](const char* input, const char* output, const std::string& status) {
        return dir.File(input) + " -> " + dir.File(output) + ": " + status + "\n";
    };
    EXPECT_EQ(out, line("missing.kmtest", "out/missing.avi", "ファイル " + dir.File("missing.kmtest") + " が見つかりません") +
                       line("folder.kmtest", "out/folder.avi",
                            "ファイル " + dir.File("folder.kmtest") + " を読めません (" + SystemErrorText(EISDIR) + ")") +
                       line("bad.kmtest", "out/bad.avi", "ファイル " + dir.File("bad.kmtest") + " を開けません") +
                       line("good.kmtest", "out/good.avi", "正常に完了しました。" + reference) +
                       line("same.kmtest", "out/same.avi", "正常に完了しました。" + reference) +
                       line("same.avi", "out/same-komri.avi", "正常に完了しました。" + reference));
    EXPECT_TRUE(WalkAVI(dir.File("out/good.avi")).Errors.empty());
    // A job whose input does not open must not leave an empty output behind.
    EXPECT_FALSE(FileExists(dir.File("out/bad.avi")));

    // Two jobs that would write one file, and an output that is the input itself.
    EXPECT_EQ(Run(TestPattern + "-q -d out good.kmtest good.kmtest", &out), 1);
    // good.avi is still there from the run above and no -y is given, so the first job has its own
    // trouble. The search therefore looks only for the second job's message, which names the
    // doubled output.
    EXPECT_TRUE(Contains(out, ": 出力ファイル " + dir.File("out/good.avi") + " は前のジョブと同じです\n")) << out;
    EXPECT_EQ(Run(TestPattern + "-q -o good.kmtest good.kmtest", &out), 1);
    EXPECT_TRUE(Contains(out, ": 出力ファイルが入力ファイルと同じです\n")) << out;
    // Had the refused job opened its output first, the input would have been cut to nothing. The
    // size alone is compared.
    EXPECT_EQ(ReadFileBytes(dir.File("good.kmtest")).size(), KmtestText(SmallClip).size());
}

TEST_F(Cli, ProgressGoesToStandardErrorUnlessQuiet) {
    WriteFileText(dir.File("clip.kmtest"), KmtestText(SmallClip));
    // Run() joins both outputs into one text, so this test builds its command itself to keep them
    // apart.
    const std::string base = "cd " + ShellQuote(dir.Path()) + " && KOMRI_REGISTRY=" + ShellQuote(dir.File("registry.ini")) +
                             " " + ShellQuote(KOMRI_CONVERT_EXE) + " " + TestPattern;
    std::string err;
    // The order of the redirections matters: standard error first goes to where the output is
    // captured, then standard output alone goes to /dev/null. The other way round, both would be
    // thrown away.
    ASSERT_EQ(RunCommand(base + "clip.kmtest 2>&1 >/dev/null", &err), 0);
    EXPECT_EQ(err, "clip.avi: ファイルを開いています...\n"
                   "clip.avi: 映像を出力中... 0.00%\n"
                   "clip.avi: 音声を出力中... 100.00%\n"
                   "clip.avi: 正常に完了しました。\n");
    // clip.avi exists from the first run, so -y is needed for the job to complete; -q must then
    // leave standard error empty.
    ASSERT_EQ(RunCommand(base + "-q -y clip.kmtest 2>&1 >/dev/null", &err), 0);
    EXPECT_EQ(err, "");
}

// Ctrl-C during a job: the job ends "中断しました。" with a valid file of the
// frames so far, the next job does not run, the exit status says so.
TEST_F(Cli, InterruptAbortsTheRunningJob) {
    // This reader delivers its frames slowly: 100000 of them take 200 s, or 2 ms each, which
    // leaves ample time to interrupt the job while it runs.
    const std::string slow = std::string(KOMRI_TEST_PLUGIN_DIR) + "/slowframes.kmp";
    WriteFileText(dir.File("long.slow"), "100000\n");  // 200 s of frames
    WriteFileText(dir.File("next.slow"), "10\n");
    // The program is started directly, without a shell between, so that the child's process id is
    // the program's own and the signal reaches it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The folder is changed first because the two output files below are opened by relative
        // names. A failure leaves through _exit with a status the program is not expected to give.
        if (chdir(dir.Path().c_str()) != 0) _exit(99);
        setenv("KOMRI_REGISTRY", dir.File("registry.ini").c_str(), 1);
        int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(err, 2);
        execl(KOMRI_CONVERT_EXE, KOMRI_CONVERT_EXE, "--plugin", slow.c_str(), "--uncompressed", "long.slow", "next.slow",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    // Tries 1000 times with 10 ms between, so it gives up after about 10 s, far less than the 200
    // s the job would need to finish by itself.
    auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // Waits for the first progress line of the video, so that the signal meets a running job and
    // not the program's start.
    bool started = waitFor([&] {
        std::vector<uint8_t> err = ReadFileBytes(dir.File("stderr.txt"));
        return Contains(std::string(err.begin(), err.end()), "映像を出力中... 0.");
    });
    kill(child, SIGINT);
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child still runs. Once it returns the child, the
    // status is stored and the loop ends, since a child can be waited for only once.
    bool ended = waitFor([&] { return waitpid(child, &status, WNOHANG) == child; });
    // A child that ignored the signal is killed and collected here, before the assertions, which
    // would return and leave it running.
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended) << "komri-convert went on after Ctrl-C";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::vector<uint8_t> bytes = ReadFileBytes(dir.File("stdout.txt"));
    // The job that never started gets a result line too, with a message of its own, so every input
    // is accounted for.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              dir.File("long.slow") + " -> " + dir.File("long.avi") + ": 中断しました。\n" + dir.File("next.slow") + " -> " +
                  dir.File("next.avi") + ": 中断したため変換していません\n");
    TAVIWalk walk = WalkAVI(dir.File("long.avi"));
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    size_t frames = walk.Streams.at(0).Chunks.size();
    // The number of frames depends on when the signal arrived, so only its limits are fixed: some
    // were written, but not all.
    EXPECT_GT(frames, 0u);
    EXPECT_LT(frames, 100000u);
    // A second reader must find the same number of frames, which shows that the aborted file's
    // headers and index were finished.
    if (HaveFFmpeg()) {
        EXPECT_EQ(FFprobeFrameCount(dir.File("long.avi")), int64_t(frames));
    }
    // The second job must stop before its output is created, not merely end early.
    EXPECT_FALSE(FileExists(dir.File("next.avi")));
}

#endif
