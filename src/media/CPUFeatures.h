// Process-wide values for the pixel code, prepared once at start-up.
#pragma once

#include <cstdint>

struct TCPUFeatures {
    bool MMX = false;
};

// Filled by InitializeCPUFeatures; read-only afterwards.
extern TCPUFeatures EnabledFeatures;

// Entry v + 2048 clamps v in [-2048, 2048] to 0..255.
inline constexpr int ClampTableOffset = 2048;
extern int32_t ClampTable[4097];

// Start-up: fills ClampTable and detects the features; a second call does nothing.
void InitializeCPUFeatures();

// Copies count bytes between non-overlapping ranges; nothing when count <= 0.
void FastCopy(const void* source, void* destination, int64_t count);
