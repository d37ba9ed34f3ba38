/*
 * Checks the FOURCC text conversions, the null cases of the get-frame helpers and the ICM
 * decompression wrappers. The wrappers run against one opened MJPG codec, taken from the query
 * through begin and end to closing.
 */
#include <gtest/gtest.h>

#include "media/VideoCodec.h"

TEST(VideoCodec, FourCCText) {
    // Short text is filled with spaces up to four characters, and longer text is cut after the
    // fourth.
    struct Case {
        const char* text;
        FOURCC fourcc;
    } toCode[] = {{"CDVC", MakeFourCC("CDVC")}, {"ab", MakeFourCC("ab  ")}, {"", 0x20202020u}, {"dvsdx", MakeFourCC("dvsd")}};
    for (const Case& c : toCode) EXPECT_EQ(StrToFourCC(c.text), c.fourcc) << c.text;
    struct Back {
        FOURCC fourcc;
        const char* text;
    } toText[] = {{MakeFourCC("YUY2"), "YUY2"}, {MakeFourCC("dvsd"), "dvsd"}, {0x41u, "A"}, {0x00420041u, "A"}, {0, ""}};
    // From the low byte up, 0x00420041 holds 'A', 0, 'B', 0; the text stops at the first zero.
    for (const Back& c : toText) EXPECT_EQ(FourCCToStr(c.fourcc), c.text);
    EXPECT_EQ(MakeFourCC("vids"), 0x73646976u);
}

TEST(VideoCodec, CloseGetFrameOfNullDoesNothingAndOpenOfNullGivesNull) {
    TComPtr<IGetFrame> none;
    CloseGetFrame(none);
    EXPECT_FALSE(none);
    EXPECT_FALSE(OpenGetFrame(nullptr, nullptr));
}

TEST(VideoCodec, MessageWrappersReachTheCodec) {
    HIC codec = ICOpen(ICTYPE_VIDEO, MakeFourCC("MJPG"), ICMODE_DECOMPRESS);
    ASSERT_NE(codec, 0u);
    BITMAPINFOHEADER in{40, 16, 16, 1, 24, MakeFourCC("MJPG"), 0, 0, 0, 0, 0};
    BITMAPINFOHEADER out{};
    EXPECT_EQ(DecompressQuery(codec, &in, nullptr), ICERR_OK);
    EXPECT_EQ(DecompressGetFormatSize(codec, &in), LRESULT(sizeof(BITMAPINFOHEADER)));
    EXPECT_EQ(DecompressGetFormat(codec, &in, &out), ICERR_OK);
    EXPECT_EQ(DecompressBegin(codec, &in, &out), ICERR_OK);
    DecompressEnd(codec, &in, &out);
    BITMAPINFOHEADER bad = in;
    bad.biCompression = MakeFourCC("XVID");
    EXPECT_NE(DecompressQuery(codec, &bad, nullptr), ICERR_OK);
    // A refused format gives no usable size: zero or a negative error code.
    EXPECT_LE(DecompressGetFormatSize(codec, &bad), 0);
    ICClose(codec);
}
