// The reading side of the AVI-file library. libavformat's AVI demuxer reads the
// headers and the index; the chunks themselves are read straight from the file
// at the positions found, so every frame and every audio block is reached
// exactly, in any order.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "base/CodePage.h"
#include "platform/avifile/AVIFile.h"
#include "platform/FFmpegObjects.h"
#include "platform/avifile/AVIFileInternal.h"
#include "platform/FFmpegLog.h"

namespace {

inline constexpr DWORD AVIFILEINFO_HASINDEX = 0x10;
inline constexpr DWORD AVIFILECAPS_CANREAD = 0x01;
// Quality left to the codec's default.
inline constexpr DWORD DefaultQuality = 0xFFFFFFFFu;
// The demuxer appends this marker to the extradata of a bottom-up raw bitmap.
inline constexpr char BottomUpMarker[] = "BottomUp";  // 9 bytes with its NUL
inline constexpr size_t BottomUpMarkerSize = sizeof BottomUpMarker;

// One chunk of a stream: where its data lies in the file.
struct TChunk {
    int64_t Offset;
    uint32_t Size;
};

// One non-empty video frame: its position in the stream and its chunk.
struct TVideoFrame {
    int64_t Position;
    TChunk Chunk;
    bool Key;
};

// A palettised stream's colours (RGBQUADs) from a position on, as the
// demuxer gives them with the first packet after a palette change.
struct TPaletteEpoch {
    int64_t Position;
    std::vector<uint32_t> Colours;
};

// The open demuxer, shared by the file and its streams; one read at a time.
class TLavfSource {
public:
    explicit TLavfSource(TFormatPtr context) : FContext(std::move(context)), FFileSize(avio_size(FContext->pb)) {}

    AVFormatContext* Context() const { return FContext.get(); }
    // Whether the chunk lies inside the file (an index may point past a cut-off end).
    bool Holds(const TChunk& chunk) const {
        return chunk.Offset >= 0 && (FFileSize < 0 || chunk.Offset + static_cast<int64_t>(chunk.Size) <= FFileSize);
    }

    HRESULT ReadAt(int64_t offset, uint8_t* dest, uint32_t size) {
        std::lock_guard<std::mutex> lock(FLock);
        if (avio_seek(FContext->pb, offset, SEEK_SET) < 0) return AVIERR_FILEREAD;
        while (size > 0) {
            const int n = avio_read(FContext->pb, dest, static_cast<int>(std::min<uint32_t>(size, 1u << 30)));
            if (n <= 0) return AVIERR_FILEREAD;
            dest += n;
            size -= static_cast<uint32_t>(n);
        }
        return S_OK;
    }

private:
    TFormatPtr FContext;
    int64_t FFileSize;
    std::mutex FLock;
};

using TSourcePtr = std::shared_ptr<TLavfSource>;

// What both stream kinds share: header values, format block, the unsupported writers.
class TLavfStream : public TComObject<IAVIStream> {
public:
    const AVISTREAMINFOW& StreamInfo() const { return FInfo; }
    // Whether every sample has a 32-bit position.
    virtual bool FitsPositions() const { return true; }

    HRESULT Create(intptr_t, intptr_t) override { return AVIERR_UNSUPPORTED; }

    HRESULT Info(AVISTREAMINFOW* info, LONG size) override {
        if (!info) return AVIERR_BADPARAM;
        if (size < static_cast<LONG>(sizeof(AVISTREAMINFOW))) return AVIERR_BUFFERTOOSMALL;
        *info = FInfo;
        return S_OK;
    }

    HRESULT ReadFormat(LONG, void* format, LONG* size) override {
        if (!size) return AVIERR_BADPARAM;
        const LONG have = static_cast<LONG>(FFormat.size());
        if (!format || *size == 0) {
            *size = have;
            return S_OK;
        }
        if (*size < have) return AVIERR_BUFFERTOOSMALL;
        std::memcpy(format, FFormat.data(), FFormat.size());
        *size = have;
        return S_OK;
    }

    HRESULT SetFormat(LONG, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT Write(LONG, LONG, const void*, LONG, DWORD, LONG*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT Delete(LONG, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT ReadData(DWORD, void*, LONG*) override { return AVIERR_NODATA; }
    HRESULT WriteData(DWORD, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT SetInfo(AVISTREAMINFOW*, LONG) override { return AVIERR_UNSUPPORTED; }

protected:
    TLavfStream(TSourcePtr source, const AVStream& stream, std::vector<uint8_t> format)
        : FSource(std::move(source)), FFormat(std::move(format)) {
        std::memset(&FInfo, 0, sizeof FInfo);
        FInfo.dwQuality = DefaultQuality;
        if (const AVDictionaryEntry* title = av_dict_get(stream.metadata, "title", nullptr, 0)) {
            const std::u16string name = Utf8ToUtf16(title->value);
            const size_t n = std::min(name.size(), std::size(FInfo.szName) - 1);
            std::copy_n(name.begin(), n, FInfo.szName);
        }
    }

    // Common answer of FindSample for the format type: it never changes after the start.
    static LONG FindFormat(LONG position, LONG flags) {
        return ((flags & FIND_DIR) == FIND_NEXT && position >= 1) ? -1 : 0;
    }

    TSourcePtr FSource;
    std::vector<uint8_t> FFormat;
    AVISTREAMINFOW FInfo;
};

// A video stream: one chunk per frame; frames without a chunk are empty (dropped).
class TLavfVideoStream final : public TLavfStream {
public:
    // positions: the stream's index positions, dropped frames after the last chunk included.
    TLavfVideoStream(TSourcePtr source, const AVStream& stream, std::vector<uint8_t> format,
                     std::vector<TVideoFrame> frames, int64_t positions, std::vector<TPaletteEpoch> palettes)
        : TLavfStream(std::move(source), stream, std::move(format)),
          FFrames(std::move(frames)),
          FPalettes(std::move(palettes)) {
        uint32_t largest = 0;
        for (const TVideoFrame& f : FFrames) {
            largest = std::max(largest, f.Chunk.Size);
            if (f.Key) FKeyPositions.push_back(f.Position);
        }
        const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(FFormat.data());
        FInfo.fccType = streamtypeVIDEO;
        FInfo.fccHandler = header.biCompression;
        FInfo.dwScale = static_cast<DWORD>(stream.time_base.num);
        FInfo.dwRate = static_cast<DWORD>(stream.time_base.den);
        const int64_t last = FFrames.empty() ? 0 : FFrames.back().Position + 1;
        FInfo.dwLength = static_cast<DWORD>(std::clamp<int64_t>(std::max(last, positions), 0, 0x7FFFFFFF));
        FInfo.dwFormatChangeCount = static_cast<DWORD>(FPalettes.size());
        FInfo.dwSuggestedBufferSize = largest;
        FInfo.rcFrame = RECT32{0, 0, header.biWidth, static_cast<int32_t>(PictureRows(header))};
    }

    HRESULT Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead, LONG* samplesRead) override {
        return ComGuard([&]() -> HRESULT {
            if (start < 0 || static_cast<DWORD>(start) >= FInfo.dwLength || bufferSize < 0) return AVIERR_BADPARAM;
            const TVideoFrame* frame = Find(start);
            const uint32_t size = frame ? frame->Chunk.Size : 0;
            const LONG count = samples == 0 ? 0 : 1;
            if (!buffer || count == 0) {
                if (bytesRead) *bytesRead = count ? static_cast<LONG>(size) : 0;
                if (samplesRead) *samplesRead = count;
                return S_OK;
            }
            if (static_cast<uint32_t>(bufferSize) < size) {
                if (bytesRead) *bytesRead = static_cast<LONG>(size);
                if (samplesRead) *samplesRead = 0;
                return AVIERR_BUFFERTOOSMALL;
            }
            if (size > 0) {
                const HRESULT hr = FSource->ReadAt(frame->Chunk.Offset, static_cast<uint8_t*>(buffer), size);
                if (FAILED(hr)) return hr;
            }
            if (bytesRead) *bytesRead = static_cast<LONG>(size);
            if (samplesRead) *samplesRead = 1;
            return S_OK;
        });
    }

    LONG FindSample(LONG position, LONG flags) override {
        const LONG answer = flags & FIND_RET;
        if (answer != FIND_POS && answer != FIND_SIZE) return -1;
        LONG found;
        switch (flags & FIND_TYPE) {
            case FIND_FORMAT: found = FPalettes.empty() ? FindFormat(position, flags) : FindPalette(position, flags); break;
            case FIND_KEY: found = Search(FKeyPositions, position, flags); break;
            case FIND_ANY: found = Search(FramePositions(), position, flags); break;
            default: found = position;
        }
        if (answer == FIND_SIZE) {
            if (found < 0) return -1;
            const TVideoFrame* frame = Find(found);
            return frame ? static_cast<LONG>(frame->Chunk.Size) : 0;
        }
        return found;
    }

    // The format at a position: a palette that changes has the colours in force there.
    HRESULT ReadFormat(LONG position, void* format, LONG* size) override {
        const TPaletteEpoch* epoch = PaletteAt(position);
        if (!epoch || !size || !format || *size == 0) return TLavfStream::ReadFormat(position, format, size);
        HRESULT hr = TLavfStream::ReadFormat(position, format, size);
        if (FAILED(hr)) return hr;
        const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(FFormat.data());
        const size_t room = (FFormat.size() - std::min<size_t>(header.biSize, FFormat.size())) / 4;
        std::memcpy(static_cast<uint8_t*>(format) + header.biSize, epoch->Colours.data(),
                    4 * std::min(room, epoch->Colours.size()));
        return S_OK;
    }

private:
    // The palette in force at a position; null before the first change.
    const TPaletteEpoch* PaletteAt(int64_t position) const {
        auto it = std::upper_bound(FPalettes.begin(), FPalettes.end(), position,
                                   [](int64_t p, const TPaletteEpoch& e) { return p < e.Position; });
        return it == FPalettes.begin() ? nullptr : &*std::prev(it);
    }

    // Format changes: the start, then each palette change.
    LONG FindPalette(LONG position, LONG flags) const {
        std::vector<int64_t> changes{0};
        for (const TPaletteEpoch& e : FPalettes)
            if (e.Position > 0) changes.push_back(e.Position);
        return Search(changes, position, flags);
    }

    const TVideoFrame* Find(int64_t position) const {
        auto it = std::lower_bound(FFrames.begin(), FFrames.end(), position,
                                   [](const TVideoFrame& f, int64_t p) { return f.Position < p; });
        return (it != FFrames.end() && it->Position == position) ? &*it : nullptr;
    }

    const std::vector<int64_t>& FramePositions() {
        std::call_once(FFramePositionsBuilt, [&] {
            FFramePositions.reserve(FFrames.size());
            for (const TVideoFrame& f : FFrames) FFramePositions.push_back(f.Position);
        });
        return FFramePositions;
    }

    // The nearest listed position before or at (FIND_PREV, the default), or at
    // or after (FIND_NEXT; FIND_FROM_START searches forward from 0); −1 when none.
    LONG Search(const std::vector<int64_t>& positions, LONG position, LONG flags) const {
        const LONG direction = flags & FIND_DIR;
        if (direction & FIND_FROM_START) position = 0;
        if (direction & (FIND_NEXT | FIND_FROM_START)) {
            auto it = std::lower_bound(positions.begin(), positions.end(), static_cast<int64_t>(position));
            return it == positions.end() ? -1 : static_cast<LONG>(*it);
        }
        auto it = std::upper_bound(positions.begin(), positions.end(), static_cast<int64_t>(position));
        return it == positions.begin() ? -1 : static_cast<LONG>(*std::prev(it));
    }

    std::vector<TVideoFrame> FFrames;
    std::vector<TPaletteEpoch> FPalettes;
    std::vector<int64_t> FKeyPositions;
    std::vector<int64_t> FFramePositions;
    std::once_flag FFramePositionsBuilt;
};

// An audio stream: the chunks' bytes form one sequence of blocks of nBlockAlign
// bytes; a sample is one block, and a read may span chunks. Chunks that are
// packets of a codec (a frame each) are samples of their own instead, as the
// stored dwSampleSize of 0 says: dwSampleSize 0, one chunk a position.
class TLavfAudioStream final : public TLavfStream {
public:
    TLavfAudioStream(TSourcePtr source, const AVStream& stream, std::vector<uint8_t> format, std::vector<TChunk> chunks,
                     uint32_t storedSampleSize)
        : TLavfStream(std::move(source), stream, std::move(format)), FChunks(std::move(chunks)) {
        const auto& wave = *reinterpret_cast<const WAVEFORMAT*>(FFormat.data());
        FBlockBytes = std::max<uint32_t>(1, wave.nBlockAlign);
        uint32_t largest = 0;
        FChunkStarts.reserve(FChunks.size());
        for (const TChunk& c : FChunks) {
            FChunkStarts.push_back(FTotalBytes);
            FTotalBytes += c.Size;
            largest = std::max(largest, c.Size);
        }
        FInfo.fccType = streamtypeAUDIO;
        FPackets = AudioChunksArePackets(FFormat.data(), FFormat.size(), storedSampleSize, [&] {
            return std::all_of(FChunks.begin(), FChunks.end(), [&](const TChunk& c) { return c.Size % FBlockBytes == 0; });
        });
        if (FPackets) {
            // A packet a position, at the rate the stream header states.
            FInfo.dwScale = static_cast<DWORD>(stream.time_base.num);
            FInfo.dwRate = static_cast<DWORD>(stream.time_base.den);
            FInfo.dwLength = static_cast<DWORD>(FChunks.size());
            FInfo.dwSuggestedBufferSize = largest;
            FInfo.dwSampleSize = 0;
            return;
        }
        // Blocks per second, in the units of the format.
        if (wave.nAvgBytesPerSec > 0) {
            FInfo.dwScale = FBlockBytes;
            FInfo.dwRate = wave.nAvgBytesPerSec;
        } else {
            FInfo.dwScale = static_cast<DWORD>(stream.time_base.num);
            FInfo.dwRate = static_cast<DWORD>(stream.time_base.den);
        }
        FInfo.dwLength = static_cast<DWORD>(FTotalBytes / FBlockBytes);
        FInfo.dwSuggestedBufferSize = largest;
        FInfo.dwSampleSize = FBlockBytes;
    }

    bool FitsPositions() const override {
        return (FPackets ? static_cast<int64_t>(FChunks.size()) : FTotalBytes / FBlockBytes) <= 0x7FFFFFFF;
    }

    HRESULT Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead, LONG* samplesRead) override {
        if (FPackets) return ReadPacket(start, samples, buffer, bufferSize, bytesRead, samplesRead);
        return ComGuard([&]() -> HRESULT {
            const int64_t length = FInfo.dwLength;
            if (start < 0 || start > length || bufferSize < 0 || samples < AVISTREAMREAD_CONVENIENT)
                return AVIERR_BADPARAM;
            int64_t count = samples == AVISTREAMREAD_CONVENIENT ? length - start : std::min<int64_t>(samples, length - start);
            if (buffer) {
                // Only whole blocks are delivered.
                count = std::min<int64_t>(count, bufferSize / FBlockBytes);
                if (count == 0 && samples != 0 && start < length) {
                    if (bytesRead) *bytesRead = static_cast<LONG>(FBlockBytes);
                    if (samplesRead) *samplesRead = 0;
                    return AVIERR_BUFFERTOOSMALL;
                }
                const HRESULT hr = ReadBytes(start * FBlockBytes, count * FBlockBytes, static_cast<uint8_t*>(buffer));
                if (FAILED(hr)) return hr;
            }
            const int64_t bytes = count * FBlockBytes;
            if (bytes > 0x7FFFFFFF) return AVIERR_BADSIZE;
            if (bytesRead) *bytesRead = static_cast<LONG>(bytes);
            if (samplesRead) *samplesRead = static_cast<LONG>(count);
            return S_OK;
        });
    }

    LONG FindSample(LONG position, LONG flags) override {
        const LONG answer = flags & FIND_RET;
        if (answer != FIND_POS && answer != FIND_SIZE) return -1;
        const LONG length = static_cast<LONG>(FInfo.dwLength);
        LONG found;
        switch (flags & FIND_TYPE) {
            case FIND_FORMAT: found = FindFormat(position, flags); break;
            case FIND_KEY:
            case FIND_ANY: {
                // Every block stands alone.
                const LONG direction = flags & FIND_DIR;
                if (direction & FIND_FROM_START) position = 0;
                if (direction & (FIND_NEXT | FIND_FROM_START))
                    found = position >= length ? -1 : std::max<LONG>(position, 0);
                else
                    found = (position < 0 || length == 0) ? -1 : std::min<LONG>(position, length - 1);
                break;
            }
            default: found = position;
        }
        if (answer == FIND_SIZE) {
            if (found < 0) return -1;
            return static_cast<LONG>(FPackets ? FChunks[static_cast<size_t>(found)].Size : FBlockBytes);
        }
        return found;
    }

private:
    // One chunk, whole or not at all; no buffer (or no samples) asks for its size.
    HRESULT ReadPacket(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead, LONG* samplesRead) {
        return ComGuard([&]() -> HRESULT {
            if (start < 0 || static_cast<DWORD>(start) >= FInfo.dwLength || bufferSize < 0) return AVIERR_BADPARAM;
            const TChunk& chunk = FChunks[static_cast<size_t>(start)];
            const LONG count = samples == 0 ? 0 : 1;
            if (!buffer || count == 0) {
                if (bytesRead) *bytesRead = count ? static_cast<LONG>(chunk.Size) : 0;
                if (samplesRead) *samplesRead = count;
                return S_OK;
            }
            if (static_cast<uint32_t>(bufferSize) < chunk.Size) {
                if (bytesRead) *bytesRead = static_cast<LONG>(chunk.Size);
                if (samplesRead) *samplesRead = 0;
                return AVIERR_BUFFERTOOSMALL;
            }
            const HRESULT hr = FSource->ReadAt(chunk.Offset, static_cast<uint8_t*>(buffer), chunk.Size);
            if (FAILED(hr)) return hr;
            if (bytesRead) *bytesRead = static_cast<LONG>(chunk.Size);
            if (samplesRead) *samplesRead = 1;
            return S_OK;
        });
    }

    HRESULT ReadBytes(int64_t from, int64_t count, uint8_t* dest) const {
        auto it = std::upper_bound(FChunkStarts.begin(), FChunkStarts.end(), from);
        size_t index = static_cast<size_t>(std::distance(FChunkStarts.begin(), it)) - 1;
        while (count > 0) {
            const TChunk& chunk = FChunks[index];
            const int64_t skip = from - FChunkStarts[index];
            const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, chunk.Size - skip));
            const HRESULT hr = FSource->ReadAt(chunk.Offset + skip, dest, n);
            if (FAILED(hr)) return hr;
            dest += n;
            from += n;
            count -= n;
            ++index;
        }
        return S_OK;
    }

    std::vector<TChunk> FChunks;
    std::vector<int64_t> FChunkStarts;
    int64_t FTotalBytes = 0;
    uint32_t FBlockBytes = 1;
    bool FPackets = false;
};

class TLavfAVIFile final : public TComObject<IAVIFile> {
public:
    TLavfAVIFile(TSourcePtr source, std::vector<TComPtr<TLavfStream>> streams, bool indexed)
        : FSource(std::move(source)), FStreams(std::move(streams)) {
        std::memset(&FInfo, 0, sizeof FInfo);
        FInfo.dwFlags = indexed ? AVIFILEINFO_HASINDEX : 0;
        FInfo.dwCaps = AVIFILECAPS_CANREAD;
        FInfo.dwStreams = static_cast<DWORD>(FStreams.size());
        const int64_t bitRate = FSource->Context()->bit_rate;
        FInfo.dwMaxBytesPerSec = bitRate > 0 ? static_cast<DWORD>(std::min<int64_t>(bitRate / 8, 0xFFFFFFFF)) : 0;
        for (const auto& s : FStreams) {
            const AVISTREAMINFOW& si = s->StreamInfo();
            FInfo.dwSuggestedBufferSize = std::max(FInfo.dwSuggestedBufferSize, si.dwSuggestedBufferSize);
            if (si.fccType == streamtypeVIDEO && FInfo.dwRate == 0) {
                FInfo.dwWidth = static_cast<DWORD>(si.rcFrame.right);
                FInfo.dwHeight = static_cast<DWORD>(si.rcFrame.bottom);
                FInfo.dwScale = si.dwScale;
                FInfo.dwRate = si.dwRate;
                FInfo.dwLength = si.dwLength;
            }
        }
        const std::u16string type = u"AVI";
        std::copy(type.begin(), type.end(), FInfo.szFileType);
    }

    HRESULT Info(AVIFILEINFOW* info, LONG size) override {
        if (!info) return AVIERR_BADPARAM;
        if (size < static_cast<LONG>(sizeof(AVIFILEINFOW))) return AVIERR_BUFFERTOOSMALL;
        *info = FInfo;
        return S_OK;
    }

    // The param-th stream of the type (0: of any type).
    HRESULT GetStream(IAVIStream** stream, DWORD fccType, LONG param) override {
        if (!stream) return AVIERR_BADPARAM;
        *stream = nullptr;
        LONG seen = 0;
        for (const auto& s : FStreams) {
            if (fccType != 0 && s->StreamInfo().fccType != fccType) continue;
            if (seen++ == param) {
                *stream = ComShare(s.Get()).Detach();
                return S_OK;
            }
        }
        return AVIERR_NODATA;
    }

    HRESULT CreateStream(IAVIStream** stream, AVISTREAMINFOW*) override {
        if (stream) *stream = nullptr;
        return AVIERR_UNSUPPORTED;
    }
    HRESULT WriteData(DWORD, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT ReadData(DWORD, void*, LONG*) override { return AVIERR_NODATA; }
    HRESULT EndRecord() override { return AVIERR_UNSUPPORTED; }
    HRESULT DeleteStream(DWORD, LONG) override { return AVIERR_UNSUPPORTED; }

private:
    TSourcePtr FSource;
    std::vector<TComPtr<TLavfStream>> FStreams;
    AVIFILEINFOW FInfo;
};

template <class T>
void AppendBytes(std::vector<uint8_t>& out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

bool EndsWithBottomUpMarker(const uint8_t* data, size_t size) {
    return size >= BottomUpMarkerSize && std::memcmp(data + size - BottomUpMarkerSize, BottomUpMarker, BottomUpMarkerSize) == 0;
}

// The stream's BITMAPINFOHEADER as the file holds it, rebuilt from what the demuxer kept:
// uncompressed bitmaps get their colour table or masks after the 40-byte header;
// other codings their extradata inside biSize and then, at 8 bits or fewer, the
// colour table (the trailing bytes of the extradata, as the demuxer takes them).
std::vector<uint8_t> BuildVideoFormat(const AVCodecParameters& par, uint32_t largestChunk) {
    const uint8_t* extra = par.extradata;
    size_t extraSize = par.extradata ? static_cast<size_t>(std::max(par.extradata_size, 0)) : 0;
    const uint32_t compression = par.codec_tag;
    const int bitCount = par.bits_per_coded_sample;
    const bool uncompressed = compression == BI_RGB || compression == BI_BITFIELDS;

    BITMAPINFOHEADER header = MakeBitmapHeader(par.width, par.height, static_cast<uint16_t>(bitCount), compression);
    if (compression == BI_RGB) {
        // The demuxer marks bottom-up raw bitmaps and drops the sign of the height.
        if (EndsWithBottomUpMarker(extra, extraSize))
            extraSize -= BottomUpMarkerSize;
        else
            header.biHeight = -par.height;
    }

    std::vector<uint8_t> colours;  // colour table or masks
    std::vector<uint8_t> codecData;
    if (bitCount >= 1 && bitCount <= 8) {
        const size_t entries = size_t{1} << bitCount;
        const size_t tableBytes = std::min(entries * 4, extraSize & ~size_t{3});
        colours.assign(extra + extraSize - tableBytes, extra + extraSize);
        if (!uncompressed) codecData.assign(extra, extra + extraSize - tableBytes);
        if (colours.empty()) {
            // No colour table in the file: a grey ramp, so that every index has a colour.
            for (size_t i = 0; i < entries; ++i) {
                const auto v = static_cast<uint8_t>(i * 255 / (entries - 1));
                colours.insert(colours.end(), {v, v, v, 0});
            }
        }
        colours.resize(entries * 4, 0);
        header.biClrUsed = static_cast<uint32_t>(entries);
    } else if (compression == BI_BITFIELDS) {
        if (extraSize >= 12) {
            colours.assign(extra, extra + 12);
        } else {
            const uint32_t masks[3] = {bitCount == 16 ? 0x7C00u : 0xFF0000u, bitCount == 16 ? 0x03E0u : 0xFF00u,
                                       bitCount == 16 ? 0x001Fu : 0xFFu};
            for (uint32_t m : masks) AppendBytes(colours, m);
        }
    } else if (!uncompressed) {
        codecData.assign(extra, extra + extraSize);
    }

    header.biSize = static_cast<uint32_t>(sizeof(BITMAPINFOHEADER) + codecData.size());
    if (uncompressed) {
        const auto rowBytes = static_cast<uint32_t>(RowBytes(static_cast<uint32_t>(bitCount), static_cast<uint32_t>(par.width)));
        header.biSizeImage = rowBytes * static_cast<uint32_t>(par.height);
    } else {
        header.biSizeImage = largestChunk;
    }

    std::vector<uint8_t> format;
    AppendBytes(format, header);
    format.insert(format.end(), codecData.begin(), codecData.end());
    format.insert(format.end(), colours.begin(), colours.end());
    return format;
}

// The stream's wave format: a 16-byte PCMWAVEFORMAT for PCM without extra bytes
// (how PCM is stored), else a WAVEFORMATEX followed by its cbSize extra bytes.
// An extensible format is given as its sub-format's plain tag.
std::vector<uint8_t> BuildAudioFormat(const AVCodecParameters& par) {
    WAVEFORMATEX wave{};
    wave.wFormatTag = static_cast<uint16_t>(par.codec_tag);
    if (wave.wFormatTag == 0) {
        const AVCodecTag* const tags[] = {avformat_get_riff_audio_tags(), nullptr};
        wave.wFormatTag = static_cast<uint16_t>(av_codec_get_tag(tags, par.codec_id));
    }
    wave.nChannels = static_cast<uint16_t>(par.ch_layout.nb_channels);
    wave.nSamplesPerSec = static_cast<uint32_t>(par.sample_rate);
    wave.nAvgBytesPerSec = static_cast<uint32_t>(std::clamp<int64_t>(par.bit_rate / 8, 0, 0xFFFFFFFF));
    wave.nBlockAlign = static_cast<uint16_t>(par.block_align);
    wave.wBitsPerSample = static_cast<uint16_t>(par.bits_per_coded_sample);
    const bool plainSamples = wave.wFormatTag == WAVE_FORMAT_PCM || wave.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    // An extensible format's valid bits are not its container size.
    if (plainSamples && wave.nChannels > 0 && wave.nBlockAlign % wave.nChannels == 0)
        wave.wBitsPerSample = static_cast<uint16_t>(wave.nBlockAlign / wave.nChannels * 8);
    const size_t extraSize = par.extradata ? static_cast<size_t>(std::clamp(par.extradata_size, 0, 0xFFFF)) : 0;
    wave.cbSize = static_cast<uint16_t>(extraSize);

    std::vector<uint8_t> format;
    AppendBytes(format, wave);
    if (wave.wFormatTag == WAVE_FORMAT_PCM && extraSize == 0)
        format.resize(sizeof(PCMWAVEFORMAT));
    else
        format.insert(format.end(), par.extradata, par.extradata + extraSize);
    return format;
}

// Where each wanted stream's chunks lie: from the demuxer's index when every
// wanted stream has one, else from one pass over the file.
struct TStreamChunks {
    std::vector<TVideoFrame> Frames;  // video
    std::vector<TChunk> Chunks;       // audio
    std::vector<TPaletteEpoch> Palettes;  // a palettised video stream whose palette changes
};

// The colours a packet carries for a palettised video stream, recorded where
// they differ from those in force.
void NotePalette(const AVPacket& packet, const std::vector<uint8_t>& format, TStreamChunks& out) {
    size_t size = 0;
    const uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_PALETTE, &size);
    if (!side || size < 4 * 256 || packet.dts == AV_NOPTS_VALUE) return;
    std::vector<uint32_t> colours(256);
    for (size_t i = 0; i < 256; ++i) {
        uint32_t argb;
        std::memcpy(&argb, side + 4 * i, 4);
        colours[i] = argb & 0xFFFFFF;
    }
    if (!out.Palettes.empty()) {
        if (out.Palettes.back().Colours == colours) return;
    } else {
        const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
        std::vector<uint32_t> own(256, 0);
        const size_t room = (format.size() - std::min<size_t>(header.biSize, format.size())) / 4;
        std::memcpy(own.data(), format.data() + std::min<size_t>(header.biSize, format.size()), 4 * std::min<size_t>(room, 256));
        if (own == colours) return;
    }
    out.Palettes.push_back({packet.dts, std::move(colours)});
}

void CollectFromIndex(const AVStream& stream, TStreamChunks& out, const TLavfSource& source) {
    AVStream* st = const_cast<AVStream*>(&stream);
    const int n = avformat_index_get_entries_count(st);
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->size <= 0) continue;
        // Index entries give the chunk header; the data follows its 8 bytes.
        const TChunk chunk{e->pos + 8, static_cast<uint32_t>(e->size)};
        if (!source.Holds(chunk)) continue;
        if (stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            out.Frames.push_back({e->timestamp, chunk, (e->flags & AVINDEX_KEYFRAME) != 0});
        else
            out.Chunks.push_back(chunk);
    }
}

// One pass over the packets: their chunks (chunks true), and the palette
// changes of the palettised video streams (formats: their format blocks,
// empty for the others).
void CollectByReading(AVFormatContext* context, std::vector<TStreamChunks>& out, const TLavfSource& source,
                      bool chunks, const std::vector<std::vector<uint8_t>>& formats) {
    const TPacketPtr packet = NewPacket();
    // A damaged or cut-off tail ends the pass; what was found so far stays.
    while (av_read_frame(context, packet.get()) >= 0) {
        const int index = packet->stream_index;
        const TChunk chunk{packet->pos, static_cast<uint32_t>(packet->size)};
        if (index >= 0 && static_cast<size_t>(index) < out.size() && packet->size > 0 && packet->pos >= 0 &&
            source.Holds(chunk)) {
            const bool video = context->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
            if (video && !formats[index].empty()) NotePalette(*packet, formats[index], out[index]);
            if (chunks && video)
                out[index].Frames.push_back({packet->dts, chunk, (packet->flags & AV_PKT_FLAG_KEY) != 0});
            else if (chunks)
                out[index].Chunks.push_back(chunk);
        }
        av_packet_unref(packet.get());
    }
}

// A chunk header of the file: id, size and (for a list) its type; false when it cannot be read.
bool ChunkHeaderAt(TLavfSource& source, int64_t at, uint32_t& id, uint32_t& size, uint32_t& type) {
    uint8_t head[12];
    if (FAILED(source.ReadAt(at, head, sizeof head))) return false;
    id = GetLE32(head);
    size = GetLE32(head + 4);
    type = GetLE32(head + 8);
    return true;
}

// The chunks of [from, to), each visited with its id, data position, size and list type.
template <class TVisit>
void WalkChunks(TLavfSource& source, int64_t from, int64_t to, TVisit&& visit) {
    uint32_t id, size, type;
    for (int64_t at = from; at + RiffListHeaderSize <= to;) {
        if (!ChunkHeaderAt(source, at, id, size, type)) return;
        visit(id, at + RiffChunkHeaderSize, size, type);
        at += RiffChunkHeaderSize + static_cast<int64_t>(RiffPadded(size));
    }
}

// Empty chunks of a stream after its last chunk with data, as the first
// RIFF part's idx1 lists them (the demuxer's index leaves empty chunks out).
int64_t TrailingEmptyChunks(TLavfSource& source, int64_t fileSize, int stream) {
    uint32_t id, size, type;
    if (stream < 0 || stream >= MaxChunkStreams || !ChunkHeaderAt(source, 0, id, size, type) || id != ckidRIFF) return 0;
    const uint16_t digits = StreamDigits(stream);
    int64_t empty = 0;
    const int64_t end = std::min<int64_t>(fileSize, RiffChunkHeaderSize + int64_t{size});
    WalkChunks(source, RiffListHeaderSize, end, [&](uint32_t chunkId, int64_t data, uint32_t chunkSize, uint32_t) {
        if (chunkId != ckidOldIndex) return;
        // From the last entry back to the stream's last chunk with data.
        Idx1Entry block[256];
        constexpr int64_t entrySize = sizeof(Idx1Entry);
        for (int64_t last = std::min<int64_t>(chunkSize, end - data) / entrySize; last > 0;) {
            const int64_t first = std::max<int64_t>(0, last - 256);
            if (FAILED(source.ReadAt(data + entrySize * first, reinterpret_cast<uint8_t*>(block),
                                     static_cast<uint32_t>(entrySize * (last - first)))))
                return;
            for (int64_t i = last - 1; i >= first; --i) {
                const Idx1Entry& e = block[i - first];
                if (ChunkStreamDigits(e.ckid) != digits || ChunkKind(e.ckid) == ChunkKindPaletteChange) continue;
                if (e.dwChunkLength != 0) return;
                ++empty;
            }
            last = first;
        }
    });
    return empty;
}

// dwSampleSize of the stream headers as the file stores them, in stream
// order (the demuxer keeps them to itself); 'pads' headers make no stream.
std::vector<uint32_t> StoredSampleSizes(TLavfSource& source) {
    std::vector<uint32_t> sizes;
    uint32_t id, size, type;
    if (!ChunkHeaderAt(source, 0, id, size, type) || id != ckidRIFF) return sizes;
    WalkChunks(source, 12, int64_t{12} + size - 4, [&](uint32_t topId, int64_t data, uint32_t topSize, uint32_t topType) {
        if (topId != ckidLIST || topType != listtypeHeader) return;
        WalkChunks(source, data + 4, data + topSize, [&](uint32_t listId, int64_t listData, uint32_t listSize, uint32_t listType) {
            if (listId != ckidLIST || listType != listtypeStream) return;
            WalkChunks(source, listData + 4, listData + listSize, [&](uint32_t chunkId, int64_t chunkData, uint32_t chunkSize, uint32_t) {
                AVIStreamHeader strh{};
                if (chunkId != ckidStreamHeader || chunkSize < offsetof(AVIStreamHeader, dwSampleSize) + 4 ||
                    FAILED(source.ReadAt(chunkData, reinterpret_cast<uint8_t*>(&strh),
                                         std::min<uint32_t>(chunkSize, sizeof strh))) ||
                    strh.fccType == streamtypePadding)
                    return;
                sizes.push_back(strh.dwSampleSize);
            });
        });
    });
    return sizes;
}

bool Wanted(const AVStream& stream) {
    const AVMediaType type = stream.codecpar->codec_type;
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

// Frames in position order, one per position, all positions addressable.
void SortFrames(std::vector<TVideoFrame>& frames) {
    std::stable_sort(frames.begin(), frames.end(),
                     [](const TVideoFrame& a, const TVideoFrame& b) { return a.Position < b.Position; });
    frames.erase(std::unique(frames.begin(), frames.end(),
                             [](const TVideoFrame& a, const TVideoFrame& b) { return a.Position == b.Position; }),
                 frames.end());
    while (!frames.empty() && (frames.front().Position < 0 || frames.front().Position == AV_NOPTS_VALUE))
        frames.erase(frames.begin());
    while (!frames.empty() && frames.back().Position >= 0x7FFFFFFF) frames.pop_back();
}

HRESULT StatusOfOpenError(int error) {
    if (error == AVERROR(ENOENT) || error == AVERROR(EACCES) || error == AVERROR(EISDIR)) return AVIERR_FILEOPEN;
    if (error == AVERROR(ENOMEM)) return AVIERR_MEMORY;
    if (error == AVERROR_INVALIDDATA) return AVIERR_BADFORMAT;
    return AVIERR_FILEREAD;
}

HRESULT OpenReader(const char* path, IAVIFile** file) {
    const AVInputFormat* aviFormat = av_find_input_format("avi");
    if (!aviFormat) return AVIERR_UNSUPPORTED;
    AVFormatContext* context = avformat_alloc_context();
    if (!context) return AVIERR_MEMORY;
    // Packets exactly as stored: no parser re-cuts them, no value is guessed.
    context->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    const int error = avformat_open_input(&context, path, aviFormat, nullptr);
    if (error < 0) return StatusOfOpenError(error);  // the context is freed on failure
    auto source = std::make_shared<TLavfSource>(TFormatPtr(context));

    std::vector<TStreamChunks> found(context->nb_streams);
    bool indexed = true;
    for (unsigned i = 0; i < context->nb_streams; ++i)
        if (Wanted(*context->streams[i]) && avformat_index_get_entries_count(context->streams[i]) == 0) indexed = false;
    // Palettised video: the palette changes come with the packets.
    std::vector<std::vector<uint8_t>> paletteFormats(context->nb_streams);
    bool palettes = false;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters& par = *context->streams[i]->codecpar;
        if (par.codec_type == AVMEDIA_TYPE_VIDEO && par.bits_per_coded_sample >= 1 && par.bits_per_coded_sample <= 8) {
            paletteFormats[i] = BuildVideoFormat(par, 0);
            palettes = true;
        }
    }
    if (indexed) {
        for (unsigned i = 0; i < context->nb_streams; ++i)
            if (Wanted(*context->streams[i])) CollectFromIndex(*context->streams[i], found[i], *source);
        if (palettes) CollectByReading(context, found, *source, false, paletteFormats);
    } else {
        CollectByReading(context, found, *source, true, paletteFormats);
    }

    const std::vector<uint32_t> storedSampleSizes = StoredSampleSizes(*source);
    std::vector<TComPtr<TLavfStream>> streams;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVStream& st = *context->streams[i];
        if (!Wanted(st)) continue;
        TComPtr<TLavfStream> stream;
        if (st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            SortFrames(found[i].Frames);
            uint32_t largest = 0;
            for (const TVideoFrame& f : found[i].Frames) largest = std::max(largest, f.Chunk.Size);
            // Dropped frames at the end count too, as far as the header's length goes.
            int64_t positions = found[i].Frames.empty() ? 0 : found[i].Frames.back().Position + 1;
            if (indexed) {
                const int64_t claimed = st.duration == AV_NOPTS_VALUE ? 0 : st.duration;
                const int64_t empty = TrailingEmptyChunks(*source, avio_size(context->pb), st.id);
                positions = std::max(positions, std::min(claimed, positions + empty));
            }
            stream = MakeComObject<TLavfVideoStream>(source, st, BuildVideoFormat(*st.codecpar, largest),
                                                     std::move(found[i].Frames), positions, std::move(found[i].Palettes));
        } else {
            // The demuxer numbers its streams by their headers; a stream it made alone keeps 0.
            const uint32_t stored = st.id >= 0 && static_cast<size_t>(st.id) < storedSampleSizes.size()
                                        ? storedSampleSizes[static_cast<size_t>(st.id)]
                                        : 0;
            stream = MakeComObject<TLavfAudioStream>(source, st, BuildAudioFormat(*st.codecpar), std::move(found[i].Chunks),
                                                     stored);
        }
        // Positions are 32-bit; a longer stream is not offered.
        if (stream->FitsPositions()) streams.push_back(std::move(stream));
    }
    *file = MakeComObject<TLavfAVIFile>(std::move(source), std::move(streams), indexed).Detach();
    return S_OK;
}

}  // namespace

HRESULT OpenAVIFileReader(const char* path, IAVIFile** file) {
    if (!file || !path) return AVIERR_BADPARAM;
    *file = nullptr;
    // As the system library: nothing opens before AVIFileInit.
    if (AVIFileInitCount() <= 0) return CO_E_NOTINITIALIZED;
    return ComGuard([&] { return OpenReader(path, file); });
}
