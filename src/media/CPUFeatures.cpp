#include "media/CPUFeatures.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

TCPUFeatures EnabledFeatures;
int32_t ClampTable[4097];

namespace {

int InitCount = 0;

bool DetectMMX() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 1) return false;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (edx & (1u << 23)) != 0;
#else
    return false;
#endif
}

// Filled before main: the pixel code may run from any start-up order.
struct AutoInit {
    AutoInit() { InitializeCPUFeatures(); }
} autoInit;

}  // namespace

void InitializeCPUFeatures() {
    if (InitCount++ != 0) return;
    for (int i = 0; i <= 4096; ++i) {
        int v = i - ClampTableOffset;
        ClampTable[i] = v < 0 ? 0 : (v > 255 ? 255 : v);
    }
    EnabledFeatures.MMX = DetectMMX();
}

void FastCopy(const void* source, void* destination, int64_t count) {
    // The vector path of the original is the compiler's memcpy here; results are identical.
    if (count <= 0) return;
    std::memcpy(destination, source, static_cast<size_t>(count));
}
