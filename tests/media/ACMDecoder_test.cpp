// TACMDecoder: pass-through, float scaling, output formats, lengths, and
// random access that gives the same samples as reading straight through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "base/Exceptions.h"
#include "media/ACMDecoder.h"
#include "support/AVIWalk.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {

// Takes its argument by value, so the caller's vector keeps its length. An n beyond the length
// would append zero bytes instead of cutting.
std::vector<uint8_t> Prefix(std::vector<uint8_t> v, size_t n) {
    v.resize(n);
    return v;
}

// Low byte first, as wave formats store their fields: 505 is 0x01F9 and gives F9 01. The tests
// append these two bytes to a format as its samples per block.
std::vector<uint8_t> U16Bytes(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// The 34-byte STREAMINFO of a FLAC stream with blocks of 4096 frames.
std::vector<uint8_t> FlacStreamInfo(uint32_t rate, uint32_t channels, uint32_t bits) {
    // Smallest and largest block, both 0x1000 = 4096 with the high byte first, then two 24-bit
    // frame sizes left at 0 for unknown.
    std::vector<uint8_t> info = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
    // 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of total samples (0: unknown).
    const uint64_t packed = (uint64_t{rate} << 44) | (uint64_t{channels - 1} << 41) | (uint64_t{bits - 1} << 36);
    // High byte first, unlike the fields of the wave format around it. For 44100 Hz, 2 channels
    // and 24 bits the eight bytes are 0A C4 43 70 00 00 00 00.
    for (int i = 7; i >= 0; --i) info.push_back(static_cast<uint8_t>(packed >> (i * 8)));
    info.resize(34, 0);  // the MD5 signature
    return info;
}

// Source data in memory, served block by block; remembers where each read began.
struct TMemorySource {
    std::vector<uint8_t> Data;
    // One entry for each call of the read event, in order. Tests clear it between reads, so that
    // front() tells where the next read began to decode.
    std::vector<int64_t> FirstBlocks;

    // The event captures this, so the source must stay at its address for as long as the decoder
    // may read. Do not copy or move it once attached.
    void Attach(TACMDecoder& decoder) {
        decoder.SetOnRead([this](TACMDecoder&, int32_t count, int32_t size, int64_t first, void* dest) -> int32_t {
            FirstBlocks.push_back(first);
            // The division comes first, so a partial block at the end of the data is not served.
            // With 4000 bytes in blocks of 4, asking for 10 blocks from 995 finds 5 available;
            // from 1000 on the clamp gives 0, which tells the decoder that the source has ended.
            int64_t available = static_cast<int64_t>(Data.size()) / size - first;
            int32_t n = static_cast<int32_t>(std::clamp<int64_t>(available, 0, count));
            std::memcpy(dest, Data.data() + first * size, static_cast<size_t>(n) * size);
            return n;
        });
    }
};

// A length of UINT64_MAX stands for the size of the data. Another value lets a test claim more
// than the source holds.
struct TDecoderWithSource {
    TDecoderWithSource(const std::vector<uint8_t>& format, std::vector<uint8_t> data, uint64_t length = UINT64_MAX)
        : Source{std::move(data), {}},
          Decoder(format.data(), static_cast<int32_t>(format.size()), length == UINT64_MAX ? Source.Data.size() : length) {
        Source.Attach(Decoder);
    }
    // count frames from first, as the decoder delivers them.
    std::vector<uint8_t> Read(int64_t first, int64_t count) {
        // Room for exactly count frames. The result of Decoder.Read is not looked at here: a short
        // or failed read shows as a shorter or empty vector, because the buffer is cut to the
        // frames got.
        std::vector<uint8_t> out(static_cast<size_t>(count) * Decoder.OutputFormat().nBlockAlign);
        int64_t got = 0;
        Decoder.Read(count, out.data(), got, static_cast<int64_t>(out.size()), first);
        out.resize(static_cast<size_t>(got) * Decoder.OutputFormat().nBlockAlign);
        return out;
    }
    // Must stay declared before Decoder. Members are built in this order, and the decoder's length
    // is taken from Source.Data after the bytes were moved there; it also makes the source outlive
    // the decoder that calls it.
    TMemorySource Source;
    TACMDecoder Decoder;
};

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// 4000 bytes in 4-byte frames make 1000 frames. PCM passes through unchanged, so the output can be
// compared with the source bytes themselves.
TEST(ACMDecoderPcm, PassesThroughAndClampsReads) {
    std::vector<uint8_t> data = RandomBytes(4000, 1);
    TDecoderWithSource d(PcmFormat(2, 44100, 16), data);
    EXPECT_EQ(d.Decoder.TotalSamples(), 1000u);
    EXPECT_EQ(d.Decoder.OutputFormat().wFormatTag, 1);
    EXPECT_EQ(d.Decoder.OutputFormat().nBlockAlign, 4);

    std::vector<uint8_t> buf(40);
    // Starts at -1, a count no read reports, so that a Read which leaves it untouched is caught.
    int64_t got = -1;
    // Frames 995 to 999 are the last five, so a request for 10 still succeeds and delivers 5
    // frames, or 20 bytes.
    EXPECT_TRUE(d.Decoder.Read(10, buf.data(), got, 40, 995));
    EXPECT_EQ(got, 5);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 20, data.begin() + 995 * 4));

    // Size is the room in the buffer in bytes, and it limits the read to whole frames: 9 bytes
    // hold two frames of 4, and 3 bytes hold none, which counts as failure. Got must be set to 0
    // on each failure.
    struct TCase {
        const char* Name;
        int64_t Count, Size, First;
        bool Result;
        int64_t Got;
    } cases[] = {
        {"count 0", 0, 40, 0, false, 0},
        {"at the end", 10, 40, 1000, false, 0},
        {"beyond the end", 10, 40, 5000, false, 0},
        {"negative position", 10, 40, -1, false, 0},
        {"room for no frame", 10, 3, 0, false, 0},
        {"room for two frames", 10, 9, 0, true, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        got = -1;
        EXPECT_EQ(d.Decoder.Read(c.Count, buf.data(), got, c.Size, c.First), c.Result);
        EXPECT_EQ(got, c.Got);
    }
    got = -1;
    EXPECT_FALSE(d.Decoder.Read(10, nullptr, got, 40, 0));
    EXPECT_EQ(got, 0);
}

// SetOnRead is not called here. The length of 1000 bytes still promises frames, so it is the lack
// of a source that makes the read fail, not a position past the end.
TEST(ACMDecoderPcm, WithoutReadEventDeliversNothing) {
    std::vector<uint8_t> format = PcmFormat(1, 8000, 16);
    TACMDecoder decoder(format.data(), 18, 1000);
    std::vector<uint8_t> buf(100);
    int64_t got = -1;
    EXPECT_FALSE(decoder.Read(10, buf.data(), got, 100, 0));
    EXPECT_EQ(got, 0);
}

TEST(ACMDecoderPcm, ShortSourceEndsTheReadEarly) {
    // The length claims 1000 frames; the source holds 300.
    TDecoderWithSource d(PcmFormat(1, 8000, 16), RandomBytes(600, 2), 2000);
    EXPECT_EQ(d.Decoder.TotalSamples(), 1000u);
    // Frames 250 to 299 are there, so 50 of the 100 frames arrive, at two bytes each. TotalSamples
    // keeps to the claimed length even so.
    EXPECT_EQ(d.Read(250, 100).size(), 50u * 2);
}

// 1.0 maps to 2^30, which leaves a factor of two of headroom before the 32-bit limits. 0.5 gives
// 2^29 = 536870912. 1.9999999f is stored as 2 - 2^-23 and gives 2^31 - 128 = 2147483520, the last
// value below saturation. 2.0 would be 2^31, one too many, and becomes the maximum. A NaN goes to
// the limit its sign points to.
TEST(ACMDecoderFloat, ScalesBy2To30AndSaturates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
    struct TCase {
        float Value;
        int32_t Expected;
    } cases[] = {
        {0.5f, 536870912},   {-1.0f, -1073741824}, {0.0f, 0},      {1e-10f, 0},      {-1e-10f, 0},
        {1.5f, 1610612736},  {1.9999999f, 2147483520}, {2.0f, kMax}, {-2.0f, kMin},  {-2.5f, kMin},
        {100.0f, kMax},      {inf, kMax},          {-inf, kMin},     {nan, kMax},      {-nan, kMin},
    };
    std::vector<uint8_t> data;
    for (const TCase& c : cases) {
        uint8_t bytes[4];
        std::memcpy(bytes, &c.Value, 4);
        data.insert(data.end(), bytes, bytes + 4);
    }
    TDecoderWithSource d(WaveFormatBytes(3, 1, 48000, 192000, 4, 32), data);
    EXPECT_EQ(d.Decoder.OutputFormat().wFormatTag, 1);
    EXPECT_EQ(d.Decoder.OutputFormat().wBitsPerSample, 32);
    std::vector<uint8_t> out = d.Read(0, std::size(cases));
    // Stops the test here if samples are missing, as the loop below indexes out by the number of
    // cases.
    ASSERT_EQ(out.size(), data.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        int32_t v;
        std::memcpy(&v, &out[i * 4], 4);
        EXPECT_EQ(v, cases[i].Expected) << "value " << cases[i].Value;
    }
}

TEST(ACMDecoderFormats, OutputFormatAndLength) {
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Format;
        // Length of the coded data in bytes, not in frames.
        uint64_t Length;
        uint16_t Bits;
        // In the ADPCM row, 2660 bytes hold 10 whole blocks of 256, and the 100 bytes left over do
        // not count: 10 * 505 = 5050. Going by the stated byte rate would give 1330. The 24-bit
        // FLAC row goes by its byte rate: 1000 * 44100 / 200000 = 220.5, rounded to the even 220.
        uint64_t Total;
    } cases[] = {
        // Compressed audio comes out at its decoder's depth, 16 bits or more; the
        // length follows the blocks, not the stated byte rate.
        {"IMA ADPCM, byte rate off", WaveFormatBytes(0x11, 1, 8000, 16000, 256, 4, U16Bytes(505)), 256 * 10 + 100, 16, 5050},
        {"GSM, 0 bits", WaveFormatBytes(0x31, 1, 8000, 1625, 65, 0, U16Bytes(320)), 65 * 75, 16, 24000},
        {"A-law", WaveFormatBytes(6, 2, 8000, 16000, 2, 8), 1001, 16, 500},
        {"mu-law", WaveFormatBytes(7, 1, 8000, 8000, 1, 8), 1000, 16, 1000},
        {"24-bit FLAC", WaveFormatBytes(0xF1AC, 2, 44100, 200000, 1, 24, FlacStreamInfo(44100, 2, 24)), 1000, 24, 220},
        {"16-bit FLAC", WaveFormatBytes(0xF1AC, 1, 44100, 100000, 1, 16, FlacStreamInfo(44100, 1, 16)), 1000, 16, 441},
        {"16-byte PCM", PcmFormat(2, 44100, 16), 4000, 16, 1000},
        {"14-byte PCM takes its size from the block",
         Prefix(PcmFormat(2, 22050, 16), 14), 4000, 16, 1000},
        // PCM comes in its container: the samples are left-justified in it.
        {"12-bit PCM in 16", WaveFormatBytes(1, 4, 8000, 64000, 8, 12), 800, 16, 100},
        {"20-bit PCM in 24", WaveFormatBytes(1, 1, 44100, 132300, 3, 20), 300, 24, 100},
        {"5-bit PCM in 8", WaveFormatBytes(1, 5, 8000, 40000, 5, 5), 500, 8, 100},
        {"24-bit PCM in 32", WaveFormatBytes(1, 2, 8000, 64000, 8, 24), 800, 32, 100},
        // Frames across blocks: rounded from the byte rate, halves to even.
        {"MP3 1.5 frames", WaveFormatBytes(0x55, 1, 8000, 16000, 1, 0), 3, 16, 2},
        {"MP3 2.5 frames", WaveFormatBytes(0x55, 1, 8000, 16000, 1, 0), 5, 16, 2},
        {"MP3 3.5 frames", WaveFormatBytes(0x55, 1, 8000, 16000, 1, 0), 7, 16, 4},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TACMDecoder d(c.Format.data(), static_cast<int32_t>(c.Format.size()), c.Length);
        const WAVEFORMATEX& out = d.OutputFormat();
        EXPECT_EQ(out.wFormatTag, 1);
        EXPECT_EQ(out.wBitsPerSample, c.Bits);
        // The output is packed PCM whatever came in, so block size and byte rate must follow from
        // channels, depth and rate. Callers size their buffers by nBlockAlign.
        EXPECT_EQ(out.nBlockAlign, out.nChannels * c.Bits / 8);
        EXPECT_EQ(out.nAvgBytesPerSec, out.nSamplesPerSec * out.nBlockAlign);
        EXPECT_EQ(d.TotalSamples(), c.Total);
    }
}

TEST(ACMDecoderFormats, RefusesWhatCannotBeDecoded) {
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Format;
        // Tells the two kinds of refusal apart: true where the format passes the decoder's own
        // checks but no codec takes it, false where those checks already reject it.
        bool OpenFailure;  // the audio compression manager refused it
    } cases[] = {
        {"block size 0", WaveFormatBytes(1, 1, 8000, 16000, 0, 16), false},
        {"no channels", WaveFormatBytes(1, 0, 8000, 16000, 2, 16), false},
        {"rate 0", WaveFormatBytes(1, 1, 0, 16000, 2, 16), false},
        {"rate beyond 2^31 - 1", WaveFormatBytes(1, 1, 0x80000000u, 0, 2, 16), false},
        {"PCM with 0 bits", WaveFormatBytes(1, 1, 44100, 88200, 2, 0), false},
        {"PCM with 33 bits", WaveFormatBytes(1, 1, 44100, 220500, 5, 33), false},
        {"PCM block not its sample size", WaveFormatBytes(1, 3, 8000, 72000, 4, 24), false},
        {"float of 64 bits", WaveFormatBytes(3, 1, 8000, 64000, 8, 64), false},
        {"float block too small", WaveFormatBytes(3, 2, 8000, 64000, 2, 32), false},
        {"compressed, byte rate 0", WaveFormatBytes(2, 1, 8000, 0, 256, 4), false},
        {"unknown codec", WaveFormatBytes(0x7777, 1, 8000, 8000, 1, 8), true},
        // The PCM output of a compressed format would have more than 32 bits a
        // sample, or a block too large for its field (found by the fuzzer).
        {"compressed, 50886 channels of 50888 bits", WaveFormatBytes(0xC6C6, 50886, 8000, 8000, 1, 50886), false},
        {"compressed, 40 bits a sample", WaveFormatBytes(0x11, 1, 8000, 4055, 256, 40), false},
        {"compressed, 65535 channels of 32 bits", WaveFormatBytes(0x11, 65535, 8000, 4055, 256, 32), false},
        {"no format at all", {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            TACMDecoder d(c.Format.data(), static_cast<int32_t>(c.Format.size()), 1000);
            // Reached when the constructor did not throw. An exception of another type is not
            // caught below and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const EACMDecoderError& e) {
            // rfind with position 0 can match at the start alone, so this asks whether the message
            // begins with "ACM ". It must do so for the unknown codec and must not for the other
            // rows.
            EXPECT_EQ(e.Message().rfind("ACM ", 0) == 0, c.OpenFailure) << e.Message();
        }
    }
}

// A-law, 44.1 kHz mono: one byte per frame, so blocks name frames exactly.
class ACMDecoderPositions : public ::testing::Test {
protected:
    static constexpr int kRate = 44100;
    // Four seconds of data, 176400 frames. The decoder used here is dropped after one straight
    // read; its output is what the tests compare their own decoders with.
    ACMDecoderPositions() : Alaw(WaveFormatBytes(6, 1, kRate, kRate, 1, 8)), Data(RandomBytes(kRate * 4, 3)) {
        TDecoderWithSource whole(Alaw, Data);
        Sequential = whole.Read(0, kRate * 4);
    }
    // Decoded A-law is 16-bit.
    static constexpr int64_t kOut = 2;
    // Positions are in frames, and kOut turns them into bytes: Slice(44100, 100) is bytes 88200 to
    // 88399. Nothing checks the range, so first + count must not pass the end of Sequential.
    std::vector<uint8_t> Slice(int64_t first, int64_t count) const {
        return std::vector<uint8_t>(Sequential.begin() + first * kOut, Sequential.begin() + (first + count) * kOut);
    }
    std::vector<uint8_t> Alaw;
    std::vector<uint8_t> Data;
    std::vector<uint8_t> Sequential;
};

// The other tests of this fixture rest on Sequential being whole: 176400 frames of two bytes,
// 352800 bytes.
TEST_F(ACMDecoderPositions, SequentialReadIsComplete) {
    EXPECT_EQ(Sequential.size(), Data.size() * kOut);
}

TEST_F(ACMDecoderPositions, StartsDecoding04SecondsEarly) {
    TDecoderWithSource d(Alaw, Data);
    EXPECT_EQ(d.Read(44100, 100), Slice(44100, 100));
    ASSERT_FALSE(d.Source.FirstBlocks.empty());
    // 0.4 seconds at 44100 Hz are 17640 frames, and 44100 - 17640 = 26460. A block is one frame
    // here, so the block number is the frame number.
    EXPECT_EQ(d.Source.FirstBlocks.front(), 26460);
}

TEST(ACMDecoderPositionsLowRate, GoingBackRepositions) {
    // At 8 kHz the piece decoded for frame 5000 begins at 1800, after frame 1000.
    const std::vector<uint8_t> alaw = WaveFormatBytes(6, 1, 8000, 8000, 1, 8);
    const std::vector<uint8_t> data = RandomBytes(8000 * 3, 4);
    TDecoderWithSource whole(alaw, data);
    const std::vector<uint8_t> all = whole.Read(0, 8000 * 3);
    TDecoderWithSource d(alaw, data);
    // Decoded A-law is 16-bit: two bytes a frame.
    EXPECT_TRUE(std::equal(all.begin() + 10000, all.begin() + 10200, d.Read(5000, 100).begin()));
    ASSERT_FALSE(d.Source.FirstBlocks.empty());
    // 5000 less 0.4 seconds, which is 3200 frames at this rate.
    EXPECT_EQ(d.Source.FirstBlocks.front(), 1800);
    d.Source.FirstBlocks.clear();
    EXPECT_TRUE(std::equal(all.begin() + 2000, all.begin() + 2200, d.Read(1000, 100).begin()));
    ASSERT_FALSE(d.Source.FirstBlocks.empty());
    // Frame 1000 lies before the piece held, so the decoder has to go back. 1000 - 3200 would be
    // negative, so it starts at block 0.
    EXPECT_EQ(d.Source.FirstBlocks.front(), 0);
}

TEST_F(ACMDecoderPositions, SlightlyAheadDecodesOn) {
    TDecoderWithSource d(Alaw, Data);
    // The first decoded piece is just under a second: frames 0 .. 44099.
    EXPECT_EQ(d.Read(0, 10), Slice(0, 10));
    d.Source.FirstBlocks.clear();
    // Frame 48100 is 4000 past the end of the decoded piece. A jump would begin at 48100 - 17640 =
    // 30460, inside what is already decoded, so reading on costs less.
    EXPECT_EQ(d.Read(44100 + 4000, 100), Slice(48100, 100));
    ASSERT_FALSE(d.Source.FirstBlocks.empty());
    EXPECT_EQ(d.Source.FirstBlocks.front(), 44100);  // no jump: the next blocks in order
    d.Source.FirstBlocks.clear();
    // Here 0.4 seconds early is 132360, well past the data asked for so far, so the decoder jumps
    // and skips what lies between.
    EXPECT_EQ(d.Read(150000, 100), Slice(150000, 100));
    ASSERT_FALSE(d.Source.FirstBlocks.empty());
    EXPECT_EQ(d.Source.FirstBlocks.front(), 150000 - 17640);
}

// Both threads share one decoder, which keeps a position and a decoded piece between reads. Random
// positions make each thread move it away from where the other left it, so a Read that did not run
// as one unit would deliver wrong samples.
TEST_F(ACMDecoderPositions, ConcurrentReadersGetTheirOwnSamples) {
    TDecoderWithSource d(Alaw, Data);
    auto reader = [&](unsigned seed, int* mismatches) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 150; ++i) {
            // first is at most 174399 and count at most 2000, so each read ends within the 176400
            // frames and must come back in full. A short read can thus count as a mismatch.
            int64_t first = rng() % (kRate * 4 - 2000);
            int64_t count = 1 + rng() % 2000;
            std::vector<uint8_t> got(static_cast<size_t>(count * kOut));
            int64_t n = 0;
            d.Decoder.Read(count, got.data(), n, count * kOut, first);
            if (n != count || got != Slice(first, count)) ++*mismatches;
        }
    };
    // One counter for each thread, read after both joins, so they need no lock.
    int m1 = 0, m2 = 0;
    std::thread t1(reader, 11u, &m1), t2(reader, 12u, &m2);
    t1.join();
    t2.join();
    EXPECT_EQ(m1 + m2, 0);
}

// A byte rate the file states does not size the decoder's buffers (found by
// the fuzzer: 800 MB a second): at most 1 MiB of coded data is asked for at once.
TEST(ACMDecoderFormats, StatedByteRateDoesNotSizeTheReads) {
    const std::vector<uint8_t> ima = WaveFormatBytes(0x11, 1, 8000, 0xFFFFFFFFu, 256, 4, U16Bytes(505));
    // A length of 1 GiB leaves plenty to ask for, so the end of the data is not what keeps the
    // requests small.
    TACMDecoder decoder(ima.data(), static_cast<int32_t>(ima.size()), uint64_t{1} << 30);
    int64_t largest = 0;
    decoder.SetOnRead([&](TACMDecoder&, int32_t count, int32_t size, int64_t, void* dest) {
        // Widened before multiplying, since a large count times the block size could overflow 32
        // bits and hide the very request this test looks for.
        largest = std::max<int64_t>(largest, int64_t{count} * size);
        std::memset(dest, 0, static_cast<size_t>(count) * size);
        return count;
    });
    std::vector<uint8_t> out(4096);
    int64_t got = 0;
    EXPECT_TRUE(decoder.Read(1000, out.data(), got, static_cast<int64_t>(out.size()), 0));
    EXPECT_GT(got, 0);
    // Proves that the event was called at all; without it the upper limit below would hold for a
    // decoder that read nothing.
    EXPECT_GT(largest, 0);
    EXPECT_LE(largest, int64_t{1} << 20);
}

// MPEG audio whose format declares a rate far from the one its frames carry
// (found by the fuzzer): decoding fails instead of resampling by that ratio,
// whose buffers grow with it; a modest difference is resampled.
TEST(ACMDecoderFormats, DeclaredRateFarFromTheStreams) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    std::string path = dir.File("clip.wav");
    if (!MakeAudioClip(path, ChirpSource(0.5, 44100, 1), "-c:a libmp3lame -b:a 64k")) GTEST_SKIP() << "encoder missing";
    const TWaveChunks clip = ReadWaveChunks(path);
    struct TCase {
        uint32_t DeclaredRate;
        bool Decodes;
    } cases[] = {{44100, true}, {22050, true}, {1297787972, false}, {2, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.DeclaredRate);
        std::vector<uint8_t> format = clip.Format;
        // The rate follows two 16-bit fields, the format tag and the channel count, so it stands
        // at byte 4. Each row patches a fresh copy, and the MPEG frames themselves keep saying
        // 44100.
        std::memcpy(&format[4], &c.DeclaredRate, sizeof c.DeclaredRate);  // nSamplesPerSec
        TDecoderWithSource decoder(format, clip.Data);
        bool decoded = false;
        try {
            // Both ways of failing count alike: an exception, or a read that delivers nothing.
            // 22050 is half the true rate and must still decode, while 1297787972 and 2 are off by
            // factors of over 20000.
            decoded = !decoder.Read(0, 4096).empty();
        } catch (const EACMDecoderError&) {
        }
        EXPECT_EQ(decoded, c.Decodes);
    }
}

// Real codecs: any order of reads gives the samples of one straight read.
class ACMDecoderRandomAccess : public ::testing::TestWithParam<const char*> {};

TEST_P(ACMDecoderRandomAccess, MatchesSequentialDecoding) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    std::string path = dir.File("clip.wav");
    if (!MakeAudioClip(path, ChirpSource(3.0, 44100, 2), GetParam())) GTEST_SKIP() << "encoder missing";
    TWaveChunks clip = ReadWaveChunks(path);
    TDecoderWithSource straight(clip.Format, clip.Data);
    int64_t total = static_cast<int64_t>(straight.Decoder.TotalSamples());
    std::vector<uint8_t> all = straight.Read(0, total);
    const int64_t block = straight.Decoder.OutputFormat().nBlockAlign;
    // The length of some codecs is reckoned from the byte rate, so the straight read may fall a
    // little short of it; a tenth is allowed. It also ensures enough frames for the random
    // positions below.
    ASSERT_GT(all.size(), static_cast<size_t>(total * block * 9 / 10));

    // One decoder serves all 25 reads, so each starts from the state the last one left.
    TDecoderWithSource jumping(clip.Format, clip.Data);
    std::mt19937 rng(7);
    // Counts the frames really delivered, not the total, so that a jump cannot land where the
    // straight read had nothing. first + count stays below it.
    const int64_t decoded = static_cast<int64_t>(all.size()) / block;
    for (int i = 0; i < 25; ++i) {
        int64_t first = rng() % (decoded - 5000);
        int64_t count = 1 + rng() % 5000;
        std::vector<uint8_t> got = jumping.Read(first, count);
        ASSERT_EQ(got.size(), static_cast<size_t>(count * block)) << "at " << first;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + first * block)) << "at " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ACMDecoderRandomAccess,
                         ::testing::Values("-c:a adpcm_ima_wav", "-c:a adpcm_ms", "-c:a libmp3lame -b:a 128k",
                                           "-c:a ac3 -b:a 160k"));

// ---- packets ----

// The audio of an AVI made by ffmpeg, a codec frame a chunk, served from memory.
struct TPacketClip {
    std::vector<uint8_t> Format;
    // The index in this list is the packet number the decoder asks for, so leaving out empty
    // chunks keeps the numbers without gaps.
    std::vector<std::vector<uint8_t>> Packets;  // its non-empty chunks
    std::vector<uint8_t> Decoded;               // ffmpeg's decoding
};

// False when the clip cannot be encoded or the file does not hold exactly one stream; the callers
// then skip or stop. raw must name the depth the decoder delivers, or Decoded cannot match byte
// for byte.
bool MakePacketClip(const TTempDir& dir, const std::string& encode, const std::string& raw, TPacketClip& clip) {
    const std::string path = dir.File("clip.avi");
    if (!MakeAudioClip(path, ChirpSource(2.0, 44100, 2), encode)) return false;
    const TAVIWalk walk = WalkAVI(path);
    if (walk.Streams.size() != 1) return false;
    clip.Format = walk.Streams[0].Format;
    for (const TWalkChunk& c : walk.Streams[0].Chunks)
        if (c.Size > 0) clip.Packets.push_back(ReadWalkChunk(path, c));
    clip.Decoded = AsBytes(FFmpegAudio(path, raw));
    return true;
}

struct TPacketDecoder {
    // The default of -1 matches no packet, so all can be read. The event keeps a reference to
    // clip, which must therefore outlive the decoder; a temporary would not do.
    TPacketDecoder(const TPacketClip& clip, int64_t unreadable = -1)
        : Decoder(clip.Format.data(), static_cast<int32_t>(clip.Format.size()), static_cast<int64_t>(clip.Packets.size()),
                  [&clip, unreadable](int64_t packet, std::vector<uint8_t>& data) {
                      if (packet == unreadable) return false;
                      // at() throws for a number outside the clip, so a decoder that asks for a
                      // packet that does not exist is noticed.
                      data = clip.Packets.at(static_cast<size_t>(packet));
                      return true;
                  }) {}
    std::vector<uint8_t> Read(int64_t first, int64_t count) {
        const int64_t block = Decoder.OutputFormat().nBlockAlign;
        std::vector<uint8_t> out(static_cast<size_t>(count * block));
        int64_t got = 0;
        Decoder.Read(count, out.data(), got, static_cast<int64_t>(out.size()), first);
        out.resize(static_cast<size_t>(got * block));
        return out;
    }
    TACMDecoder Decoder;
};

struct TPacketCase {
    const char* Name;
    const char* Encode;
    const char* Raw;  // ffmpeg's raw format of the depth delivered
    uint16_t Bits;
    // Decoders that draw noise or dither (AAC's noise bands, AC-3's dither, MP2's
    // rounding) give other noise after a restart: those compare by signal-to-noise.
    bool Exact = true;
};

// Signal-to-noise ratio in dB of 16-bit samples a against b (inf when equal).
double SNR16(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double signal = 0, noise = 0;
    // Compares the length both have in common and whole samples alone, so a difference in length
    // has to be checked by the caller.
    for (size_t i = 0; i + 2 <= std::min(a.size(), b.size()); i += 2) {
        int16_t x, y;
        std::memcpy(&x, &a[i], 2);
        std::memcpy(&y, &b[i], 2);
        signal += double(y) * y;
        noise += double(x - y) * (x - y);
    }
    // Equal samples would divide by zero, hence infinity. The 50 dB asked for below means noise
    // with at most 1/100000 of the signal's power.
    return noise == 0 ? INFINITY : 10 * std::log10(signal / noise);
}

// GoogleTest finds this through the type's namespace and prints the case's name in place of its
// raw bytes.
void PrintTo(const TPacketCase& c, std::ostream* os) { *os << c.Name; }

class ACMDecoderPackets : public ::testing::TestWithParam<TPacketCase> {};

// Read straight through, a packet stream is ffmpeg's decoding of it, as long;
// read in any order, every piece is the same piece of the straight read.
TEST_P(ACMDecoderPackets, StraightReadIsFFmpegsAndAnyOrderTheSame) {
    REQUIRE_FFMPEG();
    const TPacketCase& c = GetParam();
    TTempDir dir;
    TPacketClip clip;
    if (!MakePacketClip(dir, c.Encode, c.Raw, clip)) GTEST_SKIP() << "this ffmpeg cannot write " << c.Name;
    TPacketDecoder straight(clip);
    EXPECT_TRUE(straight.Decoder.ReadsPackets());
    EXPECT_EQ(straight.Decoder.OutputFormat().wBitsPerSample, c.Bits);
    const int64_t block = straight.Decoder.OutputFormat().nBlockAlign;
    const auto total = static_cast<int64_t>(straight.Decoder.TotalSamples());
    // Packets give an exact length, so no tolerance is allowed here, unlike the estimate for a
    // plain byte stream.
    EXPECT_EQ(total * block, static_cast<int64_t>(clip.Decoded.size()));
    const std::vector<uint8_t> all = straight.Read(0, total);
    // Byte for byte even for the codecs that are not Exact: started from the first packet and read
    // straight on, their noise comes out the same.
    EXPECT_TRUE(all == clip.Decoded);

    TPacketDecoder jumping(clip);
    std::mt19937 rng(5);
    for (int i = 0; i < 25; ++i) {
        // The first read takes the last 700 frames, the end of the stream, with a decoder that has
        // delivered nothing yet. The others end before total, so each must be delivered in full.
        const int64_t first = i == 0 ? total - 700 : rng() % (total - 3000);
        const int64_t count = i == 0 ? 700 : 1 + rng() % 3000;
        const std::vector<uint8_t> got = jumping.Read(first, count);
        ASSERT_EQ(got.size(), static_cast<size_t>(count * block)) << "at " << first;
        const std::vector<uint8_t> same(all.begin() + first * block, all.begin() + (first + count) * block);
        if (c.Exact)
            EXPECT_TRUE(got == same) << "at " << first;
        else
            EXPECT_GE(SNR16(got, same), 50.0) << "at " << first;
    }
    EXPECT_TRUE(jumping.Read(total, 10).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, ACMDecoderPackets,
    ::testing::Values(TPacketCase{"mp3", "-c:a libmp3lame -b:a 128k", "s16le", 16},
                      TPacketCase{"mp3_mono_22050", "-ac 1 -ar 22050 -c:a libmp3lame", "s16le", 16},
                      TPacketCase{"mp2", "-c:a mp2", "s16le", 16, false},
                      TPacketCase{"aac", "-c:a aac", "s16le", 16, false},
                      TPacketCase{"ac3", "-c:a ac3", "s16le", 16, false},
                      TPacketCase{"eac3", "-c:a eac3", "s16le", 16, false},
                      TPacketCase{"flac", "-c:a flac -sample_fmt s16", "s16le", 16},
                      TPacketCase{"flac_24", "-c:a flac -sample_fmt s32", "s24le", 24},
                      TPacketCase{"vorbis", "-c:a libvorbis", "s16le", 16}),
    [](const ::testing::TestParamInfo<TPacketCase>& info) { return std::string(info.param.Name); });

// A packet that cannot be read is silence in its own place; the packets
// around it keep theirs (FLAC frames decode on their own).
TEST(ACMDecoderPacketStream, UnreadablePacketIsSilenceInItsPlace) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    TPacketClip clip;
    // 20 frames of 4410, 2 s.
    if (!MakePacketClip(dir, "-c:a flac -sample_fmt s16 -frame_size 4410", "s16le", clip)) GTEST_SKIP() << "no FLAC encoder";
    // 2 s at 44100 Hz are 88200 frames, 20 packets of 4410. The place of the hole below is worked
    // out from this.
    ASSERT_EQ(clip.Packets.size(), 20u);
    TPacketDecoder whole(clip);
    TPacketDecoder holed(clip, 5);
    const auto total = static_cast<int64_t>(whole.Decoder.TotalSamples());
    // The missing packet must still count in the length, or all that follows would move forward.
    EXPECT_EQ(holed.Decoder.TotalSamples(), whole.Decoder.TotalSamples());
    const std::vector<uint8_t> a = whole.Read(0, total), b = holed.Read(0, total);
    ASSERT_EQ(a.size(), b.size());
    // Two channels of two bytes. Packet 5 thus covers bytes 88200 to 105839 of the output.
    const size_t perPacket = 4410 * 4;
    size_t silent = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const bool inHole = i >= 5 * perPacket && i < 6 * perPacket;
        if (inHole) {
            silent += b[i] == 0;
        } else if (a[i] != b[i]) {
            ADD_FAILURE() << "byte " << i << " outside the missing packet differs";
            // One report is enough: had the later packets shifted, nearly each byte after this one
            // would differ.
            break;
        }
    }
    EXPECT_EQ(silent, perPacket);
}

TEST(ACMDecoderPacketStream, RefusesWhatCannotBeDecoded) {
    // Makes a read event that answers each packet number with the same bytes. They are captured by
    // value, so the event can outlive the argument.
    const auto reads = [](std::vector<uint8_t> bytes) {
        return [bytes](int64_t, std::vector<uint8_t>& data) {
            data = bytes;
            return true;
        };
    };
    const std::vector<uint8_t> mp3 = WaveFormatBytes(0x55, 1, 44100, 16000, 1152, 0);
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Format;
        int64_t Packets;
        TACMDecoder::TPacketReadEvent Read;
    } cases[] = {
        {"no packets", mp3, 0, reads({0xFF, 0xFB, 0x90, 0x00})},
        {"no read event", mp3, 10, nullptr},
        {"PCM", PcmFormat(1, 44100, 16), 10, reads(std::vector<uint8_t>(100))},
        {"no packet decodes to any sample", mp3, 40, reads(std::vector<uint8_t>(417, 0x55))},
        {"no packet can be read", mp3, 40, [](int64_t, std::vector<uint8_t>&) { return false; }},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The constructor itself must throw. For the rows whose packets are unreadable or hold no
        // audio this means it tries packets while opening, before any Read.
        EXPECT_THROW(TACMDecoder(c.Format.data(), static_cast<int32_t>(c.Format.size()), c.Packets, c.Read),
                     EACMDecoderError);
    }
}

}  // namespace
