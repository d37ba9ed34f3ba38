// One komri-reader-host process serving one external reader library: the
// library's exports and its function table, called across a socket pair, with
// pixels and samples passing through shared memory into the caller's buffers.
// A fault of the library (a crash, an exit, an escaping exception, a call not
// answered in time, an abort while waiting) ends the process and turns the
// call into KM_E_FAIL; FaultText() then says what happened. Calls from
// several threads take turns.
#pragma once

#include <komri/plugin.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "base/Messages.h"
#include "plugin/ReaderHostProtocol.h"

// Texts of the faults; the first %s is the library's path.
inline constexpr const char* SKMReaderCrashed = KOMRI_TEXT("プラグイン %s がクラッシュしました (%s)");
inline constexpr const char* SKMReaderExited = KOMRI_TEXT("プラグイン %s が終了しました (終了コード %d)");
inline constexpr const char* SKMReaderThrew = KOMRI_TEXT("プラグイン %s で例外が発生しました");
inline constexpr const char* SKMReaderThrewText = KOMRI_TEXT("プラグイン %s で例外が発生しました (%s)");
inline constexpr const char* SKMReaderTimedOut = KOMRI_TEXT("プラグイン %s が %s 秒以内に応答しませんでした");
inline constexpr const char* SKMReaderInterrupted = KOMRI_TEXT("プラグイン %s の呼び出しを中断しました");
inline constexpr const char* SKMReaderBrokeOff = KOMRI_TEXT("プラグイン %s のホストとの通信が途絶えました");
// %s: the host program's path, then the system's reason.
inline constexpr const char* SKMHostCannotStart = KOMRI_TEXT("リーダーホスト %s を起動できません (%s)");

// A reader library failed (crashed, ended, threw, hung): the message names it and the fault.
KOMRI_DECLARE_EXCEPTION(EKMReaderFault, EKMFileError)

// Seconds a call may go unanswered; the environment may set another.
inline constexpr const char* ReaderTimeoutVariable = "KOMRI_READER_TIMEOUT";
inline constexpr double DefaultReaderTimeoutSeconds = 30;
double ReaderTimeoutSeconds();

// The host program: beside the running program, in the build tree and
// installed alike. Tests may name another.
std::string ReaderHostProgram();
void SetReaderHostProgram(std::string path);

class TReaderHost {
public:
    // Called about every 100 ms while an answer is awaited; true gives the call up.
    using TWaiter = std::function<bool()>;

    // Starts a host and loads the library in it. Raises EKMFileError with
    // cannotLoad when the library cannot be loaded, EKMReaderFault when it
    // fails while loading. waiter may be null; it must outlive the host.
    static std::shared_ptr<TReaderHost> Start(const std::string& libraryPath, const std::string& cannotLoad,
                                              const TWaiter* waiter);
    // Ends the host, which unloads the library.
    ~TReaderHost();
    TReaderHost(const TReaderHost&) = delete;
    TReaderHost& operator=(const TReaderHost&) = delete;

    bool Alive() const;
    // Empty unless a fault ended the host.
    std::string FaultText() const;
    pid_t Pid() const { return FPid; }

    // The exports: kmGetPluginInfo (a missing export fails), kmGetPluginFunc
    // with a table of tableSize bytes; HasFuncEx says whether kmGetPluginFuncEx exists.
    uint32_t GetPluginInfo(PluginInfoRecord& info);
    uint32_t GetPluginFunc(uint32_t tableSize);
    bool HasTable() const;
    bool HasFuncEx() const;

    // The function table. Handles are the reader's own values.
    uint32_t Open(const std::string& fileName, KMHandle& handle);
    uint32_t Close(KMHandle handle);
    uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord& info);
    uint32_t QueryStreamInfo(KMHandle handle, uint32_t streamType, void* info);
    // A frame of width x height (of length frames) into the caller's rows,
    // or samples of frameBytes each into the caller's buffer; with options,
    // through ReadEx when the library looks one up (asked on every such call).
    // Frames read in order are read one ahead, without options. With inPlace,
    // rows laid out as a bitmap's (rounded to 32 bits, no gaps) are not copied:
    // *inPlace then points at the lowest byte of the frame in shared memory,
    // readable until the next read.
    uint32_t ReadVideo(KMHandle handle, VideoReadRequest& request, const ReadOptionsRecord* options, uint32_t width,
                       uint32_t height, uint64_t length, const uint8_t** inPlace = nullptr);
    uint32_t ReadAudio(KMHandle handle, AudioReadRequest& request, const ReadOptionsRecord* options,
                       uint32_t frameBytes);

private:
    TReaderHost(std::string libraryPath, const TWaiter* waiter);
    void Launch(const std::string& cannotLoad);
    void AwaitReady(const std::string& cannotLoad);

    // One request and its reply; KM_E_FAIL with FFault set when the host
    // failed. Call is the whole conversation; the others are its steps, for
    // callers that hold the conversation already.
    uint32_t Call(uint32_t kind, const void* payload, size_t length, void* reply, size_t replyLength, int passFd = -1);
    uint32_t Exchange(uint32_t kind, const void* payload, size_t length, void* reply, size_t replyLength,
                      int passFd = -1);
    bool Post(uint32_t kind, const void* payload, size_t length, int passFd, uint32_t& sequence);
    uint32_t Receive(uint32_t sequence, void* reply, size_t replyLength);
    bool Send(uint32_t kind, uint32_t sequence, const void* payload, size_t length, int passFd);
    // Waits for the reply of the call with this sequence (0: the host's first message).
    enum TWaitResult { WaitReply, WaitFailed };
    TWaitResult Await(uint32_t sequence, uint32_t expectedKind, std::vector<uint8_t>& message);
    // A frame read ahead that nobody asked for is answered and forgotten.
    void FinishReadAhead();

    // The host is of no further use: it is ended and the fault recorded.
    void Fail(const std::string& text);
    void FailFromExit();
    void Kill();
    // Ends the host in order (the library unloads); kills it when it does not end in time.
    void Stop();
    bool WaitExit(std::chrono::steady_clock::time_point deadline);
    std::string ExitText(int status) const;

    bool EnsureBuffer(uint64_t size);
    // A read of the reader's Buffer at start + offset, writing within extent bytes from start.
    KMHost::TReadRequest ReadRequest(KMHandle handle, uint32_t streamType, const void* request, size_t requestSize,
                                     const ReadOptionsRecord* options, bool hasBuffer, uint64_t start, uint64_t offset,
                                     uint64_t extent) const;

    // One conversation at a time; a call from inside a wait on the same thread is refused (FBusy).
    mutable std::recursive_mutex FMutex;
    const std::string FLibraryPath;
    const TWaiter* const FWaiter;
    const double FTimeoutSeconds;
    pid_t FPid = -1;
    int FSocket = -1;
    int FWake = -1;  // counted up after every request
    int FPidFd = -1;
    bool FReaped = false;
    int FExitStatus = 0;
    bool FBusy = false;
    uint32_t FSequence = 0;
    std::string FFault;
    uint32_t FTableEntries = 0;
    bool FHasFuncEx = false;
    // The frame asked for ahead of the caller, into the room at Start.
    struct TReadAhead {
        bool Active = false;
        uint32_t Sequence = 0;
        KMHandle Handle = 0;
        VideoReadRequest Request{};
        uint64_t Span = 0;
        uint64_t Start = 0;
    } FReadAhead;
    struct TLastVideo {
        bool Valid = false;  // the last video read succeeded
        KMHandle Handle = 0;
        uint64_t Frame = 0;
    } FLastVideo;
    // The shared buffer, mapped for reading.
    int FBufferFd = -1;
    const uint8_t* FBuffer = nullptr;
    uint64_t FBufferSize = 0;
    std::vector<std::pair<const uint8_t*, uint64_t>> FRetired;  // buffers replaced by larger ones
};
