// Video fixtures for decoding tests: AVI files made by the ffmpeg command,
// their first video stream taken apart by a small walker of the test's own
// (independent of the product's parser), and ffmpeg's own decoding of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/avifile/AVIFile.h"
#include "platform/vcm/VCM.h"

struct TAVIVideoFixture {
    std::vector<uint8_t> Format;             // the 'strf' block of the first video stream
    uint32_t Handler = 0, Rate = 0, Scale = 0;
    std::vector<std::vector<uint8_t>> Frames;  // chunk data in file order
    std::vector<bool> Keys;                  // key-frame flags from idx1 (all true without one)
    // Bytes of one of its pictures as packed bgr24 rows.
    size_t PictureBytes() const {
        const auto& h = *reinterpret_cast<const BITMAPINFOHEADER*>(Format.data());
        return size_t(h.biWidth) * 3 * size_t(h.biHeight < 0 ? -h.biHeight : h.biHeight);
    }
};

// Parses a plain RIFF AVI (one RIFF part); throws std::runtime_error when it cannot.
TAVIVideoFixture ReadAVIVideoFixture(const std::string& path);

// An MPEG-4 AVI of 64 x 48 testsrc pictures: 24 frames at 25 fps, a key frame
// every 8, no B-frames; its first video stream and ffmpeg's decoding of it
// (packed bgr24 rows, top row first). No pictures when ffmpeg cannot make it.
struct TMPEG4Clip {
    static constexpr int Width = 64, Height = 48, Frames = 24;
    TAVIVideoFixture Fixture;
    std::vector<std::vector<uint8_t>> Pictures;
};
TMPEG4Clip MakeMPEG4Clip(const std::string& path);

// The pictures an encoder is given from ffmpeg's testsrc2 at 25 fps in a
// pixel format, as packed bgr24 rows top first: picture i of a clip made
// from it is entry i.
std::vector<std::vector<uint8_t>> EncodedPictures(int width, int height, int frames,
                                                  const std::string& pixelFormat = "yuv420p");
// The frames of a file whose chunks with data hold one picture each: frame N
// shows the picture of the last chunk with data at or before it, the pictures
// taken in display order (empty before the first).
std::vector<std::vector<uint8_t>> FramesOfChunks(const TAVIVideoFixture& fixture,
                                                 const std::vector<std::vector<uint8_t>>& pictures);
// The encoded picture a decoded one is nearest to (for messages): its index.
size_t NearestPicture(const std::vector<uint8_t>& picture, const std::vector<std::vector<uint8_t>>& pictures);

// A fixture's chunks for a decompressor that reads ahead. Chunks listed in
// Unreadable fail; the reads are counted.
class TFixtureChunkSource : public TICChunkSource {
public:
    explicit TFixtureChunkSource(const TAVIVideoFixture& fixture) : FFixture(fixture) {}
    int64_t Length() override { return int64_t(FFixture.Frames.size()); }
    int64_t KeyAtOrBefore(int64_t position) override {
        for (int64_t i = std::min<int64_t>(position, Length() - 1); i >= 0; --i)
            if (FFixture.Keys[size_t(i)] && !FFixture.Frames[size_t(i)].empty()) return i;
        return -1;
    }
    bool ReadChunk(int64_t position, std::vector<uint8_t>& data, bool& key) override {
        {
            std::lock_guard<std::mutex> lock(FLogLock);
            FLog.push_back(position);
        }
        ++Reads;
        if (Unreadable.count(position)) return false;
        data = FFixture.Frames[size_t(position)];
        key = FFixture.Keys[size_t(position)];
        return true;
    }
    // The positions read so far, in the order read.
    std::vector<int64_t> Log() {
        std::lock_guard<std::mutex> lock(FLogLock);
        return FLog;
    }
    std::atomic<int> Reads{0};
    std::set<int64_t> Unreadable;

private:
    const TAVIVideoFixture& FFixture;
    std::mutex FLogLock;
    std::vector<int64_t> FLog;
};

// Rows of a picture in the other vertical order.
std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& picture, size_t rowBytes);

// Installs, for its lifetime, a driver under one FOURCC that forwards every
// message to the built-in decoder of another and counts the decompressions
// (of one frame each, also when reading ahead).
class TCountingCodec {
public:
    // only32Bits: refuses 24-bit output and prefers 32 bits.
    TCountingCodec(uint32_t installedFourCC, uint32_t realFourCC, bool only32Bits = false);
    ~TCountingCodec();
    TCountingCodec(const TCountingCodec&) = delete;
    TCountingCodec& operator=(const TCountingCodec&) = delete;
    int Decompressions() const { return *FCount; }
    void ResetCount() { *FCount = 0; }
    // Every decompression of the drivers open now fails; drivers opened later work.
    void FailOpenDrivers() {
        *FFail = true;
        FFail = std::make_shared<bool>(false);
    }

private:
    uint32_t FInstalled;
    std::shared_ptr<int> FCount = std::make_shared<int>(0);
    std::shared_ptr<std::shared_ptr<bool>> FFailSlot;
    std::shared_ptr<bool>& FFail;
};

// A video stream held in memory, answering only what the decompressor uses.
class TMemoryVideoStream : public TComObject<IAVIStream> {
public:
    TMemoryVideoStream(std::vector<uint8_t> format, std::vector<std::vector<uint8_t>> frames, std::vector<bool> keys)
        : FFormat(std::move(format)), FFrames(std::move(frames)), FKeys(std::move(keys)) {}
    HRESULT Create(intptr_t, intptr_t) override { return S_OK; }
    HRESULT Info(AVISTREAMINFOW* info, LONG size) override {
        if (size < LONG(sizeof *info)) return AVIERR_BUFFERTOOSMALL;
        *info = AVISTREAMINFOW{};
        info->fccType = FType;
        info->dwRate = 25;
        info->dwScale = 1;
        info->dwLength = uint32_t(FFrames.size());
        return S_OK;
    }
    LONG FindSample(LONG position, LONG flags) override {
        if ((flags & FIND_DIR) != FIND_PREV) return position;
        for (LONG i = std::min<LONG>(position, LONG(FFrames.size()) - 1); i >= 0; --i) {
            bool wanted = (flags & FIND_TYPE) == FIND_KEY ? FKeys[i] && !FFrames[i].empty() : !FFrames[i].empty();
            if (wanted) return i;
        }
        return -1;
    }
    HRESULT ReadFormat(LONG, void* format, LONG* size) override {
        if (!format || *size == 0) {
            *size = LONG(FFormat.size());
            return S_OK;
        }
        if (*size < LONG(FFormat.size())) return AVIERR_BUFFERTOOSMALL;
        std::memcpy(format, FFormat.data(), FFormat.size());
        *size = LONG(FFormat.size());
        return S_OK;
    }
    HRESULT SetFormat(LONG, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT Read(LONG start, LONG, void* buffer, LONG bufferSize, LONG* bytes, LONG* samples) override {
        if (start < 0 || start >= LONG(FFrames.size())) return AVIERR_BADPARAM;
        const auto& f = FFrames[start];
        if (buffer) {
            if (bufferSize < LONG(f.size())) return AVIERR_BUFFERTOOSMALL;
            std::memcpy(buffer, f.data(), f.size());
            ++Reads;
        }
        if (bytes) *bytes = LONG(f.size());
        if (samples) *samples = 1;
        return S_OK;
    }
    HRESULT Write(LONG, LONG, const void*, LONG, DWORD, LONG*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT Delete(LONG, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT ReadData(DWORD, void*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT WriteData(DWORD, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT SetInfo(AVISTREAMINFOW*, LONG) override { return AVIERR_UNSUPPORTED; }

    FOURCC FType = streamtypeVIDEO;
    std::atomic<int> Reads{0};

private:
    std::vector<uint8_t> FFormat;
    std::vector<std::vector<uint8_t>> FFrames;
    std::vector<bool> FKeys;
};

