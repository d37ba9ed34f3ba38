// Running a program of the build as a child with limits a test needs: a
// file-size limit, a time limit, no power to read other people's files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct TChildOptions {
    std::string WorkDir;                                           // "": the test's own
    std::vector<std::pair<std::string, std::string>> Environment;  // set in the child
    uint64_t FileSizeLimit = 0;                                    // RLIMIT_FSIZE in bytes; 0: none
    // Root loses the capabilities that let it read and search any file, so
    // file permissions count for it as for everybody else.
    bool WithoutFileCapabilities = false;
    std::string StandardOutput;  // file for standard output; "": discarded
    std::string StandardError;   // file for standard error; "": the same as standard output
};

// Starts argv[0] with the arguments; -1 when it cannot be started.
pid_t StartChild(const std::vector<std::string>& argv, const TChildOptions& options);

struct TChildResult {
    bool Exited = false;  // false: killed by a signal, or by the time limit
    int ExitStatus = -1;
    int Signal = 0;
    bool TimedOut = false;
};
// Waits for the child; after timeoutSeconds it is killed and TimedOut set.
TChildResult WaitChild(pid_t child, double timeoutSeconds);

// Runs the program to its end; its standard output and error (merged) go to *output.
TChildResult RunChild(const std::vector<std::string>& argv, TChildOptions options, double timeoutSeconds,
                      std::string* output);

// argv run on a tmpfs of size bytes mounted at mountPoint, in a mount
// namespace of its own (unshare -m); the AVI files it leaves there are copied
// into keep before the tmpfs goes. Its exit status is argv's, 99 when the
// tmpfs cannot be mounted (mounting needs root); an empty argv only mounts.
std::vector<std::string> OnSmallTmpfs(std::vector<std::string> argv, uint64_t size, const std::string& mountPoint,
                                      const std::string& keep);

// Whether a child started WithoutFileCapabilities is refused reading path
// (as a user without rights to it is): false when this system cannot take
// root's file capabilities away.
bool ChildCannotRead(const std::string& path);

// Takes root's file-reading capabilities from the calling thread for the
// object's lifetime (nothing to take for other users). Active() says whether
// they are gone now.
class TWithoutFileCapabilities {
public:
    TWithoutFileCapabilities();
    ~TWithoutFileCapabilities();
    TWithoutFileCapabilities(const TWithoutFileCapabilities&) = delete;
    TWithoutFileCapabilities& operator=(const TWithoutFileCapabilities&) = delete;
    bool Active() const { return FActive; }

private:
    bool FActive = false;
    bool FRestore = false;
    uint32_t FEffective[2] = {0, 0};
};
