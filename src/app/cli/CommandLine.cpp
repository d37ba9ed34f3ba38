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
    };
    return options;
}

namespace {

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
    std::string text = "Usage: " + program + " [options]\n\n"
                       "Reads media files through the KOMRI readers (built-in readers and *.kmp\n"
                       "reader libraries).\n\nOptions:\n";
    for (size_t i = 0; i < heads.size(); ++i)
        text += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + CliOptions()[i].Help + "\n";
    text += "\nReader libraries are found in the registry store ($KOMRI_REGISTRY, else\n"
            "~/.config/komri/registry.ini, values under [HKEY_CURRENT_USER\\Software\\KMPlugin]),\n"
            "as *.kmp files in the program's folder, and through --plugin.\n";
    return text;
}
