/*
 * Wraps the clock, the dynamic loader, system error texts and the debug trace in small functions.
 * A failed load keeps its error text per thread for LastLibraryError and also traces it.
 */
#include "base/System.h"

#include <dlfcn.h>
#include <time.h>

#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "base/Format.h"
#include "base/Messages.h"

uint32_t GetTickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // The cast drops the high bits, so 4294967296 ms reads as 0; an unsigned difference of two
    // ticks stays right across the wrap.
    return static_cast<uint32_t>(ms);
}

namespace {
// A later successful load does not clear this text, so it means something only right after a
// failure on the same thread.
thread_local std::string LastDlError;
}

HMODULE LoadLibraryA(const char* path) {
    // dlopen takes an empty name as the program itself; a library path is never empty.
    if (!path || !*path) {
        LastDlError = "empty library path";
        return nullptr;
    }
    void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror clears its message once it is read, so the text is copied at once.
        const char* e = dlerror();
        LastDlError = e ? e : "";
        DebugTrace("LoadLibrary %s: %s", path, LastDlError.c_str());
    }
    return h;
}

void* GetProcAddress(HMODULE module, const char* name) {
    if (!module) return nullptr;
    dlerror();
    return dlsym(module, name);
}

bool FreeLibrary(HMODULE module) { return module && dlclose(module) == 0; }

std::string LastLibraryError() { return LastDlError; }

std::string SystemErrorText(int error) {
    // In the language of the program's messages, where the C library has it.
    const char* text = strerror_l(error, SystemMessagesLocale());
    return text ? text : "";
}

std::string WithSystemReason(const std::string& message, int error) {
    if (error == 0) return message;
    return message + " (" + SystemErrorText(error) + ")";
}

bool DebugTraceEnabled() {
    // The first call fixes the answer for the rest of the run.
    static const bool enabled = std::getenv("KOMRI_DEBUG") != nullptr;
    return enabled;
}

void OutputDebugStringA(const char* text) {
    if (DebugTraceEnabled() && text) std::fprintf(stderr, "%s\n", text);
}

void DebugTrace(const char* format, ...) {
    // Leaving early saves the formatting when the trace is off.
    if (!DebugTraceEnabled()) return;
    va_list args;
    va_start(args, format);
    std::string s = FormatV(format, args);
    va_end(args);
    OutputDebugStringA(s.c_str());
}
