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
    std::vector<std::string> Inputs;     // arguments that are not options
};

struct TCliOption {
    const char* Long;       // "--plugin"
    char Short;             // 'h', or 0 when there is none
    const char* ValueName;  // "PATH", or nullptr for a flag
    const char* Help;
    void (*Apply)(TCliOptions& options, const std::string& value);
};

const std::vector<TCliOption>& CliOptions();

// Raises ECommandLineError.
TCliOptions ParseCommandLine(const std::vector<std::string>& arguments);

std::string UsageText(const std::string& program);
