#include "platform/avifile/AVIFile.h"

#include <atomic>

#include "platform/avifile/AVIFileInternal.h"

namespace {
std::atomic<int> InitCount{0};
}

void AVIFileInit() { ++InitCount; }

void AVIFileExit() {
    int n = InitCount.load();
    while (n > 0 && !InitCount.compare_exchange_weak(n, n - 1)) {
    }
}

int AVIFileInitCount() { return InitCount.load(); }

HRESULT AVIFileOpenA(IAVIFile** file, const char* path, uint32_t mode, const CLSID*) {
    if (!file || !path) return AVIERR_BADPARAM;
    *file = nullptr;
    if (mode & (OF_WRITE | OF_CREATE)) {
        // Only creating a new file is offered; the writer never appends.
        if ((mode & (OF_WRITE | OF_CREATE)) != (OF_WRITE | OF_CREATE)) return AVIERR_UNSUPPORTED;
        if (!CreateAVIFileWriter) return AVIERR_UNSUPPORTED;
        return CreateAVIFileWriter(path, file);
    }
    if (!OpenAVIFileReader) return AVIERR_UNSUPPORTED;
    return OpenAVIFileReader(path, file);
}
