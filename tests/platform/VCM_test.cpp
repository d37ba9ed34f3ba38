/*
 * Checks the video decompression interface by sending it the same messages a player would and
 * comparing the pixels it returns with ffmpeg's. A test opens a codec by four-character code,
 * passes header addresses as integers, and hands compressed bytes and an output buffer to
 * ICDecompress. The input header carries the compressed length and the output header selects the
 * pixel layout, so both must be filled in before the call. The fixture supplies one JPEG picture
 * as an MJPG frame, while the other tests build their own headers, DV files or drivers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/vcm/VCM.h"
#include "support/AVIBuilder.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// Ties an open decompressor to a scope. Handle is 0 when no driver accepts the code, and the
// destructor then has nothing to close, so tests may probe unknown codes freely.
struct TCodec {
    HIC Handle;
    explicit TCodec(FOURCC fourcc) : Handle(ICOpen(ICTYPE_VIDEO, fourcc, ICMODE_DECOMPRESS)) {}
    ~TCodec() {
        if (Handle) ICClose(Handle);
    }
};

// An output format with room for three masks after the header.
struct TOutputFormat {
    // The codec is given only this header's address and finds the masks by stepping past it, so
    // Masks must stay directly behind Header.
    BITMAPINFOHEADER Header{};
    uint32_t Masks[3]{};
};

// Message parameters are plain integers, so header addresses travel through this cast. The
// pointed-to object has to outlive the call.
uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

class VCMFiles : public ::testing::Test {
protected:
    // A width of 62 makes 24-bit rows 186 bytes long, which DIB alignment pads to 188. A codec
    // that ignored row padding would therefore fail the layout test.
    static constexpr int Width = 62, Height = 48;
    void SetUp() override {
        REQUIRE_FFMPEG();
        Jpeg = Dir.File("f.jpg");
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=62x48 -frames:v 1 " + ShellQuote(Jpeg)));
        JpegBytes = ReadFileBytes(Jpeg);
        Input = MakeBitmapHeader(Width, Height, 24, MakeFourCC("MJPG"));
        // ICDecompress receives a bare data pointer, so this field is what tells the codec how
        // many compressed bytes it may read.
        Input.biSizeImage = uint32_t(JpegBytes.size());
    }
    TTempDir Dir;
    std::string Jpeg;
    std::vector<uint8_t> JpegBytes;
    BITMAPINFOHEADER Input{};
};

}  // namespace

TEST(VCM, OpenFindsDecodersByFourCCInEitherCase) {
    struct Case {
        const char* fourcc;
        // The four characters are passed on one by one, so the all-zero code is looked up like any
        // other and must find nothing.
        bool found;
    } cases[] = {{"MJPG", true}, {"mjpg", true}, {"xvid", true}, {"dvsd", true}, {"CDVC", true},
                 {"ipdv", true}, {"HFYU", true}, {"ZZZZ", false}, {"\0\0\0\0", false}};
    for (const Case& c : cases) {
        TCodec codec(MakeFourCC(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]));
        EXPECT_EQ(codec.Handle != 0, c.found) << c.fourcc;
    }
    EXPECT_EQ(ICOpen(ICTYPE_VIDEO, MakeFourCC("MJPG"), 1), 0u);  // compression mode is not offered
    EXPECT_EQ(ICOpen(MakeFourCC("auds"), MakeFourCC("MJPG"), ICMODE_DECOMPRESS), 0u);
    // A handle that was never issued must produce an error code from both calls.
    EXPECT_EQ(ICClose(123456789), ICERR_BADHANDLE);
    EXPECT_EQ(ICSendMessage(123456789, ICM_DECOMPRESS_QUERY, 0, 0), ICERR_BADHANDLE);
}

TEST(VCM, QueryAndPreferredFormat) {
    TCodec codec(MakeFourCC("MJPG"));
    ASSERT_NE(codec.Handle, 0u);
    // The input is top-down (negative height) while the outputs below use a positive height, so
    // the preferred format has to drop the sign.
    BITMAPINFOHEADER in = MakeBitmapHeader(64, -32, 24, MakeFourCC("MJPG"));
    EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, P(&in), 0), ICERR_OK);
    // With no output pointer the message returns the number of bytes the format needs instead of
    // filling it in.
    EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_GET_FORMAT, P(&in), 0), LRESULT(sizeof(BITMAPINFOHEADER)));
    BITMAPINFOHEADER out{};
    ASSERT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_GET_FORMAT, P(&in), P(&out)), ICERR_OK);
    EXPECT_EQ(out.biBitCount, 24);
    EXPECT_EQ(out.biCompression, BI_RGB);
    EXPECT_EQ(out.biWidth, 64);
    EXPECT_EQ(out.biHeight, 32);  // bottom-up
    // 64 pixels take 192 bytes, already a multiple of four, so no padding enters the total of
    // 6144.
    EXPECT_EQ(out.biSizeImage, 64u * 3 * 32);

    struct Case {
        const char* what;
        BITMAPINFOHEADER out;
        LRESULT expected;
    } cases[] = {
        {"24-bit top-down", MakeBitmapHeader(64, 32, 24, BI_RGB), ICERR_OK},
        {"32-bit", MakeBitmapHeader(64, 32, 32, BI_RGB), ICERR_OK},
        {"16-bit", MakeBitmapHeader(64, 32, 16, BI_RGB), ICERR_OK},
        {"YUY2", MakeBitmapHeader(64, 32, 16, FOURCC_YUY2), ICERR_OK},
        {"8-bit", MakeBitmapHeader(64, 32, 8, BI_RGB), ICERR_BADFORMAT},
        {"other width", MakeBitmapHeader(63, 32, 24, BI_RGB), ICERR_BADFORMAT},
        {"other height", MakeBitmapHeader(64, 31, 24, BI_RGB), ICERR_BADFORMAT},
        {"UYVY", MakeBitmapHeader(64, 32, 16, MakeFourCC("UYVY")), ICERR_BADFORMAT},
    };
    // Width and height must match the input exactly, since the codec does not scale, but the
    // height's sign may differ: -32 in the input pairs with 32 here.
    for (const Case& c : cases)
        EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, P(&in), P(&c.out)), c.expected) << c.what;

    BITMAPINFOHEADER empty = MakeBitmapHeader(0, 0, 24, MakeFourCC("MJPG"));
    EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, P(&empty), 0), ICERR_BADFORMAT);
    // XVID has a decoder of its own, yet a codec opened for MJPG must refuse it: the handle stays
    // bound to the code it was opened with.
    BITMAPINFOHEADER other = MakeBitmapHeader(64, 32, 24, MakeFourCC("XVID"));
    EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, P(&other), 0), ICERR_BADFORMAT);
}

// Each output layout equals ffmpeg's own conversion of the same picture.
TEST_F(VCMFiles, DecompressIntoEveryOutputLayout) {
    struct Case {
        const char* ffmpegFormat;
        uint16_t bits;
        uint32_t compression;
        // Only the BI_BITFIELDS cases fill these in. The others leave them zero, and 16-bit BI_RGB
        // means 5-5-5.
        uint32_t masks[3];
        bool bottomUp;
        int bytesPerPixel;
    } cases[] = {
        {"bgr24", 24, BI_RGB, {}, true, 3},
        {"bgr24", 24, BI_RGB, {}, false, 3},
        {"bgra", 32, BI_RGB, {}, true, 4},
        {"bgra", 32, BI_RGB, {}, false, 4},
        {"rgb555le", 16, BI_RGB, {}, true, 2},
        {"rgb555le", 16, BI_RGB, {}, false, 2},
        {"rgb565le", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, true, 2},
        {"rgb565le", 16, BI_BITFIELDS, {0xF800, 0x07E0, 0x001F}, false, 2},
        {"yuyv422", 16, FOURCC_YUY2, {}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ffmpegFormat) + (c.bottomUp ? " bottom-up" : " top-down"));
        TCodec codec(MakeFourCC("MJPG"));
        ASSERT_NE(codec.Handle, 0u);
        TOutputFormat out;
        out.Header = MakeBitmapHeader(Width, c.bottomUp ? Height : -Height, c.bits, c.compression);
        // YUY2 rows run top-down even with a positive height, so the negative height set above for
        // a case that is not bottom-up is undone here.
        if (c.compression == FOURCC_YUY2) out.Header.biHeight = Height;
        std::memcpy(out.Masks, c.masks, sizeof out.Masks);
        ASSERT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_BEGIN, P(&Input), P(&out.Header)), ICERR_OK);
        size_t stride = DIBStride(Width, c.bits);
        // The filler value makes pixels the codec failed to write show up as differences.
        std::vector<uint8_t> pixels(stride * Height, 0xEE);
        ASSERT_EQ(ICDecompress(codec.Handle, 0, &Input, JpegBytes.data(), &out.Header, pixels.data()), ICERR_OK);
        // ffmpeg's raw pictures have no row padding, so rows are compared at this length rather
        // than at the stride.
        size_t packed = size_t(Width) * c.bytesPerPixel;
        auto expected = FFmpegPictures(Jpeg, packed * Height, {.PixelFormat = c.ffmpegFormat});
        ASSERT_EQ(expected.size(), 1u);
        std::vector<uint8_t> rows(packed * Height);
        for (int y = 0; y < Height; ++y) {
            // Turns a bottom-up buffer the right way up: picture row 0 is stored as row 47 of 48,
            // and row 47 as row 0.
            int stored = c.bottomUp ? Height - 1 - y : y;
            std::memcpy(rows.data() + y * packed, pixels.data() + stored * stride, packed);
        }
        EXPECT_EQ(rows, expected[0]) << PSNR(rows.data(), expected[0].data(), rows.size());
        ICSendMessage(codec.Handle, ICM_DECOMPRESS_END, 0, 0);
    }
}

TEST_F(VCMFiles, HurryUpDecodesWithoutWriting) {
    TCodec codec(MakeFourCC("mjpg"));
    ASSERT_NE(codec.Handle, 0u);
    BITMAPINFOHEADER out = MakeBitmapHeader(Width, Height, 24, BI_RGB);
    std::vector<uint8_t> pixels(DIBStride(Width) * Height, 0xEE);
    ASSERT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_BEGIN, P(&Input), P(&out)), ICERR_OK);
    EXPECT_EQ(ICDecompress(codec.Handle, ICDECOMPRESS_HURRYUP, &Input, JpegBytes.data(), &out, pixels.data()),
              ICERR_OK);
    // The comparison covers the whole buffer, row padding included, so a single stray write fails
    // it.
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0xEE));
    // Damaged data is skipped: the frame shows the last picture, black before the first.
    std::vector<uint8_t> junk(200, 0x5A);
    // Only the length differs from the good header, so the format is still accepted and the
    // failure arises in decoding the data.
    BITMAPINFOHEADER bad = Input;
    bad.biSizeImage = uint32_t(junk.size());
    // A new instance has no earlier picture to repeat. It is also used without a BEGIN message,
    // which ICDecompress must tolerate.
    TCodec fresh(MakeFourCC("MJPG"));
    EXPECT_EQ(ICDecompress(fresh.Handle, 0, &bad, junk.data(), &out, pixels.data()), ICERR_OK);
    EXPECT_EQ(pixels, std::vector<uint8_t>(pixels.size(), 0));
    std::vector<uint8_t> picture(pixels.size());
    ASSERT_EQ(ICDecompress(codec.Handle, 0, &Input, JpegBytes.data(), &out, picture.data()), ICERR_OK);
    // The buffer is black from the previous check, so matching the picture proves that the codec
    // painted its last frame again.
    EXPECT_EQ(ICDecompress(codec.Handle, 0, &bad, junk.data(), &out, pixels.data()), ICERR_OK);
    EXPECT_EQ(pixels, picture);
}

// An 'IPDV' frame may be a reference record; the codec reads the frame it names.
TEST(VCM, IPDVReferenceRecordReadsTheNamedFile) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    std::string dv = dir.File("frames.dv");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -frames:v 2 -c:v dvvideo -pix_fmt yuv420p -f dv " +
                               ShellQuote(dv)));
    std::vector<uint8_t> file = ReadFileBytes(dv);
    const uint32_t frameSize = 144000;
    // Two frames of 144000 bytes each. The offsets below rely on this fixed size, so it is checked
    // first.
    ASSERT_EQ(file.size(), 2u * frameSize);

    BITMAPINFOHEADER in = MakeBitmapHeader(720, 576, 24, MakeFourCC("ipdv"));
    BITMAPINFOHEADER yuy2 = MakeBitmapHeader(720, 576, 16, FOURCC_YUY2);
    size_t pictureBytes = 720u * 2 * 576;
    // Each call opens a new codec, so a failed read cannot be hidden by a picture left over from
    // an earlier decode.
    auto decode = [&](std::vector<uint8_t> data, std::vector<uint8_t>& picture) {
        TCodec codec(MakeFourCC("IPDV"));
        picture.assign(pictureBytes, 0);
        in.biSizeImage = uint32_t(data.size());
        return ICDecompress(codec.Handle, 0, &in, data.data(), &yuy2, picture.data());
    };
    // Record layout: tag at byte 0, file offset at 4, frame length at 8, then the path from byte
    // 12 with a terminating zero.
    auto record = [&](const std::string& path) {
        std::vector<uint8_t> r;
        PutU32(r, IPDVReferenceTag);
        PutU32(r, frameSize);  // the second frame
        PutU32(r, frameSize);
        r.insert(r.end(), path.begin(), path.end());
        r.push_back(0);
        return r;
    };
    std::vector<uint8_t> direct, referenced;
    ASSERT_EQ(decode(std::vector<uint8_t>(file.begin() + frameSize, file.end()), direct), ICERR_OK);
    ASSERT_EQ(decode(record(dv), referenced), ICERR_OK);
    EXPECT_EQ(direct, referenced);
    auto expected = FFmpegPictures(dv, pictureBytes, {.PixelFormat = "yuyv422"});
    ASSERT_EQ(expected.size(), 2u);
    // The second picture is expected. A codec that ignored the offset would return the first one.
    EXPECT_EQ(referenced, expected[1]);

    std::vector<uint8_t> missing;
    // Unlike damaged MJPG data, an unreadable reference has to be reported as an error.
    EXPECT_NE(decode(record(dir.File("absent.dv")), missing), ICERR_OK);
    std::vector<uint8_t> beyond = record(dv);
    // These three bytes raise the offset from 144000 to at least 0xFFFFFF, far beyond the
    // 288000-byte file.
    beyond[4] = 0xFF;  // offset past the end of the file
    beyond[5] = 0xFF;
    beyond[6] = 0xFF;
    EXPECT_NE(decode(beyond, missing), ICERR_OK);
}

TEST(VCM, InstalledDriverIsFoundFirstAndRemoved) {
    struct TEcho : TICDriver {
        // 77 differs from the ICERR codes expected elsewhere, so seeing it proves that this driver
        // answered.
        LRESULT Message(uint32_t msg, uintptr_t, uintptr_t) override { return msg == ICM_DECOMPRESS_QUERY ? 77 : 0; }
    };
    FOURCC fourcc = MakeFourCC("MJPG");
    ASSERT_TRUE(ICInstall(ICTYPE_VIDEO, fourcc, [](FOURCC, uint32_t) { return std::make_unique<TEcho>(); }));
    {
        // Opened in lower case although installed in upper case. The inner scope closes the codec
        // before its driver is removed.
        TCodec codec(MakeFourCC("mjpg"));
        EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, 0, 0), 77);
    }
    EXPECT_TRUE(ICRemove(ICTYPE_VIDEO, fourcc));
    EXPECT_FALSE(ICRemove(ICTYPE_VIDEO, fourcc));
    TCodec codec(fourcc);
    // The built-in decoder answers again: it rejects the null header instead of returning 77.
    EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, 0, 0), ICERR_BADFORMAT);
}

// A palettised codec gets the colour table that follows the header.
TEST(VCM, ColourTableReachesAPalettisedCodec) {
    // The colour table has to follow the header in memory, because only the header's address is
    // passed to the codec.
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colours[8];
    } in{};
    in.header = MakeBitmapHeader(4, 4, 8, MakeFourCC("CRAM"));
    in.header.biClrUsed = 8;
    // RGBQUAD stores blue, green, red, the same order as 24-bit output, so the bytes 10, 20, 30
    // are expected unchanged.
    in.colours[5] = RGBQUAD{10, 20, 30, 0};
    uint8_t frame[2] = {5, 0x80};  // one 4x4 block filled with colour 5
    in.header.biSizeImage = sizeof frame;
    TCodec codec(in.header.biCompression);
    ASSERT_NE(codec.Handle, 0u);
    BITMAPINFOHEADER out = MakeBitmapHeader(4, 4, 24, BI_RGB);
    std::vector<uint8_t> pixels(4 * 3 * 4, 0);
    ASSERT_EQ(ICDecompress(codec.Handle, 0, &in.header, frame, &out, pixels.data()), ICERR_OK);
    // Four pixels take 12 bytes, which needs no padding, so stepping by three visits exactly the
    // 16 pixels.
    for (size_t i = 0; i < pixels.size(); i += 3) {
        EXPECT_EQ(pixels[i], 10);
        EXPECT_EQ(pixels[i + 1], 20);
        EXPECT_EQ(pixels[i + 2], 30);
    }
}
