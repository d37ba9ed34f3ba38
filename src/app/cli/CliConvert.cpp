#include "app/cli/CliConvert.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/ConvertJob.h"
#include "app/NewJob.h"
#include "base/FileNames.h"
#include "base/Format.h"

namespace {

// Set by the signal handler, read by the running job at its progress steps.
std::atomic<bool> AbortSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnAbortSignal(int) { AbortSignalled.store(true); }

// Texts of the jobs that the command line itself refuses.
constexpr const char* SCliInputMissing = "ファイル %s が見つかりません";
constexpr const char* SCliInputUnreadable = "ファイル %s を読めません (%s)";
constexpr const char* SCliOutputIsInput = "出力ファイルが入力ファイルと同じです";
constexpr const char* SCliOutputTwice = "出力ファイル %s は前のジョブと同じです";
constexpr const char* SCliNothingToWrite = "書き出すストリームがありません";
constexpr const char* SCliNotRun = "中断したため変換していません";
// After the result of a completed job with reference video: how to play it.
constexpr const char* SCliReferenceNote = " (参照 AVI: komri-mount を通して再生できます)";

class TCliHost final : public TConvertJobHost {
public:
    TCliHost(std::ostream& out, bool quiet, bool terminal) : FOut(out), FQuiet(quiet), FTerminal(terminal) {}

    void RefreshJobRow(TConvertJobItem& job) override {
        if (FQuiet) return;
        // The name alone keeps the line short enough to be redrawn in place.
        const std::string name = ExtractFileName(job.OutputFile);
        if (FTerminal) {
            FOut << "\r" << name << ": " << job.Status << "\033[K" << std::flush;
            FLineOpen = true;
        } else {
            FOut << name << ": " << job.Status << "\n" << std::flush;
        }
    }
    void ProcessMessages() override {}
    bool AbortRequested() override { return AbortSignalled.load(); }

    // Clears the progress line before a result line.
    void EndLine() {
        if (!FLineOpen) return;
        FOut << "\r\033[K" << std::flush;
        FLineOpen = false;
    }

private:
    std::ostream& FOut;
    const bool FQuiet;
    const bool FTerminal;
    bool FLineOpen = false;
};

std::string OutputName(const std::string& input, const TCliOptions& options) {
    if (!options.OutputFile.empty()) return AbsolutePath(options.OutputFile);
    if (options.OutputFolder.empty()) return DefaultOutputFile(input);
    std::string folder = AbsolutePath(options.OutputFolder);
    if (folder.back() != '/') folder += '/';
    return folder + ExtractFileName(DefaultOutputFile(input));
}

void CheckReadable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) throw EFOpenError(Format(SCliInputMissing, path.c_str()));
        throw EFOpenError(Format(SCliInputUnreadable, path.c_str(), std::strerror(errno)));
    }
    if (S_ISDIR(st.st_mode)) throw EFOpenError(Format(SCliInputUnreadable, path.c_str(), std::strerror(EISDIR)));
    if (access(path.c_str(), R_OK) != 0) throw EFOpenError(Format(SCliInputUnreadable, path.c_str(), std::strerror(errno)));
}

bool SameFile(const std::string& a, const std::string& b) {
    if (SameFileName(a, b)) return true;
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The job a new row of the window would get, with the options applied.
TConvertJobItem PrepareJob(const std::string& input, const TCliOptions& options, TKMPluginList& plugins) {
    TConvertJobItem job;
    job.InputFile = AbsolutePath(input);
    job.OutputFile = OutputName(job.InputFile, options);
    try {
        CheckReadable(job.InputFile);
        // Opened once to learn its streams, and closed again: the job opens it anew.
        FileInfoRecord info = plugins.OpenFile(job.InputFile, KM_STREAM_VIDEO | KM_STREAM_AUDIO)->FileInfo();
        std::string output = job.OutputFile;
        job = MakeNewJob(job.InputFile, info);
        job.OutputFile = output;
        if (options.NoVideo) job.VideoOutput = false;
        if (options.NoAudio) job.AudioOutput = false;
        if (options.Uncompressed) job.ReferenceVideo = false;
        if (options.Reference) job.ReferenceVideo = job.VideoOutput;
        if (!job.VideoOutput && !job.AudioOutput) throw EConvertJobError(SCliNothingToWrite);
        // The conversion deletes its output first.
        if (SameFile(job.OutputFile, job.InputFile)) throw EConvertJobError(SCliOutputIsInput);
    } catch (const std::exception& e) {
        job.Status = JobErrorText(e);
    }
    return job;
}

}  // namespace

void InstallAbortSignals() {
    struct sigaction action {};
    action.sa_handler = OnAbortSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGXFSZ, SIG_IGN);
}

bool ConvertInputs(const TCliOptions& options, TKMPluginList& plugins, std::ostream& results, std::ostream& progress,
                   bool progressIsTerminal) {
    std::vector<TConvertJobItem> jobs;
    for (const std::string& input : options.Inputs) {
        if (AbortSignalled.load()) {
            TConvertJobItem job;
            job.InputFile = AbsolutePath(input);
            job.OutputFile = OutputName(job.InputFile, options);
            job.Status = SCliNotRun;
            jobs.push_back(std::move(job));
            continue;
        }
        jobs.push_back(PrepareJob(input, options, plugins));
        for (size_t i = 0; i + 1 < jobs.size() && jobs.back().Status.empty(); ++i)
            if (SameFileName(jobs[i].OutputFile, jobs.back().OutputFile))
                jobs.back().Status = Format(SCliOutputTwice, jobs.back().OutputFile.c_str());
    }

    TCliHost host(progress, options.Quiet, progressIsTerminal);
    bool allCompleted = true;
    for (TConvertJobItem& job : jobs) {
        if (job.Status.empty() && AbortSignalled.load()) job.Status = SCliNotRun;
        if (job.Status.empty()) {
            try {
                RunConvertBatch({&job}, host, plugins);
            } catch (const EAbort&) {
                // The job shows it; the jobs after it do not run.
            }
        }
        host.EndLine();
        results << job.InputFile << " -> " << job.OutputFile << ": " << job.Status
                << (job.Status == SJobCompleted && job.VideoOutput && job.ReferenceVideo ? SCliReferenceNote : "") << "\n"
                << std::flush;
        allCompleted = allCompleted && job.Status == SJobCompleted;
    }
    return allCompleted;
}
