// What the test readers do alike: the call log the tests read, the files
// they accept, the stream records and the pictures and samples they fill,
// and the records of their exports.
#pragma once

#include <komri/plugin.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace test_readers {

// Appends a line to the file named by $KOMRI_TEST_PLUGIN_LOG, if any.
inline void AppendToCallLog(const char* line) {
    const char* path = std::getenv("KOMRI_TEST_PLUGIN_LOG");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line);
        std::fclose(f);
    }
}

// Whether the first bytes of the file hold word as a whitespace-separated word.
inline bool FileHoldsWord(const char* fileName, const char* word, size_t bytes) {
    std::FILE* f = std::fopen(fileName, "rb");
    if (!f) return false;
    char text[4096];
    const size_t n = std::fread(text, 1, std::min(bytes, sizeof text - 1), f);
    std::fclose(f);
    text[n] = '\0';
    const size_t length = std::strlen(word);
    for (char* w = std::strtok(text, " \t\r\n"); w; w = std::strtok(nullptr, " \t\r\n"))
        if (std::strlen(w) == length && std::memcmp(w, word, length) == 0) return true;
    return false;
}

inline bool HasExtension(const char* name, const char* extension) {
    const size_t n = std::strlen(name), e = std::strlen(extension);
    return n >= e && std::strcmp(name + n - e, extension) == 0;
}

inline void SleepMilliseconds(unsigned long milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

// A handle to a copy of file, for Open; KM_E_FAIL when memory is short.
template <class TFile>
uint32_t NewHandle(const TFile& file, KMHandle* handle) {
    auto* opened = new (std::nothrow) TFile(file);
    if (!opened) return KM_E_FAIL;
    *handle = reinterpret_cast<KMHandle>(opened);
    return 0;
}

template <class TFile>
const TFile& FileOf(KMHandle handle) {
    return *reinterpret_cast<const TFile*>(handle);
}

// Close of a handle NewHandle made.
template <class TFile>
uint32_t DeleteHandle(KMHandle handle) {
    delete reinterpret_cast<TFile*>(handle);
    return 0;
}

// The record QueryStreamInfo was given, when it is one of that size.
template <class TRecord>
TRecord* RecordOf(void* info) {
    auto* record = static_cast<TRecord*>(info);
    return record && record->Size == sizeof *record ? record : nullptr;
}

// 24-bit frames of width x height at rate / scale frames a second.
inline void SetVideoInfo(VideoStreamInfoRecord& v, uint64_t frames, uint32_t rate, uint32_t width, uint32_t height,
                         uint32_t scale = 1) {
    v.Length = frames;
    v.Rate = rate;
    v.Scale = scale;
    v.Width = width;
    v.Height = height;
    v.BitCount = 24;
}

// PCM samples.
inline void SetAudioInfo(AudioStreamInfoRecord& a, uint64_t samples, uint32_t rate, uint32_t channels, uint32_t bits) {
    a.Length = samples;
    a.Rate = rate;
    a.Scale = 1;
    a.Channels = channels;
    a.BitsPerSample = bits;
    a.BlockAlign = channels * bits / 8;
}

// Every row of the requested picture, width pixels of 3 bytes, set to value.
inline void FillRows(const VideoReadRequest& r, uint32_t width, uint32_t height, uint8_t value) {
    for (uint32_t y = 0; y < height; ++y)
        std::memset(static_cast<uint8_t*>(r.Buffer) + int64_t(y) * r.Pitch, value, size_t(width) * 3);
}

// The blocks of an audio request to deliver: what was asked, at most what
// fits the buffer and what is left of the available ones.
inline uint32_t BlocksToDeliver(const AudioReadRequest& r, uint64_t available, uint32_t blockAlign) {
    const uint64_t left = r.SamplePosition < available ? available - r.SamplePosition : 0;
    return static_cast<uint32_t>(std::min<uint64_t>({r.SampleCount, r.BufferSize / blockAlign, left}));
}

inline uint32_t FillPluginInfo(PluginInfoRecord* info, uint32_t apiVersion, uint32_t streamTypes,
                               const char* description, const char* fileFilter) {
    if (!info || info->Size != sizeof *info) return KM_E_FAIL;
    info->APIVersion = apiVersion;
    info->PluginVersion = 1;
    info->StreamTypes = streamTypes;
    std::snprintf(info->Description, sizeof info->Description, "%s", description);
    std::snprintf(info->FileFilter, sizeof info->FileFilter, "%s", fileFilter);
    return 0;
}

inline uint32_t FillFunctionTable(PluginFunctionTable* table, KMOpenFunc open, KMCloseFunc close,
                                  KMQueryFileInfoFunc queryFileInfo, KMQueryStreamInfoFunc queryStreamInfo,
                                  KMReadFunc read) {
    if (!table || table->Size != sizeof *table) return KM_E_FAIL;
    table->Open = open;
    table->Close = close;
    table->QueryFileInfo = queryFileInfo;
    table->QueryStreamInfo = queryStreamInfo;
    table->Read = read;
    return 0;
}

}  // namespace test_readers
