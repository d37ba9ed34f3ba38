// A reader library that breaks its word, for tests of what a job tells: it
// opens "*.misbehave" files of "key=value" lines and announces frames= frames
// of 16 x 16 at 10 fps and samples= samples of 8 kHz mono 16-bit audio, but
// fails the reads of the first failed= frames and delivers only delivered=
// samples. With open_ms= its Open takes that long, after writing "open" to the
// file named by $KOMRI_TEST_PLUGIN_LOG.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ReaderExports.h"

namespace {

constexpr uint32_t Side = 16;

struct TMisbehavingFile {
    uint64_t Frames = 0, FailedFrames = 0, Samples = 0, Delivered = 0;
};

uint32_t Open(const char* name, KMHandle* handle) {
    if (!name || !handle || !test_readers::HasExtension(name, ".misbehave")) return KM_E_FAIL;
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
        test_readers::AppendToCallLog("open");
        test_readers::SleepMilliseconds(openMs);
    }
    return test_readers::NewHandle(file, handle);
}

uint32_t Close(KMHandle handle) { return test_readers::DeleteHandle<TMisbehavingFile>(handle); }

uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
    if (!handle || !info || info->Size != sizeof *info) return KM_E_FAIL;
    const auto& file = test_readers::FileOf<TMisbehavingFile>(handle);
    info->Streams = (file.Frames ? KM_STREAM_VIDEO : 0) | (file.Samples ? KM_STREAM_AUDIO : 0);
    return 0;
}

uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
    if (!handle || !info) return KM_E_FAIL;
    const auto& file = test_readers::FileOf<TMisbehavingFile>(handle);
    if (type == KM_STREAM_VIDEO) {
        auto* v = test_readers::RecordOf<VideoStreamInfoRecord>(info);
        if (!v) return KM_E_FAIL;
        test_readers::SetVideoInfo(*v, file.Frames, 10, Side, Side);
        return 0;
    }
    if (type != KM_STREAM_AUDIO) return KM_E_FAIL;
    auto* a = test_readers::RecordOf<AudioStreamInfoRecord>(info);
    if (!a) return KM_E_FAIL;
    test_readers::SetAudioInfo(*a, file.Samples, 8000, 1, 16);
    return 0;
}

uint32_t Read(KMHandle handle, uint32_t type, void* request) {
    if (!handle || !request) return KM_E_FAIL;
    const auto& file = test_readers::FileOf<TMisbehavingFile>(handle);
    if (type == KM_STREAM_VIDEO) {
        auto* r = static_cast<VideoReadRequest*>(request);
        if (r->Size > sizeof *r || r->FrameNumber < file.FailedFrames) return KM_E_FAIL;
        test_readers::FillRows(*r, Side, Side, static_cast<uint8_t>(r->FrameNumber));
        return 0;
    }
    if (type != KM_STREAM_AUDIO) return KM_E_FAIL;
    auto* r = static_cast<AudioReadRequest*>(request);
    if (r->Size > sizeof *r || !r->Buffer || r->SamplePosition >= file.Delivered) return KM_E_FAIL;
    const uint32_t n = test_readers::BlocksToDeliver(*r, file.Delivered, 2);
    std::memset(r->Buffer, 0, static_cast<size_t>(n) * 2);
    r->SamplesRead = n;
    return 0;
}

}  // namespace

KOMRI_TEST_READER_EXPORTS("Misbehaving reader (tests)", "Misbehaving(*.misbehave)|*.misbehave")
