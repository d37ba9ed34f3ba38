// komri-reader-host: runs one external reader library on behalf of the
// program, so that a crash, an escaping exception or a hang inside it ends
// this process and not the program. Started by the program only (see
// plugin/ReaderHostProtocol.h); it takes no path to open and runs no shell.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/ReaderHostProtocol.h"

using namespace KMHost;

// Under the sanitizers the crash of a reader must stay a crash: the program
// reports the signal that ended the host.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1";
}
#endif

namespace {

constexpr int FirstOtherFd = HostWakeFd + 1;
// Room around the shared buffer that faults when a reader writes past its buffer.
constexpr size_t GuardBytes = size_t(4) << 20;

bool SendMessage(uint32_t kind, uint32_t sequence, uint32_t status, const void* payload, size_t length) {
    std::vector<uint8_t> message(sizeof(THeader) + length);
    THeader header{kind, sequence, status};
    std::memcpy(message.data(), &header, sizeof header);
    if (length) std::memcpy(message.data() + sizeof header, payload, length);
    ssize_t n;
    do n = send(HostSocketFd, message.data(), message.size(), MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

template <class T>
bool SendReply(uint32_t sequence, uint32_t status, const T& payload) {
    return SendMessage(KindReply, sequence, status, &payload, sizeof payload);
}

// Tells the program, while a call runs, that the reader is still working:
// its threads use processor time or read data. A reader that waits for
// nothing sends nothing and meets the program's time limit.
class TProgressWatch {
public:
    TProgressWatch(std::chrono::milliseconds interval, pid_t parent)
        : FInterval(interval), FParent(parent), FThread([this] { Run(); }) {}
    ~TProgressWatch() {
        {
            std::lock_guard<std::mutex> lock(FMutex);
            FStop = true;
        }
        FWake.notify_all();
        FThread.join();
    }

    void Begin(uint32_t sequence) {
        std::lock_guard<std::mutex> lock(FMutex);
        FSequence = sequence;
        FInCall = true;
        FHaveBaseline = false;  // taken by the watch itself, so a quick call costs nothing more
    }
    void End() {
        std::lock_guard<std::mutex> lock(FMutex);
        FInCall = false;
    }

private:
    // Processor time of every thread but this one, and bytes read by all of them.
    struct TWork {
        int64_t CpuNanoseconds = 0;
        uint64_t BytesRead = 0;
        // Less than this is the noise of measuring (the clocks are read one after the other).
        bool MoreThan(const TWork& before) const {
            return CpuNanoseconds - before.CpuNanoseconds >= 1000000 || BytesRead >= before.BytesRead + 4096;
        }
    };

    TWork WorkDone() {
        TWork work;
        timespec process{}, own{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
        if (FOwnClockValid) clock_gettime(FOwnClock, &own);
        work.CpuNanoseconds = (process.tv_sec - own.tv_sec) * 1000000000LL + (process.tv_nsec - own.tv_nsec);
        // rchar counts this thread's own reads of the file too: those are taken off.
        int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[512];
            ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n > 0) {
                FOwnBytesRead += static_cast<uint64_t>(n);
                text[n] = '\0';
                if (const char* at = std::strstr(text, "rchar:")) work.BytesRead = std::strtoull(at + 6, nullptr, 10);
                work.BytesRead -= FOwnBytesRead;
            }
        }
        return work;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(FMutex);
        FOwnClockValid = pthread_getcpuclockid(pthread_self(), &FOwnClock) == 0;
        while (!FStop) {
            FWake.wait_for(lock, FInterval);
            // The program has gone (this thread sees it even while a call hangs).
            if (getppid() != FParent) _exit(0);
            if (FStop || !FInCall) continue;
            TWork now = WorkDone();
            if (!FHaveBaseline) {
                FLastWork = now;
                FHaveBaseline = true;
            } else if (now.MoreThan(FLastWork)) {
                // Slow work adds up until it counts.
                FLastWork = now;
                SendMessage(KindProgress, FSequence, 0, nullptr, 0);
            }
        }
    }

    const std::chrono::milliseconds FInterval;
    const pid_t FParent;
    std::mutex FMutex;
    std::condition_variable FWake;
    bool FStop = false;
    bool FInCall = false;
    bool FHaveBaseline = false;
    uint32_t FSequence = 0;
    TWork FLastWork;
    uint64_t FOwnBytesRead = 0;
    clockid_t FOwnClock{};
    bool FOwnClockValid = false;
    std::thread FThread;  // last: starts once the rest is set up
};

// The shared buffer as the reader sees it, with faulting room on both sides.
class TSharedBuffer {
public:
    ~TSharedBuffer() { Unmap(); }

    bool Map(int fd, uint64_t size) {
        Unmap();
        struct stat st;
        if (size == 0 || fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < size) return false;
        const size_t total = static_cast<size_t>(size) + 2 * GuardBytes;
        void* area = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) return false;
        void* data = mmap(static_cast<uint8_t*>(area) + GuardBytes, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_FIXED, fd, 0);
        if (data == MAP_FAILED) {
            munmap(area, total);
            return false;
        }
        FArea = area;
        FTotal = total;
        FData = static_cast<uint8_t*>(data);
        FSize = size;
        return true;
    }

    // The reader's Buffer for a request, or null when the request does not fit.
    uint8_t* At(const TReadRequest& r) const {
        if (!FData || r.ExtentStart > FSize || r.BufferExtent > FSize - r.ExtentStart) return nullptr;
        if (r.BufferOffset < r.ExtentStart || r.BufferOffset - r.ExtentStart > r.BufferExtent) return nullptr;
        return FData + r.BufferOffset;
    }

private:
    void Unmap() {
        if (FArea) munmap(FArea, FTotal);
        FArea = nullptr;
        FData = nullptr;
        FSize = 0;
    }

    void* FArea = nullptr;
    size_t FTotal = 0;
    uint8_t* FData = nullptr;
    uint64_t FSize = 0;
};

class TLibrary {
public:
    explicit TLibrary(void* module) : FModule(module) {
        FGetInfo = reinterpret_cast<KMGetPluginInfoFunc>(dlsym(module, KM_EXPORT_GETPLUGININFO));
        FGetFunc = reinterpret_cast<KMGetPluginFuncFunc>(dlsym(module, KM_EXPORT_GETPLUGINFUNC));
        FGetFuncEx = reinterpret_cast<KMGetPluginFuncExFunc>(dlsym(module, KM_EXPORT_GETPLUGINFUNCEX));
    }

    void Unload() {
        if (FModule) dlclose(FModule);
        FModule = nullptr;
    }

    // Every call of the reader goes through here: the reply, or the exception
    // that left the reader.
    template <class F>
    bool Call(TProgressWatch& watch, uint32_t sequence, F&& body) {
        watch.Begin(sequence);
        std::string escaped;
        bool threw = false;
        try {
            body();
        } catch (const std::exception& e) {
            threw = true;
            escaped = e.what();
        } catch (...) {
            threw = true;
        }
        watch.End();
        if (threw) SendMessage(KindException, sequence, 0, escaped.data(), std::min<size_t>(escaped.size(), 400));
        return !threw;
    }

    void Serve(TProgressWatch& watch);

private:
    // One request of the program; false for one that makes no sense. Each
    // kind's handler replies (a reply, or the exception that left the reader).
    bool Handle(TProgressWatch& watch, const THeader& header, const uint8_t* payload, size_t length, int passedFd);
    bool GetInfo(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length);
    bool GetFunc(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length);
    bool Open(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length);
    bool Close(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length);
    bool QueryFileInfo(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length);
    bool QueryStreamInfo(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length);
    // withOptions: ReadEx, whose options go to the reader's extended read when it has one.
    bool Read(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length, bool withOptions);
    bool MapBuffer(uint32_t seq, const uint8_t* payload, size_t length, int passedFd);

    void* FModule;
    KMGetPluginInfoFunc FGetInfo = nullptr;
    KMGetPluginFuncFunc FGetFunc = nullptr;
    KMGetPluginFuncExFunc FGetFuncEx = nullptr;
    PluginFunctionTable FTable{};
    TSharedBuffer FBuffer;
};

template <class T>
bool Payload(const uint8_t* payload, size_t length, T& out) {
    if (length != sizeof out) return false;
    std::memcpy(&out, payload, sizeof out);
    return true;
}

bool TLibrary::Handle(TProgressWatch& watch, const THeader& header, const uint8_t* payload, size_t length,
                      int passedFd) {
    const uint32_t seq = header.Sequence;
    switch (header.Kind) {
        case KindGetInfo: return GetInfo(watch, seq, payload, length);
        case KindGetFunc: return GetFunc(watch, seq, payload, length);
        case KindOpen: return Open(watch, seq, payload, length);
        case KindClose: return Close(watch, seq, payload, length);
        case KindQueryFileInfo: return QueryFileInfo(watch, seq, payload, length);
        case KindQueryStreamInfo: return QueryStreamInfo(watch, seq, payload, length);
        case KindRead: return Read(watch, seq, payload, length, false);
        case KindReadEx: return Read(watch, seq, payload, length, true);
        case KindMapBuffer: return MapBuffer(seq, payload, length, passedFd);
        default: return false;
    }
}

bool TLibrary::GetInfo(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length) {
    TInfoRequest request;
    if (!Payload(payload, length, request)) return false;
    TInfoReply reply{FGetInfo != nullptr, request.Info};
    uint32_t status = KM_E_FAIL;
    if (FGetInfo && !Call(watch, seq, [&] { status = FGetInfo(&reply.Info); })) return true;
    return SendReply(seq, status, reply);
}

bool TLibrary::GetFunc(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length) {
    TFuncRequest request;
    if (!Payload(payload, length, request)) return false;
    std::memset(&FTable, 0, sizeof FTable);
    FTable.Size = request.TableSize;
    uint32_t status = KM_E_FAIL;
    if (FGetFunc && !Call(watch, seq, [&] { status = FGetFunc(&FTable); })) return true;
    if (status != 0) std::memset(&FTable, 0, sizeof FTable);
    TFuncReply reply{FGetFunc != nullptr, 0, FGetFuncEx != nullptr};
    const void* entries[] = {reinterpret_cast<void*>(FTable.Open), reinterpret_cast<void*>(FTable.Close),
                             reinterpret_cast<void*>(FTable.QueryFileInfo),
                             reinterpret_cast<void*>(FTable.QueryStreamInfo), reinterpret_cast<void*>(FTable.Read)};
    for (uint32_t i = 0; i < 5; ++i)
        if (entries[i]) reply.Entries |= 1u << i;
    return SendReply(seq, status, reply);
}

bool TLibrary::Open(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length) {
    std::string name(reinterpret_cast<const char*>(payload), length);
    TOpenReply reply{0};
    KMHandle handle = 0;
    uint32_t status = KM_E_FAIL;
    if (FTable.Open && !Call(watch, seq, [&] { status = FTable.Open(name.c_str(), &handle); })) return true;
    reply.Handle = handle;
    return SendReply(seq, status, reply);
}

bool TLibrary::Close(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length) {
    THandleRequest request;
    if (!Payload(payload, length, request)) return false;
    uint32_t status = KM_E_FAIL;
    if (FTable.Close && !Call(watch, seq, [&] { status = FTable.Close(static_cast<KMHandle>(request.Handle)); }))
        return true;
    return SendMessage(KindReply, seq, status, nullptr, 0);
}

bool TLibrary::QueryFileInfo(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length) {
    TFileInfoRequest request;
    if (!Payload(payload, length, request)) return false;
    TFileInfoReply reply{request.Info};
    uint32_t status = KM_E_FAIL;
    if (FTable.QueryFileInfo &&
        !Call(watch, seq, [&] { status = FTable.QueryFileInfo(static_cast<KMHandle>(request.Handle), &reply.Info); }))
        return true;
    return SendReply(seq, status, reply);
}

bool TLibrary::QueryStreamInfo(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length) {
    TStreamInfoRequest request;
    if (!Payload(payload, length, request)) return false;
    TStreamInfoReply reply;
    std::memcpy(reply.Info, request.Info, sizeof reply.Info);
    uint32_t status = KM_E_FAIL;
    if (FTable.QueryStreamInfo && !Call(watch, seq, [&] {
            status = FTable.QueryStreamInfo(static_cast<KMHandle>(request.Handle), request.StreamType, reply.Info);
        }))
        return true;
    return SendReply(seq, status, reply);
}

bool TLibrary::Read(TProgressWatch& watch, uint32_t seq, const uint8_t* payload, size_t length, bool withOptions) {
    TReadRequest request;
    if (!Payload(payload, length, request)) return false;
    const KMHandle handle = static_cast<KMHandle>(request.Handle);
    ReadOptionsRecord options{};
    std::memcpy(&options, request.Options, sizeof options);
    uint8_t* buffer = nullptr;
    if (request.HasBuffer && !(buffer = FBuffer.At(request))) return SendReply(seq, KM_E_FAIL, TReadReply{0});
    VideoReadRequest video{};
    AudioReadRequest audio{};
    void* record = nullptr;
    if (request.StreamType == KM_STREAM_VIDEO) {
        std::memcpy(&video, request.Request, sizeof video);
        video.Buffer = buffer;
        record = &video;
    } else if (request.StreamType == KM_STREAM_AUDIO) {
        std::memcpy(&audio, request.Request, sizeof audio);
        audio.Buffer = buffer;
        record = &audio;
    } else {
        return SendReply(seq, KM_E_FAIL, TReadReply{0});
    }
    uint32_t status = KM_E_FAIL;
    bool ok = Call(watch, seq, [&] {
        // Asked on every call that passes options: nothing is cached.
        KMReadExFunc readEx = nullptr;
        if (withOptions && FGetFuncEx)
            readEx = reinterpret_cast<KMReadExFunc>(FGetFuncEx(KM_FUNC_READEX));
        if (readEx)
            status = readEx(handle, request.StreamType, record, request.HasOptions ? &options : nullptr);
        else if (FTable.Read)
            status = FTable.Read(handle, request.StreamType, record);
    });
    if (!ok) return true;
    return SendReply(seq, status, TReadReply{request.StreamType == KM_STREAM_AUDIO ? audio.SamplesRead : 0});
}

bool TLibrary::MapBuffer(uint32_t seq, const uint8_t* payload, size_t length, int passedFd) {
    TMapRequest request;
    bool mapped = Payload(payload, length, request) && passedFd >= 0 && FBuffer.Map(passedFd, request.Size);
    return SendMessage(KindReply, seq, mapped ? 0 : KM_E_FAIL, nullptr, 0);
}

// The next message; false when the program has gone.
bool NextMessage(msghdr& msg, ssize_t& n) {
    while (true) {
        n = recvmsg(HostSocketFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n > 0) return true;
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
        // Asking for no events on the socket still reports its hang-up, and data arriving does not wake us.
        pollfd fds[2] = {{HostWakeFd, POLLIN, 0}, {HostSocketFd, 0, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            // Whatever the program sent before it went is still read.
            n = recvmsg(HostSocketFd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            return n > 0;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(HostWakeFd, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) return false;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    }
}

void TLibrary::Serve(TProgressWatch& watch) {
    std::vector<uint8_t> message(MaxMessageSize);
    while (true) {
        iovec io{message.data(), message.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = 0;
        if (!NextMessage(msg, n)) return;  // the program is gone
        int passedFd = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
                std::memcpy(&passedFd, CMSG_DATA(c), sizeof passedFd);
        THeader header;
        bool ok = static_cast<size_t>(n) >= sizeof header && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
        if (ok) {
            std::memcpy(&header, message.data(), sizeof header);
            if (header.Kind == KindQuit) {
                if (passedFd >= 0) close(passedFd);
                return;
            }
            ok = Handle(watch, header, message.data() + sizeof header, static_cast<size_t>(n) - sizeof header, passedFd);
        }
        if (passedFd >= 0) close(passedFd);
        if (!ok) return;  // not our program talking, or it broke off
    }
}

long ArgumentValue(int argc, char** argv, const char* prefix) {
    const size_t n = std::strlen(prefix);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix, n) == 0) return std::strtol(argv[i] + n, nullptr, 10);
    return -1;
}

void CloseOtherDescriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, FirstOtherFd, ~0u, 0) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    for (long fd = FirstOtherFd; fd < (max > 0 ? max : 1024); ++fd) close(static_cast<int>(fd));
}

}  // namespace

int main(int argc, char** argv) {
    const long parent = ArgumentValue(argc, argv, ParentArgument);
    const long progressMs = ArgumentValue(argc, argv, ProgressArgument);
    struct stat socketStat, libraryStat;
    if (parent <= 0 || progressMs <= 0 || fstat(HostSocketFd, &socketStat) != 0 || !S_ISSOCK(socketStat.st_mode) ||
        fstat(HostLibraryFd, &libraryStat) != 0 || !S_ISREG(libraryStat.st_mode) || fcntl(HostWakeFd, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: runs a reader library for komri-convert and komri-gui; not for use by hand\n",
                     HostProgramName);
        return 2;
    }
    // Ends with the program, whichever way the program ends: its end of the
    // socket closes, and the progress watch sees a new parent. (A death
    // signal would come when the program's starting thread ends, not the program.)
    if (getppid() != static_cast<pid_t>(parent)) return 2;
    CloseOtherDescriptors();
    // A terminal's interrupt is the program's to handle (it aborts the job).
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    // The host works for the program, which waits when the host is behind:
    // its wake-ups must not take the processor from the program.
    sched_param batch{};
    sched_setscheduler(0, SCHED_BATCH, &batch);
    // A crashing reader is reported by the program; no core file each time.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    TReady ready{};
    char libraryName[64];
    std::snprintf(libraryName, sizeof libraryName, "/proc/self/fd/%d", HostLibraryFd);
    void* module = dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    close(HostLibraryFd);
    if (!module) {
        const char* error = dlerror();
        std::snprintf(ready.Error, sizeof ready.Error, "%s", error ? error : "");
        // The program reads the answer after this process has gone.
        SendMessage(KindReady, 0, 0, &ready, sizeof ready);
        return 0;
    }
    ready.Loaded = 1;
    if (!SendMessage(KindReady, 0, 0, &ready, sizeof ready)) return 0;

    TLibrary library(module);
    {
        TProgressWatch watch{std::chrono::milliseconds(progressMs), static_cast<pid_t>(parent)};
        library.Serve(watch);
    }
    library.Unload();
    return 0;
}
