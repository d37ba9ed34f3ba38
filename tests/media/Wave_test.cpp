// Wave streams: the chunk walk over real layouts, the clamps of Seek and
// Read, the error texts, and files written back that ffprobe reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "media/Wave.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {

// The default size UINT32_MAX means "use the real length of body"; another value goes into the
// header as it stands, so a chunk can claim more than it holds. No pad byte is added after an odd
// body, so a case that wants one lists {0} as a piece of its own.
std::vector<uint8_t> Chunk(const char* id, const std::vector<uint8_t>& body, uint32_t size = UINT32_MAX) {
    std::vector<uint8_t> c;
    PutFourCC(c, id);
    PutU32(c, size == UINT32_MAX ? static_cast<uint32_t>(body.size()) : size);
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

// The RIFF size counts the form name and the bytes really present, not what the chunk headers
// claim. A 16-byte fmt and 40 bytes of data give 4 + 24 + 48 = 76, in a file of 84 bytes.
std::vector<uint8_t> Riff(const char* form, const std::vector<std::vector<uint8_t>>& chunks) {
    std::vector<uint8_t> body;
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    std::vector<uint8_t> f;
    PutFourCC(f, "RIFF");
    PutU32(f, static_cast<uint32_t>(body.size() + 4));
    PutFourCC(f, form);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// PcmFormat gives 18 bytes, ending in the two-byte count of extra format data. Cutting it to 16
// leaves the plain PCM layout, so both lengths can be tested.
std::vector<uint8_t> Fmt16() {
    std::vector<uint8_t> f = PcmFormat(2, 44100, 16);
    f.resize(16);
    return f;
}

// The values wrap at 256. As 7 is odd, 256 bytes pass before the pattern repeats, so data read
// from a slightly wrong offset does not compare equal.
std::vector<uint8_t> Samples(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Owns the bytes and opens a wave stream over them for reading. An error from OpenWave leaves the
// constructor, so the cases that expect a refusal build their streams themselves.
struct TOpened {
    explicit TOpened(std::vector<uint8_t> bytes) : Memory(std::move(bytes)), Wave(Memory) { Wave.OpenWave(false); }
    std::vector<uint8_t> ReadAll() {
        // The buffer is larger than the whole file, so a Read that ran on past the data chunk
        // would return extra bytes and fail the comparison.
        std::vector<uint8_t> out(Memory.Data().size() + 16);
        Wave.SetPosition(0);
        int32_t n = Wave.Read(out.data(), static_cast<int32_t>(out.size()));
        out.resize(static_cast<size_t>(std::max(n, 0)));
        return out;
    }
    // Must stay declared before Wave: members are built in this order and destroyed in reverse,
    // and Wave works on Memory.
    TMemoryStream Memory;
    TWaveStream Wave;
};

TEST(WaveStreamReading, ChunkLayouts) {
    const std::vector<uint8_t> fmt = Fmt16();
    const std::vector<uint8_t> data = Samples(40, 1);
    const std::vector<uint8_t> other = Samples(24, 9);
    std::vector<uint8_t> fmt18 = PcmFormat(1, 8000, 8);
    struct TCase {
        const char* Name;
        std::vector<uint8_t> File;
        int32_t FormatLength;
        // The size as the data header claims it, which may exceed what can be read: the case
        // claiming 1000 reports 1000, while ReadAll gets 40 bytes.
        int32_t WaveSize;
        // Where the samples begin in the file. RIFF header 12, fmt chunk 8 + 16 and data header 8
        // make 44. A LIST of 8 + 12 bytes in between moves it to 64, and a three-byte junk chunk
        // to 55, or 56 with its pad byte.
        int32_t DataOffset;
        std::vector<uint8_t> Expected;
    } cases[] = {
        {"fmt then data", Riff("WAVE", {Chunk("fmt ", fmt), Chunk("data", data)}), 16, 40, 44, data},
        {"data before fmt", Riff("WAVE", {Chunk("data", data), Chunk("fmt ", fmt)}), 16, 40, 20, data},
        {"LIST between", Riff("WAVE", {Chunk("fmt ", fmt), Chunk("LIST", Samples(12, 3)), Chunk("data", data)}), 16, 40,
         64, data},
        // No pad byte after a chunk of odd size: the next header follows at once.
        {"odd chunk, no pad", Riff("WAVE", {Chunk("fmt ", fmt), Chunk("junk", Samples(3, 5)), Chunk("data", data)}), 16,
         40, 55, data},
        // The standard pad byte after it is recognised as well.
        {"odd chunk, pad byte",
         Riff("WAVE", {Chunk("fmt ", fmt), Chunk("junk", Samples(3, 5)), {0}, Chunk("data", data)}), 16, 40, 56, data},
        {"odd data, no pad, chunk after", Riff("WAVE", {Chunk("fmt ", fmt), Chunk("data", Samples(5, 1)), Chunk("fmt ", fmt18)}),
         18, 5, 44, Samples(5, 1)},
        {"later chunks replace earlier",
         Riff("WAVE", {Chunk("fmt ", fmt18), Chunk("data", other), Chunk("fmt ", fmt), Chunk("data", data)}), 16, 40,
         102, data},
        {"no data", Riff("WAVE", {Chunk("fmt ", fmt)}), 16, 0, 0, {}},
        {"no fmt", Riff("WAVE", {Chunk("data", data)}), 0, 40, 20, data},
        {"data claims more than the file", Riff("WAVE", {Chunk("fmt ", fmt), Chunk("data", data, 1000)}), 16, 1000, 44,
         data},
        // A size that would step backwards as a signed value only ends the walk.
        {"huge chunk after data", Riff("WAVE", {Chunk("fmt ", fmt), Chunk("data", data), Chunk("bad ", {}, 0xFFFFFFF8u)}),
         16, 40, 44, data},
        {"zero bytes after the RIFF", [&] {
             auto f = Riff("WAVE", {Chunk("fmt ", fmt), Chunk("data", data)});
             // The RIFF size is left as it was, so the zeros lie outside it. Read as chunk
             // headers, they would be empty chunks with a zero id, and these must not replace the
             // format or the data already found.
             f.resize(f.size() + 64, 0);
             return f;
         }(),
         16, 40, 44, data},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TOpened w(c.File);
        EXPECT_EQ(w.Wave.FormatLength(), c.FormatLength);
        EXPECT_EQ(w.Wave.FormatRecord() != nullptr, c.FormatLength > 0);
        EXPECT_EQ(w.Wave.WaveSize(), c.WaveSize);
        EXPECT_EQ(w.Wave.DataOffset(), c.DataOffset);
        EXPECT_EQ(w.ReadAll(), c.Expected);
        // Cases with a 16-byte format take it from Fmt16. The 18-byte one is mono at 8000 Hz, so
        // these values also show which fmt chunk won when there are two.
        if (c.FormatLength == 16) {
            EXPECT_EQ(w.Wave.FormatRecord()->nChannels, 2);
            EXPECT_EQ(w.Wave.FormatRecord()->nSamplesPerSec, 44100u);
        }
    }
}

// A file of any size that needs no memory: its first bytes as given, every
// later byte at position p the low byte of p / 3.
class TLargePatternStream : public TStream {
public:
    TLargePatternStream(std::vector<uint8_t> head, int64_t size) : FHead(std::move(head)), FSize(size) {}
    // Dividing by 3 keeps the pattern out of step with powers of two: bytes 2^32 apart differ by
    // 0x55 or 0x56, so a position cut to 32 bits reads wrong values.
    static uint8_t ByteAt(int64_t p) { return static_cast<uint8_t>(p / 3); }
    int32_t Read(void* buffer, int32_t count) override {
        // Past the end the difference is negative and is raised to 0, so nothing is read;
        // otherwise it is limited to count.
        const int64_t n = std::clamp<int64_t>(FSize - FPosition, 0, count);
        auto* out = static_cast<uint8_t*>(buffer);
        for (int64_t i = 0; i < n; ++i, ++FPosition)
            out[i] = FPosition < static_cast<int64_t>(FHead.size()) ? FHead[static_cast<size_t>(FPosition)] : ByteAt(FPosition);
        return static_cast<int32_t>(n);
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t offset, TSeekOrigin origin) override {
        // Not clamped to the size: a position beyond the end is accepted here, and Read then
        // returns 0.
        FPosition = (origin == soBeginning ? 0 : origin == soCurrent ? FPosition : FSize) + offset;
        return FPosition;
    }

private:
    std::vector<uint8_t> FHead;
    int64_t FSize;
    int64_t FPosition = 0;
};

// Data past 2 and up to 4 GiB keeps its size and is read where it is.
TEST(WaveStreamReading, DataUpTo4GiBReadsExactly) {
    const uint32_t dataSize = 0xFFFFFFF0u;
    // The samples are never built, so the RIFF size written here is just 4 + 24 + 8 = 36. The size
    // expected below has to come from the data chunk's own header.
    std::vector<uint8_t> head = Riff("WAVE", {Chunk("fmt ", Fmt16()), Chunk("data", {}, dataSize)});
    TLargePatternStream source(head, int64_t{44} + dataSize);
    TWaveStream wave(source);
    wave.OpenWave(false);
    ASSERT_EQ(wave.DataOffset(), 44);
    EXPECT_EQ(wave.WaveSize(), int64_t{dataSize});
    // The largest signed 32-bit position, the first one beyond it, one in the fourth GiB, and the
    // last 16 bytes. With the 44 header bytes added, that last read starts at 0x10000000C in the
    // source, above 4 GiB.
    for (int64_t at : {int64_t{0x7FFFFFFF}, int64_t{0x80000000}, int64_t{0xC0000001}, int64_t{dataSize} - 16}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(wave.Seek(at, soBeginning), at);
        uint8_t got[16];
        ASSERT_EQ(wave.Read(got, 16), 16);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], TLargePatternStream::ByteAt(44 + at + i)) << i;
        EXPECT_EQ(wave.GetPosition(), at + 16);
    }
    // The end of the data is the end, however far.
    EXPECT_EQ(wave.Seek(int64_t{1} << 40, soBeginning), int64_t{dataSize});
    EXPECT_EQ(wave.Seek(-8, soEnd), int64_t{dataSize} - 8);
    uint8_t tail[64];
    EXPECT_EQ(wave.Read(tail, 64), 8);
}

TEST(WaveStreamReading, SeekAndReadClamp) {
    const std::vector<uint8_t> data = Samples(1000, 2);
    // The LIST chunk puts real bytes behind the data, so a missing clamp would return them instead
    // of running into the end of the file.
    TOpened w(Riff("WAVE", {Chunk("fmt ", Fmt16()), Chunk("data", data), Chunk("LIST", Samples(50, 4))}));
    const int32_t size = w.Wave.WaveSize();
    ASSERT_EQ(size, 1000);
    EXPECT_EQ(w.Wave.Seek(0, soEnd), size);
    EXPECT_EQ(w.Wave.Seek(-10, soBeginning), 0);
    EXPECT_EQ(w.Wave.Seek(size + 10, soBeginning), size);
    EXPECT_EQ(w.Wave.Seek(-20, soEnd), size - 20);
    // The seek before left the position at 980, so this would reach -4020; it stops at 0.
    EXPECT_EQ(w.Wave.Seek(-5000, soCurrent), 0);
    w.Wave.SetPosition(size + 500);
    EXPECT_EQ(w.Wave.GetPosition(), size);
    EXPECT_EQ(w.Wave.GetSize(), size);

    std::vector<uint8_t> buf(100);
    w.Wave.SetPosition(size - 40);
    EXPECT_EQ(w.Wave.Read(buf.data(), 100), 40);
    EXPECT_EQ(w.Wave.GetPosition(), size);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 40, data.end() - 40));
    EXPECT_EQ(w.Wave.Read(buf.data(), 100), 0);  // the LIST after the data is not wave data
}

// Returns the error text for comparison. E is caught before std::exception, because E may itself
// derive from it. A different exception comes back marked "other: ", so a wrong type fails with a
// readable message and does not pass for the expected one.
template <class E>
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "no error";
}

TEST(WaveStreamReading, RefusesWhatIsNotWave) {
    const std::vector<uint8_t> data = Samples(8, 1);
    // Two kinds of refusal: a wrong RIFF or form name is a wave error, while a file that ends
    // before the bytes it promises is a read error. The fmt chunk claiming 0x7FFFFFF0 bytes
    // belongs to the second kind.
    struct TCase {
        const char* Name;
        std::vector<uint8_t> File;
        bool StreamReadError;  // else "不正な Wave です"
    } cases[] = {
        {"RIFF AVI", Riff("AVI ", {Chunk("fmt ", Fmt16()), Chunk("data", data)}), false},
        {"RIFX", [&] {
             auto f = Riff("WAVE", {Chunk("fmt ", Fmt16())});
             f[3] = 'X';
             return f;
         }(),
         false},
        {"fewer than 12 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A'}, true},
        {"fmt cut short", [&] {
             auto f = Riff("WAVE", {Chunk("fmt ", Fmt16())});
             // Leaves 10 of the 16 format bytes that the chunk header still announces.
             f.resize(f.size() - 6);
             return f;
         }(),
         true},
        {"fmt claims 2 GB", Riff("WAVE", {Chunk("fmt ", Fmt16(), 0x7FFFFFF0u)}), true},
    };
    for (TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TMemoryStream memory(c.File);
        TWaveStream wave(memory);
        if (c.StreamReadError)
            EXPECT_EQ(ErrorOf<EReadError>([&] { wave.OpenWave(false); }), SReadError);
        else
            EXPECT_EQ(ErrorOf<EWaveStreamError>([&] { wave.OpenWave(false); }), "不正な Wave です");
    }
}

TEST(WaveStreamState, OpenOnceAndOnlyOpen) {
    TMemoryStream memory(Riff("WAVE", {Chunk("fmt ", Fmt16()), Chunk("data", Samples(8, 1))}));
    TWaveStream wave(memory);
    uint8_t buf[4] = {};
    EXPECT_EQ(wave.WaveSize(), 0);
    EXPECT_EQ(ErrorOf<EWaveStreamError>([&] { wave.Read(buf, 4); }), "ストリームは開かれていません");
    EXPECT_EQ(ErrorOf<EWaveStreamError>([&] { wave.Write(buf, 4); }), "ストリームは開かれていません");
    wave.OpenWave(false);
    EXPECT_EQ(ErrorOf<EWaveStreamError>([&] { wave.OpenWave(false); }), "ストリームはすでに開かれています");
    EXPECT_EQ(ErrorOf<EWaveStreamError>([&] { wave.OpenWave(true); }), "ストリームはすでに開かれています");

    TMemoryStream empty;
    TWaveStream writer(empty);
    // Opening for writing needs a format set beforehand; this stream never had SetFormatLength
    // called.
    EXPECT_EQ(ErrorOf<EWaveStreamError>([&] { writer.OpenWave(true); }), "Format が不正です");
}

// Writing into a stream opened for reading stays inside its data chunk.
TEST(WaveStreamState, WriteInReadModeStopsAtTheData) {
    std::vector<uint8_t> file = Riff("WAVE", {Chunk("fmt ", Fmt16()), Chunk("data", Samples(20, 1)), Chunk("LIST", {})});
    TOpened w(file);
    // Position 16 of 20 leaves room for four bytes. The LIST header follows directly, and the
    // other six would overwrite it.
    w.Wave.SetPosition(16);
    const uint8_t bytes[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(w.Wave.Write(bytes, 10), 4);
    std::vector<uint8_t> expected = file;
    std::fill(expected.begin() + 44 + 16, expected.begin() + 44 + 20, 9);
    EXPECT_EQ(w.Memory.Data(), expected);
}

TEST(WaveStreamWriting, WritesAFileOthersRead) {
    TTempDir dir;
    const std::string path = dir.File("out.wav");
    const std::vector<uint8_t> format = PcmFormat(2, 22050, 16);
    // One second at 22050 frames of four bytes, plus one frame: 22051 frames, the duration ffprobe
    // must report.
    const std::vector<uint8_t> data = Samples(22050 * 4 + 4, 3);
    {
        TWaveFileStream wave(path, fmCreate);
        // The order matters: the length is set first, then the record is filled, and
        // OpenWave(true) comes last because it refuses to open without a format.
        wave.SetFormatLength(static_cast<int32_t>(format.size()));
        std::memcpy(wave.FormatRecord(), format.data(), format.size());
        wave.OpenWave(true);
        // The 88204 bytes go out as 88 pieces of 1000 and a last one of 204, so the data size has
        // to add up over many writes.
        for (size_t at = 0; at < data.size(); at += 1000)
            ASSERT_EQ(wave.Write(data.data() + at, static_cast<int32_t>(std::min<size_t>(1000, data.size() - at))),
                      static_cast<int32_t>(std::min<size_t>(1000, data.size() - at)));
        EXPECT_EQ(wave.WaveSize(), static_cast<int32_t>(data.size()));
    }
    // CloseWave was not called: the end of the scope alone must have completed the sizes in the
    // headers.
    std::vector<uint8_t> file = ReadFileBytes(path);
    ASSERT_EQ(file.size(), 12 + 8 + 18 + 8 + data.size());
    EXPECT_EQ(file[4] | (file[5] << 8) | (file[6] << 16) | (file[7] << 24), static_cast<int>(file.size() - 8));

    TWaveFileStream back(path, fmShareDenyWrite);
    back.OpenWave(false);
    EXPECT_EQ(back.WaveSize(), static_cast<int32_t>(data.size()));
    ASSERT_EQ(back.FormatLength(), 18);
    EXPECT_EQ(std::memcmp(back.FormatRecord(), format.data(), 18), 0);
    std::vector<uint8_t> read(data.size());
    EXPECT_EQ(back.Read(read.data(), static_cast<int32_t>(read.size())), static_cast<int32_t>(data.size()));
    EXPECT_EQ(read, data);

    // The checks above need no outside tool; those from here on ask ffprobe and ffmpeg whether
    // they read the same format and samples.
    REQUIRE_FFMPEG();
    const std::string probe =
        FFprobeOutput(path, "-show_entries stream=codec_name,channels,sample_rate,duration_ts -of default=nw=1");
    ASSERT_FALSE(probe.empty()) << "ffprobe cannot read " << path;
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=22050"), std::string::npos) << probe;
    EXPECT_NE(probe.find("duration_ts=22051"), std::string::npos) << probe;
    EXPECT_EQ(AsBytes(FFmpegAudio(path, "s16le")), data);
}

// A wave stream begins where its source stood; CloseWave reports and completes.
TEST(WaveStreamWriting, StartsAtTheSourcePosition) {
    TMemoryStream memory;
    const uint8_t prefix[5] = {1, 2, 3, 4, 5};
    memory.WriteBuffer(prefix, 5);
    const std::vector<uint8_t> format = PcmFormat(1, 8000, 8);
    const std::vector<uint8_t> data = Samples(33, 7);
    TWaveStream wave(memory);
    wave.SetFormatLength(18);
    std::memcpy(wave.FormatRecord(), format.data(), 18);
    wave.OpenWave(true);
    wave.WriteBuffer(data.data(), static_cast<int32_t>(data.size()));
    // Called explicitly because memory is compared while wave still exists, so its destructor
    // cannot have completed the headers yet.
    wave.CloseWave();
    std::vector<uint8_t> expected(prefix, prefix + 5);
    // Built as if the file began at 0: the sizes in the headers must not count the five bytes
    // before it. The 33 data bytes also make both writers agree on how odd data ends.
    std::vector<uint8_t> file = BuildWaveFile(format, data);
    expected.insert(expected.end(), file.begin(), file.end());
    EXPECT_EQ(memory.Data(), expected);
}

}  // namespace
