// A reader library for tests that must catch a conversion while it runs:
// it opens "*.slow" files and serves 16 x 16 grey frames, as many as the
// file's text says, taking 2 ms to deliver each.
#include <komri/plugin.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t Side = 16;
constexpr long FrameNanoseconds = 2000000;

struct TSlowFile {
    uint64_t Frames;
};

bool IsSlowName(const char* name) {
    size_t n = std::strlen(name);
    return n >= 5 && std::strcmp(name + n - 5, ".slow") == 0;
}

uint32_t Open(const char* name, KMHandle* handle) {
    if (!name || !handle || !IsSlowName(name)) return KM_E_FAIL;
    std::FILE* f = std::fopen(name, "r");
    if (!f) return KM_E_FAIL;
    unsigned long long frames = 0;
    int got = std::fscanf(f, "%llu", &frames);
    std::fclose(f);
    if (got != 1 || frames == 0) return KM_E_FAIL;
    auto* file = new (std::nothrow) TSlowFile{frames};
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
    info->Streams = KM_STREAM_VIDEO;
    return 0;
}

uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
    if (!handle || !info || type != KM_STREAM_VIDEO) return KM_E_FAIL;
    auto* v = static_cast<VideoStreamInfoRecord*>(info);
    if (v->Size != sizeof *v) return KM_E_FAIL;
    v->Length = reinterpret_cast<TSlowFile*>(handle)->Frames;
    v->Rate = 25;
    v->Scale = 1;
    v->Width = Side;
    v->Height = Side;
    v->BitCount = 24;
    return 0;
}

uint32_t Read(KMHandle handle, uint32_t type, void* request) {
    if (!handle || !request || type != KM_STREAM_VIDEO) return KM_E_FAIL;
    auto* r = static_cast<VideoReadRequest*>(request);
    if (r->Size > sizeof *r) return KM_E_FAIL;
    timespec pause{0, FrameNanoseconds};
    nanosleep(&pause, nullptr);
    for (uint32_t y = 0; y < Side; ++y) std::memset(static_cast<uint8_t*>(r->Buffer) + ptrdiff_t(y) * r->Pitch, 0x80, Side * 3);
    return 0;
}

}  // namespace

extern "C" {

KM_EXPORT uint32_t kmGetPluginInfo(PluginInfoRecord* info) {
    if (!info || info->Size != sizeof *info) return KM_E_FAIL;
    info->APIVersion = 1;
    info->PluginVersion = 1;
    info->StreamTypes = KM_STREAM_VIDEO;
    std::snprintf(info->Description, sizeof info->Description, "%s", "Slow frames (tests)");
    std::snprintf(info->FileFilter, sizeof info->FileFilter, "%s", "Slow frames(*.slow)|*.slow");
    return 0;
}

KM_EXPORT uint32_t kmGetPluginFunc(PluginFunctionTable* table) {
    if (!table || table->Size != sizeof *table) return KM_E_FAIL;
    table->Open = Open;
    table->Close = Close;
    table->QueryFileInfo = QueryFileInfo;
    table->QueryStreamInfo = QueryStreamInfo;
    table->Read = Read;
    return 0;
}

}  // extern "C"
