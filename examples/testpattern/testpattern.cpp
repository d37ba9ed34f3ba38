// testpattern.kmp: a KOMRI reader library that serves a synthetic video and
// audio stream described by a small text file (*.kmtest). Every byte it
// delivers follows from the frame or sample position by a fixed formula (see
// README.md), so a program that converts such a file can check its output.
//
// It is also the model for writing a reader library:
// - export kmGetPluginInfo, kmGetPluginFunc and (optionally) kmGetPluginFuncEx
//   with C linkage and default visibility; everything else stays hidden;
// - check every record's Size: information records and the function table
//   must be exactly sizeof, read requests may be smaller but not larger;
// - report every failure with a nonzero status and never let an exception
//   leave an entry point;
// - keep no state between loads: the library is unloaded whenever no file of
//   it is open.

#include <komri/plugin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace {

constexpr const char* Description = "KOMRI Test Pattern Reader";
constexpr const char* FileFilter = "Test Pattern(*.kmtest)|*.kmtest";

// A description is a few short lines; anything longer is not one.
constexpr size_t MaxDescriptionBytes = 4096;

// Limits that keep every size the caller derives (row, image, byte rates) in range.
constexpr uint64_t MaxSide = 32768;
constexpr uint64_t MaxImageBytes = 0x7FFFFFFF;
constexpr uint64_t MaxLength = uint64_t(1) << 40;
constexpr uint64_t MaxAudioRate = 1000000;
constexpr uint64_t MaxChannels = 32;

// Pixel (x, y) of frame i, y counted from the top row:
//   t = (x + 2y + 3i) mod 256,  blue = t,  green = (t + 85) mod 256,  red = (t + 170) mod 256.
constexpr uint32_t RowStep = 2;
constexpr uint32_t FrameStep = 3;
constexpr uint8_t GreenOffset = 85;
constexpr uint8_t RedOffset = 170;

struct TPatternDescription {
    bool HasVideo = false;
    uint32_t Width = 0, Height = 0, Rate = 0, Scale = 1;
    uint64_t Frames = 0;
    bool HasAudio = false;
    uint32_t AudioRate = 0, Channels = 0, Bits = 0;
    uint64_t Samples = 0;
};

// ---------------------------------------------------------------------------
// The *.kmtest text: lines "key=value", blank lines and "#" comments allowed.

struct TKey {
    const char* Name;
    bool Video;  // belongs to the video stream (else audio)
    bool Optional;
    uint64_t Min, Max;
};

constexpr TKey Keys[] = {
    {"width", true, false, 1, MaxSide},       {"height", true, false, 1, MaxSide},
    {"frames", true, false, 1, MaxLength},    {"rate", true, false, 1, UINT32_MAX},
    {"scale", true, true, 1, UINT32_MAX},     {"audio_rate", false, false, 1, MaxAudioRate},
    {"channels", false, false, 1, MaxChannels}, {"bits", false, false, 8, 32},
    {"samples", false, false, 1, MaxLength},
};
constexpr size_t KeyCount = sizeof Keys / sizeof Keys[0];

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void TrimRange(const char*& begin, const char*& end) {
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
}

bool ParseNumber(const char* begin, const char* end, uint64_t max, uint64_t& value) {
    if (begin == end) return false;
    value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

bool ParseDescription(const char* text, size_t length, TPatternDescription& out) {
    uint64_t values[KeyCount] = {};
    bool seen[KeyCount] = {};
    const char* end = text + length;
    for (const char* line = text; line < end;) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        if (!lineEnd) lineEnd = end;
        const char* b = line;
        const char* e = lineEnd;
        line = lineEnd + 1;
        TrimRange(b, e);
        if (b == e || *b == '#') continue;
        const char* eq = static_cast<const char*>(std::memchr(b, '=', static_cast<size_t>(e - b)));
        if (!eq) return false;
        const char* keyBegin = b;
        const char* keyEnd = eq;
        const char* valueBegin = eq + 1;
        const char* valueEnd = e;
        TrimRange(keyBegin, keyEnd);
        TrimRange(valueBegin, valueEnd);
        size_t k = 0;
        while (k < KeyCount && !(std::strlen(Keys[k].Name) == static_cast<size_t>(keyEnd - keyBegin) &&
                                 std::memcmp(Keys[k].Name, keyBegin, static_cast<size_t>(keyEnd - keyBegin)) == 0))
            ++k;
        if (k == KeyCount || seen[k]) return false;  // unknown or repeated key
        if (!ParseNumber(valueBegin, valueEnd, Keys[k].Max, values[k]) || values[k] < Keys[k].Min) return false;
        seen[k] = true;
    }

    // A stream is present when its values are given; a stream given only in part is an error.
    for (int video = 0; video < 2; ++video) {
        size_t required = 0, given = 0;
        for (size_t k = 0; k < KeyCount; ++k) {
            if (Keys[k].Video != (video == 1) || Keys[k].Optional) continue;
            ++required;
            given += seen[k] ? 1 : 0;
        }
        bool optionalGiven = false;
        for (size_t k = 0; k < KeyCount; ++k)
            if (Keys[k].Video == (video == 1) && Keys[k].Optional && seen[k]) optionalGiven = true;
        if (given != 0 && given != required) return false;
        if (given == 0 && optionalGiven) return false;
        if (video == 1)
            out.HasVideo = given != 0;
        else
            out.HasAudio = given != 0;
    }
    if (!out.HasVideo && !out.HasAudio) return false;

    auto value = [&](const char* name, uint64_t fallback) {
        for (size_t k = 0; k < KeyCount; ++k)
            if (std::strcmp(Keys[k].Name, name) == 0) return seen[k] ? values[k] : fallback;
        return fallback;
    };
    if (out.HasVideo) {
        out.Width = static_cast<uint32_t>(value("width", 0));
        out.Height = static_cast<uint32_t>(value("height", 0));
        out.Frames = value("frames", 0);
        out.Rate = static_cast<uint32_t>(value("rate", 0));
        out.Scale = static_cast<uint32_t>(value("scale", 1));
        // The caller's bitmap rows are rounded up to 32 bits.
        uint64_t rowBytes = (uint64_t(out.Width) * 3 + 3) & ~uint64_t(3);
        if (rowBytes * out.Height > MaxImageBytes) return false;
    }
    if (out.HasAudio) {
        out.AudioRate = static_cast<uint32_t>(value("audio_rate", 0));
        out.Channels = static_cast<uint32_t>(value("channels", 0));
        out.Bits = static_cast<uint32_t>(value("bits", 0));
        out.Samples = value("samples", 0);
        if (out.Bits % 8 != 0) return false;
    }
    return true;
}

bool LoadDescription(const char* fileName, TPatternDescription& out) {
    std::FILE* f = std::fopen(fileName, "rb");
    if (!f) return false;
    char text[MaxDescriptionBytes + 1];
    size_t length = std::fread(text, 1, sizeof text, f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || length > MaxDescriptionBytes) return false;
    return ParseDescription(text, length, out);
}

// ---------------------------------------------------------------------------
// One open file

class TPatternFile {
public:
    explicit TPatternFile(const TPatternDescription& d) : FDesc(d) {
        if (!d.HasVideo) return;
        // Every row of every frame is a window of this strip of pixels, so a
        // frame costs one copy per row and no arithmetic per pixel.
        FStrip = std::make_unique<uint8_t[]>((size_t(d.Width) + 256) * 3);
        for (size_t k = 0; k < size_t(d.Width) + 256; ++k) {
            uint8_t t = static_cast<uint8_t>(k);
            FStrip[k * 3 + 0] = t;
            FStrip[k * 3 + 1] = static_cast<uint8_t>(t + GreenOffset);
            FStrip[k * 3 + 2] = static_cast<uint8_t>(t + RedOffset);
        }
    }

    uint32_t Streams() const {
        return (FDesc.HasVideo ? KM_STREAM_VIDEO : 0u) | (FDesc.HasAudio ? KM_STREAM_AUDIO : 0u);
    }

    void FillVideoInfo(VideoStreamInfoRecord& info) const {
        info.Length = FDesc.Frames;
        info.Rate = FDesc.Rate;
        info.Scale = FDesc.Scale;
        info.Width = FDesc.Width;
        info.Height = FDesc.Height;
        info.BitCount = 24;
    }

    void FillAudioInfo(AudioStreamInfoRecord& info) const {
        info.Length = FDesc.Samples;
        info.Rate = FDesc.AudioRate;
        info.Scale = 1;
        info.Channels = FDesc.Channels;
        info.BitsPerSample = FDesc.Bits;
        info.BlockAlign = BlockAlign();
    }

    uint32_t ReadVideo(const VideoReadRequest& request) const {
        const size_t rowBytes = size_t(FDesc.Width) * 3;
        const int64_t pitch = request.Pitch;
        if (request.FrameNumber >= FDesc.Frames || !request.Buffer) return KM_E_FAIL;
        if ((pitch < 0 ? -pitch : pitch) < static_cast<int64_t>(rowBytes)) return KM_E_FAIL;  // rows would overlap
        uint8_t* top = static_cast<uint8_t*>(request.Buffer);
        uint32_t start = static_cast<uint32_t>((request.FrameNumber % 256) * FrameStep);
        for (uint32_t y = 0; y < FDesc.Height; ++y) {
            uint32_t shift = (start + y * RowStep) & 255;
            std::memcpy(top + int64_t(y) * pitch, FStrip.get() + size_t(shift) * 3, rowBytes);
        }
        return 0;
    }

    uint32_t ReadAudio(AudioReadRequest& request) const {
        request.SamplesRead = 0;
        const uint64_t position = request.SamplePosition;
        if (position >= FDesc.Samples || request.SampleCount == 0) return 0;  // end of the stream
        const uint32_t block = BlockAlign();
        uint64_t count = request.SampleCount;
        if (count > FDesc.Samples - position) count = FDesc.Samples - position;
        if (count > request.BufferSize / block) count = request.BufferSize / block;
        if (count == 0 || !request.Buffer) return KM_E_FAIL;  // not even one sample frame fits

        // Sample of channel c at position p: (p * (2c + 1)) mod 2^bits, little-endian.
        const uint32_t bytes = FDesc.Bits / 8;
        const uint64_t mask = (uint64_t(1) << FDesc.Bits) - 1;
        uint8_t* out = static_cast<uint8_t*>(request.Buffer);
        for (uint64_t p = position; p < position + count; ++p)
            for (uint32_t c = 0; c < FDesc.Channels; ++c) {
                uint64_t v = (p * (2 * uint64_t(c) + 1)) & mask;
                for (uint32_t b = 0; b < bytes; ++b) *out++ = static_cast<uint8_t>(v >> (8 * b));
            }
        request.SamplesRead = static_cast<uint32_t>(count);
        return 0;
    }

private:
    uint32_t BlockAlign() const { return FDesc.Channels * (FDesc.Bits / 8); }

    TPatternDescription FDesc;
    std::unique_ptr<uint8_t[]> FStrip;
};

// Live handles: a stale or foreign handle is refused instead of used.
std::mutex HandleLock;
std::set<TPatternFile*> Handles;

TPatternFile* FindFile(KMHandle handle) {
    std::lock_guard<std::mutex> lock(HandleLock);
    auto it = Handles.find(reinterpret_cast<TPatternFile*>(handle));
    return it == Handles.end() ? nullptr : *it;
}

// Every entry point runs its body through this: no exception leaves the library.
template <class F>
uint32_t Guard(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return KM_E_FAIL;
    }
}

void CopyText(char* dest, size_t capacity, const char* text) {
    std::strncpy(dest, text, capacity - 1);
    dest[capacity - 1] = '\0';
}

// ---------------------------------------------------------------------------
// Per-file functions

uint32_t Open(const char* fileName, KMHandle* handle) {
    if (!fileName || !handle) return KM_E_FAIL;
    return Guard([&] {
        TPatternDescription desc;
        if (!LoadDescription(fileName, desc)) return KM_E_FAIL;
        auto file = std::make_unique<TPatternFile>(desc);
        std::lock_guard<std::mutex> lock(HandleLock);
        Handles.insert(file.get());
        *handle = reinterpret_cast<KMHandle>(file.release());
        return 0u;
    });
}

uint32_t Close(KMHandle handle) {
    if (handle == 0) return 0;
    return Guard([&] {
        TPatternFile* file = reinterpret_cast<TPatternFile*>(handle);
        {
            std::lock_guard<std::mutex> lock(HandleLock);
            if (Handles.erase(file) == 0) return KM_E_FAIL;
        }
        delete file;
        return 0u;
    });
}

uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
    TPatternFile* file = FindFile(handle);
    if (!file || !info || info->Size != sizeof(FileInfoRecord)) return KM_E_FAIL;
    info->Streams = file->Streams();
    return 0;
}

uint32_t QueryStreamInfo(KMHandle handle, uint32_t streamType, void* info) {
    TPatternFile* file = FindFile(handle);
    if (!file || !info || !(streamType == KM_STREAM_VIDEO || streamType == KM_STREAM_AUDIO) ||
        !(file->Streams() & streamType))
        return KM_E_FAIL;
    if (streamType == KM_STREAM_VIDEO) {
        auto* v = static_cast<VideoStreamInfoRecord*>(info);
        if (v->Size != sizeof(VideoStreamInfoRecord)) return KM_E_FAIL;
        file->FillVideoInfo(*v);
    } else {
        auto* a = static_cast<AudioStreamInfoRecord*>(info);
        if (a->Size != sizeof(AudioStreamInfoRecord)) return KM_E_FAIL;
        file->FillAudioInfo(*a);
    }
    return 0;
}

uint32_t Read(KMHandle handle, uint32_t streamType, void* request) {
    TPatternFile* file = FindFile(handle);
    if (!file || !request || !(streamType == KM_STREAM_VIDEO || streamType == KM_STREAM_AUDIO) ||
        !(file->Streams() & streamType))
        return KM_E_FAIL;
    return Guard([&] {
        if (streamType == KM_STREAM_VIDEO) {
            auto* v = static_cast<VideoReadRequest*>(request);
            if (v->Size > sizeof(VideoReadRequest)) return KM_E_FAIL;
            return file->ReadVideo(*v);
        }
        auto* a = static_cast<AudioReadRequest*>(request);
        if (a->Size > sizeof(AudioReadRequest)) return KM_E_FAIL;
        return file->ReadAudio(*a);
    });
}

// This reader has no options; ReadEx is Read.
uint32_t ReadEx(KMHandle handle, uint32_t streamType, void* request, const ReadOptionsRecord*) {
    return Read(handle, streamType, request);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exports

extern "C" KOMRI_EXPORT uint32_t kmGetPluginInfo(PluginInfoRecord* info) {
    if (!info || info->Size != sizeof(PluginInfoRecord)) return KM_E_FAIL;
    info->APIVersion = 2;
    info->PluginVersion = 1;
    info->StreamTypes = KM_STREAM_VIDEO | KM_STREAM_AUDIO;
    CopyText(info->Description, sizeof info->Description, Description);
    CopyText(info->FileFilter, sizeof info->FileFilter, FileFilter);
    return 0;
}

extern "C" KOMRI_EXPORT uint32_t kmGetPluginFunc(PluginFunctionTable* table) {
    if (!table || table->Size != sizeof(PluginFunctionTable)) return KM_E_FAIL;
    table->Open = &Open;
    table->Close = &Close;
    table->QueryFileInfo = &QueryFileInfo;
    table->QueryStreamInfo = &QueryStreamInfo;
    table->Read = &Read;
    return 0;
}

extern "C" KOMRI_EXPORT void* kmGetPluginFuncEx(uint32_t index) {
    switch (index) {
        case KM_FUNC_GETPLUGININFO: return reinterpret_cast<void*>(&kmGetPluginInfo);
        case KM_FUNC_GETPLUGINFUNC: return reinterpret_cast<void*>(&kmGetPluginFunc);
        case KM_FUNC_OPEN: return reinterpret_cast<void*>(&Open);
        case KM_FUNC_CLOSE: return reinterpret_cast<void*>(&Close);
        case KM_FUNC_QUERYFILEINFO: return reinterpret_cast<void*>(&QueryFileInfo);
        case KM_FUNC_QUERYSTREAMINFO: return reinterpret_cast<void*>(&QueryStreamInfo);
        case KM_FUNC_READ: return reinterpret_cast<void*>(&Read);
        case KM_FUNC_READEX: return reinterpret_cast<void*>(&ReadEx);
        default: return nullptr;
    }
}
