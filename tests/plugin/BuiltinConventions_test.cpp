// The entry-function conventions shared by every built-in reader.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin/PluginFixtures.h"

namespace {

// The last argument decides whether the reader offers the GetPluginFuncEx lookup: CONV does and
// AUDIO does not. CONV carries both streams, AUDIO only sound.
KOMRI_TEST_READER(CONV, 3, 3, "Convention Reader", "Conv(*.conv)|*.conv", true)
KOMRI_TEST_READER(AUDIO, 0, KM_STREAM_AUDIO, "Audio Reader", "Audio(*.aud)|*.aud", false)

// A reader whose WAVE-style lookup answers 0 for its own GetPluginFunc.
const TBuiltinReaderDesc NoFuncDesc = {
    .Name = "NOFUNC",
    .Priority = 0,
    .StreamTypes = KM_STREAM_AUDIO,
    .Description = "No Func",
    .FileFilter = "N(*.n)|*.n",
    .Open = &OpenTestReader<&NoFuncDesc>,
    .HasFuncEx = true,
    .FuncExGivesGetPluginFunc = false,
};
using NoFuncReader = TBuiltinReader<&NoFuncDesc>;

// Every test starts with the clip already open in CONV, so a test that needs to close something
// opens a second handle of its own.
class BuiltinConventions : public ::testing::Test {
protected:
    void SetUp() override {
        clip = sandbox.DataFile("clip.conv", "CONV AUDIO");
        ASSERT_EQ(CONV_Reader::Open(clip.c_str(), &handle), 0u);
        ASSERT_NE(handle, 0u);
    }
    // Closing must succeed, so a test may not close this handle itself. If SetUp failed before
    // storing one, closing 0 still returns success.
    void TearDown() override { EXPECT_EQ(CONV_Reader::Close(handle), 0u); }

    TPluginSandbox sandbox;
    std::string clip;
    KMHandle handle = 0;
};

}  // namespace

TEST_F(BuiltinConventions, RecordClassAndInformation) {
    TKM_PluginClass c = CONV_Reader::Class();
    EXPECT_EQ(c.Priority, 3);
    EXPECT_EQ(c.Disabled, 0);
    EXPECT_STREQ(c.Name, "CONV");
    EXPECT_NE(c.GetPluginFuncEx, nullptr);
    // A reader without the lookup publishes a null pointer, which callers have to check before
    // using it.
    EXPECT_EQ(AUDIO_Reader::Class().GetPluginFuncEx, nullptr);

    PluginInfoRecord info;
    // The filler ensures that the values checked below were written by the call. Size is set
    // afterwards because the reader checks it before filling anything.
    std::memset(&info, 0xEE, sizeof info);
    info.Size = sizeof info;
    ASSERT_EQ(c.GetPluginInfo(&info), 0u);
    EXPECT_EQ(info.APIVersion, 2u);
    EXPECT_EQ(info.PluginVersion, 1u);
    EXPECT_EQ(info.StreamTypes, 3u);
    EXPECT_STREQ(info.Description, "Convention Reader");
    EXPECT_STREQ(info.FileFilter, "Conv(*.conv)|*.conv");
}

TEST_F(BuiltinConventions, WrongRecordSizesAreRefusedAndLeaveTheRecordAlone) {
    // One byte either side of the accepted size of 528, plus zero: the size must match exactly,
    // with no allowance for shorter or longer records.
    for (uint32_t size : {0u, 527u, 529u}) {
        PluginInfoRecord info, before;
        std::memset(&info, 0xEE, sizeof info);
        info.Size = size;
        // Taken after Size is set, so the later comparison covers the whole record exactly as the
        // caller passed it.
        before = info;
        EXPECT_EQ(CONV_Reader::GetPluginInfo(&info), KM_E_FAIL) << size;
        EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0) << size;
    }
    EXPECT_EQ(CONV_Reader::GetPluginInfo(nullptr), KM_E_FAIL);

    // 24 is the function table's size in a 32-bit process; here it is 44.
    for (uint32_t size : {0u, 24u, 28u, 43u, 45u}) {
        // The table is a 4-byte size followed by five pointers with no padding: 4 + 5 * 8 = 44
        // bytes here, and 4 + 5 * 4 = 24 with 32-bit pointers.
        PluginFunctionTable table{};
        table.Size = size;
        EXPECT_EQ(CONV_Reader::GetPluginFunc(&table), KM_E_FAIL) << size;
        // The cast makes a copy of the pointer. The packed field may be misaligned and should not
        // be bound to the reference that EXPECT_EQ takes.
        EXPECT_EQ(KMOpenFunc(table.Open), nullptr);
    }
    PluginFunctionTable table{sizeof(PluginFunctionTable), nullptr, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(CONV_Reader::GetPluginFunc(&table), 0u);
    EXPECT_EQ(KMReadFunc(table.Read), &CONV_Reader::Read);

    FileInfoRecord file{};
    // The file record is 8 bytes long, and again both neighbouring sizes are refused.
    for (uint32_t size : {7u, 9u}) {
        file.Size = size;
        EXPECT_EQ(CONV_Reader::QueryFileInfo(handle, &file), KM_E_FAIL) << size;
    }
    file.Size = sizeof file;
    ASSERT_EQ(CONV_Reader::QueryFileInfo(handle, &file), 0u);
    EXPECT_EQ(file.Streams, 3u);

    VideoStreamInfoRecord video{};
    // The same rule for the 32-byte video record. The handle and stream are valid, so only the
    // size can cause the refusal.
    for (uint32_t size : {31u, 33u}) {
        video.Size = size;
        EXPECT_EQ(CONV_Reader::QueryStreamInfo(handle, KM_STREAM_VIDEO, &video), KM_E_FAIL) << size;
    }
    video.Size = sizeof video;
    EXPECT_EQ(CONV_Reader::QueryStreamInfo(handle, KM_STREAM_VIDEO, &video), 0u);
    // A query names exactly one stream. 4 is no known stream, and 3 is refused even though the
    // file has both streams, because it is a mask of two.
    EXPECT_EQ(CONV_Reader::QueryStreamInfo(handle, 4, &video), KM_E_FAIL);
    EXPECT_EQ(CONV_Reader::QueryStreamInfo(handle, 3, &video), KM_E_FAIL);
    EXPECT_EQ(CONV_Reader::QueryStreamInfo(0, KM_STREAM_VIDEO, &video), KM_E_FAIL);
    EXPECT_EQ(CONV_Reader::QueryStreamInfo(handle, KM_STREAM_VIDEO, nullptr), KM_E_FAIL);
}

TEST_F(BuiltinConventions, ReadRequestsMayBeSmallerButNotLarger) {
    // Sizes of this 64-bit layout: VideoReadRequest 24, AudioReadRequest 32.
    struct Case {
        uint32_t type, size, status;
    } cases[] = {
        {KM_STREAM_VIDEO, 16, 0}, {KM_STREAM_VIDEO, 20, 0}, {KM_STREAM_VIDEO, 24, 0}, {KM_STREAM_VIDEO, 25, KM_E_FAIL},
        {KM_STREAM_AUDIO, 28, 0}, {KM_STREAM_AUDIO, 32, 0}, {KM_STREAM_AUDIO, 33, KM_E_FAIL},
    };
    // Unlike the information records, read requests have only an upper limit: for video 24 passes
    // and 25 fails. The shorter sizes must be accepted as well.
    for (const Case& c : cases) {
        VideoReadRequest video{c.size, 0, nullptr, 0};
        AudioReadRequest audio{c.size, 0, 0, 0, 0, nullptr};
        // Read takes an untyped pointer, so the request's type has to agree with the stream passed
        // beside it.
        void* request = c.type == KM_STREAM_VIDEO ? static_cast<void*>(&video) : static_cast<void*>(&audio);
        EXPECT_EQ(CONV_Reader::Read(handle, c.type, request), c.status) << c.type << "/" << c.size;
    }
    VideoReadRequest video{sizeof video, 0, nullptr, 0};
    EXPECT_EQ(CONV_Reader::Read(handle, 3, &video), KM_E_FAIL);
    EXPECT_EQ(CONV_Reader::Read(handle, KM_STREAM_VIDEO, nullptr), KM_E_FAIL);
    video.FrameNumber = TTestReaderData::ThrowingFrame;  // raises inside: E_FAIL, nothing escapes
    EXPECT_EQ(CONV_Reader::Read(handle, KM_STREAM_VIDEO, &video), KM_E_FAIL);
}

// The clip also opens in the sound-only reader. Both records have correct sizes, so the refusals
// come from the missing video stream.
TEST_F(BuiltinConventions, StreamsNotInTheFileAreRefused) {
    KMHandle audioOnly = 0;
    ASSERT_EQ(AUDIO_Reader::Open(clip.c_str(), &audioOnly), 0u);
    VideoStreamInfoRecord video{sizeof video, 0, 0, 0, 0, 0, 0};
    VideoReadRequest request{sizeof request, 0, nullptr, 0};
    EXPECT_EQ(AUDIO_Reader::QueryStreamInfo(audioOnly, KM_STREAM_VIDEO, &video), KM_E_FAIL);
    EXPECT_EQ(AUDIO_Reader::Read(audioOnly, KM_STREAM_VIDEO, &request), KM_E_FAIL);
    EXPECT_EQ(AUDIO_Reader::Close(audioOnly), 0u);
}

TEST_F(BuiltinConventions, OpenAndCloseHandles) {
    // Closing 0 counts as success, whereas closing a handle that has already been closed is an
    // error, as the end of this test shows.
    EXPECT_EQ(CONV_Reader::Close(0), 0u);
    EXPECT_EQ(AUDIO_Reader::Close(0), 0u);
    EXPECT_EQ(CONV_Reader::Open(clip.c_str(), nullptr), KM_E_FAIL);

    // A recognisable value that must survive the failed open, so callers cannot rely on the handle
    // being reset to 0.
    KMHandle refused = 12345;
    std::string other = sandbox.DataFile("other.conv", "nobody");
    EXPECT_EQ(CONV_Reader::Open(other.c_str(), &refused), KM_E_FAIL);
    EXPECT_EQ(refused, 12345u);  // not stored on failure

    KMHandle second = 0;
    ASSERT_EQ(CONV_Reader::Open(clip.c_str(), &second), 0u);
    EXPECT_NE(second, handle);  // each open file has its own state
    EXPECT_EQ(CONV_Reader::Close(second), 0u);
    // A handle that is no longer open is refused everywhere.
    FileInfoRecord file{sizeof file, 0};
    // The record is valid and the fixture's handle is still open, so the failure is due to this
    // one stale handle.
    EXPECT_EQ(CONV_Reader::QueryFileInfo(second, &file), KM_E_FAIL);
    EXPECT_EQ(CONV_Reader::Close(second), KM_E_FAIL);
}

TEST_F(BuiltinConventions, LookupAnswers) {
    struct Case {
        uint32_t index;
        void* expected;
    } cases[] = {
        {KM_FUNC_GETPLUGININFO, reinterpret_cast<void*>(&CONV_Reader::GetPluginInfo)},
        {KM_FUNC_GETPLUGINFUNC, reinterpret_cast<void*>(&CONV_Reader::GetPluginFunc)},
        {KM_FUNC_OPEN, reinterpret_cast<void*>(&CONV_Reader::Open)},
        {KM_FUNC_CLOSE, reinterpret_cast<void*>(&CONV_Reader::Close)},
        {KM_FUNC_QUERYFILEINFO, reinterpret_cast<void*>(&CONV_Reader::QueryFileInfo)},
        {KM_FUNC_QUERYSTREAMINFO, reinterpret_cast<void*>(&CONV_Reader::QueryStreamInfo)},
        {KM_FUNC_READ, reinterpret_cast<void*>(&CONV_Reader::Read)},
        {KM_FUNC_READEX, reinterpret_cast<void*>(&CONV_Reader::ReadEx)},
        {8, nullptr},
        {0x80000007, nullptr},
    };
    // Each known index must return the very function the reader exposes directly, and unknown
    // indices give null. The index is printed in hexadecimal on failure.
    for (const Case& c : cases) EXPECT_EQ(CONV_Reader::GetPluginFuncEx(c.index), c.expected) << std::hex << c.index;
    // Only the GetPluginFunc entry is withheld by this descriptor. The lookup itself still works,
    // as the next line confirms.
    EXPECT_EQ(NoFuncReader::GetPluginFuncEx(KM_FUNC_GETPLUGINFUNC), nullptr);
    EXPECT_NE(NoFuncReader::GetPluginFuncEx(KM_FUNC_GETPLUGININFO), nullptr);
}
