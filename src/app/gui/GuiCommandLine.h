// The desktop program's own arguments: files to add as jobs at start,
// --help and --version. Qt takes its own options (-platform, -style, ...)
// out of the arguments before these are read.
#pragma once

#include <string>
#include <vector>

struct TGuiArguments {
    bool Help = false;
    bool Version = false;
    std::vector<std::string> Files;  // absolute, in the order given
    std::string UnknownOption;       // the first one; "" when there is none
};

// The arguments after the program's name; "--" ends the options.
TGuiArguments ParseGuiArguments(const std::vector<std::string>& arguments);

std::string GuiUsageText();
std::string GuiVersionText();
std::string GuiUnknownOptionText(const std::string& option);
