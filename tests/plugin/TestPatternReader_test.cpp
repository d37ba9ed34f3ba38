// The example reader library testpattern.kmp, called through its exports.
#include <gtest/gtest.h>

#include <cstring>

#include "base/System.h"
#include "plugin/PluginFixtures.h"
#include "support/TestPattern.h"
#include "support/TestSupport.h"

namespace {

// Loads the library as a host would, looks up its three exports by name and takes the reader's
// functions from the table that kmGetPluginFunc fills. Tests write short text descriptions to a
// temporary folder, open them through that table and query or read the streams they describe.
// Frames and samples are compared with TestPatternFrame and TestPatternAudio, and bad input must
// come back as KM_E_FAIL. Handles that open are kept in a shared list, which TearDown closes while
// the library is still loaded.
class TestPatternReader : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA(KOMRI_TESTPATTERN_KMP);
        ASSERT_NE(module, nullptr) << LastLibraryError();
        getInfo = reinterpret_cast<KMGetPluginInfoFunc>(GetProcAddress(module, KM_EXPORT_GETPLUGININFO));
        getFunc = reinterpret_cast<KMGetPluginFuncFunc>(GetProcAddress(module, KM_EXPORT_GETPLUGINFUNC));
        getFuncEx = reinterpret_cast<KMGetPluginFuncExFunc>(GetProcAddress(module, KM_EXPORT_GETPLUGINFUNCEX));
        ASSERT_TRUE(getInfo && getFunc && getFuncEx);
        // Size has to be filled in before the call: the reader checks it and refuses a table of
        // another size.
        fn.Size = sizeof fn;
        ASSERT_EQ(getFunc(&fn), 0u);
    }
    // The handles go first because fn.Close points into the module, which may be unmapped by
    // FreeLibrary. This also runs after a failed SetUp; the list is then empty, so the unset
    // fn.Close is not called, and a null module is skipped.
    void TearDown() override {
        for (KMHandle h : handles) EXPECT_EQ(fn.Close(h), 0u);
        if (module) FreeLibrary(module);
    }

    // Opens a description; 0 when the reader refuses it.
    KMHandle Open(const std::string& text) {
        // The counter gives each description its own file, so a later Open does not overwrite the
        // file behind a handle that is still open.
        std::string path = dir.File("clip" + std::to_string(counter++) + ".kmtest");
        WriteFileText(path, text);
        KMHandle h = 0;
        if (fn.Open(path.c_str(), &h) != 0) return 0;
        EXPECT_NE(h, 0u);
        handles.push_back(h);
        return h;
    }
    KMHandle Open(const TKmtest& d) { return Open(KmtestText(d)); }

    // Reads one frame into a bitmap with rows of rowBytes (top row first when pitch > 0).
    std::vector<uint8_t> ReadFrame(KMHandle h, uint32_t width, uint32_t height, uint64_t frame, bool bottomUp) {
        // A row is rounded up to a multiple of four bytes: width 7 has 21 bytes of pixels and 3 of
        // padding, 24 in all.
        const uint32_t rowBytes = uint32_t(DIBStride(int32_t(width)));
        std::vector<uint8_t> bitmap(size_t(rowBytes) * height, 0xCC);
        // For a bottom-up bitmap the top row is the last one in memory and the pitch is negative.
        // With 24-byte rows and height 300, row 0 starts at offset 7176 and row 299 at offset 0.
        uint8_t* top = bottomUp ? bitmap.data() + size_t(rowBytes) * (height - 1) : bitmap.data();
        VideoReadRequest request{sizeof request, frame, top, bottomUp ? -int32_t(rowBytes) : int32_t(rowBytes)};
        EXPECT_EQ(fn.Read(h, KM_STREAM_VIDEO, &request), 0u);
        // Back to packed top-down rows; the padding must be untouched.
        std::vector<uint8_t> rows;
        for (uint32_t r = 0; r < height; ++r) {
            // Widening r to a signed 64-bit value keeps the product negative for a bottom-up
            // bitmap; unsigned 32-bit arithmetic would wrap it into a huge forward offset.
            const uint8_t* row = top + int64_t(r) * request.Pitch;
            rows.insert(rows.end(), row, row + width * 3);
            // The bitmap was filled with 0xCC beforehand, so a padding byte with another value
            // shows that the reader wrote past the pixels of a row.
            for (uint32_t pad = width * 3; pad < rowBytes; ++pad) EXPECT_EQ(row[pad], 0xCC);
        }
        return rows;
    }

    TTempDir dir;
    int counter = 0;
    HMODULE module = nullptr;
    KMGetPluginInfoFunc getInfo = nullptr;
    KMGetPluginFuncFunc getFunc = nullptr;
    KMGetPluginFuncExFunc getFuncEx = nullptr;
    PluginFunctionTable fn{};
    std::vector<KMHandle> handles;
};

}  // namespace

TEST_F(TestPatternReader, DescribesItselfAndChecksRecordSizes) {
    PluginInfoRecord info{};
    info.Size = sizeof info;
    ASSERT_EQ(getInfo(&info), 0u);
    EXPECT_EQ(info.StreamTypes, 3u);
    EXPECT_STREQ(info.Description, "KOMRI Test Pattern Reader");
    EXPECT_STREQ(info.FileFilter, "Test Pattern(*.kmtest)|*.kmtest");
    // One byte below and one above 528: the size must match exactly, and a refused record keeps
    // its empty description.
    for (uint32_t size : {527u, 529u}) {
        PluginInfoRecord wrong{};
        wrong.Size = size;
        EXPECT_EQ(getInfo(&wrong), KM_E_FAIL);
        EXPECT_EQ(wrong.Description[0], '\0');
    }
    PluginFunctionTable table{};
    table.Size = 24;
    EXPECT_EQ(getFunc(&table), KM_E_FAIL);
    // Looking a function up by index must give the same address as the table or the named export,
    // so a host may use either way. An index without a function gives null.
    EXPECT_EQ(getFuncEx(KM_FUNC_READ), reinterpret_cast<void*>(fn.Read));
    EXPECT_EQ(getFuncEx(KM_FUNC_GETPLUGININFO), reinterpret_cast<void*>(getInfo));
    EXPECT_NE(getFuncEx(KM_FUNC_READEX), nullptr);
    EXPECT_EQ(getFuncEx(8), nullptr);
    EXPECT_EQ(fn.Close(0), 0u);
}

TEST_F(TestPatternReader, RefusesMalformedOrAbsurdDescriptions) {
    // The last text is split after \x7f because the E that follows would otherwise be read as
    // another hexadecimal digit. The 32768 by 32768 image needs 3 GiB at three bytes per pixel.
    const char* refused[] = {
        "",
        "# only a comment\n",
        "width=4\nheight=4\nframes=2\n",               // video given in part
        "audio_rate=8000\nchannels=1\nbits=16\n",      // audio given in part
        "scale=2\n",                                   // an optional value alone is no stream
        "width=0\nheight=4\nframes=2\nrate=25\n",      // zero size
        "width=4\nheight=4\nframes=0\nrate=25\n",
        "width=4\nheight=4\nframes=2\nrate=0\n",
        "width=4\nheight=4\nframes=2\nrate=25\nscale=0\n",
        "width=32768\nheight=32768\nframes=1\nrate=1\n",  // image beyond 2 GiB
        "width=32769\nheight=1\nframes=1\nrate=1\n",
        "width=-4\nheight=4\nframes=2\nrate=25\n",
        "width=4x\nheight=4\nframes=2\nrate=25\n",
        "width=\nheight=4\nframes=2\nrate=25\n",
        "width=99999999999999999999999\nheight=4\nframes=2\nrate=25\n",
        "width=4\nwidth=4\nheight=4\nframes=2\nrate=25\n",  // repeated key
        "width=4\nheight=4\nframes=2\nrate=25\ncolour=red\n",  // unknown key
        "width 4\nheight=4\nframes=2\nrate=25\n",
        "audio_rate=8000\nchannels=1\nbits=12\nsamples=10\n",
        "audio_rate=8000\nchannels=1\nbits=40\nsamples=10\n",
        "audio_rate=8000\nchannels=0\nbits=16\nsamples=10\n",
        "audio_rate=0\nchannels=1\nbits=16\nsamples=10\n",
        "\x7f" "ELF\x01\x02\x00\x00 binary",
    };
    for (const char* text : refused) EXPECT_EQ(Open(text), 0u) << text;
    EXPECT_EQ(Open(std::string(5000, '#')), 0u);  // longer than any description
    // Both failures, a missing file and a folder, must leave the handle as it was, so it starts at
    // 0 and is checked at the end.
    KMHandle h = 0;
    EXPECT_EQ(fn.Open(dir.File("missing.kmtest").c_str(), &h), KM_E_FAIL);
    EXPECT_EQ(fn.Open(dir.Path().c_str(), &h), KM_E_FAIL);
    EXPECT_EQ(h, 0u);
}

TEST_F(TestPatternReader, AcceptsCommentsBlanksAndEitherStreamAlone) {
    // The third case stays just inside the limits that the previous test exceeds: width 32768 is
    // still accepted, and 32768 * 3 * 16383 bytes is about 1.5 GiB. Its sample count is 2 to the
    // power 40, which does not fit in 32 bits.
    struct Case {
        std::string text;
        uint32_t streams;
    } cases[] = {
        {"# clip\r\n width = 4 \r\n\r\nheight=2\r\nframes=3\r\nrate=30000\r\nscale=1001\r\n", KM_STREAM_VIDEO},
        {"audio_rate=48000\nchannels=6\nbits=24\nsamples=1", KM_STREAM_AUDIO},
        {"width=32768\nheight=16383\nframes=1\nrate=1\naudio_rate=1000000\nchannels=32\nbits=32\nsamples=1099511627776",
         3},
    };
    for (const Case& c : cases) {
        KMHandle h = Open(c.text);
        ASSERT_NE(h, 0u) << c.text;
        FileInfoRecord file{sizeof file, 0};
        ASSERT_EQ(fn.QueryFileInfo(h, &file), 0u);
        EXPECT_EQ(file.Streams, c.streams);
    }
    VideoStreamInfoRecord video{sizeof video, 0, 0, 0, 0, 0, 0};
    // Open appends to handles in case order, so index 0 is the video clip and index 1 the audio
    // clip.
    ASSERT_EQ(fn.QueryStreamInfo(handles[0], KM_STREAM_VIDEO, &video), 0u);
    EXPECT_EQ(uint64_t(video.Length), 3u);
    EXPECT_EQ(video.Rate, 30000u);
    EXPECT_EQ(video.Scale, 1001u);
    EXPECT_EQ(video.Width, 4u);
    EXPECT_EQ(video.BitCount, 24u);
    AudioStreamInfoRecord audio{sizeof audio, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(fn.QueryStreamInfo(handles[0], KM_STREAM_AUDIO, &audio), KM_E_FAIL);
    ASSERT_EQ(fn.QueryStreamInfo(handles[1], KM_STREAM_AUDIO, &audio), 0u);
    EXPECT_EQ(audio.Rate, 48000u);
    EXPECT_EQ(audio.Scale, 1u);
    EXPECT_EQ(audio.Channels, 6u);
    EXPECT_EQ(audio.BitsPerSample, 24u);
    // Six channels of 24 bits make 6 * 3 = 18 bytes per sample frame.
    EXPECT_EQ(audio.BlockAlign, 18u);
    EXPECT_EQ(uint64_t(audio.Length), 1u);
}

TEST_F(TestPatternReader, EveryPixelFollowsTheFormula) {
    // An odd width (rows padded in the bitmap), a height beyond the pattern's 128-row period.
    const uint32_t width = 7, height = 300;
    KMHandle h = Open(TKmtest{.Width = width, .Height = height, .Rate = 25, .Frames = 600});
    ASSERT_NE(h, 0u);
    // Frame 599 is the last of the 600. Both row orders must give the same picture once ReadFrame
    // has put the rows back top-down.
    for (uint64_t frame : {0u, 1u, 85u, 256u, 599u})
        for (bool bottomUp : {false, true})
            EXPECT_EQ(ReadFrame(h, width, height, frame, bottomUp), TestPatternFrame(width, height, frame))
                << "frame " << frame << (bottomUp ? " bottom-up" : " top-down");
}

TEST_F(TestPatternReader, RefusesFramesOutsideTheStreamAndOverlappingRows) {
    KMHandle h = Open(TKmtest{.Width = 4, .Height = 2, .Rate = 25, .Frames = 3});
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> bitmap(64);
    // Frames count from 0, so 3 is the first one outside a stream of three. The pitch of 12 is
    // exactly four pixels of three bytes; at 11 each row would run one byte into the next.
    VideoReadRequest request{sizeof request, 3, bitmap.data(), 12};
    EXPECT_EQ(fn.Read(h, KM_STREAM_VIDEO, &request), KM_E_FAIL);
    request.FrameNumber = 2;
    request.Pitch = 11;
    EXPECT_EQ(fn.Read(h, KM_STREAM_VIDEO, &request), KM_E_FAIL);
    request.Pitch = 12;
    request.Size = sizeof request + 1;
    EXPECT_EQ(fn.Read(h, KM_STREAM_VIDEO, &request), KM_E_FAIL);
    // Each refused request above has one wrong value. With all of them put right the same request
    // succeeds, which shows that those values caused the refusals.
    request.Size = sizeof request;
    EXPECT_EQ(fn.Read(h, KM_STREAM_VIDEO, &request), 0u);
    AudioReadRequest audio{sizeof audio, 0, 1, 0, 64, bitmap.data()};
    EXPECT_EQ(fn.Read(h, KM_STREAM_AUDIO, &audio), KM_E_FAIL);  // no audio stream
}

TEST_F(TestPatternReader, EverySampleFollowsTheFormula) {
    for (uint32_t bits : {8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(bits);
        // Bytes in one sample frame, all channels together: 3 channels of 16 bits give 6.
        const uint32_t channels = 3, block = channels * bits / 8;
        KMHandle h = Open(TKmtest{.AudioRate = 8000, .Channels = channels, .Bits = bits, .Samples = 70000});
        ASSERT_NE(h, 0u);
        std::vector<uint8_t> buffer(size_t(block) * 1000, 0xCC);
        // The range runs from 65530 to 66529, so it crosses sample number 65536, where a 16-bit
        // counter would wrap.
        AudioReadRequest request{sizeof request, 65530, 1000, 0, uint32_t(buffer.size()), buffer.data()};
        ASSERT_EQ(fn.Read(h, KM_STREAM_AUDIO, &request), 0u);
        ASSERT_EQ(request.SamplesRead, 1000u);
        EXPECT_EQ(buffer, TestPatternAudio(65530, 1000, channels, bits));

        // Limited by the buffer, then by the end of the stream, then nothing at the end.
        request = {sizeof request, 5, 1000, 0, block * 10 + block - 1, buffer.data()};
        // The buffer size is one byte short of eleven sample frames. With 16 bits that is 65
        // bytes: ten frames of 6 bytes, and 5 bytes left over that must not count.
        ASSERT_EQ(fn.Read(h, KM_STREAM_AUDIO, &request), 0u);
        EXPECT_EQ(request.SamplesRead, 10u);
        request = {sizeof request, 69990, 1000, 0, uint32_t(buffer.size()), buffer.data()};
        ASSERT_EQ(fn.Read(h, KM_STREAM_AUDIO, &request), 0u);
        EXPECT_EQ(request.SamplesRead, 10u);
        // Just the ten delivered sample frames are compared, since the rest of the buffer still
        // holds data from the earlier reads.
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10 * block),
                  TestPatternAudio(69990, 10, channels, bits));
        for (uint64_t end : {70000u, 80000u}) {
            // SamplesRead starts at 77, so the zero checked below must have been written by the
            // reader. Starting at the end or beyond it is a success with nothing delivered.
            request = {sizeof request, end, 1000, 77, uint32_t(buffer.size()), buffer.data()};
            EXPECT_EQ(fn.Read(h, KM_STREAM_AUDIO, &request), 0u);
            EXPECT_EQ(request.SamplesRead, 0u);
        }
        // Not even one sample frame fits: a failure, not the end of the stream.
        request = {sizeof request, 0, 1000, 0, block - 1, buffer.data()};
        EXPECT_EQ(fn.Read(h, KM_STREAM_AUDIO, &request), KM_E_FAIL);
    }
}
