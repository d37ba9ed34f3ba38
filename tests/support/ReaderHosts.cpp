/*
 * Finds reader-host processes by scanning /proc, so it also sees processes this program did not
 * start itself. The scan lists process ids, the command name picks out the hosts, and the public
 * functions narrow them by parent, environment or mapped library. Each answer is a snapshot: a
 * process may end between the scan and the reading of its files, and then it just does not match.
 */
#include "support/ReaderHosts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// /proc/PID/comm keeps 15 characters of the program's name.
constexpr const char* HostComm = "komri-reader-ho";

// The whole entry name must be a number: "1234" is taken, "self" is not.
std::vector<pid_t> Processes() {
    std::vector<pid_t> pids;
    if (DIR* dir = opendir("/proc")) {
        while (dirent* entry = readdir(dir)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (pid > 0 && end && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
        }
        closedir(dir);
    }
    return pids;
}

// Gives an empty string when the process is gone or the file may not be read.
std::string ProcFile(pid_t pid, const char* name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool IsHost(pid_t pid) { return ProcFile(pid, "comm") == std::string(HostComm) + "\n"; }

pid_t ParentOf(pid_t pid) {
    // "PID (comm) STATE PPID ...": the name may hold blanks, so it is skipped by its last ')'.
    std::string stat = ProcFile(pid, "stat");
    // From "42 (a) b) S 7" this leaves " S 7", so the parent is 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

}  // namespace

std::vector<pid_t> ChildReaderHosts() {
    std::vector<pid_t> hosts;
    for (pid_t pid : Processes())
        if (IsHost(pid) && ParentOf(pid) == getpid()) hosts.push_back(pid);
    return hosts;
}

// Entries in environ end in a zero byte and are compared whole, so "A=1" does not match "A=12".
std::vector<pid_t> ReaderHostsWithEnvironment(const std::string& entry) {
    std::vector<pid_t> hosts;
    for (pid_t pid : Processes()) {
        if (!IsHost(pid)) continue;
        std::string environment = ProcFile(pid, "environ");
        std::istringstream entries(environment);
        for (std::string e; std::getline(entries, e, '\0');)
            if (e == entry) {
                hosts.push_back(pid);
                break;
            }
    }
    return hosts;
}

// Compares device and inode, not path text, so a library reached through a symbolic link is still
// recognised. The device numbers in maps are hexadecimal.
bool ChildReaderHostHasLoaded(const std::string& libraryPath) {
    struct stat st;
    if (stat(libraryPath.c_str(), &st) != 0) return false;
    for (pid_t pid : ChildReaderHosts()) {
        std::istringstream maps(ProcFile(pid, "maps"));
        for (std::string line; std::getline(maps, line);) {
            // "address perms offset major:minor inode path"
            std::istringstream fields(line);
            std::string address, perms, offset, device;
            unsigned long long inode = 0;
            fields >> address >> perms >> offset >> device >> inode;
            unsigned major = 0, minor = 0;
            if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) continue;
            if (inode == st.st_ino && makedev(major, minor) == st.st_dev) return true;
        }
    }
    return false;
}
