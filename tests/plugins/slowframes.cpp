// A reader library for tests that must catch a conversion while it runs:
// it opens "*.slow" files ("FRAMES [SAMPLES]") and serves FRAMES frames of
// 16 x 16 whose bytes are all the frame number's low byte, and SAMPLES
// samples of 8 kHz mono 16-bit audio whose value is the position's low 16
// bits; every read takes 2 ms.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ReaderExports.h"

namespace {

constexpr uint32_t Side = 16;
constexpr long FrameNanoseconds = 2000000;

constexpr uint32_t AudioRate = 8000;

struct TSlowFile {
    uint64_t Frames;
    uint64_t Samples;
};

void Pause() {
    timespec pause{0, FrameNanoseconds};
    nanosleep(&pause, nullptr);
}

bool IsSlowName(const char* name) {
    size_t n = std::strlen(name);
    return n >= 5 && std::strcmp(name + n - 5, ".slow") == 0;
}

uint32_t Open(const char* name, KMHandle* handle) {
    if (!name || !handle || !IsSlowName(name)) return KM_E_FAIL;
    std::FILE* f = std::fopen(name, "r");
    if (!f) return KM_E_FAIL;
    unsigned long long frames = 0, samples = 0;
    int got = std::fscanf(f, "%llu %llu", &frames, &samples);
    std::fclose(f);
    if (got < 1 || frames == 0) return KM_E_FAIL;
    auto* file = new (std::nothrow) TSlowFile{frames, samples};
    if (!file) return KM_E_FAIL;
    *handle = reinterpret_cast<KMHandle>(file);
    return 0;
}

uint32_t Close(KMHandle handle) {
    delete reinterpret_cast<TSlowFile*>(handle);
    return 0;
}

uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
    if (!handle || !info || info->Size != sizeof *info) return KM_E_FAIL;
    info->Streams = KM_STREAM_VIDEO | (reinterpret_cast<TSlowFile*>(handle)->Samples ? KM_STREAM_AUDIO : 0);
    return 0;
}

uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
    if (!handle || !info) return KM_E_FAIL;
    const TSlowFile& file = *reinterpret_cast<TSlowFile*>(handle);
    if (type == KM_STREAM_AUDIO && file.Samples) {
        auto* a = static_cast<AudioStreamInfoRecord*>(info);
        if (a->Size != sizeof *a) return KM_E_FAIL;
        a->Length = file.Samples;
        a->Rate = AudioRate;
        a->Scale = 1;
        a->Channels = 1;
        a->BitsPerSample = 16;
        a->BlockAlign = 2;
        return 0;
    }
    if (type != KM_STREAM_VIDEO) return KM_E_FAIL;
    auto* v = static_cast<VideoStreamInfoRecord*>(info);
    if (v->Size != sizeof *v) return KM_E_FAIL;
    v->Length = file.Frames;
    v->Rate = 25;
    v->Scale = 1;
    v->Width = Side;
    v->Height = Side;
    v->BitCount = 24;
    return 0;
}

uint32_t Read(KMHandle handle, uint32_t type, void* request) {
    if (!handle || !request) return KM_E_FAIL;
    const TSlowFile& file = *reinterpret_cast<TSlowFile*>(handle);
    if (type == KM_STREAM_AUDIO && file.Samples) {
        auto* r = static_cast<AudioReadRequest*>(request);
        if (r->Size > sizeof *r || !r->Buffer || r->SamplePosition >= file.Samples) return KM_E_FAIL;
        Pause();
        uint64_t n = r->SampleCount;
        if (n > r->BufferSize / 2) n = r->BufferSize / 2;
        if (n > file.Samples - r->SamplePosition) n = file.Samples - r->SamplePosition;
        auto* out = static_cast<uint8_t*>(r->Buffer);
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t v = r->SamplePosition + k;
            out[2 * k] = static_cast<uint8_t>(v);
            out[2 * k + 1] = static_cast<uint8_t>(v >> 8);
        }
        r->SamplesRead = static_cast<uint32_t>(n);
        return 0;
    }
    if (type != KM_STREAM_VIDEO) return KM_E_FAIL;
    auto* r = static_cast<VideoReadRequest*>(request);
    if (r->Size > sizeof *r) return KM_E_FAIL;
    Pause();
    const int value = static_cast<uint8_t>(r->FrameNumber);
    for (uint32_t y = 0; y < Side; ++y) std::memset(static_cast<uint8_t*>(r->Buffer) + ptrdiff_t(y) * r->Pitch, value, Side * 3);
    return 0;
}

}  // namespace

KOMRI_TEST_READER_EXPORTS("Slow frames (tests)", "Slow frames(*.slow)|*.slow")
