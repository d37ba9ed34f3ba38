/*
 * Turns the arguments of komri-convert into a TCliOptions record and composes its help text, both
 * from one static table of options. ParseCommandLine finds the row of each option, obtains its
 * value and lets the row's Apply store it in the record; only when the last argument is stored
 * does CheckConversionOptions judge the combination. UsageText walks the same table, so a new row
 * shows up in the help by itself. Whatever cannot be understood leaves as ECommandLineError.
 */
#include "app/cli/CommandLine.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/ConvertJob.h"
#include "base/Messages.h"

// Built on the first call and kept until the program ends, so the row pointers that FindLong and
// FindShort hand out stay valid. The rows appear in the help in this order. Apply is a plain
// function pointer, so the lambdas must not capture anything; those of flags ignore the value.
// Most rows assign, so a repeated option keeps its last value, while --plugin adds to a list.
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
        {"--info", 0, nullptr, "Tell which reader opens each INPUT and its streams; convert nothing.",
         [](TCliOptions& o, const std::string&) { o.Info = true; }},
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
        {"--frame-rate", 0, "R", "Give the video of every job R frames a second (30000/1001, 29.97, 24).",
         [](TCliOptions& o, const std::string& v) { o.FrameRate = ParseFrameRate(v); }},
        {"--overwrite", 'y', nullptr, "Replace AVI files that exist already.",
         [](TCliOptions& o, const std::string&) { o.Overwrite = true; }},
        {"--no-overwrite", 'n', nullptr, "Never replace an AVI file that exists; its job fails.",
         [](TCliOptions& o, const std::string&) { o.NoOverwrite = true; }},
        {"--quiet", 'q', nullptr, "Show no progress, only the result line of each job.",
         [](TCliOptions& o, const std::string&) { o.Quiet = true; }},
    };
    return options;
}

namespace {

// Works on the finished record, so the order in which the options were given makes no difference.
// The first rule broken is the one reported.
void CheckConversionOptions(const TCliOptions& o) {
    if (o.Info) {
        if (o.Inputs.empty()) throw ECommandLineError("--info needs an INPUT to describe");
        const std::pair<bool, const char*> writing[] = {{!o.OutputFile.empty(), "--output"},
                                                        {!o.OutputFolder.empty(), "--output-dir"},
                                                        {o.Overwrite, "--overwrite"},
                                                        {o.NoOverwrite, "--no-overwrite"}};
        // --frame-rate is not among the refused options because PrintFileInfo uses it to show the
        // rate an AVI would get.
        for (const auto& [given, name] : writing)
            if (given) throw ECommandLineError(std::string("--info converts nothing; ") + name + " has no use with it");
        return;
    }
    // Each of these options only makes sense with something to convert. Without them an empty
    // Inputs passes here, since --help, --version and --list-readers need none; Run refuses what
    // is left.
    bool converting = !o.OutputFile.empty() || !o.OutputFolder.empty() || o.Uncompressed || o.Reference || o.NoVideo ||
                      o.NoAudio || o.Quiet || o.Overwrite || o.NoOverwrite || o.FrameRate.Known();
    if (converting && o.Inputs.empty()) throw ECommandLineError("no INPUT to convert");
    if (o.Overwrite && o.NoOverwrite) throw ECommandLineError("--overwrite and --no-overwrite exclude each other");
    if (!o.OutputFile.empty() && !o.OutputFolder.empty())
        throw ECommandLineError("--output and --output-dir exclude each other");
    if (!o.OutputFile.empty() && o.Inputs.size() > 1)
        throw ECommandLineError("--output names the file of one INPUT; use --output-dir for several");
    if (o.Uncompressed && o.Reference) throw ECommandLineError("--uncompressed and --reference exclude each other");
    // The check above has ruled out that both flags are set, so the message names the one that was
    // given.
    if (o.NoVideo && (o.Uncompressed || o.Reference))
        throw ECommandLineError(std::string(o.Uncompressed ? "--uncompressed" : "--reference") +
                                " needs the video that --no-video leaves out");
    if (o.NoVideo && o.NoAudio) throw ECommandLineError("--no-video and --no-audio leave nothing to write");
}

// Compares the whole name with its dashes, so an abbreviation such as --over finds nothing. The
// result is nullptr when no row matches, which the caller must test.
const TCliOption* FindLong(const std::string& name) {
    for (const TCliOption& o : CliOptions())
        if (name == o.Long) return &o;
    return nullptr;
}

// Rows without a short form hold 0 there and are passed over, whatever name is asked for.
const TCliOption* FindShort(char name) {
    for (const TCliOption& o : CliOptions())
        if (o.Short != 0 && o.Short == name) return &o;
    return nullptr;
}

// Euclid's algorithm: the remainder is computed before exchange overwrites b, then the old b moves
// into a. For 2997 and 100 the pairs are (100, 97), (97, 3), (3, 1), (1, 0), giving 1. The result
// is 0 only when both arguments are 0, which ParseFrameRate excludes before it divides by it.
uint64_t GreatestCommonDivisor(uint64_t a, uint64_t b) {
    while (b != 0) a = std::exchange(b, a % b);
    return a;
}

}  // namespace

// Works in whole numbers throughout, so no rounding enters. "23.976" is gathered as 23976 over
// 1000 and reduced by 8 to 2997/125; "24.00" becomes 2400 over 100 and then 24/1.
TVideoRate ParseFrameRate(const std::string& text) {
    // numerator / denominator from "N/D" or "I.F", exact while the digits last.
    auto fail = [&](const char* why) -> TVideoRate {
        // Always throws, so the code after a call of fail can rely on the condition it tested.
        throw ECommandLineError("--frame-rate '" + text + "': " + why);
    };
    // Neither term grows beyond this bound, which leaves the 64-bit arithmetic below room to
    // multiply by ten without wrapping.
    constexpr uint64_t Limit = uint64_t(1) << 62;
    uint64_t numerator = 0, denominator = 1;
    bool anyDigit = false, overflow = false;
    size_t i = 0;
    // Reads the run of digits at i into value, leaves i on the first other character and tells
    // whether there was a digit. With scale set, each digit also multiplies the denominator by
    // ten, so the digits after the point simply continue the numerator.
    auto digits = [&](uint64_t& value, bool scale) {
        const size_t start = i;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const uint64_t digit = uint64_t(text[i] - '0');
            // Tested before multiplying: value * 10 + digit stays within Limit exactly when value
            // is at most (Limit - digit) / 10.
            if (value > (Limit - digit) / 10 || (scale && denominator > Limit / 10)) {
                // The remaining digits are still consumed, so that i ends up behind them and a
                // malformed text is reported as malformed rather than as too long.
                overflow = true;
                continue;
            }
            value = value * 10 + digit;
            if (scale) denominator *= 10;
        }
        anyDigit = anyDigit || i > start;
        return i > start;
    };
    // The result is not needed here, because the whole part may be empty: ".5" gives 5 over 10,
    // thus 1/2. A lone "." is caught by anyDigit below.
    digits(numerator, false);
    if (i < text.size() && text[i] == '.') {
        ++i;
        digits(numerator, true);
    } else if (i < text.size() && text[i] == '/') {
        ++i;
        // The 1 that serves whole and decimal numbers would otherwise become the leading digit of
        // the denominator: "30000/1001" would read 11001.
        denominator = 0;
        if (!anyDigit || !digits(denominator, false)) fail("a fraction needs whole numbers on both sides");
    }
    // Text left over after the number ends up here too, such as "25fps", "1/2/3", a sign or a
    // blank.
    if (!anyDigit || i != text.size()) fail("not a number of frames a second, such as 30000/1001, 29.97 or 24");
    // Must come before the reduction: "0/0" would have the common divisor 0 and be divided by it.
    if (numerator == 0 || denominator == 0) fail("a frame rate must be above 0");
    if (overflow) fail("too many digits");
    const uint64_t common = GreatestCommonDivisor(numerator, denominator);
    numerator /= common;
    denominator /= common;
    // Judged after the reduction, so long terms pass when their lowest form fits:
    // 30000000000/1001000000 becomes 30000/1001.
    if (numerator > UINT32_MAX || denominator > UINT32_MAX) fail("does not fit an AVI file's 32-bit rate and scale");
    return {static_cast<uint32_t>(numerator), static_cast<uint32_t>(denominator)};
}

// Expects the arguments without the program's name. Inputs and options may be mixed in any order
// until "--" ends the options.
TCliOptions ParseCommandLine(const std::vector<std::string>& arguments) {
    TCliOptions result;
    bool optionsEnded = false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // A lone "-" and an empty argument are shorter than two characters and count as inputs.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            result.Inputs.push_back(arg);
            continue;
        }
        // From here on names that begin with a dash are inputs, as in "-- -clip.avi".
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const TCliOption* option = nullptr;
        std::string value;
        bool valueAttached = false;
        if (arg[1] == '-') {
            // Splits at the first "=", so the value may contain others: --output=a=b.avi names the
            // file a=b.avi. Without one, eq is npos and substr returns the whole argument.
            size_t eq = arg.find('=');
            option = FindLong(arg.substr(0, eq));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                valueAttached = true;
            }
        } else if (arg.size() == 2) {
            // Short options stand alone. "-yq" or "-oFILE" is longer than two characters, leaves
            // option null and is reported as unknown.
            option = FindShort(arg[1]);
        }
        if (!option) throw ECommandLineError("unknown option '" + arg + "'");
        // valueAttached rather than the value decides, so "--quiet=" is refused as well as
        // "--quiet=1".
        if (!option->ValueName && valueAttached)
            throw ECommandLineError(std::string("option ") + option->Long + " takes no value");
        if (option->ValueName && !valueAttached) {
            if (i + 1 >= arguments.size())
                throw ECommandLineError(std::string("option ") + option->Long + " needs a " + option->ValueName);
            // Moves i past the value so that the loop does not read it again. The next argument is
            // taken whatever it looks like, even when it begins with a dash.
            value = arguments[++i];
        }
        // Refuses "--output=" and an empty argument alike. An empty string in the record means
        // that the option was not given, so it must not get in as a value.
        if (option->ValueName && value.empty())
            throw ECommandLineError(std::string("option ") + option->Long + " needs a " + option->ValueName);
        option->Apply(result, value);
    }
    CheckConversionOptions(result);
    return result;
}

// Goes over the table twice: first to build the left column and find its widest entry, then to
// print each entry padded to that width.
std::string UsageText(const std::string& program) {
    std::vector<std::string> heads;
    size_t width = 0;
    for (const TCliOption& o : CliOptions()) {
        // The four blanks are as wide as "-h, ", which keeps the long names in one column.
        std::string head = o.Short ? std::string("-") + o.Short + ", " : "    ";
        head += o.Long;
        if (o.ValueName) head += std::string(" ") + o.ValueName;
        width = std::max(width, head.size());
        heads.push_back(head);
    }
    std::string text = "Usage: " + program + " [options] [INPUT...]\n"
                       "       " + program + " --info [options] INPUT...\n\n"
                       "Converts each INPUT into an AVI file, one job after another, reading it through\n"
                       "the KOMRI readers (built-in readers and *.kmp reader libraries).\n\n"
                       "Each job is set up as a new job in the window: the AVI file is the input's name\n"
                       "with \".avi\" in place of its extension (\"-komri.avi\" when that would be the\n"
                       "input itself); it gets the video and the audio the input has; the video is\n"
                       "written as reference frames, the audio as PCM.\n\n"
                       "A reference AVI is small and quick to write: each of its video frames (\"komr\")\n"
                       "records the input's path and a frame number, so the input must stay where it\n"
                       "is. Players cannot decode such frames themselves. To play one, mount its folder\n"
                       "with komri-mount, which shows every reference AVI as the uncompressed AVI of its\n"
                       "pictures (komri-mount ~/Videos ~/komri-view, then any player on\n"
                       "~/komri-view/clip.avi), or write that AVI with --uncompressed.\n\nOptions:\n";
    // heads was filled in table order, so index i is the same option in both. As width is the
    // largest head, the subtraction cannot wrap, and two blanks at least separate the columns.
    for (size_t i = 0; i < heads.size(); ++i)
        text += "  " + heads[i] + std::string(width - heads[i].size() + 2, ' ') + CliOptions()[i].Help + "\n";
    // The status of an aborted job is inserted through Tr, so the help quotes it from the message
    // table in place of a copy of its own.
    text += "\nReader libraries are found in the registry store ($KOMRI_REGISTRY, else\n"
            "~/.config/komri/registry.ini, values under [HKEY_CURRENT_USER\\Software\\KMPlugin]),\n"
            "as *.kmp files in the program's folder, in ~/.local/lib/komri/readers and in the\n"
            "installed readers folder (lib/komri/readers beside the program's folder), and\n"
            "through --plugin; --list-readers tells where each was found.\n"
            "\nAn AVI file that already exists is replaced only with -y; -n never replaces\n"
            "one. Without either the question \"overwrite NAME? [y/N]\" is asked when standard\n"
            "input is a terminal, and otherwise the job fails. An output that is one of the\n"
            "inputs, a link, a folder, a device or a read-only file is never replaced.\n"
            "\nThe video keeps the reader's frame rate; --frame-rate sets another, and video\n"
            "whose reader knows no rate (still pictures) gets 25 frames a second.\n"
            "\nWhile a job runs its status shows as a progress line on a terminal (as plain\n"
            "lines otherwise) on standard error; each job ends with one result line on\n"
            "standard output. Ctrl-C aborts the running job, whose status then reads\n"
            "\"" + std::string(Tr(SJobAborted)) + "\": its AVI file stays valid with the frames written so far,\n"
            "and later jobs do not run.\n"
            "While an input is still being opened, Ctrl-C (or SIGTERM) ends the program at\n"
            "once: nothing has been written yet.\n"
            "\nEach reader library runs in a process of its own (komri-reader-host): one that\n"
            "crashes, throws or does not answer within $KOMRI_READER_TIMEOUT seconds (30 by\n"
            "default; longer while it keeps working) fails its job, and the next job runs.\n"
            "KOMRI_READERS_IN_PROCESS=1 loads the libraries into komri-convert itself, for\n"
            "debugging a reader.\n"
            "\nMessages are Japanese in a Japanese locale and English in every other one;\n"
            "KOMRI_LANG=ja or KOMRI_LANG=en chooses either whatever the locale.\n"
            "\nExit status: 0 when every job completed, 1 when one did not, lost part of a stream\n"
            "its reader announced, a file could not be described or the results could not be\n"
            "written, 2 for a command line that cannot be understood.\n";
    return text;
}
