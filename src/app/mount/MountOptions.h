// The command line of komri-mount.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/Exceptions.h"

// A command line that cannot be understood; the text says why.
KOMRI_DECLARE_EXCEPTION(EMountUsageError, Exception)

struct TMountOptions {
    std::string Source;
    std::string MountPoint;
    bool All = false;
    size_t CacheFrames = 0;  // 0: the default
    bool Foreground = false;
    std::vector<std::string> FuseOptions;  // each as given to -o
    std::vector<std::string> Plugins;
    bool Help = false;
    bool Version = false;
};

TMountOptions ParseMountCommandLine(const std::vector<std::string>& arguments);
std::string MountUsageText(const std::string& program);
