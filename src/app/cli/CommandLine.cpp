#include "app/cli/CommandLine.h"

#include <algorithm>

const std::vector<TCliOption>& CliOptions() {
    static const std::vector<TCliOption> options = {
        {"--help", 'h', nullptr, "Show this help and exit.",
         [](TCliOptions& o, const std::string&) { o.Help = true; }},
        {"--version", 'V', nullptr, "Show the version and exit.",
         [](TCliOptions& o, const std::string&) { o.Version = true; }},
        {"--plugin", 0, "PATH", "Also use the reader library PATH for this run (repeatable).",
         [](TCliOptions& o, const std::string& v) { o.Plugins.push_back(v); }},
        {"--list-readers", 0, nullptr, "List the readers in the order they are tried.",
         [](TCliOptions& o, const std::string&) { o.ListReaders = true; }},
        {"--info", 0, "FILE", "Show which reader opens FILE and what its streams are (repeatable).",
         [](TCliOptions& o, const std::string& v) { o.InfoFiles.push_back(v); }},
        {"--output", 'o', "FILE", "Write the AVI file FILE (with one INPUT only).",
         [](TCliOptions& o, const std::string& v) { o.OutputFile = v; }},
        {"--output-dir", 'd', "DIR", "Write the AVI files into the folder DIR, under their default names.",
         [](TCliOptions& o, const std::string& v) { o.OutputFolder = v; }},
        {"--uncompressed", 0, nullptr, "Write the video as uncompressed 24-bit frames.",
         [](TCliOptions& o, const std::string&) { o.Uncompressed = true; }},
        {"--reference", 0, nullptr, "Write the video as reference frames (the default).",
         [](TCliOptions& o, const std::string&) { o.Reference = true; }},
        {"--no-video", 0, nullptr, "Write no video stream.",
         [](TCliOptions& o, const std::string&) { o.NoVideo = true; }},
        {"--no-audio", 0, nullptr, "Write no audio stream.",
         [](TCliOptions& o, const std::string&) { o.NoAudio = true; }},
        {"--quiet", 'q', nullptr, "Show no progress, only the result line of each job.",
         [](TCliOptions& o, const std::string&) { o.Quiet = true; }},
    };
    return options;
}

namespace {

void CheckConversionOptions(const TCliOptions& o) {
    bool converting = !o.OutputFile.empty() || !o.OutputFolder.empty() || o.Uncompressed || o.Reference || o.NoVideo ||
                      o.NoAudio || o.Quiet;
    if (converting && o.Inputs.empty()) throw ECommandLineError("no INPUT to convert");
    if (!o.OutputFile.empty() && !o.OutputFolder.empty())
        throw ECommandLineError("--output and --output-dir exclude each other");
    if (!o.OutputFile.empty() && o.Inputs.size() > 1)
        throw ECommandLineError("--output names the file of one INPUT; use --output-dir for several");
    if (o.Uncompressed && o.Reference) throw ECommandLineError("--uncompressed and --reference exclude each other");
    if (o.NoVideo && (o.Uncompressed || o.Reference))
        throw ECommandLineError(std::string(o.Uncompressed ? "--uncompressed" : "--reference") +
                                " needs the video that --no-video leaves out");
    if (o.NoVideo && o.NoAudio) throw ECommandLineError("--no-video and --no-audio leave nothing to write");
}

const TCliOption* FindLong(const std::string& name) {
    for (const TCliOption& o : CliOptions())
        if (name == o.Long) return &o;
    return nullptr;
}

const TCliOption* FindShort(char name) {
    for (const TCliOption& o : CliOptions())
        if (o.Short != 0 && o.Short == name) return &o;
    return nullptr;
}

}  // namespace

TCliOptions ParseCommandLine(const std::vector<std::string>& arguments) {
    TCliOptions result;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            result.Inputs.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const TCliOption* option = nullptr;
        std::string value;
        bool valueAttached = false;
        if (arg[1] == '-') {
            size_t eq = arg.find('=');
            option = FindLong(arg.substr(0, eq));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                valueAttached = true;
            }
        } else if (arg.size() == 2) {
            option = FindShort(arg[1]);
        }
        if (!option) throw ECommandLineError("unknown option '" + arg + "'");
        if (!option->ValueName && valueAttached)
            throw ECommandLineError(std::string("option ") + option->Long + " takes no value");
        if (option->ValueName && !valueAttached) {
            if (i + 1 >= arguments.size())
                throw ECommandLineError(std::string("option ") + option->Long + " needs a " + option->ValueName);
            value = arguments[++i];
        }
        if (option->ValueName && value.empty())
            throw ECommandLineError(std::string("option ") + option->Long + " needs a " + option->ValueName);
        option->Apply(result, value);
    }
    CheckConversionOptions(result);
    return result;
}

std::string UsageText(const std::string& program) {
    std::vector<std::string> heads;
    size_t width = 0;
    for (const TCliOption& o : CliOptions()) {
        std::string head = o.Short ? std::string("-") + o.Short + ", " : "    ";
        head += o.Long;
        if (o.ValueName) head += std::string(" ") + o.ValueName;
        width = std::max(width, head.size());
        heads.push_back(head);
    }
    std::string text = "Usage: " + program + " [options] [INPUT...]\n\n"
                       "Converts each INPUT into an AVI file, one job after another, reading it through\n"
                       "the KOMRI readers (built-in readers and *.kmp reader libraries).\n\n"
                       "Each job is set up as a new job in the window: the AVI file is the input's name\n"
                       "with \".avi\" in place of its extension (\"-komri.avi\" when that would be the\n"
                       "input itself); it gets the video and the audio the input has; the video is\n"
                       "written as reference frames (\"komr\": each frame records the input's path and\n"
                       "a frame number, for the KOMRI reader codec to decode at playback), the audio as\n"
                       "PCM.\n\nOptions:\n";
    for (size_t i = 0; i < heads.size(); ++i)
        text += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + CliOptions()[i].Help + "\n";
    text += "\nReader libraries are found in the registry store ($KOMRI_REGISTRY, else\n"
            "~/.config/komri/registry.ini, values under [HKEY_CURRENT_USER\\Software\\KMPlugin]),\n"
            "as *.kmp files in the program's folder, and through --plugin.\n"
            "\nWhile a job runs its status shows as a progress line on a terminal (as plain\n"
            "lines otherwise) on standard error; each job ends with one result line on\n"
            "standard output. Ctrl-C aborts the running job: it ends \"中断しました。\" and\n"
            "its AVI file stays valid with the frames written so far; later jobs do not run.\n"
            "\nEach reader library runs in a process of its own (komri-reader-host): one that\n"
            "crashes, throws or does not answer within $KOMRI_READER_TIMEOUT seconds (30 by\n"
            "default; longer while it keeps working) fails its job, and the next job runs.\n"
            "KOMRI_READERS_IN_PROCESS=1 loads the libraries into komri-convert itself, for\n"
            "debugging a reader.\n"
            "\nExit status: 0 when every job completed, 1 when one did not (or a file could not\n"
            "be described), 2 for a command line that cannot be understood.\n";
    return text;
}
