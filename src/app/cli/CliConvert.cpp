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
#include "base/Messages.h"
#include "base/System.h"

namespace {

// Set by the signal handler, read by the running job at its progress steps.
std::atomic<bool> AbortSignalled{false};
// While an input is being opened nothing is written yet: a signal ends the
// program at once, however long the reader takes.
std::atomic<bool> EndAtSignal{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnAbortSignal(int signal) {
    AbortSignalled.store(true);
    // The handler is reset already: the signal, raised again, ends the program once this returns.
    if (EndAtSignal.load()) raise(signal);
}

// Opening inputs in a scope of its own: a signal meanwhile ends the program.
class TEndAtSignal {
public:
    TEndAtSignal() { EndAtSignal.store(true); }
    ~TEndAtSignal() { EndAtSignal.store(false); }
    TEndAtSignal(const TEndAtSignal&) = delete;
    TEndAtSignal& operator=(const TEndAtSignal&) = delete;
};

// Texts of the jobs that the command line itself refuses.
constexpr const char* SCliInputMissing = KOMRI_TEXT("ファイル %s が見つかりません");
constexpr const char* SCliInputUnreadable = KOMRI_TEXT("ファイル %s を読めません (%s)");
constexpr const char* SCliOutputTwice = KOMRI_TEXT("出力ファイル %s は前のジョブと同じです");
constexpr const char* SCliNothingToWrite = KOMRI_TEXT("書き出すストリームがありません");
constexpr const char* SCliNotRun = KOMRI_TEXT("中断したため変換していません");
constexpr const char* SCliOutputExistsAsk = KOMRI_TEXT("出力ファイルがすでにあります (上書きするには -y を指定してください)");
constexpr const char* SCliNotOverwritten = KOMRI_TEXT("出力ファイルを上書きしませんでした");
// The question on a terminal; its answer comes from standard input.
constexpr const char* SCliOverwriteQuestion = "overwrite %s? [y/N] ";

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
    void OutputOpening() override { EndAtSignal.store(false); }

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
        if (errno == ENOENT) throw EFOpenError(Format(Tr(SCliInputMissing), path.c_str()));
        throw EFOpenError(Format(Tr(SCliInputUnreadable), path.c_str(), SystemErrorText(errno).c_str()));
    }
    if (S_ISDIR(st.st_mode)) throw EFOpenError(Format(Tr(SCliInputUnreadable), path.c_str(), SystemErrorText(EISDIR).c_str()));
    if (access(path.c_str(), R_OK) != 0) throw EFOpenError(Format(Tr(SCliInputUnreadable), path.c_str(), SystemErrorText(errno).c_str()));
}

// Whether an existing output may be replaced: -y, -n, else the terminal's answer.
bool MayReplace(const std::string& output, const TCliOptions& options, const TCliQuestions& questions) {
    if (options.Overwrite) return true;
    if (options.NoOverwrite) throw EConvertJobError(Tr(SJobOutputExists));
    if (!questions.Answers) throw EConvertJobError(Tr(SCliOutputExistsAsk));
    *questions.Prompt << Format(SCliOverwriteQuestion, output.c_str()) << std::flush;
    std::string answer;
    if (!std::getline(*questions.Answers, answer)) *questions.Prompt << "\n";
    answer = Trim(answer);
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES") return true;
    throw EConvertJobError(Tr(SCliNotOverwritten));
}

// The job a new row of the window would get, with the options applied;
// refused in its Status when it cannot run.
TConvertJobItem PrepareJob(const std::string& input, const std::vector<std::string>& otherInputs,
                           const std::vector<TConvertJobItem>& earlier, const TCliOptions& options,
                           TKMPluginList& plugins, const TCliQuestions& questions) {
    TConvertJobItem job;
    job.InputFile = input;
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
        job.FrameRate = options.FrameRate;
        if (!job.VideoOutput && !job.AudioOutput) throw EConvertJobError(Tr(SCliNothingToWrite));
        for (const TConvertJobItem& before : earlier)
            if (SameFileName(before.OutputFile, job.OutputFile))
                throw EConvertJobError(Format(Tr(SCliOutputTwice), job.OutputFile.c_str()));
        CheckOutputReplaceable(job.OutputFile, job.InputFile, otherInputs);
        struct stat st;
        // A file that appears only later is refused by the job itself, unless -y.
        job.ReplaceOutput = lstat(job.OutputFile.c_str(), &st) == 0 ? MayReplace(job.OutputFile, options, questions)
                                                                    : options.Overwrite;
    } catch (const std::exception& e) {
        job.Status = JobErrorText(e);
    }
    return job;
}

std::vector<std::string> AllBut(const std::vector<std::string>& all, size_t index) {
    std::vector<std::string> others;
    for (size_t i = 0; i < all.size(); ++i)
        if (i != index) others.push_back(all[i]);
    return others;
}

bool OutputFailureReported = false;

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

bool StandardOutputWorks(std::ostream& out, std::ostream& errors) {
    errno = 0;
    out.flush();
    if (out) return true;
    if (!OutputFailureReported) {
        OutputFailureReported = true;
        errors << CliProgramName << ": " << WithSystemReason("cannot write to standard output", errno ? errno : EIO)
               << "\n" << std::flush;
    }
    return false;
}

bool ConvertInputs(const TCliOptions& options, TKMPluginList& plugins, std::ostream& results, std::ostream& progress,
                   bool progressIsTerminal, const TCliQuestions& questions) {
    // As the file dialog gives them: absolute, so a reference to the input works from anywhere.
    std::vector<std::string> inputs;
    for (const std::string& input : options.Inputs) inputs.push_back(AbsolutePath(input));

    std::vector<TConvertJobItem> jobs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (AbortSignalled.load()) {
            TConvertJobItem job;
            job.InputFile = inputs[i];
            job.OutputFile = OutputName(job.InputFile, options);
            job.Status = Tr(SCliNotRun);
            jobs.push_back(std::move(job));
            continue;
        }
        TEndAtSignal opening;
        jobs.push_back(PrepareJob(inputs[i], AllBut(inputs, i), jobs, options, plugins, questions));
    }

    TCliHost host(progress, options.Quiet, progressIsTerminal);
    bool allCompleted = true;
    for (size_t i = 0; i < jobs.size(); ++i) {
        TConvertJobItem& job = jobs[i];
        if (job.Status.empty() && AbortSignalled.load()) job.Status = Tr(SCliNotRun);
        if (job.Status.empty()) {
            TEndAtSignal opening;  // until the job's output is touched
            RunConvertJob(job, host, plugins, AllBut(inputs, i));
        }
        host.EndLine();
        results << job.InputFile << " -> " << job.OutputFile << ": " << job.Status
                << (job.Status == Tr(SJobCompleted) && job.VideoOutput && job.ReferenceVideo ? Tr(SCliReferenceNote) : "") << "\n";
        allCompleted = StandardOutputWorks(results, progress) && allCompleted && job.Status == Tr(SJobCompleted);
    }
    return allCompleted;
}
