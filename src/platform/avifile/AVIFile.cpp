/*
 * Keeps the library's use count, sends each open request to the writer or the reader by its mode
 * bits, and tells codec packets from block runs in audio streams by format tag and sample size.
 */
#include "platform/avifile/AVIFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/avifile/AVIFileInternal.h"

namespace {
std::atomic<int> InitCount{0};
}

void AVIFileInit() { ++InitCount; }

void AVIFileExit() {
    int n = InitCount.load();
    // A failed exchange reloads n, so the test against zero is repeated and surplus exits leave
    // the count at 0.
    while (n > 0 && !InitCount.compare_exchange_weak(n, n - 1)) {
    }
}

int AVIFileInitCount() { return InitCount.load(); }

HRESULT AVIFileOpenA(IAVIFile** file, const char* path, uint32_t mode, const CLSID*) {
    if (!file || !path) return AVIERR_BADPARAM;
    *file = nullptr;
    // Both bits are needed: 0x1001 creates, 0x0001 or 0x1000 alone is refused, and 0x0020 by
    // itself goes to the reader.
    if (mode & (OF_WRITE | OF_CREATE)) {
        // Only creating a new file is offered; the writer never appends.
        if ((mode & (OF_WRITE | OF_CREATE)) != (OF_WRITE | OF_CREATE)) return AVIERR_UNSUPPORTED;
        return CreateAVIFileWriter(path, file);
    }
    return OpenAVIFileReader(path, file);
}

bool AudioChunksArePackets(const void* format, size_t formatSize, uint32_t storedSampleSize,
                           const std::function<bool()>& chunksAreWholeBlocks) {
    WAVEFORMATEXTENSIBLE wave{};
    // A shorter format leaves the remaining fields zero; a longer one is cut off.
    std::memcpy(&wave, format, std::min(formatSize, sizeof wave));
    uint32_t tag = wave.Format.wFormatTag;
    // An extensible format names its coding in the first bytes of its sub-format.
    if (tag == WAVE_FORMAT_EXTENSIBLE && formatSize >= sizeof wave && wave.Format.cbSize >= sizeof wave - sizeof(WAVEFORMATEX))
        tag = wave.SubFormat.Data1;
    const bool plainSamples =
        tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT || tag == WAVE_FORMAT_ALAW || tag == WAVE_FORMAT_MULAW;
    if (plainSamples || formatSize < sizeof(WAVEFORMAT)) return false;
    return storedSampleSize == 0 || !chunksAreWholeBlocks();
}
