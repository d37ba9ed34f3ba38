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

// Writes to standard error only when KOMRI_DEBUG is set.
void OutputDebugStringA(const char* text);
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
