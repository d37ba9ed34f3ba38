/*
 * Checks the in-memory side of TDIB: the geometry and info block Allocate produces, the sizes and
 * formats it refuses, row addressing, and pixel sharing between copies. Rows are numbered from the
 * top but stored from the bottom, so Bits is the last row and RowStep is negative. Copies refer to
 * one TDIBSharedImage until a writing accessor is called, and comparing the addresses of Image()
 * shows when they part.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "base/Exceptions.h"
#include "media/DIB.h"
#include "support/TestSupport.h"

namespace {

BITMAPINFOHEADER HeaderOf(const TDIBSharedImage& image) {
    BITMAPINFOHEADER h;
    // Copying avoids reading a structure through a pointer into a byte buffer, which need not be
    // aligned for it.
    std::memcpy(&h, image.Info.data(), sizeof h);
    return h;
}

}  // namespace

TEST(DIB, FreshBitmapIsAttachedToTheEmptyImage) {
    TDIB dib;
    EXPECT_TRUE(dib.Empty());
    EXPECT_EQ(dib.BitCount(), 0);
    EXPECT_EQ(dib.Width(), 0);
    // All empty bitmaps refer to one shared image, so emptiness can be recognised by address here
    // and after Clear.
    EXPECT_EQ(&dib.Image(), EmptyImage().get());
    EXPECT_TRUE(dib.Image().PlainMemory);
    EXPECT_TRUE(SameLayoutMasks(dib.RequestedLayout, Layout888));
    EXPECT_EQ(dib.ColorTable[77].rgbGreen, 77);
}

TEST(DIB, RowGeometryAndInfoBlock) {
    struct Case {
        int32_t width, height, bitCount;
        int32_t rowBytes, infoSize;
        uint32_t compression;
    } cases[] = {
        {1, 1, 24, 4, 40, BI_RGB},          {1, 1, 1, 4, 40 + 2 * 4, BI_RGB},
        {33, 2, 1, 8, 48, BI_RGB},          {5, 3, 4, 4, 40 + 16 * 4, BI_RGB},
        {3, 2, 8, 4, 40 + 256 * 4, BI_RGB}, {3, 5, 16, 8, 52, BI_BITFIELDS},
        {3, 2, 24, 12, 40, BI_RGB},         {7, 3, 32, 28, 52, BI_BITFIELDS},
    };
    // Rows are rounded up to 4 bytes: 33 pixels of 1 bit need 5 bytes and take 8, and 3 pixels of
    // 16 bits need 6 and take 8. The info block is 40 bytes plus 4 for each palette entry, or plus
    // 12 for the three masks of 16-bit and 32-bit images.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bitCount);
        TDIB dib;
        if (c.bitCount == 16) dib.RequestedLayout = Layout555;  // a fresh bitmap requests 8-8-8
        dib.Allocate(c.width, c.height, c.bitCount);
        EXPECT_EQ(dib.RowBytes(), c.rowBytes);
        EXPECT_EQ(dib.RowStep(), -c.rowBytes);
        EXPECT_EQ(dib.ImageSize(), c.rowBytes * c.height);
        // The top row is the last one in memory, height - 1 rows after Bits.
        EXPECT_EQ(dib.TopRow(), dib.Bits() + (c.height - 1) * c.rowBytes);
        EXPECT_EQ(dib.Row(c.height - 1), dib.Bits());
        const TDIBSharedImage& image = dib.Image();
        EXPECT_EQ(image.InfoSize, c.infoSize);
        BITMAPINFOHEADER h = HeaderOf(image);
        EXPECT_EQ(h.biSize, 40u);
        EXPECT_EQ(h.biWidth, c.width);
        EXPECT_EQ(h.biHeight, c.height);
        EXPECT_EQ(h.biPlanes, 1);
        EXPECT_EQ(h.biBitCount, c.bitCount);
        EXPECT_EQ(h.biCompression, c.compression);
        EXPECT_EQ(h.biSizeImage, static_cast<uint32_t>(dib.ImageSize()));
        EXPECT_EQ(h.biClrUsed, 0u);
        // Nothing relies on it, but fresh pixels are zero.
        for (int32_t i = 0; i < dib.ImageSize(); ++i) ASSERT_EQ(dib.Bits()[i], 0);
    }
    TDIB dib16;
    dib16.RequestedLayout = Layout565;
    dib16.Allocate(2, 2, 16);
    uint32_t masks[3];
    // The three masks follow the 40-byte header directly, in the order red, green, blue.
    std::memcpy(masks, dib16.Image().Info.data() + 40, sizeof masks);
    EXPECT_EQ(masks[0], 0xF800u);
    EXPECT_EQ(masks[1], 0x7E0u);
    EXPECT_EQ(masks[2], 0x1Fu);
    // The attached image's layout is requested again: 24 bits need 8-8-8 set first.
    EXPECT_THROW(dib16.Allocate(2, 2, 24), EInvalidGraphicOperation);
    dib16.RequestedLayout = Layout888;
    dib16.Allocate(2, 2, 24);
    EXPECT_EQ(dib16.BitCount(), 24);
}

TEST(DIB, AllocateKeepsAnEqualImageAndClearsOnZeroSize) {
    TDIB dib;
    dib.Allocate(4, 3, 24);
    uint8_t* bits = dib.Bits();
    const TDIBSharedImage* image = &dib.Image();
    dib.Allocate(4, 3, 24);
    // Asking for the size and depth already present keeps the object and its pixel memory, so
    // pointers taken earlier stay valid.
    EXPECT_EQ(&dib.Image(), image);
    EXPECT_EQ(dib.Bits(), bits);
    dib.Allocate(5, 3, 24);
    EXPECT_NE(&dib.Image(), image);
    // One zero dimension is enough to attach the shared empty image; it is not refused as an
    // invalid size.
    dib.Allocate(0, 3, 24);
    EXPECT_TRUE(dib.Empty());
    EXPECT_EQ(&dib.Image(), EmptyImage().get());
    dib.Allocate(4, 3, 8);
    dib.Clear();
    EXPECT_TRUE(dib.Empty());
    EXPECT_EQ(dib.BitCount(), 0);
}

TEST(DIB, RefusedFormatsAndSizesLeaveTheBitmapUnchanged) {
    struct Case {
        int32_t width, height, bitCount;
        TDIBChannelLayout layout;
        const char* message;
    } cases[] = {
        {2, 2, 2, Layout888, "不正なビット数です (2)"},
        {2, 2, 0, Layout888, "不正なビット数です (0)"},
        {2, 2, 24, Layout565, "不正なピクセルフォーマットです"},
        {2, 2, 16, Layout888, "不正なピクセルフォーマットです"},
        {2, 2, 32, Layout555, "不正なピクセルフォーマットです"},
        // Row bits, row bytes, image bytes beyond 32 bits: refused before any allocation.
        {0x08000000, 1, 32, Layout888, "ビットマップの大きさが扱える範囲を越えています (134217728 x 1, 32 ビット)"},
        {46341, 46341, 8, Layout888, "ビットマップの大きさが扱える範囲を越えています (46341 x 46341, 8 ビット)"},
        {3000000, 2000000, 24, Layout888,
         "ビットマップの大きさが扱える範囲を越えています (3000000 x 2000000, 24 ビット)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        TDIB dib;
        dib.Allocate(3, 3, 24);
        uint8_t* bits = dib.Bits();
        // Set after the first Allocate, which needs 8-8-8 for its 24 bits. Setting it earlier
        // would make the preparation throw in the cases with another layout.
        dib.RequestedLayout = c.layout;
        EXPECT_EQ(MessageOf<EInvalidGraphicOperation>([&] { dib.Allocate(c.width, c.height, c.bitCount); }), c.message);
        EXPECT_EQ(dib.Width(), 3);
        EXPECT_EQ(dib.BitCount(), 24);
        EXPECT_EQ(dib.Bits(), bits);
    }
    // The largest sizes that still fit are accepted by the size rule.
    TDIBGeometry g = DIBGeometry(67108863, 8, 32);
    // 67108863 * 32 = 2147483616 bits, the last multiple of 32 below 2^31, and 268435452 bytes per
    // row. Eight such rows still fit in a signed 32-bit size; a ninth, tested below, does not.
    EXPECT_EQ(g.RowBytes, 268435452);
    EXPECT_EQ(g.ImageSize, 2147483616);
    EXPECT_THROW(DIBGeometry(67108864, 1, 32), EInvalidGraphicOperation);  // row bits need 32
    EXPECT_THROW(DIBGeometry(67108863, 9, 32), EInvalidGraphicOperation);
    EXPECT_THROW(DIBGeometry(-1, 1, 8), EInvalidGraphicOperation);
}

TEST(DIB, RowIndexOutOfRange) {
    TDIB dib;
    dib.Allocate(2, 4, 24);
    // Valid rows are 0 to 3, so these are the nearest values outside on each side. Both accessors
    // must refuse them with the same message.
    for (int32_t y : {4, -1}) {
        std::string expected = "スキャンラインのインデックスが範囲を越えました (" + std::to_string(y) + ")";
        EXPECT_EQ(MessageOf<EInvalidGraphicOperation>([&] { dib.Row(y); }), expected);
        EXPECT_EQ(MessageOf<EInvalidGraphicOperation>([&] { dib.RowReadOnly(y); }), expected);
    }
    EXPECT_EQ(dib.Row(0), dib.TopRow());
    EXPECT_EQ(dib.Row(3), dib.Bits());
    // RowStep is negative, so adding it moves down the picture and towards lower addresses.
    EXPECT_EQ(dib.Row(1), dib.TopRow() + dib.RowStep());
}

TEST(DIB, CopiesSharePixelsUntilOneWrites) {
    TDIB a;
    a.Allocate(3, 2, 24);
    a.Row(0)[0] = 7;
    // Byte 8 is the last pixel byte of a 3-pixel row. Together with byte 0 of the other row it
    // later shows that the whole image was copied.
    a.Row(1)[8] = 5;
    TDIB b = a;
    EXPECT_EQ(&a.Image(), &b.Image());
    EXPECT_EQ(b.RowReadOnly(0), a.RowReadOnly(0));  // reading does not copy

    b.Row(0)[0] = 9;  // the first write makes b private
    EXPECT_NE(&a.Image(), &b.Image());
    EXPECT_EQ(a.RowReadOnly(0)[0], 7);
    EXPECT_EQ(b.RowReadOnly(0)[0], 9);
    EXPECT_EQ(b.RowReadOnly(1)[8], 5);  // the rest was copied

    // Once alone, the writer keeps its memory.
    uint8_t* bits = a.Bits();
    EXPECT_EQ(a.Bits(), bits);

    TDIB c;
    c = b;
    // Clear detaches c alone; b shared the same image and must keep its pixels.
    c.Clear();
    EXPECT_TRUE(c.Empty());
    EXPECT_EQ(b.RowReadOnly(0)[0], 9);
}
