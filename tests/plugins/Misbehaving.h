// Reader libraries that misbehave at one point, for the tests of the reader
// host. Each *.cpp defines MisbehavingConfig before including this header and
// becomes NAME.kmp. Until the fault the reader is well-behaved: it opens a
// file whose text holds NAME as a word and serves Frames frames of 16 x 8
// whose bytes all are the frame's number.
#pragma once

#include <komri/plugin.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ReaderCommon.h"

enum TMisbehaviour {
    Crash,         // writes through a wild pointer (SIGSEGV)
    ThrowInteger,  // throws an int out of the entry point
    SleepForever,  // waits for nothing, using no processor time
    Exit3,         // ends the process with _exit(3)
    Overrun,       // writes rows far past the buffer it was given
    WorkLong,      // keeps the processor busy for BusySeconds, then answers
    Refuse,        // answers KM_E_FAIL, as a reader may: no fault
};

enum TMisbehavingCall { InGetPluginInfo, InOpen, InRead };

struct TMisbehavingConfig {
    const char* Name;
    TMisbehavingCall Where;
    TMisbehaviour What;
};

extern const TMisbehavingConfig MisbehavingConfig;

namespace misbehaving {
namespace {

constexpr uint32_t Width = 16, Height = 8, Frames = 10;
// Reads of this frame misbehave.
constexpr uint64_t FaultFrame = 5;
constexpr double BusySeconds = 1.0;

// The address is a value the compiler cannot see through, so the write is a real one.
volatile uintptr_t WildAddress = 8;

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// False when the call is to fail with its status.
bool Misbehave(uint8_t* buffer, int32_t pitch) {
    switch (MisbehavingConfig.What) {
        case Crash:
            *reinterpret_cast<volatile int*>(WildAddress) = 1;
            break;
        case ThrowInteger:
            throw 42;
        case SleepForever:
            for (;;) pause();
        case Exit3:
            _exit(3);
        case Overrun:
            // A runaway row loop: every row after the last goes on in the same direction.
            for (uint64_t y = 0; y < uint64_t(Height) * 1000000; ++y)
                std::memset(buffer + int64_t(y) * pitch, 0xEE, Width * 3);
            break;
        case WorkLong: {
            volatile uint64_t spins = 0;
            for (const double end = Now() + BusySeconds; Now() < end;) spins = spins + 1;
            break;
        }
        case Refuse:
            return false;
    }
    return true;
}

struct TFile {
    uint32_t Magic;
};
constexpr uint32_t FileMagic = 0x4D495342;

TFile* FromHandle(KMHandle h) {
    TFile* f = reinterpret_cast<TFile*>(h);
    return f && f->Magic == FileMagic ? f : nullptr;
}

uint32_t Open(const char* fileName, KMHandle* handle) {
    if (!fileName || !handle || !test_readers::FileHoldsWord(fileName, MisbehavingConfig.Name, 255)) return KM_E_FAIL;
    if (MisbehavingConfig.Where == InOpen && !Misbehave(nullptr, 0)) return KM_E_FAIL;
    auto* f = static_cast<TFile*>(std::malloc(sizeof(TFile)));
    if (!f) return KM_E_FAIL;
    f->Magic = FileMagic;
    *handle = reinterpret_cast<KMHandle>(f);
    return 0;
}

uint32_t Close(KMHandle handle) {
    TFile* f = FromHandle(handle);
    if (!f) return KM_E_FAIL;
    f->Magic = 0;
    std::free(f);
    return 0;
}

uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
    if (!FromHandle(handle) || !info || info->Size != sizeof *info) return KM_E_FAIL;
    info->Streams = KM_STREAM_VIDEO;
    return 0;
}

uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
    auto* v = test_readers::RecordOf<VideoStreamInfoRecord>(info);
    if (!FromHandle(handle) || type != KM_STREAM_VIDEO || !v) return KM_E_FAIL;
    test_readers::SetVideoInfo(*v, Frames, 25, Width, Height);
    return 0;
}

uint32_t Read(KMHandle handle, uint32_t type, void* request) {
    auto* r = static_cast<VideoReadRequest*>(request);
    if (!FromHandle(handle) || type != KM_STREAM_VIDEO || !r || r->Size > sizeof *r || !r->Buffer) return KM_E_FAIL;
    if (r->FrameNumber >= Frames) return KM_E_FAIL;
    auto* top = static_cast<uint8_t*>(r->Buffer);
    if (MisbehavingConfig.Where == InRead && r->FrameNumber == FaultFrame && !Misbehave(top, r->Pitch)) return KM_E_FAIL;
    test_readers::FillRows(*r, Width, Height, static_cast<uint8_t>(r->FrameNumber));
    return 0;
}

}  // namespace
}  // namespace misbehaving

extern "C" KOMRI_EXPORT uint32_t kmGetPluginInfo(PluginInfoRecord* info) {
    if (!info || info->Size != sizeof *info) return KM_E_FAIL;
    if (MisbehavingConfig.Where == InGetPluginInfo && !misbehaving::Misbehave(nullptr, 0)) return KM_E_FAIL;
    char description[64];
    std::snprintf(description, sizeof description, "Misbehaving %s Reader", MisbehavingConfig.Name);
    return test_readers::FillPluginInfo(info, 2, KM_STREAM_VIDEO, description, "Misbehaving(*.bad)|*.bad");
}

extern "C" KOMRI_EXPORT uint32_t kmGetPluginFunc(PluginFunctionTable* table) {
    return test_readers::FillFunctionTable(table, &misbehaving::Open, &misbehaving::Close, &misbehaving::QueryFileInfo,
                                           &misbehaving::QueryStreamInfo, &misbehaving::Read);
}
