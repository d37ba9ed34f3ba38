/*
 * Runs a reader library in a child process and forwards the plugin calls to it, so that a crash,
 * hang or exception there becomes an error text here. Start spawns the host and waits for its
 * ready message; after that each call is one request message and one reply with the same sequence
 * number over a socket pair, while picture and sound data come back through a shared memory
 * buffer. The public calls take one recursive mutex, and a busy flag refuses calls that re-enter
 * during a wait. The first failure is kept in FFault, which ends the host for good: Alive turns
 * false and later calls return KM_E_FAIL. Sequential video reading keeps one request running
 * ahead, and its reply must be taken before another request is sent.
 */
#include "plugin/ReaderHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/System.h"
#include "platform/RIFF.h"
#include "plugin/ReaderHostProtocol.h"

extern char** environ;

using namespace KMHost;
using TClock = std::chrono::steady_clock;

namespace {

// How often a waiting call looks at the user interface.
constexpr auto WaiterTick = std::chrono::milliseconds(100);
// How long a host that was told to end may take to do so.
constexpr auto QuitGrace = std::chrono::seconds(5);
// Largest shared buffer: a frame of the largest picture a reader may describe.
constexpr uint64_t MaxBufferBytes = uint64_t(1) << 31;
// Larger audio buffers are offered to the reader in this size.
constexpr uint64_t MaxAudioBufferBytes = uint64_t(64) << 20;

std::string& HostProgramOverride() {
    static std::string path;
    return path;
}

// The C library's short name lacks the prefix, so signal 11 gives "SIGSEGV"; a number it does not
// know yields null and falls through to "signal N".
std::string SignalName(int signal) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
#endif
    return Format("signal %d", signal);
}

// Text from the library goes into a message as an argument; control characters are not kept.
std::string Printable(std::string text) {
    // The cast to unsigned keeps bytes from 0x80 up, such as those of UTF-8 text, from comparing
    // as negative and being blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text;
}

// A descriptor above the child's fixed numbers, so they cannot clash with it.
int HighDescriptor(int fd) {
    // Takes over fd: the result replaces it, and the original is closed whenever a duplicate was
    // asked for, even if that failed. A negative fd passes through, so a failed open or eventfd
    // can be handed in directly and checked afterwards.
    if (fd < 0 || fd > HostWakeFd) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, HostWakeFd + 1);
    close(fd);
    return high;
}

// The high-water mark of a process's memory in KiB, -1 when unknown.
long PeakMemoryKiB(pid_t pid) {
    // This must be read while the process still runs, because an ended process has no VmHWM line
    // even before it is reaped.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    long peak = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return peak;
}

// Rounds up to whole pages: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192. Zero stays
// zero, so callers raise the size to 1 first.
uint64_t PageRounded(uint64_t size) {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

}  // namespace

double ReaderTimeoutSeconds() {
    const char* text = std::getenv(ReaderTimeoutVariable);
    if (!text || !*text) return DefaultReaderTimeoutSeconds;
    char* end = nullptr;
    // strtod reports a number out of range only through errno, so an older value must not linger.
    // The check on end refuses trailing text: "30s" falls back to the default, "30" is accepted.
    errno = 0;
    double seconds = std::strtod(text, &end);
    // A day at most: beyond that the limit is no limit, and the arithmetic stays in range.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) {
        DebugTrace("%s=%s is not a number of seconds; %g s apply", ReaderTimeoutVariable, text,
                   DefaultReaderTimeoutSeconds);
        return DefaultReaderTimeoutSeconds;
    }
    return seconds;
}

// An empty path brings back the default place next to the program. The path is looked up at each
// launch, so hosts already running are not affected.
void SetReaderHostProgram(std::string path) { HostProgramOverride() = std::move(path); }

std::string ReaderHostProgram() {
    if (!HostProgramOverride().empty()) return HostProgramOverride();
    return ProgramFolder() + HostProgramName;
}

// ---------------------------------------------------------------------------

TReaderHost::TReaderHost(std::string libraryPath, const TWaiter* waiter)
    : FLibraryPath(std::move(libraryPath)), FWaiter(waiter), FTimeoutSeconds(ReaderTimeoutSeconds()) {}

std::shared_ptr<TReaderHost> TReaderHost::Start(const std::string& libraryPath, const std::string& cannotLoad,
                                                const TWaiter* waiter) {
    // The pointer owns the host before Launch runs. If Launch throws, the destructor closes the
    // socket and wake descriptors and ends a child that was already started, which is why Launch
    // itself cleans up only its local descriptors.
    std::shared_ptr<TReaderHost> host(new TReaderHost(libraryPath, waiter));
    host->Launch(cannotLoad);
    return host;
}

TReaderHost::~TReaderHost() {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    // The host is ended before the mappings go. Pointers handed out by ReadVideo point into these
    // mappings and die here with them.
    Stop();
    for (auto& [data, size] : FRetired) munmap(const_cast<uint8_t*>(data), size);
    if (FBuffer) munmap(const_cast<uint8_t*>(FBuffer), FBufferSize);
    if (FBufferFd >= 0) close(FBufferFd);
}

namespace {

// The reader library, opened here and handed over: the host never looks up a path.
int OpenReaderLibrary(const std::string& path, const std::string& cannotLoad) {
    // O_NONBLOCK keeps the open from hanging on a named pipe; fstat then refuses whatever is not a
    // regular file.
    int library = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (library < 0 || fstat(library, &st) != 0 || !S_ISREG(st.st_mode)) {
        DebugTrace("reader library %s: %s", path.c_str(), library < 0 ? std::strerror(errno) : "not a file");
        if (library >= 0) close(library);
        throw EKMFileError(cannotLoad);
    }
    return HighDescriptor(library);
}

[[noreturn]] void RaiseCannotStart(const std::string& program, int error) {
    throw EKMFileError(Format(Tr(SKMHostCannotStart), program.c_str(), SystemErrorText(error).c_str()));
}

// Runs the host program with standard input empty, its output where the
// program's errors go, and the channel, library and wake descriptors at
// their numbers; posix_spawn's error.
int SpawnHost(const std::string& program, char* const argv[], int channel, int library, int wake, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    // The actions run in the child in the order they are added. Standard output is copied from
    // standard error, so that line depends on descriptor 2 still being the program's own.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A reader's output must not mix with the program's results: it goes where the program's errors go.
    if (fcntl(STDERR_FILENO, F_GETFD) >= 0) {
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // The copies made by dup2 lose the close-on-exec flag and so survive into the host, while the
    // originals close at exec. The sources must lie above the fixed numbers, or one dup2 could
    // overwrite the source of the next; HighDescriptor sees to that.
    posix_spawn_file_actions_adddup2(&actions, channel, HostSocketFd);
    posix_spawn_file_actions_adddup2(&actions, library, HostLibraryFd);
    posix_spawn_file_actions_adddup2(&actions, wake, HostWakeFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, HostWakeFd + 1);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A signal mask is inherited across exec. Starting with an empty one keeps signals blocked in
    // the calling thread from staying blocked in the host.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

}  // namespace

// Opens the library, creates the channel, spawns the host and waits for its first message. A
// library that cannot be opened is reported with cannotLoad before any process exists; a failed
// spawn has its own text.
void TReaderHost::Launch(const std::string& cannotLoad) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    int library = OpenReaderLibrary(FLibraryPath, cannotLoad);
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        int error = errno;
        close(library);
        RaiseCannotStart(ReaderHostProgram(), error);
    }
    FSocket = HighDescriptor(pair[0]);
    const int child = HighDescriptor(pair[1]);
    FWake = HighDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (library < 0 || FSocket < 0 || child < 0 || FWake < 0) {
        int error = errno;
        if (library >= 0) close(library);
        if (child >= 0) close(child);
        RaiseCannotStart(ReaderHostProgram(), error);
    }

    const std::string program = ReaderHostProgram();
    // Only a program at a known place is run, never one found from the working folder.
    if (program.empty() || program[0] != '/') {
        close(library);
        close(child);
        RaiseCannotStart(program, ENOENT);
    }
    // The limit in milliseconds is divided by four and held between 10 and 1000: a limit of 2 s
    // gives 500 ms, one of 60 s gives 15000 and is cut to 1000.
    const std::string parent = std::string(ParentArgument) + std::to_string(getpid());
    // Progress is told well within the limit, so a working reader is never cut off.
    const long progressMs = std::clamp(static_cast<long>(FTimeoutSeconds * 1000 / 4), 10L, 1000L);
    const std::string progress = std::string(ProgressArgument) + std::to_string(progressMs);
    char* argv[] = {const_cast<char*>(HostProgramName), const_cast<char*>(parent.c_str()),
                    const_cast<char*>(progress.c_str()), nullptr};
    pid_t pid = -1;
    const int error = SpawnHost(program, argv, child, library, FWake, pid);
    // The parent must not keep the child's end open. Otherwise the socket would not report the end
    // of the connection when the host dies.
    close(child);
    close(library);
    if (error != 0) RaiseCannotStart(program, error);
    FPid = pid;
#ifdef SYS_pidfd_open
    // The process descriptor becomes readable when the host ends, so poll can wait for messages
    // and exit together. Where the call fails it stays negative, and the waits use the socket or
    // short sleeps instead.
    FPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    DebugTrace("reader host %d started for %s", static_cast<int>(FPid), FLibraryPath.c_str());
    AwaitReady(cannotLoad);
}

// The host's first message: whether it loaded the library.
void TReaderHost::AwaitReady(const std::string& cannotLoad) {
    std::vector<uint8_t> message;
    // Sequence 0 belongs to this unrequested message. Progress messages do not extend the deadline
    // for sequence 0, so loading the library has to finish within a single time limit.
    if (Await(0, KindReady, message) != WaitReply) throw EKMReaderFault(FFault);
    TReady ready{};
    if (message.size() != sizeof(THeader) + sizeof ready) {
        Fail(Format(Tr(SKMReaderBrokeOff), FLibraryPath.c_str()));
        throw EKMReaderFault(FFault);
    }
    std::memcpy(&ready, message.data() + sizeof(THeader), sizeof ready);
    if (!ready.Loaded) {
        // The text comes from the other process and may lack its terminator, so one is forced
        // before it is printed as a string.
        ready.Error[sizeof ready.Error - 1] = '\0';
        DebugTrace("LoadLibrary %s: %s", FLibraryPath.c_str(), ready.Error);
        // No fault is recorded here, since the host itself works. The destructor therefore still
        // asks it to quit instead of killing it.
        throw EKMFileError(cannotLoad);
    }
}

// ---------------------------------------------------------------------------
// Talking to the host

bool TReaderHost::Send(uint32_t kind, uint32_t sequence, const void* payload, size_t length, int passFd) {
    // Header and payload travel as one message, because the SOCK_SEQPACKET socket keeps message
    // boundaries and the receiver takes a whole message per read. With passFd the kernel gives the
    // receiver a descriptor of its own, so the caller still owns and closes passFd.
    std::vector<uint8_t> message(sizeof(THeader) + length);
    THeader header{kind, sequence, 0};
    std::memcpy(message.data(), &header, sizeof header);
    if (length) std::memcpy(message.data() + sizeof header, payload, length);
    iovec io{message.data(), message.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof passFd);
    }
    ssize_t n;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the whole program.
    do n = sendmsg(FSocket, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(message.size())) return false;
    const uint64_t one = 1;
    // The host also gets a count on the eventfd it inherited. A request counts as sent only when
    // both the message and this wake have gone out.
    do n = write(FWake, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    return n == sizeof one;
}

// Waits for one message of the expected kind and sequence. WaitReply leaves message cut to the
// received length, header included; on WaitFailed, Fail has already recorded the reason and ended
// the host. Since the limit restarts with each progress message, it bounds silence and not the
// total duration of a call.
TReaderHost::TWaitResult TReaderHost::Await(uint32_t sequence, uint32_t expectedKind, std::vector<uint8_t>& message) {
    const auto limit = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(FTimeoutSeconds));
    auto deadline = TClock::now() + limit;
    auto nextWaiter = TClock::now() + WaiterTick;
    message.resize(MaxMessageSize);
    while (true) {
        const auto now = TClock::now();
        if (now >= deadline) {
            Fail(Format(Tr(SKMReaderTimedOut), FLibraryPath.c_str(), Format("%g", FTimeoutSeconds).c_str()));
            return WaitFailed;
        }
        if (now >= nextWaiter) {
            nextWaiter = now + WaiterTick;
            // The waiter may be a null pointer or an empty function, and returning true means the
            // user wants to stop. It runs while the mutex is held; the same thread can enter
            // again, and FBusy then refuses the nested call.
            if (FWaiter && *FWaiter && (*FWaiter)()) {
                Fail(Format(Tr(SKMReaderInterrupted), FLibraryPath.c_str()));
                return WaitFailed;
            }
        }
        const auto wait = std::min(deadline, nextWaiter) - now;
        // Rounding up matters: 0.4 ms cut down to 0 would make poll return at once and spin until
        // the time is reached.
        const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        pollfd fds[2] = {{FSocket, POLLIN, 0}, {FPidFd, POLLIN, 0}};
        int ready = poll(fds, FPidFd >= 0 ? 2 : 1, ms);
        if (ready < 0 && errno != EINTR) {
            Fail(Format(Tr(SKMReaderBrokeOff), FLibraryPath.c_str()));
            return WaitFailed;
        }
        if (ready <= 0) continue;
        // The socket is looked at first even if the process has ended, so a reply sent just before
        // the exit is still read.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            // The process ended and left nothing more to read.
            FailFromExit();
            return WaitFailed;
        }
        // MSG_TRUNC makes recv return the real length of the message even when it exceeds the
        // buffer, so an oversized message shows up as n greater than message.size() and is refused
        // below. Zero means the connection was closed.
        ssize_t n = recv(FSocket, message.data(), message.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            FailFromExit();
            return WaitFailed;
        }
        THeader header;
        if (static_cast<size_t>(n) < sizeof header || static_cast<size_t>(n) > message.size()) {
            Fail(Format(Tr(SKMReaderBrokeOff), FLibraryPath.c_str()));
            return WaitFailed;
        }
        std::memcpy(&header, message.data(), sizeof header);
        if (header.Kind == KindProgress && header.Sequence == sequence && sequence != 0) {
            deadline = TClock::now() + limit;
            continue;
        }
        if (header.Kind == KindException && header.Sequence == sequence && sequence != 0) {
            std::string text = Printable(std::string(reinterpret_cast<const char*>(message.data()) + sizeof header,
                                                     std::min<size_t>(static_cast<size_t>(n) - sizeof header, 400)));
            // The library is unloaded in order; it has nothing more to do.
            Stop();
            // Stop comes before Fail on purpose: with FFault still empty it sends the quit
            // request, whereas Fail would kill the host. Afterwards the process is normally
            // reaped, and Fail only records the text.
            Fail(text.empty() ? Format(Tr(SKMReaderThrew), FLibraryPath.c_str())
                              : Format(Tr(SKMReaderThrewText), FLibraryPath.c_str(), text.c_str()));
            return WaitFailed;
        }
        // Replies are accepted strictly in turn. A message with another kind or sequence means the
        // two sides no longer agree, so the host is given up and the message is not skipped.
        if (header.Kind != expectedKind || header.Sequence != sequence) {
            Fail(Format(Tr(SKMReaderBrokeOff), FLibraryPath.c_str()));
            return WaitFailed;
        }
        message.resize(static_cast<size_t>(n));
        return WaitReply;
    }
}

namespace {
// Marks the host as in a conversation; a call from inside a wait (the user
// interface served meanwhile) would mix two of them and is refused.
struct TBusy {
    // The destructor clears the flag on every way out of the scope, exceptions and early returns
    // included. The flag must be false on entry, so callers test it first.
    explicit TBusy(bool& flag) : Flag(flag) { Flag = true; }
    ~TBusy() { Flag = false; }
    bool& Flag;
};
}  // namespace

uint32_t TReaderHost::Call(uint32_t kind, const void* payload, size_t length, void* reply, size_t replyLength,
                           int passFd) {
    if (!Alive() || FBusy) return KM_E_FAIL;
    TBusy busy(FBusy);
    // A pending read-ahead reply comes before the reply to a new request. Left unread, it would
    // reach Await with the wrong sequence and end the host.
    FinishReadAhead();
    return Exchange(kind, payload, length, reply, replyLength, passFd);
}

// Sends a request and waits for its reply without testing FBusy or the read-ahead. Code that
// already holds TBusy uses this, because Call would refuse it.
uint32_t TReaderHost::Exchange(uint32_t kind, const void* payload, size_t length, void* reply, size_t replyLength,
                               int passFd) {
    uint32_t sequence = 0;
    if (!Post(kind, payload, length, passFd, sequence)) return KM_E_FAIL;
    return Receive(sequence, reply, replyLength);
}

bool TReaderHost::Post(uint32_t kind, const void* payload, size_t length, int passFd, uint32_t& sequence) {
    if (!Alive()) return false;
    // Zero is skipped when the counter wraps, because it marks the host's ready message and
    // switches off the progress and exception handling in Await.
    sequence = ++FSequence == 0 ? ++FSequence : FSequence;
    if (Send(kind, sequence, payload, length, passFd)) return true;
    FailFromExit();
    return false;
}

// KM_E_FAIL can come from the reader itself or from a broken conversation. Callers tell the two
// apart with Alive, and reply is written only if its length matches exactly.
uint32_t TReaderHost::Receive(uint32_t sequence, void* reply, size_t replyLength) {
    std::vector<uint8_t> message;
    if (Await(sequence, KindReply, message) != WaitReply) return KM_E_FAIL;
    if (message.size() != sizeof(THeader) + replyLength) {
        Fail(Format(Tr(SKMReaderBrokeOff), FLibraryPath.c_str()));
        return KM_E_FAIL;
    }
    THeader header;
    std::memcpy(&header, message.data(), sizeof header);
    if (replyLength) std::memcpy(reply, message.data() + sizeof header, replyLength);
    return header.Status;
}

// Takes the outstanding reply and drops its result. The host can fail during this wait, so callers
// test Alive afterwards or go through Post, which does.
void TReaderHost::FinishReadAhead() {
    if (!FReadAhead.Active) return;
    FReadAhead.Active = false;
    TReadReply reply{};
    Receive(FReadAhead.Sequence, &reply, sizeof reply);
}

// ---------------------------------------------------------------------------
// Ending the host

void TReaderHost::Kill() {
    // Once reaped, the process number may belong to another process, so the signal is sent only
    // before that.
    if (FPid > 0 && !FReaped) kill(FPid, SIGKILL);
}

// Returns true once the host is gone and reaped, false if the deadline passes first. The exit is
// checked before the time, so even a deadline already past gives one look.
bool TReaderHost::WaitExit(TClock::time_point deadline) {
    if (FPid <= 0 || FReaped) return true;
    while (true) {
        int status = 0;
        pid_t got = waitpid(FPid, &status, WNOHANG);
        if (got == FPid) {
            FReaped = true;
            FExitStatus = status;
            DebugTrace("reader host %d for %s ended (%s)", static_cast<int>(FPid), FLibraryPath.c_str(),
                       ExitText(status).c_str());
            return true;
        }
        if (got < 0 && errno != EINTR) {
            FReaped = true;  // not our child any more: nothing to wait for
            return true;
        }
        const auto now = TClock::now();
        if (now >= deadline) return false;
        // With a process descriptor poll wakes at the exit itself, so waits of up to a second cost
        // nothing. Without one the loop sleeps at most 5 ms between looks.
        const int ms = static_cast<int>(std::min<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), FPidFd >= 0 ? 1000 : 5));
        if (FPidFd >= 0) {
            pollfd fd{FPidFd, POLLIN, 0};
            poll(&fd, 1, ms);
        } else {
            usleep(static_cast<useconds_t>(ms) * 1000);
        }
    }
}

std::string TReaderHost::ExitText(int status) const {
    if (WIFSIGNALED(status)) return SignalName(WTERMSIG(status));
    if (WIFEXITED(status)) return Format("exit %d", WEXITSTATUS(status));
    return "?";
}

void TReaderHost::Fail(const std::string& text) {
    // The first reason wins. Later failures are usually consequences of it, such as the closed
    // connection after a kill, and must not replace the text the user sees.
    if (FFault.empty()) {
        FFault = text;
        DebugTrace("%s", text.c_str());
    }
    Kill();
    WaitExit(TClock::now() + QuitGrace);
}

// Turns a lost connection into the most exact text: which signal, which exit code, or just that
// the reader broke off. The socket can close slightly before the exit status is available, hence
// the wait of up to a second.
void TReaderHost::FailFromExit() {
    // The connection ended: the process has ended or is about to.
    if (!WaitExit(TClock::now() + std::chrono::seconds(1))) {
        Fail(Format(Tr(SKMReaderBrokeOff), FLibraryPath.c_str()));
        return;
    }
    if (WIFSIGNALED(FExitStatus))
        Fail(Format(Tr(SKMReaderCrashed), FLibraryPath.c_str(), SignalName(WTERMSIG(FExitStatus)).c_str()));
    else if (WIFEXITED(FExitStatus))
        Fail(Format(Tr(SKMReaderExited), FLibraryPath.c_str(), WEXITSTATUS(FExitStatus)));
    else
        Fail(Format(Tr(SKMReaderBrokeOff), FLibraryPath.c_str()));
}

// Asks the host to quit, waits, and kills it if it does not go. Calling it again does no harm: a
// reaped process is skipped and the descriptors are set to -1 after closing. It also serves a host
// whose launch stopped halfway.
void TReaderHost::Stop() {
    if (FPid > 0 && !FReaped) {
        // The child's own figure: its rusage would count the program's memory from before exec.
        DebugTrace("reader host %d for %s: peak memory %ld KiB", static_cast<int>(FPid), FLibraryPath.c_str(),
                   PeakMemoryKiB(FPid));
        // After a fault the conversation is no longer in a known state, so no quit request is sent
        // then.
        if (FFault.empty()) Send(KindQuit, ++FSequence, nullptr, 0, -1);
        if (!WaitExit(TClock::now() + QuitGrace)) {
            Kill();
            WaitExit(TClock::now() + QuitGrace);
        }
    }
    if (FSocket >= 0) close(FSocket);
    if (FPidFd >= 0) close(FPidFd);
    if (FWake >= 0) close(FWake);
    FSocket = FPidFd = FWake = -1;
}

// ---------------------------------------------------------------------------
// The exports and the table

bool TReaderHost::Alive() const {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    // This tells whether a failure has been noticed and does not probe the process. A host that
    // died unnoticed counts as alive until the next exchange finds out.
    return FPid > 0 && FFault.empty();
}

std::string TReaderHost::FaultText() const {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    return FFault;
}

bool TReaderHost::HasTable() const {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    return FTableEntries != 0;
}

bool TReaderHost::HasFuncEx() const {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    return FHasFuncEx;
}

uint32_t TReaderHost::GetPluginInfo(PluginInfoRecord& info) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    TInfoRequest request{info};
    TInfoReply reply{};
    uint32_t status = Call(KindGetInfo, &request, sizeof request, &reply, sizeof reply);
    if (!Alive()) return KM_E_FAIL;
    // A call refused as busy leaves the zeroed reply as it was, so it ends here as well. In all
    // failing cases info keeps the caller's values.
    if (!reply.Found) return KM_E_FAIL;
    info = reply.Info;
    return status;
}

uint32_t TReaderHost::GetPluginFunc(uint32_t tableSize) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    TFuncRequest request{tableSize};
    TFuncReply reply{};
    uint32_t status = Call(KindGetFunc, &request, sizeof request, &reply, sizeof reply);
    if (!Alive() || !reply.Found) return KM_E_FAIL;
    // The entry count stays only for a successful call, so HasTable is false after a failed one.
    FTableEntries = status == 0 ? reply.Entries : 0;
    FHasFuncEx = reply.HasFuncEx != 0;
    return status;
}

uint32_t TReaderHost::Open(const std::string& fileName, KMHandle& handle) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    if (fileName.size() > MaxNameLength) return KM_E_FAIL;
    TOpenReply reply{};
    // The name goes over as bare bytes without a terminator; its length follows from the message
    // size.
    uint32_t status = Call(KindOpen, fileName.data(), fileName.size(), &reply, sizeof reply);
    if (!Alive()) return KM_E_FAIL;
    handle = static_cast<KMHandle>(reply.Handle);
    return status;
}

uint32_t TReaderHost::Close(KMHandle handle) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    THandleRequest request{handle};
    return Call(KindClose, &request, sizeof request, nullptr, 0);
}

uint32_t TReaderHost::QueryFileInfo(KMHandle handle, FileInfoRecord& info) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    TFileInfoRequest request{handle, info};
    TFileInfoReply reply{};
    uint32_t status = Call(KindQueryFileInfo, &request, sizeof request, &reply, sizeof reply);
    if (!Alive()) return KM_E_FAIL;
    info = reply.Info;
    return status;
}

uint32_t TReaderHost::QueryStreamInfo(KMHandle handle, uint32_t streamType, void* info) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    if (!info) return KM_E_FAIL;
    TStreamInfoRequest request{handle, streamType, {}};
    // The record behind info differs by stream type, but StreamInfoBytes are copied in and out
    // regardless, so the caller's storage must be at least that large.
    std::memcpy(request.Info, info, StreamInfoBytes);
    TStreamInfoReply reply{};
    uint32_t status = Call(KindQueryStreamInfo, &request, sizeof request, &reply, sizeof reply);
    if (!Alive()) return KM_E_FAIL;
    std::memcpy(info, reply.Info, StreamInfoBytes);
    return status;
}

// Makes the shared buffer at least size bytes, rounded up to pages, and keeps a larger one as it
// is. The caller must hold TBusy and have finished any read-ahead, since a new buffer needs an
// exchange with the host. On failure the old buffer stays in use.
bool TReaderHost::EnsureBuffer(uint64_t size) {
    if (size > MaxBufferBytes) return false;
    size = PageRounded(std::max<uint64_t>(size, 1));
    if (FBuffer && FBufferSize >= size) return true;
    // A new buffer in place of the old one; sealed so the host can neither
    // shrink it under our reads nor grow it.
    int fd = memfd_create("komri-reader-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    void* data = MAP_FAILED;
    // The length is set before sealing because the seals forbid changing it. The mapping here is
    // read-only; only the host writes the data.
    if (ftruncate(fd, static_cast<off_t>(size)) == 0 &&
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        data = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        close(fd);
        return false;
    }
    TMapRequest request{size};
    if (Exchange(KindMapBuffer, &request, sizeof request, nullptr, 0, fd) != 0) {
        munmap(data, static_cast<size_t>(size));
        close(fd);
        return false;
    }
    // A frame handed out in place stays readable until the host goes.
    if (FBuffer) FRetired.emplace_back(FBuffer, FBufferSize);
    // Closing the descriptor does not undo the mapping, so the retired memory stays readable.
    if (FBufferFd >= 0) close(FBufferFd);
    FBuffer = static_cast<const uint8_t*>(data);
    FBufferSize = size;
    FBufferFd = fd;
    return true;
}

// Builds the message for one read. start is where this read's room begins in the shared buffer,
// offset leads from there to the address the reader is to be given, and extent is the length of
// the room used.
KMHost::TReadRequest TReaderHost::ReadRequest(KMHandle handle, uint32_t streamType, const void* request,
                                              size_t requestSize, const ReadOptionsRecord* options, bool hasBuffer,
                                              uint64_t start, uint64_t offset, uint64_t extent) const {
    TReadRequest r{};
    r.Handle = handle;
    r.StreamType = streamType;
    r.HasBuffer = hasBuffer;
    r.ExtentStart = start;
    r.BufferOffset = start + offset;
    r.BufferExtent = extent;
    if (options) {
        // A reader copies at most 16 bytes of the options, never more than their Size.
        uint32_t size = options->Size;
        r.HasOptions = 1;
        // At least the Size field itself is copied and at most the room in the message: a Size of
        // 0 still copies 4 bytes, and a very large one is cut to sizeof r.Options.
        std::memcpy(r.Options, options, std::min<size_t>(std::max<uint32_t>(size, sizeof size), sizeof r.Options));
    }
    std::memcpy(r.Request, request, requestSize);
    return r;
}

// Reads one frame, from the read-ahead if it matches, and starts the next one when frames are read
// in order. The pixels are copied to the caller's buffer, or handed out through inPlace. The
// copying paths do not touch *inPlace, so the caller has to preset it to tell which happened.
uint32_t TReaderHost::ReadVideo(KMHandle handle, VideoReadRequest& caller, const ReadOptionsRecord* options,
                                uint32_t width, uint32_t height, uint64_t length, const uint8_t** inPlace) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    if (!Alive() || FBusy) return KM_E_FAIL;
    TBusy busy(FBusy);
    // The caller's record may be smaller than ours, never read past its Size.
    VideoReadRequest request{};
    std::memcpy(&request, &caller, std::min<size_t>(caller.Size, sizeof request));
    request.Size = caller.Size;
    uint8_t* const target = static_cast<uint8_t*>(request.Buffer);
    // The address means nothing in the other process. Clearing it also lets the comparison with
    // the read-ahead succeed when the caller uses a different buffer for each frame.
    request.Buffer = nullptr;

    // The shared rows lie as the caller's do, so the frame comes over in one copy.
    const uint64_t rowBytes = uint64_t(width) * 3;
    const uint64_t rounded = RowBytes(24, width);
    // A negative pitch means rows run downwards in memory from the target. With width 5, height 3,
    // pitch -20 and a rounded row of 16 bytes, step is 20, span is 2 * 20 + 16 = 56 and top is 40:
    // the first row lies 40 bytes above the lowest address.
    const int64_t pitch = request.Pitch;
    const uint64_t step = static_cast<uint64_t>(pitch < 0 ? -pitch : pitch);
    // Rows at least their rounded length apart may be filled to it; closer ones only to their pixels.
    const uint64_t rowExtent = step >= rounded ? rounded : rowBytes;
    const uint64_t span = height == 0 || width == 0 ? 0 : uint64_t(height - 1) * step + rowExtent;
    const uint64_t top = pitch < 0 && height > 0 ? uint64_t(height - 1) * step : 0;
    // Two frames' room: the host fills one while the other is copied out.
    const uint64_t slot = PageRounded(std::max<uint64_t>(span, 1));
    const bool plain = !options && target;

    uint32_t status;
    uint64_t start;
    TReadReply reply{};
    // The whole request must be equal, pitch and frame number included, since the host has already
    // laid out the rows by it. No buffer check is needed on this path: the span is the same, and a
    // buffer is replaced only after the read-ahead has been finished.
    if (FReadAhead.Active && plain && FReadAhead.Handle == handle && FReadAhead.Span == span &&
        std::memcmp(&FReadAhead.Request, &request, sizeof request) == 0) {
        // The frame asked for is the one read ahead.
        FReadAhead.Active = false;
        start = FReadAhead.Start;
        status = Receive(FReadAhead.Sequence, &reply, sizeof reply);
    } else {
        FinishReadAhead();
        // Finishing the read-ahead may have ended the host, so Alive is asked again. The limit on
        // slot comes before the doubling, so two rooms fit in MaxBufferBytes.
        if (!Alive() || slot > MaxBufferBytes / 2 || !EnsureBuffer(2 * slot)) return KM_E_FAIL;
        start = 0;
        TReadRequest r = ReadRequest(handle, KM_STREAM_VIDEO, &request, sizeof request, options, target != nullptr,
                                     start, top, span);
        status = Exchange(options && FHasFuncEx ? KindReadEx : KindRead, &r, sizeof r, &reply, sizeof reply);
    }
    if (!Alive()) return KM_E_FAIL;

    // Reading on in order: the next frame is asked for now, into the other
    // room, and is ready when the caller comes for it.
    const bool inOrder = FLastVideo.Valid && FLastVideo.Handle == handle && FLastVideo.Frame + 1 == request.FrameNumber;
    FLastVideo = {status == 0, handle, request.FrameNumber};
    if (status == 0 && inOrder && plain && request.FrameNumber + 1 < length) {
        VideoReadRequest next = request;
        ++next.FrameNumber;
        const uint64_t other = start == 0 ? slot : 0;
        TReadRequest r = ReadRequest(handle, KM_STREAM_VIDEO, &next, sizeof next, nullptr, true, other, top, span);
        // The request is only posted; its reply is collected by the next ReadVideo or by
        // FinishReadAhead. If posting fails, the frame just read is still delivered, because the
        // mapping does not depend on the host being alive.
        if (Post(KindRead, &r, sizeof r, -1, FReadAhead.Sequence))
            FReadAhead = {true, FReadAhead.Sequence, handle, next, span, other};
    }

    if (status != 0 || !target || span == 0) return status;
    // target is the address of the first row. For a negative pitch the block begins top bytes
    // lower, which matches the start of the room in the shared buffer.
    uint8_t* const lowest = target - top;
    const uint8_t* const source = FBuffer + start;
    // The pointer stays mapped until the host object goes, but its pixels last only until the next
    // read, which may fill this room again. The caller must be done with them by then.
    if (inPlace && step == rounded && !options) {
        // Rows laid out as a bitmap's: the caller takes them where they are.
        *inPlace = source;
        return status;
    }
    // Here the rows leave no gap beyond their rounded length, so one copy of span bytes covers the
    // frame and cannot touch bytes the caller keeps between rows.
    if (step <= rounded) {
        std::memcpy(lowest, source, span);
    } else {
        // Rows apart by more than their length: what lies between stays the caller's.
        for (uint64_t y = 0; y < height; ++y) std::memcpy(lowest + y * step, source + y * step, rowBytes);
    }
    return status;
}

uint32_t TReaderHost::ReadAudio(KMHandle handle, AudioReadRequest& caller, const ReadOptionsRecord* options,
                                uint32_t frameBytes) {
    std::lock_guard<std::recursive_mutex> lock(FMutex);
    if (!Alive() || FBusy) return KM_E_FAIL;
    TBusy busy(FBusy);
    // Audio uses the shared buffer from offset 0, where a frame read ahead may still be being
    // written, so that read has to end first. Mixing audio into sequential video reading therefore
    // discards the waiting frame.
    FinishReadAhead();
    AudioReadRequest request{};
    std::memcpy(&request, &caller, std::min<size_t>(caller.Size, sizeof request));
    request.Size = caller.Size;
    uint8_t* const target = static_cast<uint8_t*>(request.Buffer);
    request.Buffer = nullptr;
    // A larger request is shortened and not refused: the reader sees the smaller BufferSize, and
    // SamplesRead tells the caller how much came.
    const uint64_t capacity = std::min<uint64_t>(request.BufferSize, MaxAudioBufferBytes);
    request.BufferSize = static_cast<uint32_t>(capacity);
    if (!Alive() || !EnsureBuffer(capacity)) return KM_E_FAIL;

    TReadRequest r = ReadRequest(handle, KM_STREAM_AUDIO, &request, sizeof request, options, target != nullptr, 0, 0,
                                 capacity);
    TReadReply reply{};
    uint32_t status = Exchange(options && FHasFuncEx ? KindReadEx : KindRead, &r, sizeof r, &reply, sizeof reply);
    if (!Alive()) return KM_E_FAIL;
    // An older, shorter caller record may end before SamplesRead, so the field is written only if
    // the caller's Size covers it. This happens even when the status is an error.
    if (caller.Size >= offsetof(AudioReadRequest, SamplesRead) + sizeof caller.SamplesRead)
        caller.SamplesRead = reply.SamplesRead;
    if (status != 0 || !target) return status;
    // What the reader says it delivered, never more than the buffer holds.
    const uint64_t bytes = frameBytes ? std::min<uint64_t>(uint64_t(reply.SamplesRead) * frameBytes, capacity) : capacity;
    // With 4 bytes a frame, 1000 samples read copy 4000 bytes, or 3000 if that is the capacity.
    // When frameBytes is 0 the amount cannot be worked out, and the whole capacity is copied.
    std::memcpy(target, FBuffer, static_cast<size_t>(bytes));
    return status;
}
