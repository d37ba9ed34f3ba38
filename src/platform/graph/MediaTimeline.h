// The arithmetic of the general reader's timeline, free of the media
// libraries: exact frame rates, where a time lands among frames, the output
// rate of pictures that come at no steady rate, and the continuation of
// timestamps that restart or jump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Times here are in 100 ns units.
inline constexpr int64_t TimelineUnitsPerSecond = 10'000'000;

// Frames (or samples) per second as an exact fraction.
struct TRate {
    int64_t Num = 0;
    int64_t Den = 1;
    bool Valid() const { return Num > 0 && Den > 0; }
    double Value() const { return Valid() ? double(Num) / double(Den) : 0.0; }
    friend bool operator==(const TRate&, const TRate&) = default;
};

// The fraction in lowest terms.
TRate Reduced(TRate rate);
// The common rate (n/1, n·1000/1001 or n/2) a measured rate stands for when it
// lies within a ten-thousandth of it; otherwise the rate itself.
TRate CommonRate(TRate measured);
// The fraction a frame period in 100 ns stands for: a common rate when the
// period rounds from one, else 10^7/period.
TRate RateOfFramePeriod(int64_t period);

// The frame (or sample) a time falls on: trunc(time · rate / 10^7 + 0.49999),
// computed exactly.
int64_t PositionOfTime(int64_t time, TRate rate);
// When a frame begins, to the nearest 100 ns.
int64_t TimeOfPosition(int64_t position, TRate rate);

// The output rate chosen for pictures that keep no steady rate, and the frame
// each picture is shown from.
struct TRateChoice {
    TRate Rate;
    int64_t Length = 0;              // frames
    std::vector<int64_t> Positions;  // one per picture, ascending
    bool PicturesMoved = false;      // some pictures show later than their time
    int64_t PeakPictures = 0;        // most pictures within one second
};

// times: the pictures' display times from time zero, ascending; end: where the
// last picture's display ends. The lowest common rate, from the highest rate
// the pictures keep over one second and their average rate upwards, at which
// every picture falls on a frame of its own, as long as the frames stay within
// 1.5 per picture plus one; when none does, the highest rate within that
// bound, pictures that would share a frame moved to the next free one.
TRateChoice ChooseVariableRate(const std::vector<int64_t>& times, int64_t end);

// Whether every picture falls on a frame of its own at the rate.
bool EveryPictureHasAFrame(const std::vector<int64_t>& times, TRate rate);

// Continues a timeline through timestamp restarts and jumps, as the ffmpeg
// command does for formats that carry them: a packet whose decoding time lies
// more than ten seconds after where its stream was to continue, or more than a
// tenth of a second before it, moves all streams' later times so that this
// stream continues where it was.
class TTimestampContinuity {
public:
    static constexpr int64_t JumpThreshold = 10 * TimelineUnitsPerSecond;
    static constexpr int64_t BackwardThreshold = TimelineUnitsPerSecond / 10;

    explicit TTimestampContinuity(int streams);
    // A packet of a stream, its decoding time (INT64_MIN when it has none) and
    // duration; the offset that puts it on the timeline.
    int64_t Place(int stream, int64_t dts, int64_t duration);
    int64_t Offset() const { return FOffset; }

private:
    struct TStreamState {
        int64_t Next = INT64_MIN;  // where the stream was to continue
    };
    int64_t FOffset = 0;
    std::vector<TStreamState> FStreams;
};

// Where an offset of the timeline starts in one stream: at the first packet at
// or after a byte position.
struct TTimelineOffset {
    int64_t Position;
    int64_t Offset;
};
// The offset in force for a packet at a byte position; offsets ascending.
int64_t OffsetAt(const std::vector<TTimelineOffset>& offsets, int64_t position);
