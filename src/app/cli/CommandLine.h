// The command line of komri-convert: one table of options, parsed into
// TCliOptions. A new option is one row of the table and one field here.
#pragma once

#include <string>
#include <vector>

#include "base/Exceptions.h"

// A command line that cannot be understood (exit status 2).
KOMRI_DECLARE_EXCEPTION(ECommandLineError, Exception)

struct TCliOptions {
    bool Help = false;
    bool Version = false;
    bool ListReaders = false;
    std::vector<std::string> Plugins;    // extra reader libraries, in the order given
    std::vector<std::string> InfoFiles;  // files to describe
    std::vector<std::string> Inputs;     // arguments that are not options: files to convert
    std::string OutputFile;              // -o: the AVI file of the one input
    std::string OutputFolder;            // -d: where the AVI files go, under their default names
    bool Uncompressed = false;
    bool Reference = false;
    bool NoVideo = false;
    bool NoAudio = false;
    bool Quiet = false;
};

struct TCliOption {
    const char* Long;       // "--plugin"
    char Short;             // 'h', or 0 when there is none
    const char* ValueName;  // "PATH", or nullptr for a flag
    const char* Help;
    void (*Apply)(TCliOptions& options, const std::string& value);
};

const std::vector<TCliOption>& CliOptions();

// Raises ECommandLineError, also for options that contradict each other.
TCliOptions ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText(const std::string& program);
