// A small reader library for tests of the plug-in manager. Each *.cpp here
// defines FakeConfig (and optionally FAKE_NO_GETINFO / FAKE_NO_FUNCEX) before
// including this header, and becomes NAME.kmp.
//
// Every load, unload and entry-point call appends one line "NAME event ..." to
// the file named by $KOMRI_TEST_PLUGIN_LOG, so tests can count what the
// library saw. Open accepts a file whose text holds NAME as a word.
#pragma once

#include <komri/plugin.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ReaderCommon.h"

// Implements a complete reader whose behaviour is varied by the flags in FakeConfig, while its
// streams stay the same small constants. A host gets the five basic functions from kmGetPluginFunc
// and, unless it is compiled out, ReadEx from kmGetPluginFuncEx. Open allocates a marked object
// and passes its address out as the handle; queries and reads check that mark before they answer,
// and Close frees the object. Calls are logged before their arguments are checked, except in Open,
// which logs its outcome.
struct TFakeConfig {
    const char* Name;
    uint32_t StreamTypes;
    const char* FileFilter;
    bool FuncFails;       // kmGetPluginFunc returns nonzero
    bool OpenZeroHandle;  // Open returns 0 but stores no handle
    bool AudioInfoFails;  // QueryStreamInfo fails for audio (video succeeds)
};

// Defined by the including file.
extern const TFakeConfig FakeConfig;

namespace fake {
namespace {

// The streams every accepted file has, and their small fixed records.
constexpr uint32_t FileStreams = KM_STREAM_VIDEO | KM_STREAM_AUDIO;
constexpr uint32_t Width = 4, Height = 2, Frames = 3, AudioSamples = 10;
constexpr uint8_t PixelByte = 0x5A, SampleByte = 0x80;

// Declared apart from its definition because GCC does not accept the attribute there. It lets the
// compiler check the arguments against the format.
inline void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Log(const char* format, ...) {
    char event[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(event, sizeof event, format, args);
    va_end(args);
    // Both buffers truncate instead of overflowing. An event has at most 511 characters, which
    // leaves 87 here for the name besides the space and the final zero.
    char line[600];
    std::snprintf(line, sizeof line, "%s %s", FakeConfig.Name, event);
    test_readers::AppendToCallLog(line);
}

// Runs while the library is being loaded, before a host can call an export. FakeConfig is already
// read here, so it needs a constant initialiser, not one computed at run time.
__attribute__((constructor)) void Loaded() { Log("load"); }
__attribute__((destructor)) void Unloaded() { Log("unload"); }

struct TFakeFile {
    uint32_t Magic;
};
constexpr uint32_t FileMagic = 0x4B4D4641;

// Gives null for handle 0 or when the mark does not match. The mark is read through the handle, so
// a nonzero value must point to readable memory.
inline TFakeFile* FromHandle(KMHandle h) {
    TFakeFile* f = reinterpret_cast<TFakeFile*>(h);
    return f && f->Magic == FileMagic ? f : nullptr;
}

inline const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

inline uint32_t Open(const char* fileName, KMHandle* handle) {
    if (!fileName || !handle) return KM_E_FAIL;
    // Comes before the word check, so any file name is reported as opened while the caller's
    // handle keeps its old value.
    if (FakeConfig.OpenZeroHandle) {
        Log("open %s zero", BaseName(fileName));
        return 0;
    }
    if (!test_readers::FileHoldsWord(fileName, FakeConfig.Name, 4095)) {
        Log("open %s refused", BaseName(fileName));
        return KM_E_FAIL;
    }
    TFakeFile* f = static_cast<TFakeFile*>(std::malloc(sizeof(TFakeFile)));
    if (!f) return KM_E_FAIL;
    f->Magic = FileMagic;
    *handle = reinterpret_cast<KMHandle>(f);
    Log("open %s ok", BaseName(fileName));
    return 0;
}

inline uint32_t Close(KMHandle handle) {
    Log("close");
    TFakeFile* f = FromHandle(handle);
    // Closing handle 0 succeeds without doing anything; an unrecognised nonzero handle is an
    // error. Both still leave a "close" line in the log.
    if (!f) return handle == 0 ? 0 : KM_E_FAIL;
    f->Magic = 0;
    std::free(f);
    return 0;
}

inline uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
    Log("qfi");
    if (!FromHandle(handle) || !info || info->Size != sizeof *info) return KM_E_FAIL;
    info->Streams = FileStreams;
    return 0;
}

inline uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
    Log("qsi %u", type);
    if (!FromHandle(handle) || !info) return KM_E_FAIL;
    if (type == KM_STREAM_VIDEO) {
        auto* v = test_readers::RecordOf<VideoStreamInfoRecord>(info);
        if (!v) return KM_E_FAIL;
        test_readers::SetVideoInfo(*v, Frames, 10, Width, Height);
        return 0;
    }
    // With AudioInfoFails set, audio falls through to the failure at the end, although
    // QueryFileInfo still reports an audio stream. The host thus meets a file that is only partly
    // usable.
    if (type == KM_STREAM_AUDIO && !FakeConfig.AudioInfoFails) {
        auto* a = test_readers::RecordOf<AudioStreamInfoRecord>(info);
        if (!a) return KM_E_FAIL;
        test_readers::SetAudioInfo(*a, AudioSamples, 1000, 1, 8);
        return 0;
    }
    return KM_E_FAIL;
}

// Shared by Read and ReadEx; how only sets the word in the log, from which a test can tell which
// entry point was used.
inline uint32_t ReadAny(const char* how, KMHandle handle, uint32_t type, void* request) {
    Log("%s %u", how, type);
    if (!FromHandle(handle) || !request) return KM_E_FAIL;
    if (type == KM_STREAM_VIDEO) {
        auto* v = static_cast<VideoReadRequest*>(request);
        // Frames 0 to 2 exist. A Size below the full record passes here, whereas QueryFileInfo
        // wants an exact match.
        if (v->Size > sizeof *v || v->FrameNumber >= Frames || !v->Buffer) return KM_E_FAIL;
        test_readers::FillRows(*v, Width, Height, PixelByte);
        return 0;
    }
    if (type == KM_STREAM_AUDIO) {
        auto* a = static_cast<AudioReadRequest*>(request);
        if (a->Size > sizeof *a || !a->Buffer) return KM_E_FAIL;
        // A block is one byte long, so n serves both as the byte count for memset and as the
        // number of samples reported.
        const uint32_t n = test_readers::BlocksToDeliver(*a, AudioSamples, 1);
        std::memset(a->Buffer, SampleByte, n);
        a->SamplesRead = n;
        return 0;
    }
    return KM_E_FAIL;
}

inline uint32_t Read(KMHandle handle, uint32_t type, void* request) { return ReadAny("read", handle, type, request); }
// The options are ignored, so the data is the same as from Read.
inline uint32_t ReadEx(KMHandle handle, uint32_t type, void* request, const ReadOptionsRecord*) {
    return ReadAny("readex", handle, type, request);
}

}  // namespace
}  // namespace fake

#ifndef FAKE_NO_GETINFO
extern "C" KOMRI_EXPORT uint32_t kmGetPluginInfo(PluginInfoRecord* info) {
    fake::Log("info");
    char description[64];
    // The text lives in a local buffer, so it has to be copied into the record before this
    // function returns. The name "noex" gives "Fake noex Reader".
    std::snprintf(description, sizeof description, "Fake %s Reader", FakeConfig.Name);
    return test_readers::FillPluginInfo(info, 2, FakeConfig.StreamTypes, description, FakeConfig.FileFilter);
}
#endif

extern "C" KOMRI_EXPORT uint32_t kmGetPluginFunc(PluginFunctionTable* table) {
    fake::Log("func");
    // The call is logged first, so a test sees the attempt even though the table is left unfilled.
    if (FakeConfig.FuncFails) return KM_E_FAIL;
    return test_readers::FillFunctionTable(table, &fake::Open, &fake::Close, &fake::QueryFileInfo, &fake::QueryStreamInfo,
                                           &fake::Read);
}

#ifndef FAKE_NO_FUNCEX
extern "C" KOMRI_EXPORT void* kmGetPluginFuncEx(uint32_t index) {
    fake::Log("funcex %u", index);
    // The other indexes give null, even for functions that kmGetPluginFunc does supply, so a host
    // has to take those from the table.
    return index == KM_FUNC_READEX ? reinterpret_cast<void*>(&fake::ReadEx) : nullptr;
}
#endif
