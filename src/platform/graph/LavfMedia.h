// Reading one media file with libavformat and libavcodec: the probe that says
// which video and audio stream a file offers, and the decoder of one of them
// into bottom-up RGB24 pictures or interleaved PCM. The graph's file source
// is built on these; they know nothing of pins or samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Exceptions.h"

// A failure of the media libraries, with their error number (a negative AVERROR).
class ELavfError : public Exception {
public:
    ELavfError(std::string message, int code) : Exception(std::move(message)), FCode(code) {}
    int Code() const { return FCode; }

private:
    int FCode;
};

// The failure code that tells the graph's caller why a file cannot be used:
// a missing or unreadable file as its system error, an unknown format, no
// usable stream, lack of memory, else E_FAIL.
int32_t LavfErrorResult(int code);

enum class TLavfStreamKind : uint8_t { Video, Audio };

// Times here are in 100 ns units.
inline constexpr int64_t LavfUnitsPerSecond = 10'000'000;

struct TLavfVideoFormat {
    int32_t Width = 0;
    int32_t Height = 0;
    int64_t AvgTimePerFrame = 0;  // 0 when the file gives no frame rate
    uint32_t RowBytes() const { return ((24u * static_cast<uint32_t>(Width) + 31u) / 32u) * 4u; }
    uint32_t PictureBytes() const { return RowBytes() * static_cast<uint32_t>(Height); }
};

struct TLavfAudioFormat {
    uint16_t Channels = 0;
    uint32_t SampleRate = 0;
    uint16_t BitsPerSample = 0;  // 16, or the depth of a linear PCM source (8, 16, 24, 32)
    uint16_t BlockAlign() const { return static_cast<uint16_t>(Channels * (BitsPerSample / 8)); }
};

struct TLavfStreamInfo {
    int Index = -1;  // -1: the file has no usable stream of this kind
    TLavfVideoFormat Video;
    TLavfAudioFormat Audio;
    // Where time 0 lies, in 100 ns of the file's clock; the same for both
    // streams: the earliest start, or the first picture when it comes less than
    // a frame and a half later (what audio has before it is dropped then).
    int64_t Origin = 0;
    // Seconds from the origin to the end of the stream.
    double Duration = 0;
};

// The probe of a file. Raises ELavfError when libavformat cannot open it or
// it has neither a decodable video nor audio stream.
class TLavfMediaFile {
public:
    explicit TLavfMediaFile(std::string path);
    const std::string& Path() const { return FPath; }
    const std::string& FormatName() const { return FFormatName; }
    const TLavfStreamInfo& Stream(TLavfStreamKind kind) const { return kind == TLavfStreamKind::Video ? FVideo : FAudio; }
    bool Has(TLavfStreamKind kind) const { return Stream(kind).Index >= 0; }

private:
    std::string FPath;
    std::string FFormatName;
    TLavfStreamInfo FVideo;
    TLavfStreamInfo FAudio;
};

// One decoded unit: a picture, or a run of audio sample frames.
struct TLavfUnit {
    int64_t Start = 0;  // 100 ns from the stream's origin
    int64_t Stop = 0;
    uint32_t Length = 0;  // bytes written
};

// Decodes one stream of a probed file through its own demuxer; the file's
// other streams are discarded unread. Not thread-safe: one thread drives it.
class TLavfStreamDecoder {
public:
    TLavfStreamDecoder(const TLavfMediaFile& file, TLavfStreamKind kind);
    ~TLavfStreamDecoder();
    TLavfStreamDecoder(const TLavfStreamDecoder&) = delete;
    TLavfStreamDecoder& operator=(const TLavfStreamDecoder&) = delete;

    // Bytes the buffer given to Next must hold: one picture, or one run of audio.
    uint32_t UnitSize() const;
    // The next unit starts at the target (100 ns from the origin): the demuxer
    // goes to the key frame before it and what decodes before it is dropped.
    // Raises ELavfError when the file cannot seek.
    void Seek(int64_t target);
    // Writes the next unit into buffer: a picture bottom-up with rows of
    // RowBytes, or interleaved PCM. False at the end of the stream. Packets
    // that fail to demux or decode are skipped; a failure that ends the
    // stream raises ELavfError.
    bool Next(uint8_t* buffer, TLavfUnit& unit);

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};
