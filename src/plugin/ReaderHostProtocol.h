// The messages between the program and komri-reader-host, the process in
// which one external reader library runs. Both sides include this header; it
// depends on nothing but the plug-in records.
//
// The host is started with a datagram socket pair end on HostSocketFd, the
// library file, opened by the program, on HostLibraryFd, and an event counter
// on HostWakeFd: it never opens a path of its own. Every request is one
// message (THeader and a fixed payload) answered by exactly one reply with the
// same Sequence; while a call runs, the host may send progress messages for
// it. Pixels and samples pass through a shared memory buffer that the program
// creates and sends once.
//
// The host waits on the counter, which the program counts up after every
// request, and not on the socket: a message on a socket wakes its reader on
// the writer's processor, which would take the processor from the program
// while the host reads ahead.
#pragma once

#include <komri/plugin.h>

#include <cstdint>

namespace KMHost {

inline constexpr int HostSocketFd = 3;
inline constexpr int HostLibraryFd = 4;
inline constexpr int HostWakeFd = 5;
inline constexpr const char* HostProgramName = "komri-reader-host";

// Arguments: "--parent=PID" (the host ends when its parent is gone) and
// "--progress-ms=N" (how often a call that is working says so).
inline constexpr const char* ParentArgument = "--parent=";
inline constexpr const char* ProgressArgument = "--progress-ms=";

// The largest message either side sends (a file name is the longest payload).
inline constexpr uint32_t MaxNameLength = 65536;
inline constexpr uint32_t MaxMessageSize = MaxNameLength + 256;

enum TKind : uint32_t {
    // host -> program
    KindReady = 1,      // payload: TReady
    KindReply = 2,      // payload: depends on the request
    KindProgress = 3,   // no payload; Sequence of the call that is working
    KindException = 4,  // payload: text; the call's reader let an exception out
    // program -> host
    KindGetInfo = 16,
    KindGetFunc,
    KindOpen,
    KindClose,
    KindQueryFileInfo,
    KindQueryStreamInfo,
    KindRead,
    KindReadEx,     // like KindRead, through kmGetPluginFuncEx(7) when it answers
    KindMapBuffer,  // the shared buffer's descriptor rides along (SCM_RIGHTS)
    KindQuit,       // no reply: unload the library and end
};

#pragma pack(push, 1)

struct THeader {
    uint32_t Kind;
    uint32_t Sequence;
    uint32_t Status;  // replies: the reader's status
};

struct TReady {
    uint32_t Loaded;       // 0: the library could not be loaded
    char Error[512];       // why not (for traces)
};

struct TInfoRequest {
    PluginInfoRecord Info;  // Size set by the program
};
struct TInfoReply {
    uint32_t Found;  // the export exists
    PluginInfoRecord Info;
};

struct TFuncRequest {
    uint32_t TableSize;
};
struct TFuncReply {
    uint32_t Found;      // kmGetPluginFunc exists
    uint32_t Entries;    // bit i: entry i of the table (Open, Close, QueryFileInfo, QueryStreamInfo, Read) is set
    uint32_t HasFuncEx;  // kmGetPluginFuncEx exists
};

// KindOpen's payload is the file name's bytes, without a terminator.
struct TOpenReply {
    uint64_t Handle;
};

struct THandleRequest {
    uint64_t Handle;
};

struct TFileInfoRequest {
    uint64_t Handle;
    FileInfoRecord Info;
};
struct TFileInfoReply {
    FileInfoRecord Info;
};

inline constexpr uint32_t StreamInfoBytes = 32;
static_assert(sizeof(VideoStreamInfoRecord) == StreamInfoBytes && sizeof(AudioStreamInfoRecord) == StreamInfoBytes);

struct TStreamInfoRequest {
    uint64_t Handle;
    uint32_t StreamType;
    uint8_t Info[StreamInfoBytes];
};
struct TStreamInfoReply {
    uint8_t Info[StreamInfoBytes];
};

inline constexpr uint32_t RequestBytes = 32;
static_assert(sizeof(VideoReadRequest) <= RequestBytes && sizeof(AudioReadRequest) <= RequestBytes);

struct TReadRequest {
    uint64_t Handle;
    uint32_t StreamType;
    uint32_t HasBuffer;      // 0: the reader gets a null Buffer
    uint64_t BufferOffset;   // where Buffer points in the shared buffer
    uint64_t BufferExtent;   // bytes from the lowest address the reader may write, for the host's check
    uint64_t ExtentStart;    // offset of that lowest address
    uint32_t HasOptions;
    uint8_t Options[sizeof(ReadOptionsRecord)];
    uint8_t Request[RequestBytes];  // the caller's request; its Buffer field is set by the host
};
struct TReadReply {
    uint32_t SamplesRead;  // audio: as the reader set it
};

struct TMapRequest {
    uint64_t Size;
};

#pragma pack(pop)

}  // namespace KMHost
