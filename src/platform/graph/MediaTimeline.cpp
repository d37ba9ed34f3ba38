#include "platform/graph/MediaTimeline.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

using TWide = __int128;

// A measured rate stands for a common one this close to it.
constexpr double CommonRateTolerance = 1e-4;

// Rates an output of pictures without a steady rate may take, ascending.
const std::vector<TRate>& OutputRates() {
    static const std::vector<TRate> rates = [] {
        std::vector<TRate> r;
        for (int64_t n : {1, 2, 3, 4, 5, 6, 8, 10, 12}) r.push_back({n, 1});
        r.push_back({25, 2});
        for (int64_t n : {15, 20}) r.push_back({n, 1});
        r.push_back({24000, 1001});
        for (int64_t n : {24, 25}) r.push_back({n, 1});
        r.push_back({30000, 1001});
        for (int64_t n : {30, 40, 48, 50}) r.push_back({n, 1});
        r.push_back({60000, 1001});
        for (int64_t n : {60, 72, 75, 90, 100}) r.push_back({n, 1});
        r.push_back({120000, 1001});
        for (int64_t n : {120, 144, 150, 180, 200, 240, 250, 300, 360, 400, 480, 500, 600, 720, 960, 1000})
            r.push_back({n, 1});
        return r;
    }();
    return rates;
}

bool Close(double a, double b) { return b > 0 && std::fabs(a - b) <= CommonRateTolerance * b; }

// Frames the pictures take at the rate: up to where the last display ends, and
// at least one past the last picture.
int64_t FramesFor(const std::vector<int64_t>& positions, int64_t end, TRate rate) {
    const int64_t last = positions.empty() ? -1 : positions.back();
    return std::max(PositionOfTime(end, rate), last + 1);
}

std::vector<int64_t> RoundedPositions(const std::vector<int64_t>& times, TRate rate) {
    std::vector<int64_t> positions(times.size());
    for (size_t i = 0; i < times.size(); ++i) positions[i] = PositionOfTime(times[i], rate);
    return positions;
}

// Each picture on the frame its time falls on, or the first free one after.
std::vector<int64_t> ScheduledPositions(const std::vector<int64_t>& times, TRate rate, bool& moved) {
    std::vector<int64_t> positions = RoundedPositions(times, rate);
    moved = false;
    for (size_t i = 1; i < positions.size(); ++i)
        if (positions[i] <= positions[i - 1]) {
            positions[i] = positions[i - 1] + 1;
            moved = true;
        }
    return positions;
}

// Most pictures whose times lie within one second of each other.
int64_t PeakPicturesPerSecond(const std::vector<int64_t>& times) {
    int64_t peak = 0;
    size_t first = 0;
    for (size_t i = 0; i < times.size(); ++i) {
        while (times[i] - times[first] >= TimelineUnitsPerSecond) ++first;
        peak = std::max<int64_t>(peak, int64_t(i - first + 1));
    }
    return peak;
}

}  // namespace

TRate Reduced(TRate rate) {
    if (!rate.Valid()) return rate;
    const int64_t g = std::gcd(rate.Num, rate.Den);
    return {rate.Num / g, rate.Den / g};
}

TRate CommonRate(TRate measured) {
    if (!measured.Valid()) return measured;
    const double v = measured.Value();
    const int64_t whole = std::llround(v);
    if (whole > 0 && Close(v, double(whole))) return {whole, 1};
    const int64_t ntsc = std::llround(v * 1.001);
    if (ntsc > 0 && Close(v, ntsc * 1000.0 / 1001.0)) return {ntsc * 1000, 1001};
    const int64_t halves = std::llround(v * 2);
    if (halves > 0 && Close(v, halves / 2.0)) return Reduced({halves, 2});
    return Reduced(measured);
}

TRate RateOfFramePeriod(int64_t period) {
    if (period <= 0) return {};
    const TRate exact{TimelineUnitsPerSecond, period};
    const TRate common = CommonRate(exact);
    // The common rate only when its own period rounds to the same units.
    if (TimeOfPosition(1, common) == period) return common;
    return Reduced(exact);
}

int64_t PositionOfTime(int64_t time, TRate rate) {
    if (!rate.Valid()) return 0;
    // trunc(time · num / (den · 10^7) + 49999 / 100000)
    const TWide scale = TWide(rate.Den) * TimelineUnitsPerSecond * 100000;
    const TWide value = TWide(time) * rate.Num * 100000 + TWide(49999) * rate.Den * TimelineUnitsPerSecond;
    return static_cast<int64_t>(value / scale);
}

int64_t TimeOfPosition(int64_t position, TRate rate) {
    if (!rate.Valid()) return 0;
    const TWide numerator = TWide(position) * rate.Den * TimelineUnitsPerSecond;
    const TWide half = rate.Num / 2;
    return static_cast<int64_t>(numerator >= 0 ? (numerator + half) / rate.Num : -((-numerator + half) / rate.Num));
}

bool EveryPictureHasAFrame(const std::vector<int64_t>& times, TRate rate) {
    for (size_t i = 1; i < times.size(); ++i)
        if (PositionOfTime(times[i], rate) <= PositionOfTime(times[i - 1], rate)) return false;
    return true;
}

TRateChoice ChooseVariableRate(const std::vector<int64_t>& times, int64_t end) {
    TRateChoice choice;
    if (times.empty()) {
        choice.Rate = {25, 1};
        return choice;
    }
    end = std::max(end, times.back() + 1);
    const int64_t pictures = int64_t(times.size());
    const int64_t most = pictures * 3 / 2 + 1;  // frames the output may take
    choice.PeakPictures = PeakPicturesPerSecond(times);

    // At least the rate the pictures keep over a second (as many pictures, one
    // interval fewer) and their average rate.
    const double average = double(pictures) * TimelineUnitsPerSecond / double(end);
    std::vector<TRate> candidates;
    for (const TRate& r : OutputRates())
        if (r.Value() > double(choice.PeakPictures - 1) && r.Value() >= average * (1 - 1e-3)) candidates.push_back(r);
    if (choice.PeakPictures > 1000) candidates.push_back({choice.PeakPictures, 1});
    for (const TRate& rate : candidates) {
        if (PositionOfTime(end, rate) > most) break;  // higher rates only take more frames
        if (!EveryPictureHasAFrame(times, rate)) continue;
        choice.Rate = rate;
        choice.Positions = RoundedPositions(times, rate);
        choice.Length = FramesFor(choice.Positions, end, rate);
        return choice;
    }

    // No rate keeps every picture on its own time within the bound: the
    // highest one within it, pictures moved where they would share a frame.
    const std::vector<TRate>& rates = OutputRates();
    for (auto r = rates.rbegin(); r != rates.rend(); ++r) {
        if (PositionOfTime(end, *r) > most) continue;
        bool moved = false;
        std::vector<int64_t> positions = ScheduledPositions(times, *r, moved);
        const int64_t frames = FramesFor(positions, end, *r);
        if (frames > most) continue;
        choice.Rate = *r;
        choice.Positions = std::move(positions);
        choice.PicturesMoved = moved;
        choice.Length = frames;
        return choice;
    }
    // Fewer pictures than seconds: a rate of whole frames over whole seconds.
    const int64_t seconds = (end + TimelineUnitsPerSecond - 1) / TimelineUnitsPerSecond;
    choice.Rate = Reduced({std::max<int64_t>(1, most - 1), std::max<int64_t>(1, seconds)});
    choice.Positions = ScheduledPositions(times, choice.Rate, choice.PicturesMoved);
    choice.Length = FramesFor(choice.Positions, end, choice.Rate);
    return choice;
}

TTimestampContinuity::TTimestampContinuity(int streams) : FStreams(size_t(std::max(streams, 0))) {}

int64_t TTimestampContinuity::Place(int stream, int64_t dts, int64_t duration) {
    if (dts == INT64_MIN || stream < 0 || size_t(stream) >= FStreams.size()) return FOffset;
    TStreamState& s = FStreams[size_t(stream)];
    int64_t t = dts + FOffset;
    if (s.Next != INT64_MIN) {
        const int64_t delta = t - s.Next;
        if (delta > JumpThreshold || delta < -BackwardThreshold) {
            FOffset -= delta;
            t -= delta;
        }
    }
    s.Next = t + std::max<int64_t>(duration, 0);
    return FOffset;
}

int64_t OffsetAt(const std::vector<TTimelineOffset>& offsets, int64_t position) {
    auto after = std::upper_bound(offsets.begin(), offsets.end(), position,
                                  [](int64_t p, const TTimelineOffset& o) { return p < o.Position; });
    return after == offsets.begin() ? 0 : std::prev(after)->Offset;
}
