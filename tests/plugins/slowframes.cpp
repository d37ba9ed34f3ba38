// A reader library for tests that must catch a conversion while it runs:
// it opens "*.slow" files ("FRAMES [SAMPLES]") and serves FRAMES frames of
// 16 x 16 whose bytes are all the frame number's low byte, and SAMPLES
// samples of 8 kHz mono 16-bit audio whose value is the position's low 16
// bits; every read takes 2 ms.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ReaderExports.h"

namespace {

constexpr uint32_t Side = 16;
constexpr unsigned long ReadMilliseconds = 2;

constexpr uint32_t AudioRate = 8000;

// What Open parsed. NewHandle puts a copy on the heap and the handle is its address, so it lives
// until Close. Reads leave it unchanged: each request brings its own position, so they can come in
// any order.
struct TSlowFile {
    uint64_t Frames;
    uint64_t Samples;
};

uint32_t Open(const char* name, KMHandle* handle) {
    if (!name || !handle || !test_readers::HasExtension(name, ".slow")) return KM_E_FAIL;
    std::FILE* f = std::fopen(name, "r");
    if (!f) return KM_E_FAIL;
    unsigned long long frames = 0, samples = 0;
    // One number is enough: "50" gives got 1 and leaves samples at 0, a file without audio. An
    // empty file gives EOF, which is negative and so also below 1.
    int got = std::fscanf(f, "%llu %llu", &frames, &samples);
    std::fclose(f);
    if (got < 1 || frames == 0) return KM_E_FAIL;
    return test_readers::NewHandle(TSlowFile{frames, samples}, handle);
}

uint32_t Close(KMHandle handle) { return test_readers::DeleteHandle<TSlowFile>(handle); }

uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
    if (!handle || !info || info->Size != sizeof *info) return KM_E_FAIL;
    info->Streams = KM_STREAM_VIDEO | (test_readers::FileOf<TSlowFile>(handle).Samples ? KM_STREAM_AUDIO : 0);
    return 0;
}

uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
    if (!handle || !info) return KM_E_FAIL;
    const TSlowFile& file = test_readers::FileOf<TSlowFile>(handle);
    // Without samples an audio query drops through to the type check below and is refused, in line
    // with the streams QueryFileInfo reports.
    if (type == KM_STREAM_AUDIO && file.Samples) {
        auto* a = test_readers::RecordOf<AudioStreamInfoRecord>(info);
        if (!a) return KM_E_FAIL;
        test_readers::SetAudioInfo(*a, file.Samples, AudioRate, 1, 16);
        return 0;
    }
    if (type != KM_STREAM_VIDEO) return KM_E_FAIL;
    auto* v = test_readers::RecordOf<VideoStreamInfoRecord>(info);
    if (!v) return KM_E_FAIL;
    test_readers::SetVideoInfo(*v, file.Frames, 25, Side, Side);
    return 0;
}

uint32_t Read(KMHandle handle, uint32_t type, void* request) {
    if (!handle || !request) return KM_E_FAIL;
    const TSlowFile& file = test_readers::FileOf<TSlowFile>(handle);
    if (type == KM_STREAM_AUDIO && file.Samples) {
        auto* r = static_cast<AudioReadRequest*>(request);
        if (r->Size > sizeof *r || !r->Buffer || r->SamplePosition >= file.Samples) return KM_E_FAIL;
        // Slept only after the checks, so a refused request answers at once.
        test_readers::SleepMilliseconds(ReadMilliseconds);
        // A block is 2 bytes, one mono 16-bit sample. With 100 samples in the file, a request for
        // 50 at position 90 with a 64-byte buffer gets min(50, 32, 10) = 10.
        const uint32_t n = test_readers::BlocksToDeliver(*r, file.Samples, 2);
        auto* out = static_cast<uint8_t*>(r->Buffer);
        for (uint64_t k = 0; k < n; ++k) {
            const uint64_t v = r->SamplePosition + k;
            // Low byte first: position 300 (0x012C) is stored as 0x2C, 0x01. Values repeat after
            // 65536 samples.
            out[2 * k] = static_cast<uint8_t>(v);
            out[2 * k + 1] = static_cast<uint8_t>(v >> 8);
        }
        r->SamplesRead = n;
        return 0;
    }
    if (type != KM_STREAM_VIDEO) return KM_E_FAIL;
    auto* r = static_cast<VideoReadRequest*>(request);
    if (r->Size > sizeof *r) return KM_E_FAIL;
    test_readers::SleepMilliseconds(ReadMilliseconds);
    // The cast wraps, so frame 256 looks like frame 0.
    test_readers::FillRows(*r, Side, Side, static_cast<uint8_t>(r->FrameNumber));
    return 0;
}

}  // namespace

// Stands after the namespace because the macro names Open, Close and the others unqualified.
KOMRI_TEST_READER_EXPORTS("Slow frames (tests)", "Slow frames(*.slow)|*.slow")
