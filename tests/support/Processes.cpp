/*
 * Starts child programs with a chosen environment, output files, folder and limits, waits for them
 * up to a deadline, and takes away the capabilities that let root pass over file permissions.
 * RunChild joins StartChild and WaitChild and collects the output through a temporary file. A
 * child loses the capabilities through its bounding set before exec, the calling thread through
 * its effective set for the life of a TWithoutFileCapabilities.
 */
#include "support/Processes.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/TestSupport.h"

extern char** environ;

namespace {

// Both capability numbers are below 32, so their bits lie in the first data element.
constexpr uint32_t FileCapabilityBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// Version 3 spreads 64 capability bits over two elements, hence the array of two; pid 0 means the
// calling thread.
bool GetCapabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool SetCapabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

// In the child before exec: root's permitted capabilities after exec come
// from the bounding set, so they are taken from there.
bool DropFileCapabilitiesForExec() {
    // Other users normally gain no such capabilities from exec, and the prctl would be refused to
    // them.
    if (geteuid() != 0) return true;
    return prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// Runs between fork and exec, so it uses write and _exit: the parent's copied stdio buffers are
// not flushed again, nor its exit handlers run. The error text is fetched before a write can
// change errno.
void Fail(const char* what) {
    const char* text = std::strerror(errno);
    [[maybe_unused]] ssize_t n = write(2, what, std::strlen(what));
    n = write(2, ": ", 2);
    n = write(2, text, std::strlen(text));
    n = write(2, "\n", 1);
    _exit(126);
}

}  // namespace

pid_t StartChild(const std::vector<std::string>& argv, const TChildOptions& options) {
    // Everything the child needs is built before fork.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        // An inherited entry is dropped when it starts with a given name and "=", so LANG does not
        // remove LANGUAGE.
        std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : options.Environment)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) environment.push_back(entry);
    }
    for (const auto& [name, value] : options.Environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    // The pointers lead into these strings, which must stay unchanged until exec.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string out = options.StandardOutput.empty() ? "/dev/null" : options.StandardOutput;
    const std::string err = options.StandardError.empty() ? out : options.StandardError;

    pid_t child = fork();
    // The parent leaves here with the child's id, or with -1 when fork failed, which WaitChild
    // accepts.
    if (child != 0) return child;
    int outHandle = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // One shared handle means one file position, so output and errors do not overwrite each other.
    int errHandle = err == out ? outHandle : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outHandle < 0 || errHandle < 0) Fail("cannot open the output files");
    dup2(outHandle, 1);
    dup2(errHandle, 2);
    if (!options.WorkDir.empty() && chdir(options.WorkDir.c_str()) != 0) Fail("chdir");
    if (options.FileSizeLimit != 0) {
        rlimit limit{options.FileSizeLimit, options.FileSizeLimit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) Fail("setrlimit");
    }
    if (options.WithoutFileCapabilities && !DropFileCapabilitiesForExec()) Fail("dropping the file capabilities");
    // An ignored signal stays ignored across exec, so the default is put back.
    signal(SIGINT, SIG_DFL);
    // Returns only on failure. The program is looked up in the PATH of this process, not in that
    // of envp.
    execvpe(args[0], args.data(), envp.data());
    Fail(args[0]);
    return -1;
}

TChildResult WaitChild(pid_t child, double timeoutSeconds) {
    TChildResult result;
    if (child < 0) return result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return result;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Collects the killed child, so that no zombie is left.
            waitpid(child, &status, 0);
            result.TimedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child that timed out never counts as exited, even if it ended just before the kill.
    result.Exited = !result.TimedOut && WIFEXITED(status);
    result.ExitStatus = result.Exited ? WEXITSTATUS(status) : -1;
    result.Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result;
}

TChildResult RunChild(const std::vector<std::string>& argv, TChildOptions options, double timeoutSeconds,
                      std::string* output) {
    TTempDir dir;
    options.StandardOutput = dir.File("output.txt");
    // An empty name sends the errors into the output file.
    options.StandardError.clear();
    TChildResult result = WaitChild(StartChild(argv, options), timeoutSeconds);
    if (output) {
        std::vector<uint8_t> bytes = ReadFileBytes(options.StandardOutput);
        output->assign(bytes.begin(), bytes.end());
    }
    return result;
}

std::vector<std::string> OnSmallTmpfs(std::vector<std::string> argv, uint64_t size, const std::string& mountPoint,
                                      const std::string& keep) {
    // Status 99 reports a failed mount, and an empty command just tries the mount. The AVI files
    // are copied out before the private mount disappears, and the command's own status is passed
    // on.
    static const std::string script =
        "size=$1 disk=$2 keep=$3; shift 3; mount -t tmpfs -o size=$size tmpfs \"$disk\" || exit 99; "
        "[ $# -eq 0 ] && exit 0; \"$@\"; status=$?; cp \"$disk\"/*.avi \"$keep\"/ 2>/dev/null; exit $status";
    // The second "sh" fills $0, so size, mountPoint and keep become $1 to $3.
    argv.insert(argv.begin(), {"unshare", "-m", "sh", "-c", script, "sh", std::to_string(size), mountPoint, keep});
    return argv;
}

bool ChildCannotRead(const std::string& path) {
    TChildOptions options;
    options.WithoutFileCapabilities = true;
    std::string output;
    // The shell's redirection fails with status 2; 126 says the capabilities stayed.
    TChildResult r = RunChild({"/bin/sh", "-c", "exec < \"$0\"", path}, options, 30, &output);
    return r.Exited && r.ExitStatus == 2;
}

TWithoutFileCapabilities::TWithoutFileCapabilities() {
    __user_cap_data_struct data[2];
    if (!GetCapabilities(data)) return;
    FEffective[0] = data[0].effective;
    FEffective[1] = data[1].effective;
    // If neither bit is effective there is nothing to change or restore. Only the effective set is
    // cleared; the permitted set stays, which lets the destructor raise the bits again.
    if (data[0].effective & FileCapabilityBits) {
        data[0].effective &= ~FileCapabilityBits;
        if (!SetCapabilities(data)) return;
        FRestore = true;
    }
    FActive = true;
}

TWithoutFileCapabilities::~TWithoutFileCapabilities() {
    if (!FRestore) return;
    __user_cap_data_struct data[2];
    // Read afresh, so that only the effective sets are put back.
    if (!GetCapabilities(data)) return;
    data[0].effective = FEffective[0];
    data[1].effective = FEffective[1];
    SetCapabilities(data);
}
