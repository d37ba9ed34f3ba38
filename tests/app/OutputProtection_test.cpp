// The files a job must never destroy, put in its way as its output: through
// the engine as the window's batch runs it, and through komri-convert (with
// -y, which gives no right to any of them); as root, and without root's power
// over files. Each row gives its refusal or its result, every protected file
// keeps its bytes and its kind, the exit status is nonzero where a job did not
// complete, and every AVI file left behind reads back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

#include "app/ConvertJob.h"
#include "app/NewJob.h"
#include "app/cli/CliConvert.h"
#include "base/FileNames.h"
#include "base/System.h"
#include "plugin/KOMRI_Manager.h"
#include "support/BadInputs.h"
#include "support/FFmpegOracle.h"
#include "support/Processes.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// Three frames at 25 a second (0.12 s) and 800 samples at 8000 a second (0.1 s): small, yet with
// both streams. Clip writes this text whatever the name, so an input called clip.avi is no AVI
// file.
const std::string ClipText = KmtestText(
    {.Width = 32, .Height = 24, .Rate = 25, .Frames = 3, .AudioRate = 8000, .Channels = 1, .Bits = 16, .Samples = 800});

// What a row puts in place. The jobs convert Inputs in order, each to its
// default name, except a single job, which writes Output.
struct TScene {
    std::vector<std::string> Inputs;
    // Used only when Inputs holds one path; with more, OutputOf takes the default names instead.
    std::string Output;
    // An index into Inputs. The jobs at other indexes are expected to complete.
    size_t Checked = 0;                  // the job whose status the row gives
    // Recorded after Make has built the scene and compared after the run.
    std::vector<std::string> Protected;  // must keep bytes and kind
    // The test closes it once the run is over, or at once when the row is skipped.
    int LockHandle = -1;                 // a lock the test holds on the output
};

struct TRow {
    const char* Name;
    // Builds the scene in folder; false when this system cannot (the row is skipped).
    std::function<bool(const std::string& folder, TScene&)> Make;
    std::string RootStatus;  // as root
    std::string UserStatus;  // without root's power over files
};

std::string Clip(const std::string& folder, const std::string& name = "clip.kmtest") {
    const std::string path = folder + "/" + name;
    WriteFileText(path, ClipText);
    return path;
}

// Writes the input and fills in the scene but creates nothing at the output: the row does that
// afterwards. The output counts as protected, so a row that has nothing to keep there clears the
// list.
bool SingleJob(const std::string& folder, TScene& scene, const std::string& output) {
    scene.Inputs = {Clip(folder)};
    scene.Output = folder + "/" + output;
    scene.Protected = {scene.Output};
    return true;
}

bool SocketAt(const std::string& path) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (s < 0 || path.size() >= sizeof address.sun_path) return false;
    // The extra byte is the terminating zero, for which the length check above left room.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Closing the handle leaves the socket's name in the folder, since only an unlink removes it;
    // that name is what the job meets.
    close(s);
    return bound;
}

// Here the system refuses the access, so its reason follows the message. The read-only row expects
// the bare message, with no reason.
const std::string ReadOnlyUnprivileged = std::string(SJobOutputReadOnly) + " (" + SystemErrorText(EACCES) + ")";
const std::string CannotCreateUnprivileged = std::string(SJobCannotCreateAVI) + " (" + SystemErrorText(EACCES) + ")";

// Each row pairs a builder with the two statuses expected of its checked job. The builder runs
// anew for each way of running the row, so a file changed by one run cannot affect the next.
std::vector<TRow> Rows() {
    return {
        {"the input itself",
         [](const std::string& f, TScene& s) {
             s.Inputs = {Clip(f)};
             s.Output = s.Inputs[0];
             s.Protected = {s.Output};
             return true;
         },
         SJobOutputIsInput, SJobOutputIsInput},
        {"a hard link to the input",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "hard.avi");
             // Two names of one file: the paths differ, so comparing them as text would not show
             // that the output is the input.
             return link(s.Inputs[0].c_str(), s.Output.c_str()) == 0;
         },
         SJobOutputIsInput, SJobOutputIsInput},
        {"a symbolic link to the input",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "soft.avi");
             // KindOf records only the target of a link, so the input is listed itself to have its
             // bytes compared.
             s.Protected.push_back(s.Inputs[0]);
             return symlink(s.Inputs[0].c_str(), s.Output.c_str()) == 0;
         },
         SJobOutputIsInput, SJobOutputIsInput},
        {"the next job's input",
         [](const std::string& f, TScene& s) {
             // The first job's default output, clip.avi, is the second job's input. The second
             // writes clip-komri.avi and completes.
             s.Inputs = {Clip(f), Clip(f, "clip.avi")};
             s.Protected = {s.Inputs[1]};
             return true;
         },
         SJobOutputIsOtherInput, SJobOutputIsOtherInput},
        {"an earlier job's input",
         [](const std::string& f, TScene& s) {
             // The same clash in the other order: clip.avi is converted to clip-komri.avi first,
             // then clip.kmtest would overwrite clip.avi. The refusal is therefore expected of job
             // 1.
             s.Inputs = {Clip(f, "clip.avi"), Clip(f)};
             s.Checked = 1;
             s.Protected = {s.Inputs[0]};
             return true;
         },
         SJobOutputIsOtherInput, SJobOutputIsOtherInput},
        {"a symbolic link to another file",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "link.avi");
             WriteFileText(f + "/precious.txt", "the user's words");
             s.Protected.push_back(f + "/precious.txt");
             // The target is relative, so it is found from the link's own folder. Both the link
             // and the text it leads to must survive.
             return symlink("precious.txt", s.Output.c_str()) == 0;
         },
         SJobOutputIsLink, SJobOutputIsLink},
        {"a dangling symbolic link",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "dangling.avi");
             // A check that follows links would find no file here and could go on to create one at
             // the target; the link itself must stay as it is.
             return symlink("nowhere/at-all.avi", s.Output.c_str()) == 0;
         },
         SJobOutputIsLink, SJobOutputIsLink},
        {"a folder",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "folder.avi");
             return mkdir(s.Output.c_str(), 0755) == 0;
         },
         SJobOutputIsFolder, SJobOutputIsFolder},
        {"a named pipe",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "pipe.avi");
             // Nothing reads this pipe, so opening it just for writing would block. The refusal
             // has to come before such an open.
             return mkfifo(s.Output.c_str(), 0666) == 0;
         },
         SJobOutputNotRegular, SJobOutputNotRegular},
        {"a device",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "null.avi");
             // The null device under a name of our own: nothing of the system's is put at risk.
             return mknod(s.Output.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
         },
         SJobOutputNotRegular, SJobOutputNotRegular},
        {"a socket",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "socket.avi");
             return SocketAt(s.Output);
         },
         SJobOutputNotRegular, SJobOutputNotRegular},
        {"a read-only file",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "readonly.avi");
             WriteFileText(s.Output, "kept");
             // The mode is set after the text is written, as an ordinary user could not write it
             // afterwards. Root could write despite the mode, yet the same refusal is expected, so
             // a failed open alone cannot be its source.
             return chmod(s.Output.c_str(), 0444) == 0;
         },
         SJobOutputReadOnly, SJobOutputReadOnly},
        {"another user's file",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "theirs.avi");
             WriteFileText(s.Output, "theirs");
             // Root may replace it; a user without root's power may not.
             return chown(s.Output.c_str(), 65534, 65534) == 0 && chmod(s.Output.c_str(), 0644) == 0;
         },
         SJobCompleted, ReadOnlyUnprivileged},
        {"a new file in a read-only folder",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "locked/new.avi");
             s.Protected.clear();
             // The folder has no write bit, which root's power overrides and an ordinary user's
             // does not. There is no output yet, hence nothing to protect.
             return mkdir((f + "/locked").c_str(), 0555) == 0;
         },
         SJobCompleted, CannotCreateUnprivileged},
        {"a file another conversion writes",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "busy.avi");
             WriteFileText(s.Output, "being written");
             // A flock lock belongs to this open of the file, so it conflicts with another open
             // even within the test's own process, as in the engine run. O_CLOEXEC keeps the
             // handle from passing to komri-convert.
             s.LockHandle = open(s.Output.c_str(), O_RDWR | O_CLOEXEC);
             return s.LockHandle >= 0 && flock(s.LockHandle, LOCK_EX) == 0;
         },
         SJobOutputBusy, SJobOutputBusy},
        {"an old output, replaced",
         [](const std::string& f, TScene& s) {
             SingleJob(f, s, "old.avi");
             s.Protected.clear();
             // This text is no AVI file, so the read-back at the end also shows that the old
             // content is gone.
             WriteFileText(s.Output, "an old conversion");
             return true;
         },
         SJobCompleted, SJobCompleted},
    };
}

// What lstat tells of a path, and the bytes of a regular file.
struct TKind {
    bool Exists = false;
    mode_t Type = 0;
    dev_t Device = 0;
    std::string LinkTarget;
    std::vector<uint8_t> Bytes;
    // Compares every field. Those that do not apply to a kind of file keep their defaults, so they
    // never cause a difference.
    bool operator==(const TKind&) const = default;
};

// Uses lstat, so a link replaced by a copy of its target shows as a change. A missing path gives
// Exists false, which makes a deleted file differ from its earlier record.
TKind KindOf(const std::string& path) {
    TKind kind;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return kind;
    kind.Exists = true;
    kind.Type = st.st_mode & S_IFMT;
    kind.Device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    if (S_ISLNK(st.st_mode)) kind.LinkTarget = std::filesystem::read_symlink(path).string();
    // Only regular files are read; reading a pipe could block.
    if (S_ISREG(st.st_mode)) kind.Bytes = ReadFileBytes(path);
    return kind;
}

// Shared by both runners and the checks. With several inputs it must agree with the names
// komri-convert picks by itself, as no -o is passed then.
std::string OutputOf(const TScene& scene, size_t job) {
    return scene.Inputs.size() == 1 ? scene.Output : DefaultOutputFile(scene.Inputs[job]);
}

// The statuses of the scene's jobs, and the exit status (0 for the engine).
struct TRun {
    std::vector<std::string> Statuses;
    int ExitStatus = 0;
};

// Ignores progress and never asks for an abort, so each job runs to its own end.
class TQuietHost : public TConvertJobHost {
public:
    void RefreshJobRow(TConvertJobItem&) override {}
    void ProcessMessages() override {}
    bool AbortRequested() override { return false; }
};

TRun RunInEngine(const TScene& scene, const std::string& registry, bool unprivileged) {
    TKMPluginList plugins(registry, "");
    plugins.AddPluginFile(KOMRI_TESTPATTERN_KMP);
    std::vector<TConvertJobItem> jobs;
    for (size_t i = 0; i < scene.Inputs.size(); ++i) {
        // The streams are stated here, not asked of the reader, and match the two in ClipText.
        TConvertJobItem job = MakeNewJob(scene.Inputs[i], {sizeof(FileInfoRecord), KM_STREAM_VIDEO | KM_STREAM_AUDIO});
        job.OutputFile = OutputOf(scene, i);
        jobs.push_back(job);
    }
    std::vector<TConvertJobItem*> batch;
    // Pointers are taken only after the last push_back, because a growing vector moves its
    // elements.
    for (TConvertJobItem& job : jobs) batch.push_back(&job);
    TQuietHost host;
    if (unprivileged) {
        // Lives just for the batch: the plugin is added and the jobs are prepared before the power
        // is dropped.
        TWithoutFileCapabilities withoutRootsPower;
        RunConvertBatch(batch, host, plugins);
    } else {
        RunConvertBatch(batch, host, plugins);
    }
    TRun run;
    for (const TConvertJobItem& job : jobs) run.Statuses.push_back(job.Status);
    return run;
}

TRun RunInCli(const TScene& scene, const std::string& folder, bool unprivileged) {
    std::vector<std::string> argv{KOMRI_CONVERT_EXE, "--plugin", KOMRI_TESTPATTERN_KMP, "-q", "-y"};
    if (scene.Inputs.size() == 1) argv.insert(argv.end(), {"-o", scene.Output});
    argv.insert(argv.end(), scene.Inputs.begin(), scene.Inputs.end());
    TChildOptions options;
    options.WorkDir = folder;
    options.Environment = {{"KOMRI_REGISTRY", folder + "/registry.ini"}};
    options.WithoutFileCapabilities = unprivileged;
    std::string output;
    TChildResult child = RunChild(argv, options, 60, &output);
    TRun run;
    EXPECT_TRUE(child.Exited) << "signal " << child.Signal << "\n" << output;
    run.ExitStatus = child.ExitStatus;
    for (size_t i = 0; i < scene.Inputs.size(); ++i) {
        const std::string head = scene.Inputs[i] + " -> " + OutputOf(scene, i) + ": ";
        const size_t at = output.find(head);
        // The status runs from the end of the head to the end of its line: a 20-character head at
        // 100 and a newline at 150 give 150 - 100 - 20 = 30 characters. Without such a line the
        // whole output becomes the status, so the failed comparison shows it.
        std::string status = at == std::string::npos ? "no result line:\n" + output
                                                     : output.substr(at + head.size(), output.find('\n', at) - at - head.size());
        // The job's status is the window's; a reference AVI's line says how to play it after that.
        const std::string note = SCliReferenceNote;
        // The size test comes first, as the unsigned subtraction would wrap for a status shorter
        // than the note.
        if (status.size() > note.size() && status.compare(status.size() - note.size(), note.size(), note) == 0)
            status.resize(status.size() - note.size());
        run.Statuses.push_back(status);
    }
    return run;
}

}  // namespace

TEST(OutputProtection, EveryFileInTheWayIsRefusedOrReplacedAsItMayBe) {
    TTempDir dir;
    // Whether the child and this thread can be made to lose root's power over files.
    const std::string probe = dir.File("probe");
    WriteFileText(probe, "");
    // Mode 0 denies even the owner, so only root's power over files can open the probe.
    chmod(probe.c_str(), 0);
    bool canDropPower = ChildCannotRead(probe);
    {
        TWithoutFileCapabilities withoutRootsPower;
        const int handle = open(probe.c_str(), O_RDONLY);
        // Both must hold: the komri-convert runs rely on the child losing the power, the engine
        // runs on this thread losing it.
        canDropPower = canDropPower && withoutRootsPower.Active() && handle < 0;
        if (handle >= 0) close(handle);
    }
    if (!canDropPower) std::cout << "[  SKIPPED    ] the unprivileged rows: this system cannot take root's power away\n";
    const bool root = geteuid() == 0;

    TWatchdog watchdog(std::chrono::seconds(300));
    int number = 0;
    for (const TRow& row : Rows()) {
        for (const bool cli : {false, true}) {
            for (const bool unprivileged : {false, true}) {
                if (unprivileged && !canDropPower) continue;
                // Without root, "as root" is what this user gets.
                if (!unprivileged && !root && row.RootStatus != row.UserStatus) continue;
                const std::string how = std::string(cli ? "komri-convert" : "the window's batch") +
                                        (unprivileged || !root ? ", unprivileged" : ", as root");
                SCOPED_TRACE(std::string(row.Name) + " (" + how + ")");
                const std::string folder = dir.File("row" + std::to_string(++number));
                std::filesystem::create_directory(folder);
                TScene scene;
                if (!row.Make(folder, scene)) {
                    std::cout << "[  SKIPPED ROW ] " << row.Name << ": this system cannot make it\n";
                    // The lock row can fail after its open succeeded, so the handle may need
                    // closing here too.
                    if (scene.LockHandle >= 0) close(scene.LockHandle);
                    continue;
                }
                std::map<std::string, TKind> before;
                for (const std::string& path : scene.Protected) before[path] = KindOf(path);

                const TRun run = cli ? RunInCli(scene, folder, unprivileged)
                                     : RunInEngine(scene, folder + "/registry.ini", unprivileged);
                // Not before the run has ended, or the output would no longer be busy.
                if (scene.LockHandle >= 0) close(scene.LockHandle);

                const std::string& wanted = unprivileged || !root ? row.UserStatus : row.RootStatus;
                ASSERT_EQ(run.Statuses.size(), scene.Inputs.size());
                bool allCompleted = true;
                for (size_t i = 0; i < run.Statuses.size(); ++i) {
                    // With the next job's input in the way, job 0 must give the refusal and job 1
                    // must still complete.
                    EXPECT_EQ(run.Statuses[i], i == scene.Checked ? wanted : std::string(SJobCompleted)) << "job " << i;
                    allCompleted = allCompleted && run.Statuses[i] == SJobCompleted;
                }
                if (cli) {
                    // One refused job is enough for 1. The engine run has no exit status to check.
                    EXPECT_EQ(run.ExitStatus, allCompleted ? 0 : 1);
                }
                // A file the job may replace is protected only from the jobs that may not.
                const std::string replaced = wanted == SJobCompleted ? OutputOf(scene, scene.Checked) : "";
                for (const auto& [path, kind] : before) {
                    // For a refused job replaced is empty and matches no path, so every protected
                    // file is compared.
                    if (path == replaced) continue;
                    EXPECT_TRUE(KindOf(path) == kind) << path << " changed";
                }

                // Every AVI file in the folder, wherever a job put it, reads back.
                std::error_code ignored;
                // Restores the write bit to the owner. Rows without this folder only set the error
                // code, where the other overload would throw.
                std::filesystem::permissions(folder + "/locked", std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
                for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
                    const std::string path = entry.path().string();
                    // The link test is needed because is_regular_file follows links.
                    if (entry.is_symlink() || !entry.is_regular_file() || ExtractFileExt(path) != ".avi") continue;
                    // An input named .avi holds the clip's text and would fail the read-back.
                    if (std::find(scene.Inputs.begin(), scene.Inputs.end(), path) != scene.Inputs.end()) continue;
                    // Likewise a protected file left as it was, such as the read-only one holding
                    // "kept", was not written by a job.
                    if (before.count(path) && KindOf(path) == before[path]) continue;
                    if (HaveFFmpeg()) {
                        EXPECT_EQ(CheckLeftAVI(path).Problem, "") << path;
                    }
                }
                if (wanted == SJobCompleted) {
                    EXPECT_TRUE(RegularFileExists(replaced));
                }
            }
        }
    }
}

#endif
