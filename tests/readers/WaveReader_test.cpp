// The "WAVE" reader: its entry conventions, what it reports, WAV files made
// by ffmpeg decoded like ffmpeg decodes them, and the corpus of real files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "media/ACMDecoder.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/WaveReader.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/ReaderFiles.h"
#include "support/TestSupport.h"

namespace {

// Lookup, Functions and the plug-in list in Refusals use this class object directly. The other
// tests reach the reader through TReaderFile by its name "WAVE".
const TKM_PluginClass kWave = TBuiltinReader<&WaveReaderDesc>::Class();

// The index picks the function and the cast is unchecked, so F must be the type that belongs to
// that index.
template <class F>
F Lookup(uint32_t index) {
    return reinterpret_cast<F>(kWave.GetPluginFuncEx(index));
}

// Size is filled in before the call, so the plug-in can see how large a table the caller has. The
// check is EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
PluginFunctionTable Functions() {
    PluginFunctionTable t{};
    t.Size = sizeof t;
    EXPECT_EQ(kWave.GetPluginFunc(&t), 0u);
    return t;
}

// gtest builds a new fixture for each test, so every test gets its own folder and its own copy of
// pcm.wav.
class WaveReaderFile : public ::testing::Test {
protected:
    // 44.1 kHz 16-bit stereo, 1,000,000 data bytes.
    void SetUp() override {
        Data.resize(1000000);
        // i * 31 alone repeats every 256 bytes. Adding i >> 9 shifts the pattern by one every 512
        // bytes (byte 0 is 0, byte 512 is 1), so data read from a wrong position shows up in the
        // comparisons.
        for (size_t i = 0; i < Data.size(); ++i) Data[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
        Path = Dir.File("pcm.wav");
        WriteFileBytes(Path, BuildWaveFile(PcmFormat(2, 44100, 16), Data));
    }
    TTempDir Dir;
    std::string Path;
    // What the reader must give back: 16-bit PCM comes out byte for byte, so tests compare against
    // Data at frame * 4.
    std::vector<uint8_t> Data;
};

TEST_F(WaveReaderFile, ReportsTheStream) {
    TReaderFile w("WAVE", Path);
    ASSERT_EQ(w.Status, 0u);
    FileInfoRecord file{};
    file.Size = sizeof file;
    ASSERT_EQ(w.Table.QueryFileInfo(w.Handle, &file), 0u);
    EXPECT_EQ(file.Streams, KM_STREAM_AUDIO);
    AudioStreamInfoRecord info = w.AudioInfo();
    // Length counts frames, not bytes: 1,000,000 / 4 = 250,000. EXPECT_EQ takes its arguments by
    // reference, which a packed field cannot safely give, so the braces make a temporary.
    EXPECT_EQ(uint64_t{info.Length}, 250000u);  // packed: copied out
    EXPECT_EQ(info.Rate, 44100u);
    EXPECT_EQ(info.Scale, 1u);
    EXPECT_EQ(info.Channels, 2u);
    EXPECT_EQ(info.BitsPerSample, 16u);
    EXPECT_EQ(info.BlockAlign, 4u);
    // The record is filled in correctly, so the refusal can only come from asking for a stream
    // this file does not have.
    VideoStreamInfoRecord video{};
    video.Size = sizeof video;
    EXPECT_EQ(w.Table.QueryStreamInfo(w.Handle, KM_STREAM_VIDEO, &video), KM_E_FAIL);
}

TEST_F(WaveReaderFile, ReadRequests) {
    TReaderFile w("WAVE", Path);
    ASSERT_EQ(w.Status, 0u);
    std::vector<uint8_t> buffer(4000);
    uint32_t got = 0;

    // Past the end: only the frames up to it.
    ASSERT_EQ(w.ReadAudio(250000 - 7, 100, buffer, got), 0u);
    EXPECT_EQ(got, 7u);
    // 7 frames of 4 bytes are 28 bytes, and they must be the last 28 of Data.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 28, Data.end() - 28));
    // Frame 250,000 is the first one past the end. Starting there is a failure, not a success with
    // nothing read, and got must fall from 7 back to 0.
    EXPECT_EQ(w.ReadAudio(250000, 100, buffer, got), KM_E_FAIL);
    EXPECT_EQ(got, 0u);

    // ReadEx takes one argument more than the table's Read, the options, and is fetched by its
    // index.
    KMReadExFunc readEx = Lookup<KMReadExFunc>(KM_FUNC_READEX);
    // Each refused row differs from the whole request in one value, so a failure points at one
    // check. A request of 28 bytes is still accepted, while one byte more than the full record is
    // not.
    struct TCase {
        const char* Name;
        uint32_t Stream;
        uint32_t Size;
        bool NullBuffer;
        uint32_t BufferSize;
        uint32_t Expected;
    } cases[] = {
        {"whole request", KM_STREAM_AUDIO, sizeof(AudioReadRequest), false, 4000, 0},
        {"shorter request", KM_STREAM_AUDIO, 28, false, 4000, 0},
        {"request too large", KM_STREAM_AUDIO, sizeof(AudioReadRequest) + 1, false, 4000, KM_E_FAIL},
        {"video stream", KM_STREAM_VIDEO, sizeof(AudioReadRequest), false, 4000, KM_E_FAIL},
        {"no buffer", KM_STREAM_AUDIO, sizeof(AudioReadRequest), true, 4000, KM_E_FAIL},
        {"empty buffer", KM_STREAM_AUDIO, sizeof(AudioReadRequest), false, 0, KM_E_FAIL},
    };
    // Sizes of 4 and 1000 stand for an options record that is very short or very long. Neither may
    // change the result, which is why Expected is the same for all three option choices.
    ReadOptionsRecord small{}, large{};
    small.Size = 4;
    large.Size = 1000;
    for (const TCase& c : cases) {
        const ReadOptionsRecord* const optionChoices[] = {nullptr, &small, &large};
        for (const ReadOptionsRecord* options : optionChoices) {
            SCOPED_TRACE(std::string(c.Name) + (options ? " with options" : ""));
            AudioReadRequest r{};
            r.Size = c.Size;
            // Frame 1000 starts at byte 4000 of Data, and 500 frames fill 2000 bytes, half of the
            // 4000-byte buffer.
            r.SamplePosition = 1000;
            r.SampleCount = 500;
            r.BufferSize = c.BufferSize;
            r.Buffer = c.NullBuffer ? nullptr : buffer.data();
            // Without options the call goes through the table's Read, with them through ReadEx.
            // Both must give the same answer.
            uint32_t status = options ? readEx(w.Handle, c.Stream, &r, options) : w.Table.Read(w.Handle, c.Stream, &r);
            EXPECT_EQ(status, c.Expected);
            if (status == 0) {
                EXPECT_EQ(r.SamplesRead, 500u);
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2000, Data.begin() + 4000));
            }
        }
    }
}

// A 16-byte format opens exactly like the 18-byte form with cbSize 0.
TEST_F(WaveReaderFile, SixteenByteFormat) {
    std::vector<uint8_t> fmt16 = PcmFormat(2, 44100, 16);
    // Cuts off the last two bytes, the cbSize field, which leaves the plain 16-byte form.
    fmt16.resize(16);
    std::string path16 = Dir.File("fmt16.wav");
    WriteFileBytes(path16, BuildWaveFile(fmt16, std::vector<uint8_t>(Data.begin(), Data.begin() + 40000)));
    std::string path18 = Dir.File("fmt18.wav");
    WriteFileBytes(path18, BuildWaveFile(PcmFormat(2, 44100, 16), std::vector<uint8_t>(Data.begin(), Data.begin() + 40000)));
    // An old 14-byte WAVEFORMAT has no sample size; its block gives it.
    std::string path14 = Dir.File("fmt14.wav");
    // Cuts off the sample size too. The reader has to work it out: 4 bytes a block / 2 channels =
    // 2 bytes, so 16 bits.
    fmt16.resize(14);
    WriteFileBytes(path14, BuildWaveFile(fmt16, std::vector<uint8_t>(Data.begin(), Data.begin() + 40000)));
    TReaderFile a("WAVE", path16), b("WAVE", path18), c("WAVE", path14);
    ASSERT_EQ(a.Status, 0u);
    ASSERT_EQ(b.Status, 0u);
    ASSERT_EQ(c.Status, 0u);
    const AudioStreamInfoRecord infoA = a.AudioInfo(), infoB = b.AudioInfo(), infoC = c.AudioInfo();
    // Comparing the raw bytes covers every field of the record, also those that no test names.
    EXPECT_EQ(std::memcmp(&infoA, &infoB, sizeof infoA), 0);
    EXPECT_EQ(std::memcmp(&infoA, &infoC, sizeof infoA), 0);
    EXPECT_EQ(a.ReadAllAudio(), b.ReadAllAudio());
    EXPECT_EQ(a.ReadAllAudio(), c.ReadAllAudio());
}

TEST_F(WaveReaderFile, Refusals) {
    // Writes the bytes and returns the path, so the list of cases below can mix saved files with
    // paths that were never written.
    auto save = [&](const char* name, const std::vector<uint8_t>& bytes) {
        std::string p = Dir.File(name);
        WriteFileBytes(p, bytes);
        return p;
    };
    // A good file in all but its form type: bytes 8 to 11 say "AVI " where "WAVE" belongs.
    std::vector<uint8_t> avi = BuildWaveFile(PcmFormat(1, 8000, 8), {1, 2, 3});
    std::memcpy(&avi[8], "AVI ", 4);
    // The sizes add up (4 for "WAVE", 8 for the data header, 4 of data make 16), so the missing
    // format chunk is the only thing wrong.
    std::vector<uint8_t> noFmt;
    PutFourCC(noFmt, "RIFF");
    PutU32(noFmt, 16);
    PutFourCC(noFmt, "WAVE");
    PutFourCC(noFmt, "data");
    PutU32(noFmt, 4);
    PutU32(noFmt, 0);
    std::vector<uint8_t> unknown = PcmFormat(1, 8000, 8);
    // The format tag is the first two bytes, little-endian, so this makes it 0x7777 and leaves the
    // rest of the format valid.
    unknown[0] = 0x77;
    unknown[1] = 0x77;
    const std::string cases[] = {
        save("text.wav", std::vector<uint8_t>(100, 'x')),
        save("avi.wav", avi),
        save("nofmt.wav", noFmt),
        save("unknown.wav", BuildWaveFile(unknown, {1, 2, 3, 4})),
        save("empty.wav", {}),
        Dir.File("missing.wav"),
        Dir.Path(),
    };
    PluginFunctionTable f = Functions();
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // An arbitrary non-zero value: a failed Open must leave the caller's handle as it was, and
        // zero could not show that.
        KMHandle handle = 777;
        EXPECT_EQ(f.Open(path.c_str(), &handle), KM_E_FAIL);
        EXPECT_EQ(handle, 777u);
    }
    // The file itself is good here, so only the null handle pointer can cause the refusal. Closing
    // handle 0 counts as success.
    EXPECT_EQ(f.Open(Path.c_str(), nullptr), KM_E_FAIL);
    EXPECT_EQ(f.Close(0), 0u);

    // Through the plug-in manager the job sees its cannot-open message.
    TKMPluginList list(Dir.File("registry.ini"), Dir.Path() + "/");
    list.RegisterBuiltin(kWave);
    // OpenFile reports failure by throwing. If it returns instead, ADD_FAILURE marks the test
    // failed and the run goes on.
    try {
        list.OpenFile(cases[1], 3);
        ADD_FAILURE() << "opened";
    } catch (const EKMFileError& e) {
        EXPECT_EQ(e.Message(), "ファイル " + cases[1] + " を開けません");
    }
    // The same list must still open a good file after the failed attempt.
    EXPECT_EQ(uint64_t{list.OpenFile(Path, 3)->AudioInfo().Length}, 250000u);
}

TEST_F(WaveReaderFile, DataSizesNotInTheFile) {
    // 4002 bytes are 1000 frames of 4 bytes and 2 left over. The partial frame is neither counted
    // in Length nor read.
    std::vector<uint8_t> file = BuildWaveFile(PcmFormat(2, 44100, 16), std::vector<uint8_t>(Data.begin(), Data.begin() + 4002));
    struct TCase {
        const char* Name;
        uint32_t DataSize;
        uint64_t Length;
    } cases[] = {
        {"as stored", 4002, 1000},
        {"beyond the file", 1000000, 1000},
        {"2 GB or more", 0xFFFFFFFFu, 1000},
        {"no data chunk", 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> bytes = file;
        // A size of 0 is this table's mark for leaving out the data chunk. Such a file still
        // opens, with a length of 0.
        if (c.DataSize == 0) {
            bytes.resize(12 + 8 + 18);  // fmt only
        } else {
            // The data size field is at byte 42: 12 for the RIFF header, 8 for the format chunk's
            // header, 18 for the format and 4 for the "data" id.
            std::memcpy(&bytes[12 + 8 + 18 + 4], &c.DataSize, 4);
        }
        std::string path = Dir.File("sizes.wav");
        WriteFileBytes(path, bytes);
        TReaderFile w("WAVE", path);
        ASSERT_EQ(w.Status, 0u);
        EXPECT_EQ(uint64_t{w.AudioInfo().Length}, c.Length);
        std::vector<uint8_t> all = w.ReadAllAudio();
        EXPECT_EQ(all.size(), c.Length * 4);
        // Without a data chunk the range is empty and the comparison holds trivially. The size
        // check above is what counts then.
        EXPECT_TRUE(std::equal(all.begin(), all.end(), Data.begin()));
    }
}

// The request's 64-bit position sits at offset 4 of a packed record: the
// reader must not bind an aligned reference to it (found by the fuzzer).
TEST_F(WaveReaderFile, RequestAtAnAlignedAddress) {
    TReaderFile w("WAVE", Path);
    ASSERT_EQ(w.Status, 0u);
    std::vector<uint8_t> buffer(400);
    // Aligning the record to 8 puts the position at an address that is 4 past a multiple of 8, so
    // it is misaligned on every run and not just by chance.
    alignas(8) uint8_t storage[sizeof(AudioReadRequest)];
    // Built in place inside storage, so there is nothing to delete.
    auto* r = new (storage) AudioReadRequest{};
    r->Size = sizeof *r;
    r->SamplePosition = 10;
    r->SampleCount = 100;
    r->BufferSize = static_cast<uint32_t>(buffer.size());
    r->Buffer = buffer.data();
    ASSERT_EQ(w.Table.Read(w.Handle, KM_STREAM_AUDIO, r), 0u);
    EXPECT_EQ(r->SamplesRead, 100u);
    // 100 frames of 4 bytes fill the 400-byte buffer exactly, and frame 10 starts at byte 40.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), Data.begin() + 40));
}

// Inputs the fuzzer found (tests/readers/fuzz/): opened and read to the end,
// or refused, without touching memory they do not own.
TEST(WaveReaderFuzzFindings, ReadOrRefusedCleanly) {
    struct TCase {
        const char* File;
        bool Opens;
    } cases[] = {
        // MPEG audio whose parser reads past its input: the input needs padding.
        {"wave-mp3-parser-padding.wav", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.File);
        TReaderFile w("WAVE", SourceTreePath(std::string("tests/readers/fuzz/") + c.File));
        ASSERT_EQ(w.Status == 0, c.Opens);
        // The samples are not compared. The aim is to run the decoder over the whole input, which
        // a memory checker can then watch.
        if (w.Status == 0) w.ReadAllAudio();
    }
}

// WAV files written by ffmpeg: the same samples as ffmpeg decodes from them,
// straight through and from any position.
struct TClipCase {
    const char* Name;
    int Rate;
    int Channels;
    double Seconds;
    const char* Encode;
    const char* Raw;     // ffmpeg raw format of the reader's output
    bool FloatScaled;    // reader gives trunc(x * 2^30) of f32le
    bool ExactLength;    // Length is what ffmpeg decodes
    bool Plain = false;  // ffmpeg's WAVE_FORMAT_EXTENSIBLE header rewritten as a plain one
};

// gtest finds this by its name and argument type and shows the clip's name in messages, not the
// raw bytes of the struct.
void PrintTo(const TClipCase& c, std::ostream* os) { *os << c.Name; }

// The two float clips scale differently. A sample of 0.5 is 0.5 * 2^31 = 1,073,741,824 in ffmpeg's
// s32le, expected for f32, but 0.5 * 2^30 = 536,870,912 for f32_plain.
const TClipCase kClips[] = {
    {"s16", 44100, 2, 2, "-c:a pcm_s16le", "s16le", false, true},
    {"u8", 44100, 1, 2, "-c:a pcm_u8", "u8", false, true},
    // ffmpeg writes samples above 16 bits as WAVE_FORMAT_EXTENSIBLE: decoded, not passed through.
    {"s24", 44100, 2, 2, "-c:a pcm_s24le", "s24le", false, true},
    {"f32", 44100, 2, 2, "-c:a pcm_f32le", "s32le", false, true},
    {"s24_plain", 44100, 2, 2, "-c:a pcm_s24le", "s24le", false, true, true},
    {"f32_plain", 44100, 2, 2, "-c:a pcm_f32le", "f32le", true, true, true},
    // Compressed audio comes at its decoder's depth: 16 bits.
    {"adpcm_ms", 44100, 2, 2, "-c:a adpcm_ms", "s16le", false, true},
    {"adpcm_ima", 44100, 1, 2, "-c:a adpcm_ima_wav", "s16le", false, true},
    {"mp3", 44100, 2, 2, "-c:a libmp3lame -b:a 128k", "s16le", false, false},
    {"alaw", 44100, 1, 2, "-c:a pcm_alaw", "s16le", false, true},
    {"mulaw", 44100, 2, 2, "-c:a pcm_mulaw", "s16le", false, true},
    {"gsm", 8000, 1, 6, "-c:a libgsm_ms", "s16le", false, true},
    {"extensible_6ch", 44100, 6, 2, "-c:a pcm_s16le", "s16le", false, true},
};

class WaveReaderClips : public ::testing::TestWithParam<TClipCase> {
protected:
    void SetUp() override {
        // Skipping inside SetUp also keeps gtest from running the test body, so the body never
        // sees a half-made fixture.
        REQUIRE_FFMPEG();
        const TClipCase& c = GetParam();
        Path = Dir.File(std::string(c.Name) + ".wav");
        if (!MakeAudioClip(Path, ChirpSource(c.Seconds, c.Rate, c.Channels), c.Encode))
            GTEST_SKIP() << "this ffmpeg cannot write " << c.Name;
        // This must come before the expected samples are made, so that ffmpeg decodes the same
        // rewritten file that the reader opens.
        if (c.Plain) MakePlain();
        Expected = AsBytes(FFmpegAudio(Path, c.Raw));
        // Scales in place. Each sample is a 4-byte float, so the count is the byte size / 4.
        if (c.FloatScaled) ScaleFloatSamples(Expected.data(), static_cast<int64_t>(Expected.size() / 4));
    }
    // The 18-byte form with the sub-format's tag.
    void MakePlain() {
        TWaveChunks chunks = ReadWaveChunks(Path);
        // An extensible format is the 18-byte form followed by 22 more bytes.
        ASSERT_EQ(chunks.Format.size(), 40u);
        std::vector<uint8_t> format(chunks.Format.begin(), chunks.Format.begin() + 18);
        // The sub-format starts at byte 24, after the 18-byte form, 2 bytes of valid bits and 4 of
        // channel mask. Its first two bytes are the ordinary tag: 1 for PCM, 3 for float.
        format[0] = chunks.Format[24];
        format[1] = chunks.Format[25];
        // cbSize becomes 0 because the 22 bytes it announced have been dropped.
        format[16] = format[17] = 0;
        WriteFileBytes(Path, BuildWaveFile(format, chunks.Data));
    }
    TTempDir Dir;
    std::string Path;
    std::vector<uint8_t> Expected;
};

TEST_P(WaveReaderClips, DecodesLikeFFmpeg) {
    const TClipCase& c = GetParam();
    TReaderFile w("WAVE", Path);
    ASSERT_EQ(w.Status, 0u);
    AudioStreamInfoRecord info = w.AudioInfo();
    EXPECT_EQ(info.Rate, static_cast<uint32_t>(c.Rate));
    EXPECT_EQ(info.Channels, static_cast<uint32_t>(c.Channels));
    // Uses the block size the reader reports, so a wrong one shows up as a wrong frame count. For
    // 24-bit stereo, 529,200 bytes / 6 are 88,200 frames.
    const uint64_t ffmpegFrames = Expected.size() / info.BlockAlign;
    // For mp3 the lengths may differ by 0.05 s, which is 2205 frames at 44,100.
    if (c.ExactLength)
        EXPECT_EQ(uint64_t{info.Length}, ffmpegFrames);
    else
        EXPECT_NEAR(static_cast<double>(info.Length), static_cast<double>(ffmpegFrames), c.Rate * 0.05);

    std::vector<uint8_t> all = w.ReadAllAudio();
    size_t common = std::min(all.size(), Expected.size());
    // In the inexact case up to a tenth of a second may be missing at the end: 4410 frames, or
    // 17,640 bytes of 16-bit stereo.
    if (c.ExactLength) {
        EXPECT_EQ(all.size(), Expected.size());
    } else {
        // Source data is read in whole blocks: a last partial block (under 0.1 s here) is not decoded.
        EXPECT_GE(common + c.Rate / 10 * info.BlockAlign, std::min<uint64_t>(uint64_t{info.Length}, ffmpegFrames) * info.BlockAlign);
    }
    EXPECT_TRUE(std::equal(all.begin(), all.begin() + common, Expected.begin()));

    // A fresh file read from 44,100 on, and the same after reading it all.
    const uint64_t at = 44100;
    // Keeps the subtraction below from wrapping around. It is also why the 8 kHz clip lasts 6 s:
    // 48,000 frames reach past 44,100, while 2 s would give only 16,000.
    ASSERT_LT(at * info.BlockAlign, common);
    const size_t tail = std::min<size_t>(common - at * info.BlockAlign, 20000 * info.BlockAlign);
    TReaderFile fresh("WAVE", Path);
    // fresh has to jump forward with nothing read before, and w has to go back from the end. Both
    // must match the straight read, so no decoder state may leak into the result.
    for (TReaderFile* reader : {&fresh, &w}) {
        std::vector<uint8_t> buffer(tail);
        uint32_t got = 0;
        ASSERT_EQ(reader->ReadAudio(at, static_cast<uint32_t>(tail / info.BlockAlign), buffer, got), 0u);
        ASSERT_EQ(got * info.BlockAlign, tail);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), all.begin() + at * info.BlockAlign));
    }
}

// gtest accepts only letters, digits and underscores in these names and wants them unique, so a
// new clip's Name must follow that too.
INSTANTIATE_TEST_SUITE_P(FFmpeg, WaveReaderClips, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<TClipCase>& info) { return std::string(info.param.Name); });

std::vector<std::string> CorpusWaves() {
    std::vector<std::string> files;
    // The listing does not go into subfolders, so wav/scipy is named on its own.
    for (const char* folder : {"wav", "wav/scipy"}) {
        std::string dir = CorpusPath(folder);
        if (dir.empty()) continue;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                // The length test keeps size() - 4 from wrapping on short names. The match is
                // case-sensitive, so a name ending in ".WAV" is passed over.
                if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wav") == 0) files.push_back(dir + "/" + name);
            }
            closedir(d);
        }
    }
    return files;
}

// Every real file opens or is refused; an open one reads to its end.
TEST(WaveReaderCorpus, OpensOrRefusesCleanly) {
    std::vector<std::string> files = CorpusWaves();
    if (files.empty()) GTEST_SKIP() << "corpus not found at " << KOMRI_CORPUS_DIR;
    int opened = 0;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        TReaderFile w("WAVE", path);
        // Either outcome is fine here, but a refusal must use this one status and leave no handle
        // behind.
        if (w.Status != 0) {
            EXPECT_EQ(w.Status, KM_E_FAIL);
            EXPECT_EQ(w.Handle, 0u);
            continue;
        }
        ++opened;
        AudioStreamInfoRecord info = w.AudioInfo();
        EXPECT_GT(info.Channels, 0u);
        EXPECT_GT(info.BlockAlign, 0u);
        // Never more samples than the file could hold as PCM (here at most 10x expansion).
        EXPECT_LE(info.Length * info.BlockAlign, ReadFileBytes(path).size() * 10);
        std::vector<uint8_t> all = w.ReadAllAudio();
        // A compressed file may give less than its reported length, but never more.
        EXPECT_LE(all.size(), info.Length * info.BlockAlign);
    }
    // Without this the test would also pass if the reader refused every file.
    EXPECT_GT(opened, 40);

    const char* mustRefuse[] = {"wav/moz_bogus.wav", "wav/af_invalid_zero-bits.wav", "wav/af_invalid_zero-channels.wav",
                                "wav/scipy/test-44100Hz-le-1ch-4bytes-incomplete-chunk.wav",
                                "wav/scipy/test-44100Hz-2ch-32bit-float-be.wav"};
    // The loop over the whole corpus accepts opening and refusing alike, so files that must be
    // refused are checked by name.
    for (const char* name : mustRefuse) {
        SCOPED_TRACE(name);
        TReaderFile w("WAVE", CorpusPath(name));
        EXPECT_EQ(w.Status, KM_E_FAIL);
    }
    // Odd chunks with the standard pad byte before the data.
    struct TLength {
        const char* Name;
        uint64_t Length;
    } lengths[] = {{"wav/ax_sample_with_odd_metadata_chunk_size.wav", 44100}, {"wav/goaudio_misaligned-chunk.wav", 564480}};
    // A chunk of odd size n takes n + 1 bytes in the file. If the pad byte were not skipped, the
    // next chunk id would be read one byte early and the data chunk missed.
    for (const TLength& l : lengths) {
        SCOPED_TRACE(l.Name);
        TReaderFile w("WAVE", CorpusPath(l.Name));
        ASSERT_EQ(w.Status, 0u);
        EXPECT_EQ(uint64_t{w.AudioInfo().Length}, l.Length);
    }
    // Data claimed beyond the end of the file: only what is there.
    TReaderFile truncated("WAVE", CorpusPath("wav/moz_wavedata_u8.wav"));
    ASSERT_EQ(truncated.Status, 0u);
    // The first 44 bytes are headers: 12 for RIFF, 8 + 16 for the format and 8 for the data. Each
    // byte after them is one frame of 8-bit mono.
    EXPECT_EQ(uint64_t{truncated.AudioInfo().Length}, ReadFileBytes(CorpusPath("wav/moz_wavedata_u8.wav")).size() - 44);
}

// Real compressed files against ffmpeg's decoding of them.
TEST(WaveReaderCorpus, CompressedFilesDecodeLikeFFmpeg) {
    REQUIRE_FFMPEG();
    struct TCase {
        const char* Name;
        const char* Raw;
    } cases[] = {
        {"wav/moz_r11025_msadpcm_c1.wav", "s16le"},  {"wav/wf_ima22m.wav", "s16le"},
        {"wav/ax_sample_ima_adpcm.wav", "s16le"},    {"wav/moz_gsm.wav", "s16le"},
        {"wav/wf_8bit-alaw-8kHz-noBext-mono-encoded.wav", "s16le"},
        {"wav/moz_a-law-wave-format-extensible.wav", "s16le"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string path = CorpusPath(c.Name);
        // One missing file skips the whole test, including the cases after it.
        if (path.empty()) GTEST_SKIP() << "corpus not found";
        TReaderFile w("WAVE", path);
        ASSERT_EQ(w.Status, 0u);
        std::vector<uint8_t> all = w.ReadAllAudio();
        std::vector<uint8_t> expected = AsBytes(FFmpegAudio(path, c.Raw));
        size_t common = std::min(all.size(), expected.size());
        // Only the shared beginning is compared below, so an empty or very short result would pass
        // without this lower limit.
        EXPECT_GT(common, expected.size() * 9 / 10);
        EXPECT_TRUE(std::equal(all.begin(), all.begin() + common, expected.begin()));
    }
}

}  // namespace
