// What the command-line programs share around their work: the exit
// statuses, and how a failure that ends the program is told.
#pragma once

#include <exception>
#include <iostream>

enum TExitStatus { exitOk = 0, exitFailed = 1, exitUsage = 2 };

// work's status; a TUsageError is told with a pointer to --help
// (exitUsage), any other failure with its message (exitFailed).
template <class TUsageError, class TWork>
int RunProgram(const char* programName, TWork work) {
    try {
        return work();
    } catch (const TUsageError& e) {
        std::cerr << programName << ": " << e.Message() << "\nTry '" << programName << " --help'.\n";
        return exitUsage;
    } catch (const std::exception& e) {
        std::cerr << programName << ": " << e.what() << "\n";
        return exitFailed;
    }
}
