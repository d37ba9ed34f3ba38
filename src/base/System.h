// Small operating-system services: tick count, library loading, debug trace.
#pragma once

#include <cstdint>
#include <string>

// Milliseconds of a monotonic clock, wrapping at 2^32 like the system's tick count.
uint32_t GetTickCount();

// Dynamic libraries (dlopen with immediate binding and local symbols).
using HMODULE = void*;
HMODULE LoadLibraryA(const char* path);
void* GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);
// Text of the last failed library call (dlerror), for traces.
std::string LastLibraryError();

// The system's text for an error number (errno), as strerror gives it in the
// language of the program's messages.
std::string SystemErrorText(int error);
// message + " (" + the system's text + ")"; the message alone for error 0.
std::string WithSystemReason(const std::string& message, int error);

// Whether the debug trace is on: KOMRI_DEBUG set when the program started.
// Every debug output of the program, the libraries' included, asks this.
bool DebugTraceEnabled();
// Writes to standard error only when KOMRI_DEBUG is set.
void OutputDebugStringA(const char* text);
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
