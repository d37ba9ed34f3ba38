// The timeline arithmetic on its own: common rates, where times land among
// frames, the rate chosen for pictures without a steady rate, and timestamps
// made continuous through restarts and jumps.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/graph/MediaTimeline.h"

namespace {

constexpr int64_t Second = TimelineUnitsPerSecond;
constexpr int64_t Millisecond = Second / 1000;

TEST(MediaTimeline, MeasuredRatesStandForTheCommonRateTheyRoundFrom) {
    struct Case {
        TRate Measured, Common;
    };
    for (const Case& c : {Case{{3000003, 100000}, {30, 1}}, Case{{23976043, 1000000}, {24000, 1001}},
                          Case{{19001, 317}, {60000, 1001}}, Case{{2997, 100}, {30000, 1001}},
                          Case{{50, 4}, {25, 2}}, Case{{1000, 1}, {1000, 1}}, Case{{600, 2}, {300, 1}},
                          Case{{7, 3}, {7, 3}}, Case{{2997, 101}, {2997, 101}}}) {
        SCOPED_TRACE(std::to_string(c.Measured.Num) + "/" + std::to_string(c.Measured.Den));
        EXPECT_EQ(CommonRate(c.Measured), c.Common);
    }
    // A frame period in 100 ns: the common rate only when its period rounds to it.
    struct Period {
        int64_t Units;
        TRate Rate;
    };
    for (const Period& p : {Period{333333, {30, 1}}, Period{333334, {5000000, 166667}}, Period{333667, {30000, 1001}},
                            Period{417083, {24000, 1001}}, Period{400000, {25, 1}}, Period{10000, {1000, 1}},
                            Period{33333, {300, 1}}, Period{123457, {81, 1}}, Period{123400, {50000, 617}}}) {
        SCOPED_TRACE(p.Units);
        EXPECT_EQ(RateOfFramePeriod(p.Units), p.Rate);
    }
}

TEST(MediaTimeline, FramesAndTheirTimesConvertExactly) {
    // 29.97 fps: a picture stamped 10.01 s is frame 300; exactly half a frame
    // rounds down (trunc(x + 0.49999)), a hundred-thousandth more up.
    EXPECT_EQ(PositionOfTime(100'100'000, {30000, 1001}), 300);
    EXPECT_EQ(PositionOfTime(200'000, {25, 1}), 0);
    EXPECT_EQ(PositionOfTime(200'004, {25, 1}), 1);
    EXPECT_EQ(PositionOfTime(-1, {25, 1}), 0);
    EXPECT_EQ(PositionOfTime(-400'000, {25, 1}), 0);  // trunc(-0.50001)
    EXPECT_EQ(PositionOfTime(-400'001, {25, 1}), 0);
    EXPECT_EQ(PositionOfTime(-600'000, {25, 1}), -1);
    // Every frame's time comes back to the frame, also after hours at any common rate.
    for (const TRate& rate : {TRate{24000, 1001}, TRate{30000, 1001}, TRate{60000, 1001}, TRate{25, 1}, TRate{1000, 1},
                              TRate{300, 1}, TRate{48000, 1}}) {
        SCOPED_TRACE(rate.Num);
        for (int64_t base : {int64_t(0), int64_t(3600) * rate.Num / rate.Den})
            for (int64_t k = base; k < base + 2000; ++k) ASSERT_EQ(PositionOfTime(TimeOfPosition(k, rate), rate), k);
    }
}

// Pictures at these rates, in order, each rate for the seconds given.
std::vector<int64_t> Pictures(std::initializer_list<std::pair<TRate, double>> parts, int64_t& end) {
    std::vector<int64_t> times;
    int64_t t0 = 0;
    for (const auto& [rate, seconds] : parts) {
        const int64_t count = std::llround(seconds * rate.Value());
        for (int64_t k = 0; k < count; ++k) times.push_back(t0 + TimeOfPosition(k, rate));
        t0 += TimeOfPosition(count, rate);
    }
    end = t0;
    return times;
}

void ExpectEveryPictureWithinTheBound(const TRateChoice& choice, size_t pictures) {
    ASSERT_EQ(choice.Positions.size(), pictures);
    for (size_t i = 1; i < pictures; ++i) EXPECT_LT(choice.Positions[i - 1], choice.Positions[i]) << i;
    EXPECT_GT(choice.Length, choice.Positions.back());
    EXPECT_LE(choice.Length, int64_t(pictures) * 3 / 2 + 1);
}

TEST(MediaTimeline, AVariableRateKeepsEveryPictureWithinTheBound) {
    struct Case {
        const char* Name;
        std::vector<int64_t> Times;
        int64_t End;
        TRate Rate;  // the rate expected, where it is known
        bool Moved;
    };
    std::vector<Case> cases;
    int64_t end = 0;
    std::vector<int64_t> times = Pictures({{{24, 1}, 1.0}, {{48, 1}, 1.0}}, end);
    cases.push_back({"24 then 48 fps", times, end, {48, 1}, false});
    times = Pictures({{{30000, 1001}, 10.0}}, end);
    cases.push_back({"29.97 fps undeclared", times, end, {30000, 1001}, false});
    times = Pictures({{{1000, 1}, 1.0}}, end);
    cases.push_back({"1000 fps", times, end, {1000, 1}, false});
    // A gap of half a second in 25 fps: the rate stays, the gap repeats a picture.
    times = Pictures({{{25, 1}, 1.0}}, end);
    for (int64_t k = 0; k < 25; ++k) times.push_back(Second * 3 / 2 + TimeOfPosition(k, {25, 1}));
    cases.push_back({"25 fps with a gap", times, Second * 5 / 2, {25, 1}, false});
    // Bursts of ten pictures 33 ms apart every five seconds: the burst's rate
    // would take 30 frames a picture, so pictures move within a lower rate.
    times.clear();
    for (int64_t burst = 0; burst < 6; ++burst)
        for (int64_t k = 0; k < 10; ++k) times.push_back(burst * 5 * Second + k * 33 * Millisecond);
    cases.push_back({"bursts", times, 30 * Second, {}, true});
    cases.push_back({"one picture", {0}, 46 * Millisecond, {24000, 1001}, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRateChoice choice = ChooseVariableRate(c.Times, c.End);
        ExpectEveryPictureWithinTheBound(choice, c.Times.size());
        if (c.Rate.Valid()) {
            EXPECT_EQ(choice.Rate, c.Rate);
        }
        EXPECT_EQ(choice.PicturesMoved, c.Moved);
        if (!c.Moved) {
            EXPECT_EQ(choice.Positions.back(), PositionOfTime(c.Times.back(), choice.Rate));
        }
    }
}

TEST(MediaTimeline, EveryPictureHasAFrameOnlyWhenNoTwoShareOne) {
    int64_t end = 0;
    const std::vector<int64_t> mixed = Pictures({{{24, 1}, 1.0}, {{48, 1}, 1.0}}, end);
    EXPECT_FALSE(EveryPictureHasAFrame(mixed, {24, 1}));
    EXPECT_TRUE(EveryPictureHasAFrame(mixed, {48, 1}));
    EXPECT_TRUE(EveryPictureHasAFrame({}, {25, 1}));
}

TEST(MediaTimeline, RestartsAndLongJumpsContinueTheTimeline) {
    struct TPacket {
        int Stream;
        int64_t Dts, Duration;
        int64_t Offset;  // expected
    };
    const int64_t frame = 40 * Millisecond;
    struct Case {
        const char* Name;
        std::vector<TPacket> Packets;
    };
    const Case cases[] = {
        {"a restart: the second segment follows the first",
         {{0, 10 * Second, frame, 0}, {0, 10 * Second + frame, frame, 0}, {0, 9 * Second, frame, Second + 2 * frame},
          {0, 9 * Second + frame, frame, Second + 2 * frame}}},
        {"a jump of a minute forward is closed",
         {{0, 0, frame, 0}, {0, frame, frame, 0}, {0, 61 * Second, frame, 2 * frame - 61 * Second}}},
        {"a jump of five seconds stays a gap", {{0, 0, frame, 0}, {0, 5 * Second, frame, 0}}},
        {"50 ms back is jitter", {{0, Second, frame, 0}, {0, Second - 10 * Millisecond, frame, 0}}},
        {"one offset for all streams: audio follows the video's",
         {{0, 4 * Second, frame, 0}, {1, 4 * Second, frame, 0}, {0, Second, frame, 3 * Second + frame},
          {1, Second, frame, 3 * Second + frame}}},
        {"a packet without time changes nothing", {{0, Second, frame, 0}, {0, INT64_MIN, frame, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TTimestampContinuity continuity(2);
        for (size_t i = 0; i < c.Packets.size(); ++i) {
            const TPacket& p = c.Packets[i];
            EXPECT_EQ(continuity.Place(p.Stream, p.Dts, p.Duration), p.Offset) << "packet " << i;
        }
    }
}

TEST(MediaTimeline, AnOffsetHoldsFromItsPositionOn) {
    const std::vector<TTimelineOffset> offsets = {{1000, 5}, {2000, -7}};
    struct Case {
        int64_t Position, Offset;
    };
    for (const Case& c : {Case{0, 0}, Case{999, 0}, Case{1000, 5}, Case{1999, 5}, Case{2000, -7}, Case{99999, -7}})
        EXPECT_EQ(OffsetAt(offsets, c.Position), c.Offset) << c.Position;
    EXPECT_EQ(OffsetAt({}, 123), 0);
}

}  // namespace
