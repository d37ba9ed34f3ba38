// The audio compression manager against ffmpeg's own decoding of the same
// files, and its buffer protocol: small destinations, START, END, headers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/acm/ACM.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {

// One row drives both decodings of a clip. OutBits and Raw must name the same PCM, such as 24 with
// s24le, or the byte comparison fails for every sample even when the decoder is right.
struct TAcmCase {
    const char* Name;
    int Rate;
    int Channels;
    const char* Encode;  // ffmpeg output options
    uint16_t OutBits;    // PCM asked of the stream
    const char* Raw;     // ffmpeg raw format of the same PCM
};

// The names serve three purposes: file names, gtest parameter names (so letters, digits and
// underscores only, no duplicates) and the keys AcmProtocol::Clip looks up. Renaming "mp3",
// "wmav2" or "adpcm_ms" makes the protocol tests that ask for them skip rather than fail.
const TAcmCase kCases[] = {
    {"adpcm_ms", 44100, 1, "-c:a adpcm_ms", 16, "s16le"},
    {"adpcm_ima_stereo", 44100, 2, "-c:a adpcm_ima_wav", 16, "s16le"},
    {"mp3", 44100, 2, "-c:a libmp3lame -b:a 128k", 16, "s16le"},
    {"mp2", 44100, 2, "-c:a mp2 -b:a 192k", 16, "s16le"},
    {"alaw_to_u8", 44100, 1, "-c:a pcm_alaw", 8, "u8"},
    {"mulaw_to_s24", 44100, 1, "-c:a pcm_mulaw", 24, "s24le"},
    {"gsm", 8000, 1, "-c:a libgsm_ms", 16, "s16le"},
    {"ac3", 44100, 2, "-c:a ac3 -b:a 192k", 16, "s16le"},
    {"wmav2", 44100, 2, "-c:a wmav2 -b:a 128k", 16, "s16le"},
    {"extensible_s16_6ch", 44100, 6, "-c:a pcm_s16le", 16, "s16le"},
    {"extensible_f32_6ch_to_s32", 44100, 6, "-c:a pcm_f32le", 32, "s32le"},
    {"extensible_s24_4ch_to_s16", 44100, 4, "-c:a pcm_s24le", 16, "s16le"},
};

// gtest finds this overload by argument type and prints the case name in failure messages instead
// of a dump of the struct's bytes.
void PrintTo(const TAcmCase& c, std::ostream* os) { *os << c.Name; }

// Channels and rate are taken over from the source because a stream converts neither; AcmOpen
// checks that a difference in either is refused.
std::vector<uint8_t> PcmOut(const WAVEFORMATEX& src, uint16_t bits) {
    return PcmFormat(src.nChannels, src.nSamplesPerSec, bits);
}

// The reference points into the vector's own storage, so it lasts only as long as the vector lives
// and is not resized. The vector must hold at least a whole WAVEFORMATEX; nothing here checks
// that.
const WAVEFORMATEX& AsFormat(const std::vector<uint8_t>& bytes) {
    return *reinterpret_cast<const WAVEFORMATEX*>(bytes.data());
}

// One stream with one prepared header; closed at the end.
class TAcmStream {
public:
    // The buffers get their final size here and are never resized, because Header keeps raw
    // pointers into them. Status ends as the answer of the open or, if that succeeded, of the
    // prepare, so a test should assert it before using the stream.
    TAcmStream(const std::vector<uint8_t>& source, uint16_t outBits, uint32_t sourceBytes, uint32_t destBytes)
        : FOut(PcmOut(AsFormat(source), outBits)), FSrc(sourceBytes), FDst(destBytes) {
        Status = acmStreamOpen(&Handle, nullptr, &AsFormat(source), &AsFormat(FOut), nullptr, 0, 0,
                               ACM_STREAMOPENF_NONREALTIME);
        if (Status != MMSYSERR_NOERROR) return;
        // The lengths set here are the full capacities, and they become the ceiling for later
        // calls: a header may be converted with a shorter source, but a longer one than was
        // prepared is refused.
        Header.cbStruct = sizeof Header;
        Header.pbSrc = FSrc.data();
        Header.cbSrcLength = sourceBytes;
        Header.pbDst = FDst.data();
        Header.cbDstLength = destBytes;
        Status = acmStreamPrepareHeader(Handle, &Header, 0);
    }
    // The order matters: closing a stream that still has a prepared header answers ACMERR_BUSY and
    // leaves it open, so the header is unprepared first. A failed open left Handle null and there
    // is nothing to undo.
    ~TAcmStream() {
        if (!Handle) return;
        if (Header.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) acmStreamUnprepareHeader(Handle, &Header, 0);
        acmStreamClose(Handle, 0);
    }
    // Bytes of one output frame over all channels, for example 6 channels of 32 bits give 24.
    uint32_t OutBlock() const { return AsFormat(FOut).nBlockAlign; }

    // Converts data in pieces of the source capacity; START on the first call,
    // END (when asked) with the last piece, which is given without BLOCKALIGN
    // so that a parsed codec takes its tail too. Checks the protocol each call.
    std::vector<uint8_t> ConvertAll(const std::vector<uint8_t>& data, uint32_t block, bool end = true) {
        std::vector<uint8_t> out;
        size_t pos = 0;
        bool first = true;
        // The normal way out is the break at the bottom; the guard only stops a stream that would
        // go on consuming or producing forever.
        for (int guard = 0; guard < 1000000; ++guard) {
            // The piece is cut anew from pos in each round, so source bytes the stream left unused
            // are offered again. Once pos reaches the end, n is 0 and the loop goes on with an
            // empty source to collect output that still waits.
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(FSrc.size(), data.size() - pos));
            // Stays true from the final piece onwards, so the calls that only drain output carry
            // the same flags as the first call that reached the end, END included.
            bool last = pos + n == data.size();
            std::memcpy(FSrc.data(), data.data() + pos, n);
            Header.cbSrcLength = n;
            uint32_t flags = (last ? 0 : ACM_STREAMCONVERTF_BLOCKALIGN) | (first ? ACM_STREAMCONVERTF_START : 0) |
                             (last && end ? ACM_STREAMCONVERTF_END : 0);
            MMRESULT r = acmStreamConvert(Handle, &Header, flags);
            EXPECT_EQ(r, MMSYSERR_NOERROR);
            if (r != MMSYSERR_NOERROR) break;
            EXPECT_LE(Header.cbSrcLengthUsed, n);
            EXPECT_LE(Header.cbDstLengthUsed, Header.cbDstLength);
            // Output comes in whole frames only, even if the destination has room for part of
            // another one.
            EXPECT_EQ(Header.cbDstLengthUsed % OutBlock(), 0u);
            // BLOCKALIGN promises that only whole blocks are taken. The last piece goes without
            // that flag and may end inside a block, so it is exempt.
            if (!last) {
                EXPECT_EQ(Header.cbSrcLengthUsed % block, 0u);
            }
            EXPECT_TRUE(Header.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE);
            // Only the used part of FDst counts, and it has to be copied out now because the next
            // call writes over the same buffer.
            out.insert(out.end(), FDst.begin(), FDst.begin() + Header.cbDstLengthUsed);
            pos += Header.cbSrcLengthUsed;
            first = false;
            // Both counts must be 0 to stop. Source taken without output is normal for a decoder
            // that is filling up, and output without source is normal while a small destination
            // drains.
            if (Header.cbSrcLengthUsed == 0 && Header.cbDstLengthUsed == 0) break;
        }
        return out;
    }

    // Public so that the protocol tests can call the acm functions directly with flags that
    // ConvertAll would not choose.
    HACMSTREAM Handle = nullptr;
    ACMSTREAMHEADER Header{};
    MMRESULT Status = MMSYSERR_ERROR;

private:
    std::vector<uint8_t> FOut;
    // Its size is also the piece length ConvertAll works with.
    std::vector<uint8_t> FSrc;
    std::vector<uint8_t> FDst;
};

// If one input is a prefix of the other, the result is the shorter length, so the sizes need a
// check of their own. {1,2,3} against {1,9} gives 1; against {1,2} it gives 2.
size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return i;
    return n;
}

// SetUp runs for each test and case, so each one encodes its own clip in its own temporary folder.
// A skip in SetUp also keeps the test body from running with empty Chunks.
class AcmFormats : public ::testing::TestWithParam<TAcmCase> {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
        const TAcmCase& c = GetParam();
        Path = Dir.File(std::string(c.Name) + ".wav");
        // Having ffmpeg is not enough: encoders such as libmp3lame or libgsm_ms are optional parts
        // of its build, so a failed encode skips this case alone.
        if (!MakeAudioClip(Path, ChirpSource(1.0, c.Rate, c.Channels), c.Encode))
            GTEST_SKIP() << "this ffmpeg cannot write " << c.Name;
        Chunks = ReadWaveChunks(Path);
        // Decoded from the very file that Chunks was read from, so both sides start from identical
        // compressed data and the lossy encoding cancels out.
        Expected = AsBytes(FFmpegAudio(Path, c.Raw));
    }
    // Must not be 0, since SourceBytes divides by it. A block of 24 bytes gives max(16, 170) * 24
    // = 4080 source bytes; a block of 2048 gives 16 * 2048 = 32768.
    uint32_t Block() const { return AsFormat(Chunks.Format).nBlockAlign; }
    // Whole blocks, a few KiB at a time.
    uint32_t SourceBytes() const { return Block() * std::max<uint32_t>(16, 4096 / Block()); }

    TTempDir Dir;
    std::string Path;
    TWaveChunks Chunks;
    std::vector<uint8_t> Expected;
};

TEST_P(AcmFormats, DecodesLikeFFmpeg) {
    TAcmStream s(Chunks.Format, GetParam().OutBits, SourceBytes(), 1 << 20);
    ASSERT_EQ(s.Status, MMSYSERR_NOERROR);
    std::vector<uint8_t> got = s.ConvertAll(Chunks.Data, Block());
    // Size and content are checked apart, and neither stops the test, so a wrong length still
    // reports whether the common part agrees. FirstDifference equals the shorter length only if no
    // byte in it differs.
    EXPECT_EQ(got.size(), Expected.size());
    EXPECT_EQ(FirstDifference(got, Expected), std::min(got.size(), Expected.size())) << "samples differ";
}

// Output that does not fit waits for the next call; together it is the same.
TEST_P(AcmFormats, SmallDestinationKeepsTheRest) {
    TAcmStream big(Chunks.Format, GetParam().OutBits, SourceBytes(), 1 << 20);
    ASSERT_EQ(big.Status, MMSYSERR_NOERROR);
    // The reference is this stream's own output rather than ffmpeg's, so a failure here points at
    // the buffering and not at the decoder.
    std::vector<uint8_t> whole = big.ConvertAll(Chunks.Data, Block());
    // Room for a few frames only, and not a whole number of them.
    TAcmStream small(Chunks.Format, GetParam().OutBits, SourceBytes(), big.OutBlock() * 37 + 1);
    // With 4-byte frames the destination is 4 * 37 + 1 = 149 bytes, of which at most 148 may be
    // used; ConvertAll checks that remainder on each call. One source piece decodes to far more,
    // so most output has to wait inside the stream.
    ASSERT_EQ(small.Status, MMSYSERR_NOERROR);
    std::vector<uint8_t> pieces = small.ConvertAll(Chunks.Data, Block());
    EXPECT_EQ(pieces.size(), whole.size());
    EXPECT_TRUE(pieces == whole);
}

// The generator puts the case name into the test name, so a single codec can be picked with a
// gtest filter instead of by its index.
INSTANTIATE_TEST_SUITE_P(Clips, AcmFormats, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TAcmCase>& info) { return std::string(info.param.Name); });

class AcmProtocol : public ::testing::Test {
protected:
    // A clip of the named case, or skip.
    TWaveChunks Clip(const char* name) {
        // GTEST_SKIP returns from the function it stands in and cannot be used where a value is
        // returned. Clip therefore sets Skipped, and each test must check it before touching the
        // empty chunks.
        if (!HaveFFmpeg()) {
            Skipped = true;
            return {};
        }
        for (const TAcmCase& c : kCases) {
            if (std::string(c.Name) != name) continue;
            std::string path = Dir.File(std::string(name) + ".wav");
            if (!MakeAudioClip(path, ChirpSource(1.0, c.Rate, c.Channels), c.Encode)) break;
            // Set only once the clip exists, so a test can have ffmpeg decode the same file it was
            // given the chunks of.
            LastPath = path;
            return ReadWaveChunks(path);
        }
        // Reached by a failed encode and also by a name that is not in kCases, so a misspelt name
        // shows up as a skipped test.
        Skipped = true;
        return {};
    }
    TTempDir Dir;
    std::string LastPath;
    bool Skipped = false;
};

// START forgets both the decoder's state and output still waiting from before.
TEST_F(AcmProtocol, StartResets) {
    TWaveChunks clip = Clip("mp3");
    if (Skipped) GTEST_SKIP() << "no MP3 clip";
    uint32_t block = AsFormat(clip.Format).nBlockAlign;
    TAcmStream fresh(clip.Format, 16, block * 16, 1 << 20);
    ASSERT_EQ(fresh.Status, MMSYSERR_NOERROR);
    std::vector<uint8_t> reference = fresh.ConvertAll(clip.Data, block);

    // The destination is small on purpose: 4096 bytes cannot take what four blocks decode to,
    // which leaves output waiting in the stream.
    TAcmStream used(clip.Format, 16, block * 16, 4096);
    ASSERT_EQ(used.Status, MMSYSERR_NOERROR);
    // Decode from the middle, leaving decoder state and waiting output behind.
    const uint32_t piece = block * 4;
    // Keeps the unsigned subtraction in the next line from wrapping and the copied piece inside
    // the clip.
    ASSERT_GT(clip.Data.size(), piece * 2);
    // The division and multiplication run left to right and round the middle down to a block
    // boundary. With 16050 bytes, a block of 100 and a piece of 400: 15650 / 2 = 7825, then 78
    // blocks, so offset 7800.
    std::memcpy(used.Header.pbSrc, clip.Data.data() + (clip.Data.size() - piece) / 2 / block * block, piece);
    used.Header.cbSrcLength = piece;
    ASSERT_EQ(acmStreamConvert(used.Handle, &used.Header, ACM_STREAMCONVERTF_BLOCKALIGN), MMSYSERR_NOERROR);
    // A destination filled to the last byte is the sign that there was at least this much to give.
    // 4096 is 1024 stereo 16-bit frames, so it can be reached exactly.
    ASSERT_EQ(used.Header.cbDstLengthUsed, 4096u);
    // ConvertAll passes START with its first call. If anything of the earlier piece survived, it
    // would appear at the front or alter the first decoded frames, and the result would differ
    // from the fresh stream's.
    std::vector<uint8_t> again = used.ConvertAll(clip.Data, block);
    EXPECT_TRUE(again == reference);
}

// END gives what a decoder with delay still holds.
TEST_F(AcmProtocol, EndDrainsTheDecoder) {
    TWaveChunks clip = Clip("wmav2");
    if (Skipped) GTEST_SKIP() << "no WMA clip";
    uint32_t block = AsFormat(clip.Format).nBlockAlign;
    std::vector<uint8_t> expected = AsBytes(FFmpegAudio(LastPath, "s16le"));
    TAcmStream a(clip.Format, 16, block * 4, 1 << 20);
    // Two streams, so that the second run cannot inherit what the first one left inside its
    // decoder.
    TAcmStream b(clip.Format, 16, block * 4, 1 << 20);
    ASSERT_EQ(a.Status, MMSYSERR_NOERROR);
    // Without END the last piece still goes without BLOCKALIGN, exactly as in the other run, so
    // the missing bytes can only be due to END.
    std::vector<uint8_t> withoutEnd = a.ConvertAll(clip.Data, block, false);
    std::vector<uint8_t> withEnd = b.ConvertAll(clip.Data, block, true);
    EXPECT_LT(withoutEnd.size(), withEnd.size());
    EXPECT_EQ(withEnd.size(), expected.size());
}

TEST_F(AcmProtocol, SizesOfBlockCodecsAreExact) {
    TWaveChunks clip = Clip("adpcm_ms");
    if (Skipped) GTEST_SKIP() << "no ADPCM clip";
    const WAVEFORMATEX& f = AsFormat(clip.Format);
    TAcmStream s(clip.Format, 16, f.nBlockAlign, 1 << 16);
    ASSERT_EQ(s.Status, MMSYSERR_NOERROR);
    uint32_t perBlock = 0;
    ASSERT_EQ(acmStreamMessage(s.Handle, ACMDM_STREAM_SAMPLESPERBLOCK, reinterpret_cast<intptr_t>(&perBlock), 0),
              MMSYSERR_NOERROR);
    // A mono MS ADPCM block opens with a 7-byte header that holds two whole samples; each further
    // byte holds two more. A block of 1024 bytes gives 1017 * 2 + 2 = 2036.
    EXPECT_EQ(perBlock, (f.nBlockAlign - 7u) * 2 + 2);
    uint32_t bytes = 0;
    // The source direction rounds down to whole blocks: the 5 spare bytes add nothing. At 2036
    // samples per block the answer is 3 * 2036 * 2 = 12216 bytes.
    ASSERT_EQ(acmStreamSize(s.Handle, f.nBlockAlign * 3 + 5, &bytes, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    EXPECT_EQ(bytes, 3 * perBlock * 2);
    // The other direction asks how much source fills a destination of this size, and the spare
    // byte is again ignored. bytes is passed by value before the call overwrites it, so it can
    // serve as both input and result.
    ASSERT_EQ(acmStreamSize(s.Handle, bytes + 1, &bytes, ACM_STREAMSIZEF_DESTINATION), MMSYSERR_NOERROR);
    EXPECT_EQ(bytes, 3u * f.nBlockAlign);
    // Less than one block cannot be converted at all, which is an error and not a size of 0.
    EXPECT_EQ(acmStreamSize(s.Handle, 10, &bytes, ACM_STREAMSIZEF_SOURCE), ACMERR_NOTPOSSIBLE);
    // One converted block is exactly what the size promised.
    std::memcpy(s.Header.pbSrc, clip.Data.data(), f.nBlockAlign);
    ASSERT_EQ(acmStreamConvert(s.Handle, &s.Header, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_BLOCKALIGN),
              MMSYSERR_NOERROR);
    EXPECT_EQ(s.Header.cbSrcLengthUsed, f.nBlockAlign);
    EXPECT_EQ(s.Header.cbDstLengthUsed, perBlock * 2);
}

// For a codec framed across blocks the source size is an upper bound.
TEST_F(AcmProtocol, SizeOfFramedCodecIsEnough) {
    TWaveChunks clip = Clip("mp3");
    if (Skipped) GTEST_SKIP() << "no MP3 clip";
    uint32_t block = AsFormat(clip.Format).nBlockAlign;
    // Starts at a value other than the expected 0, so the check below proves that the call wrote
    // it.
    uint32_t perBlock = 1;
    // Cut to whole blocks because the single call below uses BLOCKALIGN and is expected to consume
    // everything.
    uint32_t sourceBytes = static_cast<uint32_t>(clip.Data.size() / block * block);
    uint32_t bound = 0;
    {
        // The bound is needed before the real stream can be built, since buffer sizes are fixed at
        // construction. This stream only answers questions, so a 16-byte destination will do.
        TAcmStream probe(clip.Format, 16, sourceBytes, 16);
        ASSERT_EQ(probe.Status, MMSYSERR_NOERROR);
        ASSERT_EQ(acmStreamMessage(probe.Handle, ACMDM_STREAM_SAMPLESPERBLOCK, reinterpret_cast<intptr_t>(&perBlock), 0),
                  MMSYSERR_NOERROR);
        ASSERT_EQ(acmStreamSize(probe.Handle, sourceBytes, &bound, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(perBlock, 0u);
    TAcmStream s(clip.Format, 16, sourceBytes, bound);
    std::memcpy(s.Header.pbSrc, clip.Data.data(), sourceBytes);
    ASSERT_EQ(acmStreamConvert(s.Handle, &s.Header,
                               ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END | ACM_STREAMCONVERTF_BLOCKALIGN),
              MMSYSERR_NOERROR);
    EXPECT_EQ(s.Header.cbSrcLengthUsed, sourceBytes);
    EXPECT_GT(s.Header.cbDstLengthUsed, 0u);
    // Strictly less is the point: a destination filled exactly to the bound could still have
    // output waiting behind it.
    EXPECT_LT(s.Header.cbDstLengthUsed, bound);  // all of it fitted
}

// WAVE_FORMAT_EXTENSIBLE extra bytes with a sub-format GUID whose Data1 is data1.
std::vector<uint8_t> Extensible(uint16_t validBits, uint32_t mask, uint32_t data1, bool standardTail = true) {
    std::vector<uint8_t> e;
    // The order is the layout that follows WAVEFORMATEX: valid bits, channel mask, then the GUID,
    // 2 + 4 + 16 = 22 bytes in all.
    PutU16(e, validBits);
    PutU32(e, mask);
    // For the standard sub-formats this field carries the plain format tag; the tests use 1 for
    // PCM, 3 for float and 6 for A-law.
    PutU32(e, data1);
    PutU16(e, 0x0000);
    PutU16(e, 0x0010);
    // Without the standard tail only the last byte differs, so Data1 still looks like a known tag
    // and a decoder choice based on Data1 alone would wrongly accept it.
    const uint8_t tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, standardTail ? uint8_t(0x71) : uint8_t(0x72)};
    e.insert(e.end(), tail, tail + 8);
    return e;
}

struct TOpenCase {
    const char* Name;
    std::vector<uint8_t> Source;
    std::vector<uint8_t> Destination;
    MMRESULT Expected;
};

TEST(AcmOpen, AnswersWhatItCanConvert) {
    // The arguments run tag, channels, rate, bytes per second, block size, bits. Most refused
    // cases below change one of them from an accepted pair; "no channels" sets 0 on both sides so
    // that a mismatch is not what refuses it.
    const std::vector<uint8_t> alaw = WaveFormatBytes(6, 1, 8000, 8000, 1, 8);
    const std::vector<TOpenCase> cases = {
        {"alaw to 16 bits", alaw, PcmFormat(1, 8000, 16), MMSYSERR_NOERROR},
        {"alaw to 8 bits", alaw, PcmFormat(1, 8000, 8), MMSYSERR_NOERROR},
        {"unknown tag", WaveFormatBytes(0x1234, 1, 8000, 8000, 1, 8), PcmFormat(1, 8000, 16), ACMERR_NOTPOSSIBLE},
        {"destination not PCM", alaw, WaveFormatBytes(3, 1, 8000, 32000, 4, 32), ACMERR_NOTPOSSIBLE},
        {"destination rate differs", alaw, PcmFormat(1, 11025, 16), ACMERR_NOTPOSSIBLE},
        {"destination channels differ", alaw, PcmFormat(2, 8000, 16), ACMERR_NOTPOSSIBLE},
        {"destination 12 bits", alaw, PcmFormat(1, 8000, 12), ACMERR_NOTPOSSIBLE},
        {"block size 0", WaveFormatBytes(6, 1, 8000, 8000, 0, 8), PcmFormat(1, 8000, 16), ACMERR_NOTPOSSIBLE},
        {"no channels", WaveFormatBytes(6, 0, 8000, 8000, 1, 8), PcmFormat(0, 8000, 16), ACMERR_NOTPOSSIBLE},
        {"extensible PCM", WaveFormatBytes(0xFFFE, 2, 8000, 32000, 4, 16, Extensible(16, 3, 1)), PcmFormat(2, 8000, 16),
         MMSYSERR_NOERROR},
        {"extensible float", WaveFormatBytes(0xFFFE, 1, 8000, 32000, 4, 32, Extensible(32, 4, 3)), PcmFormat(1, 8000, 32),
         MMSYSERR_NOERROR},
        {"extensible A-law", WaveFormatBytes(0xFFFE, 1, 8000, 8000, 1, 8, Extensible(8, 4, 6)), PcmFormat(1, 8000, 16),
         MMSYSERR_NOERROR},
        {"extensible, foreign GUID", WaveFormatBytes(0xFFFE, 1, 8000, 16000, 2, 16, Extensible(16, 4, 1, false)),
         PcmFormat(1, 8000, 16), ACMERR_NOTPOSSIBLE},
        {"extensible, extra too short", WaveFormatBytes(0xFFFE, 1, 8000, 16000, 2, 16, {0, 0}), PcmFormat(1, 8000, 16),
         ACMERR_NOTPOSSIBLE},
    };
    for (const TOpenCase& c : cases) {
        SCOPED_TRACE(c.Name);
        HACMSTREAM s = nullptr;
        MMRESULT r = acmStreamOpen(&s, nullptr, &AsFormat(c.Source), &AsFormat(c.Destination), nullptr, 0, 0, 0);
        EXPECT_EQ(r, c.Expected);
        // A refused open must leave the handle null, which the destructor of TAcmStream also
        // depends on.
        EXPECT_EQ(s != nullptr, r == MMSYSERR_NOERROR);
        if (s) {
            EXPECT_EQ(acmStreamClose(s, 0), MMSYSERR_NOERROR);
        }
        // The query answers the same without opening anything.
        EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &AsFormat(c.Source), &AsFormat(c.Destination), nullptr, 0, 0,
                                ACM_STREAMOPENF_QUERY),
                  c.Expected);
    }
    HACMSTREAM s = nullptr;
    const std::vector<uint8_t> out = PcmFormat(1, 8000, 16);
    int filter = 0;
    // Everything else in this call is acceptable, so the answer is due to the filter pointer being
    // non-null.
    EXPECT_EQ(acmStreamOpen(&s, nullptr, &AsFormat(alaw), &AsFormat(out), &filter, 0, 0, 0), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(acmStreamOpen(&s, nullptr, &AsFormat(alaw), &AsFormat(out), nullptr, 0, 0, 0x100), MMSYSERR_INVALFLAG);
}

TEST(AcmHeaders, PreparationIsChecked) {
    const std::vector<uint8_t> alaw = WaveFormatBytes(6, 1, 8000, 8000, 1, 8);
    std::vector<uint8_t> src(64, 0xD5), dst(256);
    TAcmStream s(alaw, 16, 64, 256);
    ASSERT_EQ(s.Status, MMSYSERR_NOERROR);

    // Filled in completely and correctly but never prepared, so ACMERR_UNPREPARED can only come
    // from the missing prepare.
    ACMSTREAMHEADER loose{};
    loose.cbStruct = sizeof loose;
    loose.pbSrc = src.data();
    loose.cbSrcLength = 64;
    loose.pbDst = dst.data();
    loose.cbDstLength = 256;
    EXPECT_EQ(acmStreamConvert(s.Handle, &loose, 0), ACMERR_UNPREPARED);
    EXPECT_EQ(acmStreamUnprepareHeader(s.Handle, &loose, 0), ACMERR_UNPREPARED);

    // Longer than prepared is refused; shorter is fine.
    s.Header.cbSrcLength = 65;
    EXPECT_EQ(acmStreamConvert(s.Handle, &s.Header, 0), MMSYSERR_INVALPARAM);
    s.Header.cbSrcLength = 10;
    EXPECT_EQ(acmStreamConvert(s.Handle, &s.Header, ACM_STREAMCONVERTF_START), MMSYSERR_NOERROR);
    EXPECT_EQ(s.Header.cbSrcLengthUsed, 10u);
    // A-law holds one sample per byte, so 10 mono bytes become 10 samples of 16 bits, 20 bytes.
    EXPECT_EQ(s.Header.cbDstLengthUsed, 20u);
    EXPECT_EQ(acmStreamConvert(s.Handle, &s.Header, 0x1000), MMSYSERR_INVALFLAG);

    // The refused close leaves the stream usable, which the next checks and the destructor's own
    // unprepare and close need.
    EXPECT_EQ(acmStreamClose(s.Handle, 0), ACMERR_BUSY);
    EXPECT_EQ(acmStreamPrepareHeader(s.Handle, &s.Header, 0), MMSYSERR_INVALPARAM);  // already prepared

    // Points at real memory that is not a stream, so refusing it takes more than a null check.
    HACMSTREAM bogus = reinterpret_cast<HACMSTREAM>(&loose);
    uint32_t bytes;
    EXPECT_EQ(acmStreamSize(bogus, 10, &bytes, ACM_STREAMSIZEF_SOURCE), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamConvert(bogus, &s.Header, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamClose(bogus, 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(acmStreamClose(nullptr, 0), MMSYSERR_INVALHANDLE);
}

// The PCM each source decodes to best: its decoder's own depth.
TEST(AcmFormatSuggest, TheDecodersDepth) {
    // The 34-byte FLAC STREAMINFO of 24-bit stereo at 44.1 kHz in blocks of 4096.
    std::vector<uint8_t> flac24 = {0x10, 0x00, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0x0A, 0xC4, 0x43, 0x70};
    // Adds 20 zero bytes to the 14 given, to reach the full STREAMINFO length.
    flac24.resize(34, 0);
    // Flags say which fields of Asked the caller insists on. An empty Asked leaves the destination
    // zeroed, and Bits is not looked at where a refusal is expected.
    struct TCase {
        const char* Name;
        std::vector<uint8_t> Source;
        uint32_t Flags;
        std::vector<uint8_t> Asked;  // the destination as given
        MMRESULT Expected;
        uint16_t Bits;
    } cases[] = {
        {"IMA ADPCM", WaveFormatBytes(0x11, 1, 8000, 4055, 256, 4, {0xF9, 0x01}), 0, {}, MMSYSERR_NOERROR, 16},
        {"A-law", WaveFormatBytes(6, 2, 8000, 16000, 2, 8), 0, {}, MMSYSERR_NOERROR, 16},
        {"MP3", WaveFormatBytes(0x55, 2, 44100, 16000, 1, 0), 0, {}, MMSYSERR_NOERROR, 16},
        {"24-bit FLAC", WaveFormatBytes(0xF1AC, 2, 44100, 200000, 1, 24, flac24), 0, {}, MMSYSERR_NOERROR, 24},
        {"extensible float", WaveFormatBytes(0xFFFE, 1, 8000, 32000, 4, 32, Extensible(32, 4, 3)), 0, {},
         MMSYSERR_NOERROR, 32},
        {"8-bit PCM", PcmFormat(1, 8000, 8), 0, {}, MMSYSERR_NOERROR, 8},
        {"depth fixed by the caller", WaveFormatBytes(6, 1, 8000, 8000, 1, 8), ACM_FORMATSUGGESTF_WBITSPERSAMPLE,
         PcmFormat(1, 8000, 24), MMSYSERR_NOERROR, 24},
        {"PCM asked for", WaveFormatBytes(6, 1, 8000, 8000, 1, 8), ACM_FORMATSUGGESTF_WFORMATTAG, PcmFormat(1, 8000, 16),
         MMSYSERR_NOERROR, 16},
        {"another tag asked for", WaveFormatBytes(6, 1, 8000, 8000, 1, 8), ACM_FORMATSUGGESTF_WFORMATTAG,
         WaveFormatBytes(2, 1, 8000, 4096, 256, 4), ACMERR_NOTPOSSIBLE, 0},
        {"other channels asked for", WaveFormatBytes(6, 1, 8000, 8000, 1, 8), ACM_FORMATSUGGESTF_NCHANNELS,
         PcmFormat(2, 8000, 16), ACMERR_NOTPOSSIBLE, 0},
        {"another rate asked for", WaveFormatBytes(6, 1, 8000, 8000, 1, 8), ACM_FORMATSUGGESTF_NSAMPLESPERSEC,
         PcmFormat(1, 44100, 16), ACMERR_NOTPOSSIBLE, 0},
        {"unknown codec", WaveFormatBytes(0x7777, 1, 8000, 8000, 1, 8), 0, {}, ACMERR_NOTPOSSIBLE, 0},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WAVEFORMATEX out{};
        if (!c.Asked.empty()) std::memcpy(&out, c.Asked.data(), sizeof out);
        // A value no PCM suggestion should keep: the check for 0 below shows that the function
        // fills this field itself.
        out.cbSize = 99;
        ASSERT_EQ(acmFormatSuggest(nullptr, &AsFormat(c.Source), &out, sizeof out, c.Flags), c.Expected);
        if (c.Expected != MMSYSERR_NOERROR) continue;
        EXPECT_EQ(out.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(out.nChannels, AsFormat(c.Source).nChannels);
        EXPECT_EQ(out.nSamplesPerSec, AsFormat(c.Source).nSamplesPerSec);
        EXPECT_EQ(out.wBitsPerSample, c.Bits);
        // For the 24-bit FLAC row this is 2 * 24 / 8 = 6 bytes per frame, and the next line then
        // expects 44100 * 6 = 264600 bytes per second.
        EXPECT_EQ(out.nBlockAlign, out.nChannels * c.Bits / 8);
        EXPECT_EQ(out.nAvgBytesPerSec, out.nSamplesPerSec * out.nBlockAlign);
        EXPECT_EQ(out.cbSize, 0);
        // The suggestion opens.
        EXPECT_EQ(acmStreamOpen(nullptr, nullptr, &AsFormat(c.Source), &out, nullptr, 0, 0, ACM_STREAMOPENF_QUERY),
                  MMSYSERR_NOERROR);
    }
    const std::vector<uint8_t> alaw = WaveFormatBytes(6, 1, 8000, 8000, 1, 8);
    WAVEFORMATEX out{};
    // 14 bytes cannot hold a WAVEFORMATEX, so the size is refused before anything is written.
    EXPECT_EQ(acmFormatSuggest(nullptr, &AsFormat(alaw), &out, 14, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(acmFormatSuggest(nullptr, &AsFormat(alaw), &out, sizeof out, 1), MMSYSERR_INVALFLAG);
    EXPECT_EQ(acmFormatSuggest(nullptr, &AsFormat(alaw), nullptr, sizeof out, 0), MMSYSERR_INVALPARAM);
}

}  // namespace
