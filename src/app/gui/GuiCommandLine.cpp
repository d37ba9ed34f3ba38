/*
 * Sorts the arguments of komri-gui into files and flags and supplies the texts for help, version
 * and an unknown option. Nothing is printed or raised here: ParseGuiArguments records what it
 * found, and acting on it is left to the caller.
 */
#include "app/gui/GuiCommandLine.h"

#include "base/FileNames.h"

namespace {
constexpr const char* ProgramName = "komri-gui";
}

TGuiArguments ParseGuiArguments(const std::vector<std::string>& arguments) {
    TGuiArguments result;
    bool optionsEnded = false;
    for (const std::string& arg : arguments) {
        // As in komri-convert, a lone "-", an empty argument and everything after "--" count as
        // files. AbsolutePath ties a relative name to the folder that is current now.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            result.Files.push_back(AbsolutePath(arg));
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            result.Help = true;
        } else if (arg == "--version" || arg == "-V") {
            // Help and Version can both be set; no precedence is decided here.
            result.Version = true;
        } else if (result.UnknownOption.empty()) {
            // Keeps the first unknown option only, and parsing continues, so files after it are
            // still collected. An empty UnknownOption means that there was none.
            result.UnknownOption = arg;
        }
    }
    return result;
}

std::string GuiUsageText() {
    return std::string("Usage: ") + ProgramName +
           " [options] [FILE...]\n\n"
           "Opens the window of the KOMRI converter. Each FILE becomes a job with the\n"
           "defaults of a new job, as when it is dropped on the window; a folder gives\n"
           "one job for each of its files, in name order. Files that no reader opens are\n"
           "listed in one message.\n\n"
           "Options:\n"
           "  -h, --help     Show this help and exit.\n"
           "  -V, --version  Show the version and exit.\n\n"
           "Qt's own options (-platform, -style, ...) are accepted as well.\n\n"
           "The window remembers its size, the last folder of each file dialog and\n"
           "whether new jobs write reference frames or uncompressed video in\n"
           "${XDG_CONFIG_HOME:-~/.config}/komri/komri-gui.conf.\n"
           "\nThe statuses and messages are Japanese in a Japanese locale and English in\n"
           "every other one, and so are Qt's own buttons; KOMRI_LANG=ja or KOMRI_LANG=en\n"
           "chooses either whatever the locale. The captions are English.\n";
}

std::string GuiVersionText() { return std::string(ProgramName) + " " + KOMRI_VERSION + "\n"; }

// Takes the option as ParseGuiArguments stored it, dashes included, and ends with a newline, ready
// to print.
std::string GuiUnknownOptionText(const std::string& option) {
    return std::string(ProgramName) + ": unknown option '" + option + "'\nTry '" + ProgramName + " --help'.\n";
}
