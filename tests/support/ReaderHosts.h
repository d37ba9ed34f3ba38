// The komri-reader-host processes behind the tests: which are still there,
// and which library they hold.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The reader hosts that are children of this process, running or not yet reaped.
std::vector<pid_t> ChildReaderHosts();
// The reader hosts anywhere whose environment holds this "NAME=value" entry
// (a child program's hosts outlive it only as such orphans).
std::vector<pid_t> ReaderHostsWithEnvironment(const std::string& entry);
// Whether a reader host of this process has the library file mapped, the way
// the dynamic loader keeps a library it loaded.
bool ChildReaderHostHasLoaded(const std::string& libraryPath);
