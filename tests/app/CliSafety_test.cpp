// komri-convert where the user's files and its honesty are at stake: an
// existing output replaced only when allowed, --info converting nothing, a
// closed standard output, a signal while an input is opened, a second
// program writing the same output, and a reader that delivers less than it
// announced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/ConvertJob.h"
#include "base/FileNames.h"
#include "base/System.h"
#include "support/AVIWalk.h"
#include "support/BadInputs.h"
#include "support/FFmpegOracle.h"
#include "support/Processes.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Both libraries are passed with --plugin in place of the test-pattern reader. The input file's
// own text steers them: key=value lines for misbehave.kmp, a plain frame count for slowframes.kmp.
const std::string Misbehave = std::string(KOMRI_TEST_PLUGIN_DIR) + "/misbehave.kmp";
const std::string SlowFrames = std::string(KOMRI_TEST_PLUGIN_DIR) + "/slowframes.kmp";
// Three frames at 25 a second last 0.12 s and 800 samples at 8000 Hz last 0.1 s, so a job on this
// clip is short and still has both a video and an audio stream to write.
const std::string ClipText =
    KmtestText({.Width = 32, .Height = 24, .Rate = 25, .Frames = 3, .AudioRate = 8000, .Channels = 1, .Bits = 16, .Samples = 800});

std::string Text(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Asks done() every 5 ms, by default 10000 / 5 = 2000 times. The time done() itself takes comes on
// top, so the limit is a lower bound. It returns false instead of failing the test, which lets the
// caller end its child process before it asserts.
bool WaitFor(const std::function<bool()>& done, int milliseconds = 10000) {
    for (int i = 0; i < milliseconds / 5; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class CliSafety : public ::testing::Test {
protected:
    // These options serve the tests that start the program through StartChild. Command() sets up
    // its own folder and registry for the shell and does not set KOMRI_TEST_PLUGIN_LOG, so only a
    // child started with Options gets that variable.
    CliSafety() {
        Options.WorkDir = Dir.Path();
        Options.Environment = {{"KOMRI_REGISTRY", Dir.File("registry.ini")}, {"KOMRI_TEST_PLUGIN_LOG", Dir.File("plugin.log")}};
    }

    // The shell command that runs komri-convert with the test-pattern reader.
    std::string Command(const std::string& arguments) const {
        // The arguments go in unquoted, so a caller can add several words or a redirection such as
        // 2>&1; names with blanks must be quoted by the caller. The program is the last command
        // after &&, so the shell's exit status is the program's own.
        return "cd " + ShellQuote(Dir.Path()) + " && KOMRI_REGISTRY=" + ShellQuote(Dir.File("registry.ini")) + " " +
               ShellQuote(KOMRI_CONVERT_EXE) + " --plugin " + ShellQuote(KOMRI_TESTPATTERN_KMP) + " " + arguments;
    }

    // GoogleTest builds a new fixture object for each test, so files of one test, its registry
    // store included, never meet those of another.
    TTempDir Dir;
    TChildOptions Options;
};

}  // namespace

TEST_F(CliSafety, AnExistingOutputIsReplacedOnlyWhenAllowed) {
    // The rows with a terminal answer need a pseudo-terminal, which the script command provides.
    // Without it only those rows are skipped.
    const bool haveScript = RunCommand("script --version >/dev/null 2>&1") == 0;
    if (!haveScript) std::cout << "[  SKIPPED    ] the terminal rows: no script command\n";
    // The question names the output by its absolute path, although the command line gives the
    // input by a relative one.
    const std::string asked = "overwrite " + Dir.File("clip.avi") + "? [y/N] ";
    struct Case {
        const char* name;
        const char* options;
        bool exists;
        const char* terminal;  // answer typed on a terminal; nullptr: not a terminal
        // The text expected after the output's name. It also decides the rest of the row:
        // SJobCompleted means exit status 0 and a readable AVI, anything else means 1 and an
        // untouched old file.
        std::string status;
        // Checked both ways: false means the question must not appear at all, as with -y or -n on
        // a terminal.
        bool question;
    } cases[] = {
        {"no output yet", "", false, nullptr, SJobCompleted, false},
        {"not a terminal", "", true, nullptr, "出力ファイルがすでにあります (上書きするには -y を指定してください)", false},
        {"-n", "-n", true, nullptr, SJobOutputExists, false},
        {"-y", "-y", true, nullptr, SJobCompleted, false},
        {"answered y", "", true, "y\n", SJobCompleted, true},
        {"answered yes", "", true, "yes\n", SJobCompleted, true},
        {"answered n", "", true, "n\n", "出力ファイルを上書きしませんでした", true},
        {"answered nothing", "", true, "\n", "出力ファイルを上書きしませんでした", true},
        {"the terminal closed", "", true, "", "出力ファイルを上書きしませんでした", true},
        {"-n on a terminal", "-n", true, "y\n", SJobOutputExists, false},
        {"-y on a terminal", "-y", true, "n\n", SJobCompleted, false},
    };
    WriteFileText(Dir.File("clip.kmtest"), ClipText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.terminal && !haveScript) continue;
        // All rows write the same clip.avi, so the result of the row before has to go first, or
        // the row without an existing output would find one.
        std::filesystem::remove(Dir.File("clip.avi"));
        // This text is no AVI file, so the contents alone tell afterwards whether the file was
        // kept or replaced.
        if (c.exists) WriteFileText(Dir.File("clip.avi"), "the old file");
        std::string command = Command(std::string("-q ") + c.options + " clip.kmtest");
        // With -e, script hands on the exit status of the command it runs, and -c gives it that
        // command; the typescript goes to /dev/null. An empty answer makes printf write nothing,
        // so the terminal's input ends without a line.
        if (c.terminal)
            command = "printf " + ShellQuote(c.terminal) + " | script -qec " + ShellQuote(command) + " /dev/null";
        else
            command += " </dev/null";
        std::string out;
        const int status = RunCommand(command + " 2>&1", &out);
        EXPECT_EQ(status, c.status == SJobCompleted ? 0 : 1) << out;
        // A search, not a comparison of the whole text: on a terminal the output also holds the
        // question and may hold the echoed answer.
        EXPECT_TRUE(Contains(out, Dir.File("clip.kmtest") + " -> " + Dir.File("clip.avi") + ": " + c.status)) << out;
        EXPECT_EQ(Contains(out, asked), c.question) << out;
        if (c.status == SJobCompleted) {
            EXPECT_TRUE(WalkAVI(Dir.File("clip.avi")).Errors.empty());
        } else {
            // A refused job must leave the old contents byte for byte; a file truncated before the
            // question was asked would fail here.
            EXPECT_EQ(Text(Dir.File("clip.avi")), "the old file");
        }
    }
}

TEST_F(CliSafety, InfoDescribesEveryInputAndConvertsNothing) {
    WriteFileText(Dir.File("a.kmtest"), ClipText);
    // No frames are given, so this clip has audio only and --info must cope with a missing video
    // stream.
    WriteFileText(Dir.File("b.kmtest"), KmtestText({.AudioRate = 8000, .Channels = 1, .Bits = 8, .Samples = 4000}));
    std::string out;
    ASSERT_EQ(RunCommand(Command("--info a.kmtest b.kmtest 2>&1"), &out), 0) << out;
    EXPECT_TRUE(Contains(out, "File:    " + Dir.File("a.kmtest") + "\n")) << out;
    EXPECT_TRUE(Contains(out, "File:    " + Dir.File("b.kmtest") + "\n")) << out;
    // A file no reader opens is told, and the others are still described.
    EXPECT_EQ(RunCommand(Command("--info missing.kmtest b.kmtest 2>&1"), &out), 1) << out;
    // The missing file comes first on the command line, so this description shows that the failure
    // did not stop the run.
    EXPECT_TRUE(Contains(out, "File:    " + Dir.File("b.kmtest") + "\n")) << out;
    EXPECT_TRUE(Contains(out, "komri-convert: ファイル " + Dir.File("missing.kmtest") + " を開けません (" + SystemErrorText(ENOENT) + ")\n"))
        << out;
    // Goes through the whole folder instead of testing expected names, so an AVI file under any
    // name would be noticed.
    for (const auto& entry : std::filesystem::directory_iterator(Dir.Path()))
        EXPECT_NE(entry.path().extension(), ".avi") << entry.path();
}

// Standard output closed before the first result line: the batch goes on,
// the failure is told once, and the exit status says so.
TEST_F(CliSafety, ClosedStandardOutputIsToldOnceAndEveryJobStillRuns) {
    WriteFileText(Dir.File("one.kmtest"), ClipText);
    WriteFileText(Dir.File("two.kmtest"), ClipText);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // With the read end closed before the fork, neither process holds a reader, and every write to
    // the pipe fails with EPIPE.
    close(pipeEnds[0]);
    const std::string errors = Dir.File("errors.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // Between fork and exec the child leaves only through _exit, so it never runs the test
    // program's own cleanup. The statuses 98 and 99 differ from the expected 1 and so tell a
    // failed setup from the program's own failure.
    if (child == 0) {
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || chdir(Dir.Path().c_str()) != 0) _exit(99);
        dup2(pipeEnds[1], 1);
        dup2(err, 2);
        setenv("KOMRI_REGISTRY", Dir.File("registry.ini").c_str(), 1);
        execl(KOMRI_CONVERT_EXE, KOMRI_CONVERT_EXE, "--plugin", KOMRI_TESTPATTERN_KMP, "-q", "one.kmtest", "two.kmtest",
              static_cast<char*>(nullptr));
        _exit(98);
    }
    close(pipeEnds[1]);
    const TChildResult run = WaitChild(child, 60);
    // A write to a pipe without a reader raises SIGPIPE, whose default action ends the process; a
    // normal exit shows that the program does not let this happen.
    ASSERT_TRUE(run.Exited) << "ended by signal " << run.Signal;
    EXPECT_EQ(run.ExitStatus, 1);
    // The whole text is compared, so a second message for the second job's result line would fail
    // the test.
    EXPECT_EQ(Text(errors), "komri-convert: cannot write to standard output (Broken pipe)\n");
    for (const char* avi : {"one.avi", "two.avi"}) {
        TAVIWalk walk = WalkAVI(Dir.File(avi));
        EXPECT_TRUE(walk.Errors.empty()) << avi << ": " << walk.ErrorText();
        EXPECT_EQ(walk.Streams.size(), 2u) << avi;
    }
}

// A reader that takes its time to open: the first SIGTERM ends the program
// at once, and nothing is touched.
TEST_F(CliSafety, TerminateWhileAnInputOpensEndsAtOnce) {
    // Opening takes 60 s, longer than the 30 s WaitChild allows below, so the program cannot pass
    // by simply finishing the open.
    WriteFileText(Dir.File("stuck.misbehave"), "frames=3\nopen_ms=60000\n");
    WriteFileText(Dir.File("stuck.avi"), "the old file");
    // With -y the job is allowed to replace stuck.avi, so the old contents can survive only
    // because the job never got as far as writing.
    const pid_t child =
        StartChild({KOMRI_CONVERT_EXE, "--plugin", Misbehave, "-y", "stuck.misbehave"}, Options);
    ASSERT_GT(child, 0);
    const bool opening = WaitFor([&] { return Contains(Text(Dir.File("plugin.log")), "open"); });
    // The signal is sent and the child waited for before the first assertion on the result, since
    // a failed ASSERT returns at once and would leave the process running.
    kill(child, SIGTERM);
    const auto sent = std::chrono::steady_clock::now();
    const TChildResult run = WaitChild(child, 30);
    ASSERT_TRUE(opening) << "the reader never began to open";
    EXPECT_FALSE(run.TimedOut) << "still opening after SIGTERM";
    EXPECT_EQ(run.Signal, SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(20));
    EXPECT_EQ(Text(Dir.File("stuck.avi")), "the old file");
}

// Two programs writing one file: the second is refused while the first
// writes, and the first one's file stays whole.
TEST_F(CliSafety, ASecondWriterOfTheSameOutputIsRefused) {
    WriteFileText(Dir.File("long.slow"), "100000\n");
    WriteFileText(Dir.File("clip.kmtest"), ClipText);
    // A copy, so that the redirected output belongs to this child alone.
    TChildOptions first = Options;
    first.StandardOutput = Dir.File("first.out");
    first.StandardError = Dir.File("first.err");
    const pid_t writer = StartChild({KOMRI_CONVERT_EXE, "--plugin", SlowFrames, "--uncompressed", "-o", "shared.avi", "long.slow"},
                                    first);
    ASSERT_GT(writer, 0);
    // The second program starts once the first reports video output; any earlier, the first might
    // not hold the file yet.
    const bool writing = WaitFor([&] { return Contains(Text(first.StandardError), "映像を出力中"); });

    std::string out;
    // With -y the mere existence of shared.avi is no reason to refuse, so the expected status can
    // only come from the other writer.
    const int status = RunCommand(Command("-q -y -o shared.avi clip.kmtest 2>&1"), &out);
    kill(writer, SIGINT);
    const TChildResult run = WaitChild(writer, 60);
    ASSERT_TRUE(writing) << Text(first.StandardError);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, Dir.File("clip.kmtest") + " -> " + Dir.File("shared.avi") + ": " + SJobOutputBusy + "\n");
    ASSERT_TRUE(run.Exited);
    // SIGINT ends the first job as aborted, and its file must still be complete up to the frames
    // written; the walk below checks that.
    EXPECT_EQ(Text(first.StandardOutput), Dir.File("long.slow") + " -> " + Dir.File("shared.avi") + ": " + SJobAborted + "\n");
    TAVIWalk walk = WalkAVI(Dir.File("shared.avi"));
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams.size(), 1u);
    EXPECT_GT(walk.Streams[0].Chunks.size(), 0u);
    if (HaveFFmpeg()) {
        EXPECT_EQ(CheckLeftAVI(Dir.File("shared.avi")).Problem, "");
    }
}

// A reader that fails most frames and stops its audio early: the file is
// written as far as it came, the job says what it lost, the exit status is 1.
TEST_F(CliSafety, AJobThatLostPartOfAStreamSaysSoAndFails) {
    // Six of ten frames fail, and 2000 of 8000 samples arrive. The 6000 missing ones are reported
    // as 0.75 s, which is 6000 / 8000 at 8000 Hz.
    WriteFileText(Dir.File("short.misbehave"), "frames=10\nfailed=6\nsamples=8000\ndelivered=2000\n");
    std::string out;
    // Written out here because Command() always loads the test-pattern reader.
    const std::string command = "cd " + ShellQuote(Dir.Path()) + " && KOMRI_REGISTRY=" + ShellQuote(Dir.File("registry.ini")) +
                                " " + ShellQuote(KOMRI_CONVERT_EXE) + " --plugin " + ShellQuote(Misbehave) +
                                " -q --uncompressed short.misbehave 2>&1";
    EXPECT_EQ(RunCommand(command, &out), 1);
    EXPECT_EQ(out, Dir.File("short.misbehave") + " -> " + Dir.File("short.avi") +
                       ": 映像の 6 / 10 フレームを読めませんでした。音声が 0.75 秒足りません (2000 / 8000 サンプル)\n");
    TAVIWalk walk = WalkAVI(Dir.File("short.avi"));
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams.size(), 2u);
    // Failed frames keep their place: all ten have a chunk, so the frames after a failed one are
    // not moved forward in time. The audio stream just ends at 2000 samples.
    EXPECT_EQ(walk.Streams[0].Chunks.size(), 10u);
    EXPECT_EQ(walk.Streams[1].Length, 2000u);
    if (HaveFFmpeg()) {
        EXPECT_EQ(CheckLeftAVI(Dir.File("short.avi")).Problem, "");
    }
}

#endif
