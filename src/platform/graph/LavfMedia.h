// Reading one media file with libavformat and libavcodec: the probe that says
// which video and audio stream a file offers and lays out its timeline, and
// the decoder of one of them into bottom-up RGB24 pictures or interleaved PCM.
// The graph's file source is built on these; they know nothing of pins or
// samples.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "platform/RIFF.h"
#include "platform/graph/MediaTimeline.h"

// A failure of the media libraries, with their error number (a negative AVERROR).
class ELavfError : public Exception {
public:
    ELavfError(std::string message, int code) : Exception(std::move(message)), FCode(code) {}
    int Code() const { return FCode; }

private:
    int FCode;
};

// Decoding was stopped from another thread (a seek or the end of streaming).
class ELavfInterrupted : public ELavfError {
public:
    ELavfInterrupted();
};

// The failure code that tells the graph's caller why a file cannot be used:
// a missing or unreadable file as its system error, an unknown format, no
// usable stream, lack of memory, else E_FAIL.
int32_t LavfErrorResult(int code);

enum class TLavfStreamKind : uint8_t { Video, Audio };

// Times here are in 100 ns units.
inline constexpr int64_t LavfUnitsPerSecond = TimelineUnitsPerSecond;

struct TLavfVideoFormat {
    int32_t Width = 0;  // as delivered: turned by the rotation
    int32_t Height = 0;
    int32_t Rotation = 0;  // clockwise turn of the decoded picture: 0, 90, 180 or 270
    TRate Rate;            // frames per second of the output
    int64_t FramePeriod() const { return Rate.Valid() ? TimeOfPosition(1, Rate) : 0; }
    uint32_t RowBytes() const { return static_cast<uint32_t>(::RowBytes(24, static_cast<uint32_t>(Width))); }
    uint32_t PictureBytes() const { return RowBytes() * static_cast<uint32_t>(Height); }
};

struct TLavfAudioFormat {
    uint16_t Channels = 0;
    uint32_t SampleRate = 0;
    // 8, 16, 24 or 32: a linear PCM source keeps its depth, a decoder of 24 or
    // 32-bit integer samples (FLAC, ALAC...) its own; everything else is 16.
    uint16_t BitsPerSample = 0;
    uint16_t BlockAlign() const { return static_cast<uint16_t>(Channels * (BitsPerSample / 8)); }
};

// How the frame of each picture is known.
enum class TLavfPictureTiming : uint8_t {
    Timestamps,  // its time at the rate
    Scheduled,   // the frame the rate choice gave it (PicturePositions)
    Counted,     // its place in the stream, which carries no timestamps
};

// A place to seek to by byte position, and the time from zero found there.
struct TLavfSeekPoint {
    int64_t Position;
    int64_t Time;
};

struct TLavfStreamInfo {
    int Index = -1;  // -1: the file has no usable stream of this kind
    TLavfVideoFormat Video;
    TLavfAudioFormat Audio;
    // Where time 0 lies, in 100 ns of the file's clock made continuous; the
    // same for both streams: the first presentation time that decodes.
    int64_t Origin = 0;
    // Frames or sample frames from time zero to the end of the stream.
    int64_t Length = 0;
    // Length over the rate, in seconds.
    double Duration = 0;
    // Video: how the rate was chosen, in a line.
    std::string RateNote;
    TLavfPictureTiming Timing = TLavfPictureTiming::Timestamps;
    // Scheduled timing: the pictures' times from zero, ascending, and their frames.
    std::vector<int64_t> PictureTimes;
    std::vector<int64_t> PicturePositions;
    // Offsets that make the file's clock continuous, for this stream's packets.
    std::vector<TTimelineOffset> Offsets;
    // Not empty when timestamps restart: seeking goes by these.
    std::vector<TLavfSeekPoint> SeekPoints;
    // Frames or samples per second.
    TRate UnitRate() const;
};

// The probe of a file: opens it once, reads its packets (the index of a file
// that has one for every picture stands in for the video's), and decodes the
// first pictures or audio only where the packets leave their times open.
// Raises ELavfError when libavformat cannot open it or it has neither a
// decodable video nor audio stream. Read-only once made.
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
    int64_t Start = 0;  // 100 ns from time zero
    int64_t Stop = 0;
    int64_t Position = 0;      // frame or sample number of its start
    int64_t NextPosition = 0;  // where the next unit begins (video: the next picture's frame)
    uint32_t Length = 0;       // bytes
};

class TPictureConverter;

// A decoded picture not yet converted: drawing it converts.
class TLavfPicture {
public:
    ~TLavfPicture();
    TLavfPicture(const TLavfPicture&) = delete;
    TLavfPicture& operator=(const TLavfPicture&) = delete;
    // The picture as 24-bit rows from the top, row r at top + r · pitch, each
    // RowBytes long (its padding zero). Any thread; one drawing at a time per stream.
    void Draw(uint8_t* top, ptrdiff_t pitch) const;

private:
    friend class TLavfStreamDecoder;
    struct TImpl;
    explicit TLavfPicture(std::unique_ptr<TImpl> impl);
    std::unique_ptr<TImpl> F;
};

// Decodes one stream of a probed file through its own demuxer, opened on first
// use; the file's other streams are discarded unread. One thread drives it;
// Interrupt and Progress may come from any.
class TLavfStreamDecoder {
public:
    TLavfStreamDecoder(std::shared_ptr<const TLavfMediaFile> file, TLavfStreamKind kind);
    ~TLavfStreamDecoder();
    TLavfStreamDecoder(const TLavfStreamDecoder&) = delete;
    TLavfStreamDecoder& operator=(const TLavfStreamDecoder&) = delete;

    // Bytes the buffer given to Next must hold: one picture, or one run of audio.
    uint32_t UnitSize() const;
    // The next unit is the one in force at the target (100 ns from zero): the
    // picture whose frame is the last at or before the target's, or the audio
    // from the target's sample on. Raises ELavfError when the file cannot seek.
    void Seek(int64_t target);
    // Writes the next unit into buffer: a picture bottom-up with rows of
    // RowBytes, or interleaved PCM. False at the end of the stream. Packets
    // that fail to demux or decode are skipped; a failure that ends the
    // stream raises ELavfError, an interruption ELavfInterrupted.
    bool Next(uint8_t* buffer, TLavfUnit& unit);
    // Video: the next picture, left unconverted.
    bool NextPicture(std::shared_ptr<const TLavfPicture>& picture, TLavfUnit& unit);
    // From any thread: the decoding in progress, and every call after it
    // until Resume, ends with ELavfInterrupted.
    void Interrupt();
    void Resume();
    // Packets handed to the decoder so far; from any thread.
    uint64_t Progress() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> F;
};
