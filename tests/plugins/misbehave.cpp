// A reader library that breaks its word, for tests of what a job tells: it
// opens "*.misbehave" files of "key=value" lines and announces frames= frames
// of 16 x 16 at 10 fps and samples= samples of 8 kHz mono 16-bit audio, but
// fails the reads of the first failed= frames and delivers only delivered=
// samples. With open_ms= its Open takes that long, after writing "open" to the
// file named by $KOMRI_TEST_PLUGIN_LOG.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ReaderExports.h"

namespace {

constexpr uint32_t Side = 16;

struct TMisbehavingFile {
    uint64_t Frames = 0, FailedFrames = 0, Samples = 0, Delivered = 0;
};

bool HasOurExtension(const char* name) {
    const size_t n = std::strlen(name);
    return n >= 10 && std::strcmp(name + n - 10, ".misbehave") == 0;
}

void Pause(unsigned long milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

uint32_t Open(const char* name, KMHandle* handle) {
    if (!name || !handle || !HasOurExtension(name)) return KM_E_FAIL;
    std::FILE* f = std::fopen(name, "r");
    if (!f) return KM_E_FAIL;
    TMisbehavingFile file;
    unsigned long openMs = 0;
    char key[32];
    unsigned long long value;
    while (std::fscanf(f, " %31[a-z_]=%llu", key, &value) == 2) {
        if (!std::strcmp(key, "frames")) file.Frames = value;
        if (!std::strcmp(key, "failed")) file.FailedFrames = value;
        if (!std::strcmp(key, "samples")) file.Samples = value;
        if (!std::strcmp(key, "delivered")) file.Delivered = value;
        if (!std::strcmp(key, "open_ms")) openMs = static_cast<unsigned long>(value);
    }
    std::fclose(f);
    if (openMs) {
        if (const char* log = std::getenv("KOMRI_TEST_PLUGIN_LOG")) {
            if (std::FILE* l = std::fopen(log, "a")) {
                std::fputs("open\n", l);
                std::fclose(l);
            }
        }
        Pause(openMs);
    }
    auto* opened = new (std::nothrow) TMisbehavingFile(file);
    if (!opened) return KM_E_FAIL;
    *handle = reinterpret_cast<KMHandle>(opened);
    return 0;
}

uint32_t Close(KMHandle handle) {
    delete reinterpret_cast<TMisbehavingFile*>(handle);
    return 0;
}

uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
    if (!handle || !info || info->Size != sizeof *info) return KM_E_FAIL;
    const auto& file = *reinterpret_cast<TMisbehavingFile*>(handle);
    info->Streams = (file.Frames ? KM_STREAM_VIDEO : 0) | (file.Samples ? KM_STREAM_AUDIO : 0);
    return 0;
}

uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
    if (!handle || !info) return KM_E_FAIL;
    const auto& file = *reinterpret_cast<TMisbehavingFile*>(handle);
    if (type == KM_STREAM_VIDEO) {
        auto* v = static_cast<VideoStreamInfoRecord*>(info);
        if (v->Size != sizeof *v) return KM_E_FAIL;
        *v = {sizeof *v, file.Frames, 10, 1, Side, Side, 24};
        return 0;
    }
    if (type != KM_STREAM_AUDIO) return KM_E_FAIL;
    auto* a = static_cast<AudioStreamInfoRecord*>(info);
    if (a->Size != sizeof *a) return KM_E_FAIL;
    *a = {sizeof *a, file.Samples, 8000, 1, 1, 16, 2};
    return 0;
}

uint32_t Read(KMHandle handle, uint32_t type, void* request) {
    if (!handle || !request) return KM_E_FAIL;
    const auto& file = *reinterpret_cast<TMisbehavingFile*>(handle);
    if (type == KM_STREAM_VIDEO) {
        auto* r = static_cast<VideoReadRequest*>(request);
        if (r->Size > sizeof *r || r->FrameNumber < file.FailedFrames) return KM_E_FAIL;
        for (uint32_t y = 0; y < Side; ++y)
            std::memset(static_cast<uint8_t*>(r->Buffer) + ptrdiff_t(y) * r->Pitch, static_cast<int>(r->FrameNumber), Side * 3);
        return 0;
    }
    if (type != KM_STREAM_AUDIO) return KM_E_FAIL;
    auto* r = static_cast<AudioReadRequest*>(request);
    if (r->Size > sizeof *r || !r->Buffer || r->SamplePosition >= file.Delivered) return KM_E_FAIL;
    uint64_t n = r->SampleCount;
    if (n > r->BufferSize / 2) n = r->BufferSize / 2;
    if (n > file.Delivered - r->SamplePosition) n = file.Delivered - r->SamplePosition;
    std::memset(r->Buffer, 0, static_cast<size_t>(n) * 2);
    r->SamplesRead = static_cast<uint32_t>(n);
    return 0;
}

}  // namespace

KOMRI_TEST_READER_EXPORTS("Misbehaving reader (tests)", "Misbehaving(*.misbehave)|*.misbehave")
