/*
 * Builds a small AVI file on disk, opens it with the file reader and drives the video stream
 * through the IAVIStream interface made from that reader. The fixture sets up the same file for
 * each test, and the expected numbers below all come from its twelve frames. The tests cover
 * stream information, sample search, reading of format and frames, and the calls that a read-only
 * stream refuses.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"
#include "avi/VFWAVIStream.h"
#include "support/AVIBuilder.h"
#include "support/TestSupport.h"

namespace {

// Key frames 0 and 8 of twelve 4-byte frames, frame 5 dropped; a 100-character name.
class VFWAVIStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVIBuilderStream video{"vids", "TEST", 1001, 30000};
        // Four bytes more than the 40-byte bitmap header, with a marker in the first, to show that
        // data after the header survives.
        video.Format.resize(44, 0);
        BITMAPINFOHEADER h{44, 2, 2, 1, 24, MakeFourCC("TEST"), 0, 0, 0, 0, 0};
        std::memcpy(video.Format.data(), &h, 40);
        video.Format[40] = 0xAB;
        video.Name = std::string(100, 'n') + '\0';
        TAVIBuilder avi;
        avi.Streams = {video};
        for (int i = 0; i < 12; ++i)
            avi.Chunks.push_back({0, i == 5 ? std::vector<uint8_t>{} : std::vector<uint8_t>(4, uint8_t(i)), i == 0 || i == 8});
        WriteFileBytes(Dir.File("s.avi"), avi.Build());
        Reader = std::make_unique<TAVIFileReader>(Dir.File("s.avi"));
        Stream = TComPtr<IAVIStream>(CreateStreamInterface(*Reader, int32_t(streamtypeVIDEO)));
    }
    // Members are destroyed in reverse order: the stream goes before the reader it was made from,
    // and the reader before the folder with its file.
    TTempDir Dir;
    std::unique_ptr<TAVIFileReader> Reader;
    TComPtr<IAVIStream> Stream;
};

}  // namespace

TEST_F(VFWAVIStreamTest, InfoAndName) {
    struct {
        AVISTREAMINFOW info;
        uint8_t guard[8];
    } out;
    // The fill pattern behind the structure shows whether Info() writes beyond the size it was
    // given.
    std::memset(&out, 0x77, sizeof out);
    EXPECT_EQ(Stream->Info(&out.info, 200), AVIERR_BUFFERTOOSMALL);
    ASSERT_EQ(Stream->Info(&out.info, sizeof out.info), S_OK);
    EXPECT_EQ(out.guard[0], 0x77);
    EXPECT_EQ(out.info.fccType, streamtypeVIDEO);
    EXPECT_EQ(out.info.fccHandler, MakeFourCC("TEST"));
    EXPECT_EQ(out.info.dwRate, 30000u);
    EXPECT_EQ(out.info.dwScale, 1001u);
    EXPECT_EQ(out.info.dwLength, 12u);
    EXPECT_EQ(out.info.dwCaps, 0u);
    EXPECT_EQ(out.info.dwEditCount, 0u);
    std::u16string name(out.info.szName);
    // The name field has 64 units with the terminator, so 63 of the 100 characters remain.
    EXPECT_EQ(name, std::u16string(63, u'n'));
}

// Searching back for data from 5 gives 4, because frame 5 is empty. Searching forward for a key
// from 10 finds none and gives the position itself, as do flags without a known type. The format
// exists only at 0, and 12 is past the end.
TEST_F(VFWAVIStreamTest, FindSample) {
    struct Case {
        LONG position, flags, expected;
    } cases[] = {
        {10, FIND_KEY | FIND_PREV, 8},   {7, FIND_KEY | FIND_PREV, 0},  {10, FIND_KEY | FIND_NEXT, 10},
        {5, FIND_ANY | FIND_PREV, 4},    {6, FIND_ANY | FIND_PREV, 6},  {0, FIND_FORMAT | FIND_NEXT, 0},
        {5, FIND_FORMAT | FIND_NEXT, -1}, {5, FIND_FORMAT | FIND_PREV, 0}, {3, 0x80, 3},
        {12, FIND_KEY | FIND_PREV, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(Stream->FindSample(c.position, c.flags), c.expected) << c.position << " " << c.flags;
}

TEST_F(VFWAVIStreamTest, ReadFormatReadAndTheRest) {
    // A null buffer asks for the size only.
    LONG size = 0;
    ASSERT_EQ(Stream->ReadFormat(0, nullptr, &size), S_OK);
    EXPECT_EQ(size, 44);
    std::vector<uint8_t> format(44);
    LONG small = 43;
    EXPECT_EQ(Stream->ReadFormat(0, format.data(), &small), AVIERR_BUFFERTOOSMALL);
    EXPECT_EQ(small, 43);
    // Capacity on the way in, bytes written on the way out. Position 7 gets the same format as
    // position 0.
    LONG exact = 100;
    ASSERT_EQ(Stream->ReadFormat(7, format.data(), &exact), S_OK);
    EXPECT_EQ(exact, 44);
    EXPECT_EQ(format[40], 0xAB);

    // As with the format, a null buffer asks for the sizes without copying.
    LONG bytes = -1, samples = -1;
    ASSERT_EQ(Stream->Read(3, 1, nullptr, 0, &bytes, &samples), S_OK);
    EXPECT_EQ(bytes, 4);
    EXPECT_EQ(samples, 1);
    uint8_t data[4] = {};
    ASSERT_EQ(Stream->Read(3, 1, data, 4, &bytes, nullptr), S_OK);
    EXPECT_EQ(data[0], 3);
    // The marker shows that a failed read leaves the byte count untouched.
    bytes = -1;
    EXPECT_EQ(Stream->Read(3, 1, data, 3, &bytes, &samples), AVIERR_BADPARAM);  // too small for the frame
    EXPECT_EQ(bytes, -1);
    EXPECT_EQ(Stream->Read(12, 1, data, 4, &bytes, &samples), AVIERR_BADPARAM);
    ASSERT_EQ(Stream->Read(5, 1, data, 4, &bytes, &samples), S_OK);  // dropped: no bytes, one frame
    EXPECT_EQ(bytes, 0);

    EXPECT_EQ(Stream->Create(0, 0), S_OK);
    EXPECT_EQ(Stream->Write(0, 1, data, 4, 0, nullptr, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(Stream->SetFormat(0, data, 4), AVIERR_UNSUPPORTED);
    EXPECT_EQ(Stream->Delete(0, 1), AVIERR_UNSUPPORTED);
    EXPECT_EQ(Stream->ReadData(0, data, &size), AVIERR_UNSUPPORTED);
    EXPECT_EQ(Stream->WriteData(0, data, 4), AVIERR_UNSUPPORTED);
    EXPECT_EQ(Stream->SetInfo(nullptr, 0), AVIERR_UNSUPPORTED);

    void* same = nullptr;
    ASSERT_EQ(Stream->QueryInterface(IID_IUnknown, &same), S_OK);
    // A successful QueryInterface() adds a reference, which has to be given back.
    static_cast<IUnknown*>(same)->Release();
    EXPECT_EQ(Stream->QueryInterface(IID_IGetFrame, &same), E_NOINTERFACE);
    EXPECT_THROW(CreateStreamInterface(*Reader, int32_t(streamtypeAUDIO)), EAVIFileError);
}
