// The command line of komri-convert: one table of options, parsed into
// TCliOptions. A new option is one row of the table and one field here.
#pragma once

#include <string>
#include <vector>

#include "app/ConvertJob.h"
#include "base/Exceptions.h"

inline constexpr const char* CliProgramName = "komri-convert";

// A command line that cannot be understood (exit status 2).
KOMRI_DECLARE_EXCEPTION(ECommandLineError, Exception)

struct TCliOptions {
    bool Help = false;
    bool Version = false;
    bool ListReaders = false;
    bool Info = false;                // describe the inputs instead of converting them
    std::vector<std::string> Plugins;  // extra reader libraries, in the order given
    std::vector<std::string> Inputs;   // arguments that are not options: files to convert or describe
    std::string OutputFile;              // -o: the AVI file of the one input
    std::string OutputFolder;            // -d: where the AVI files go, under their default names
    bool Uncompressed = false;
    bool Reference = false;
    bool NoVideo = false;
    bool NoAudio = false;
    bool Quiet = false;
    bool Overwrite = false;    // -y: replace existing outputs
    bool NoOverwrite = false;  // -n: never replace one
    TVideoRate FrameRate;      // --frame-rate; unknown: each reader's own
};

struct TCliOption {
    const char* Long;       // "--plugin"
    char Short;             // 'h', or 0 when there is none
    const char* ValueName;  // "PATH", or nullptr for a flag
    const char* Help;
    void (*Apply)(TCliOptions& options, const std::string& value);
};

const std::vector<TCliOption>& CliOptions();

// A frame rate written as a fraction ("30000/1001") or a decimal ("29.97",
// "24"), exactly, in lowest terms; raises ECommandLineError when it is not a
// positive rate whose terms fit 32 bits.
TVideoRate ParseFrameRate(const std::string& text);

// Raises ECommandLineError, also for options that contradict each other.
TCliOptions ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText(const std::string& program);
