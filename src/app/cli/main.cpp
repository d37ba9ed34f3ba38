// komri-convert: the converter's engine from the command line.
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "app/cli/CliConvert.h"
#include "app/cli/CommandLine.h"
#include "app/cli/ReaderListing.h"
#include "app/ProgramMain.h"
#include "app/ReaderSession.h"
#include "base/FileNames.h"
#include "plugin/KOMRI_Manager.h"

namespace {

constexpr const char* ProgramName = CliProgramName;

// A folder is refused explicitly as well. Raising here makes a wrong --plugin path a command line
// error, before any reader session exists.
void CheckLibraries(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
        if (!FileExists(path) || DirectoryExists(path)) throw ECommandLineError("no reader library at '" + path + "'");
}

// The order decides: --help wins over --version, and both answer before libraries or folders are
// looked at. A listing may be followed by --info or a conversion in the same run.
int Run(const TCliOptions& options) {
    if (options.Help) {
        std::cout << UsageText(ProgramName);
        return StandardOutputWorks(std::cout, std::cerr) ? exitOk : exitFailed;
    }
    if (options.Version) {
        std::cout << ProgramName << " " << KOMRI_VERSION << "\n";
        return StandardOutputWorks(std::cout, std::cerr) ? exitOk : exitFailed;
    }
    if (!options.ListReaders && options.Inputs.empty()) throw ECommandLineError("nothing to do");
    CheckLibraries(options.Plugins);
    if (!options.OutputFolder.empty() && !DirectoryExists(options.OutputFolder))
        throw ECommandLineError("no folder at '" + options.OutputFolder + "'");

    // Created ahead of the first PluginList() call below and kept until Run returns.
    TReaderSession session(options.Plugins);
    int status = exitOk;
    if (options.ListReaders) ListReaders(PluginList(), std::cout);
    if (options.Info) {
        for (size_t i = 0; i < options.Inputs.size(); ++i) {
            if (i > 0 || options.ListReaders) std::cout << "\n";
            try {
                // As the file dialog gives them: absolute, so a reference to the input works from anywhere.
                PrintFileInfo(PluginList(), AbsolutePath(options.Inputs[i]), std::cout, options.FrameRate);
            } catch (const Exception& e) {
                // Sends out the reports written so far, so that the error appears after them when
                // both streams go to one place. The loop then goes on with the next input.
                std::cout.flush();
                std::cerr << ProgramName << ": " << e.Message() << "\n";
                status = exitFailed;
            }
        }
    } else if (!options.Inputs.empty()) {
        if (options.ListReaders) std::cout << "\n";
        std::cout.flush();
        // Installed only for conversions, so Ctrl-C keeps its usual effect during a listing or
        // --info.
        InstallAbortSignals();
        TCliQuestions questions;
        // Without a terminal both pointers stay null and nothing is asked. The question goes to
        // standard error, apart from the result lines.
        if (isatty(STDIN_FILENO) == 1) questions = {&std::cin, &std::cerr};
        if (!ConvertInputs(options, PluginList(), std::cout, std::cerr, isatty(STDERR_FILENO) == 1, questions))
            status = exitFailed;
    }
    if (!StandardOutputWorks(std::cout, std::cerr)) status = exitFailed;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader of our output that went away must not end the jobs: the write fails and is told once.
    signal(SIGPIPE, SIG_IGN);
    // The arguments are parsed inside the callback, so an ECommandLineError from parsing takes the
    // same way as one raised by Run.
    return RunProgram<ECommandLineError>(
        ProgramName, [&] { return Run(ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc))); });
}
