/*
 * KOMRI plug-in interface: the records and exports shared with reader
 * libraries (*.kmp) that are built separately from the program.
 *
 * Every record is little-endian and byte-packed. Pointers and handles are
 * 64 bits wide here; every other field keeps the offset and width of the
 * original interface. Every record begins with Size, set by the caller to
 * sizeof the record. Every function returns a u32 status: 0 is success.
 *
 * A reader library defines the three exports declared at the end of this
 * file; their declarations give them C linkage and default visibility, so a
 * C++ reader built with -fvisibility=hidden exports exactly these. How the
 * program calls a reader: docs/plugin-sdk.md.
 *
 * This header compiles as C (C11) and as C++.
 */
#ifndef KOMRI_PLUGIN_H
#define KOMRI_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define KM_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KM_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Marks the exports of a reader library: visible to the program whatever
 * the library's default visibility. */
#if defined(_WIN32)
#define KOMRI_EXPORT __declspec(dllexport)
#else
#define KOMRI_EXPORT __attribute__((visibility("default")))
#endif
/* The name of the same macro in earlier versions of this header. */
#define KM_EXPORT KOMRI_EXPORT

/* Stream types; the same values are the bits of StreamTypes and Streams. */
#define KM_STREAM_VIDEO 1u
#define KM_STREAM_AUDIO 2u

/* The status every built-in reader returns for any failure. */
#define KM_E_FAIL 0x80004005u

/* kmGetPluginFuncEx indexes. */
#define KM_FUNC_GETPLUGININFO   0x80000000u
#define KM_FUNC_GETPLUGINFUNC   0x80000001u
#define KM_FUNC_OPEN            0x80000002u
#define KM_FUNC_CLOSE           0x80000003u
#define KM_FUNC_QUERYFILEINFO   0x80000004u
#define KM_FUNC_QUERYSTREAMINFO 0x80000005u
#define KM_FUNC_READ            0x80000006u
#define KM_FUNC_READEX          7u

#define KM_DESCRIPTION_LENGTH 256
#define KM_FILEFILTER_LENGTH  256

/* A file handle chosen by the reader in Open; 0 is never valid. */
typedef uintptr_t KMHandle;

#pragma pack(push, 1)

typedef struct PluginInfoRecord {
    uint32_t Size;          /* 528 */
    uint32_t APIVersion;
    uint32_t PluginVersion;
    uint32_t StreamTypes;   /* KM_STREAM_* bits the reader can deliver */
    char Description[KM_DESCRIPTION_LENGTH];
    char FileFilter[KM_FILEFILTER_LENGTH]; /* "Wave File(*.wav)|*.wav" */
} PluginInfoRecord;

typedef struct FileInfoRecord {
    uint32_t Size;          /* 8 */
    uint32_t Streams;       /* KM_STREAM_* bits this file has */
} FileInfoRecord;

typedef struct VideoStreamInfoRecord {
    uint32_t Size;          /* 32 */
    uint64_t Length;        /* frames */
    uint32_t Rate;
    uint32_t Scale;         /* frames per second = Rate / Scale */
    uint32_t Width;
    uint32_t Height;
    uint32_t BitCount;      /* of the source; frames are always delivered as 24 bits */
} VideoStreamInfoRecord;

typedef struct AudioStreamInfoRecord {
    uint32_t Size;          /* 32 */
    uint64_t Length;        /* sample frames */
    uint32_t Rate;
    uint32_t Scale;
    uint32_t Channels;
    uint32_t BitsPerSample;
    uint32_t BlockAlign;
} AudioStreamInfoRecord;

typedef struct VideoReadRequest {
    uint32_t Size;          /* 24 */
    uint64_t FrameNumber;
    void *Buffer;           /* top row of the picture */
    int32_t Pitch;          /* bytes from one row to the row below; negative for bottom-up */
} VideoReadRequest;

typedef struct AudioReadRequest {
    uint32_t Size;          /* 32 */
    uint64_t SamplePosition;
    uint32_t SampleCount;
    uint32_t SamplesRead;   /* set by the reader; 0 at the end of the stream */
    uint32_t BufferSize;
    void *Buffer;
} AudioReadRequest;

/* Reader-specific options after Size; a reader copies at most 16 bytes. */
typedef struct ReadOptionsRecord {
    uint32_t Size;
    uint8_t Fields[12];
} ReadOptionsRecord;

typedef uint32_t (*KMOpenFunc)(const char *FileName, KMHandle *Handle);
typedef uint32_t (*KMCloseFunc)(KMHandle Handle);
typedef uint32_t (*KMQueryFileInfoFunc)(KMHandle Handle, FileInfoRecord *Info);
typedef uint32_t (*KMQueryStreamInfoFunc)(KMHandle Handle, uint32_t StreamType, void *Info);
typedef uint32_t (*KMReadFunc)(KMHandle Handle, uint32_t StreamType, void *Request);
typedef uint32_t (*KMReadExFunc)(KMHandle Handle, uint32_t StreamType, void *Request,
                                 const ReadOptionsRecord *Options);

typedef struct PluginFunctionTable {
    uint32_t Size;          /* 44 */
    KMOpenFunc Open;
    KMCloseFunc Close;
    KMQueryFileInfoFunc QueryFileInfo;
    KMQueryStreamInfoFunc QueryStreamInfo;
    KMReadFunc Read;
} PluginFunctionTable;

#pragma pack(pop)

/* Exports of a reader library, looked up by these names. */
typedef uint32_t (*KMGetPluginInfoFunc)(PluginInfoRecord *Info);
typedef uint32_t (*KMGetPluginFuncFunc)(PluginFunctionTable *Table);
typedef void *(*KMGetPluginFuncExFunc)(uint32_t Index);

#define KM_EXPORT_GETPLUGININFO   "kmGetPluginInfo"
#define KM_EXPORT_GETPLUGINFUNC   "kmGetPluginFunc"
#define KM_EXPORT_GETPLUGINFUNCEX "kmGetPluginFuncEx"

/* The exports themselves, defined by a reader library (kmGetPluginFuncEx
 * is optional). The program looks them up by name and never links them. */
KOMRI_EXPORT uint32_t kmGetPluginInfo(PluginInfoRecord *Info);
KOMRI_EXPORT uint32_t kmGetPluginFunc(PluginFunctionTable *Table);
KOMRI_EXPORT void *kmGetPluginFuncEx(uint32_t Index);

/* Layout checks: these sizes and offsets are the interface. */
KM_STATIC_ASSERT(sizeof(void *) == 8, "the interface is defined for 64-bit processes");
KM_STATIC_ASSERT(sizeof(PluginInfoRecord) == 528, "PluginInfoRecord size");
KM_STATIC_ASSERT(offsetof(PluginInfoRecord, APIVersion) == 4, "PluginInfoRecord.APIVersion");
KM_STATIC_ASSERT(offsetof(PluginInfoRecord, PluginVersion) == 8, "PluginInfoRecord.PluginVersion");
KM_STATIC_ASSERT(offsetof(PluginInfoRecord, StreamTypes) == 12, "PluginInfoRecord.StreamTypes");
KM_STATIC_ASSERT(offsetof(PluginInfoRecord, Description) == 16, "PluginInfoRecord.Description");
KM_STATIC_ASSERT(offsetof(PluginInfoRecord, FileFilter) == 272, "PluginInfoRecord.FileFilter");

KM_STATIC_ASSERT(sizeof(FileInfoRecord) == 8, "FileInfoRecord size");
KM_STATIC_ASSERT(offsetof(FileInfoRecord, Streams) == 4, "FileInfoRecord.Streams");

KM_STATIC_ASSERT(sizeof(VideoStreamInfoRecord) == 32, "VideoStreamInfoRecord size");
KM_STATIC_ASSERT(offsetof(VideoStreamInfoRecord, Length) == 4, "VideoStreamInfoRecord.Length");
KM_STATIC_ASSERT(offsetof(VideoStreamInfoRecord, Rate) == 12, "VideoStreamInfoRecord.Rate");
KM_STATIC_ASSERT(offsetof(VideoStreamInfoRecord, Scale) == 16, "VideoStreamInfoRecord.Scale");
KM_STATIC_ASSERT(offsetof(VideoStreamInfoRecord, Width) == 20, "VideoStreamInfoRecord.Width");
KM_STATIC_ASSERT(offsetof(VideoStreamInfoRecord, Height) == 24, "VideoStreamInfoRecord.Height");
KM_STATIC_ASSERT(offsetof(VideoStreamInfoRecord, BitCount) == 28, "VideoStreamInfoRecord.BitCount");

KM_STATIC_ASSERT(sizeof(AudioStreamInfoRecord) == 32, "AudioStreamInfoRecord size");
KM_STATIC_ASSERT(offsetof(AudioStreamInfoRecord, Length) == 4, "AudioStreamInfoRecord.Length");
KM_STATIC_ASSERT(offsetof(AudioStreamInfoRecord, Rate) == 12, "AudioStreamInfoRecord.Rate");
KM_STATIC_ASSERT(offsetof(AudioStreamInfoRecord, Scale) == 16, "AudioStreamInfoRecord.Scale");
KM_STATIC_ASSERT(offsetof(AudioStreamInfoRecord, Channels) == 20, "AudioStreamInfoRecord.Channels");
KM_STATIC_ASSERT(offsetof(AudioStreamInfoRecord, BitsPerSample) == 24, "AudioStreamInfoRecord.BitsPerSample");
KM_STATIC_ASSERT(offsetof(AudioStreamInfoRecord, BlockAlign) == 28, "AudioStreamInfoRecord.BlockAlign");

KM_STATIC_ASSERT(sizeof(VideoReadRequest) == 24, "VideoReadRequest size");
KM_STATIC_ASSERT(offsetof(VideoReadRequest, FrameNumber) == 4, "VideoReadRequest.FrameNumber");
KM_STATIC_ASSERT(offsetof(VideoReadRequest, Buffer) == 12, "VideoReadRequest.Buffer");
KM_STATIC_ASSERT(offsetof(VideoReadRequest, Pitch) == 20, "VideoReadRequest.Pitch");

KM_STATIC_ASSERT(sizeof(AudioReadRequest) == 32, "AudioReadRequest size");
KM_STATIC_ASSERT(offsetof(AudioReadRequest, SamplePosition) == 4, "AudioReadRequest.SamplePosition");
KM_STATIC_ASSERT(offsetof(AudioReadRequest, SampleCount) == 12, "AudioReadRequest.SampleCount");
KM_STATIC_ASSERT(offsetof(AudioReadRequest, SamplesRead) == 16, "AudioReadRequest.SamplesRead");
KM_STATIC_ASSERT(offsetof(AudioReadRequest, BufferSize) == 20, "AudioReadRequest.BufferSize");
KM_STATIC_ASSERT(offsetof(AudioReadRequest, Buffer) == 24, "AudioReadRequest.Buffer");

KM_STATIC_ASSERT(sizeof(ReadOptionsRecord) == 16, "ReadOptionsRecord size");

KM_STATIC_ASSERT(sizeof(PluginFunctionTable) == 44, "PluginFunctionTable size");
KM_STATIC_ASSERT(offsetof(PluginFunctionTable, Open) == 4, "PluginFunctionTable.Open");
KM_STATIC_ASSERT(offsetof(PluginFunctionTable, Close) == 12, "PluginFunctionTable.Close");
KM_STATIC_ASSERT(offsetof(PluginFunctionTable, QueryFileInfo) == 20, "PluginFunctionTable.QueryFileInfo");
KM_STATIC_ASSERT(offsetof(PluginFunctionTable, QueryStreamInfo) == 28, "PluginFunctionTable.QueryStreamInfo");
KM_STATIC_ASSERT(offsetof(PluginFunctionTable, Read) == 36, "PluginFunctionTable.Read");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KOMRI_PLUGIN_H */
