/*
 * Checks how pixel words are taken apart and put together under the 5-5-5, 5-6-5 and 8-8-8 channel
 * masks. The same pixel goes through UnpackPixel and the Extract functions, because the two widen
 * narrow channels differently and both results are pinned. Small colour helpers are checked last.
 */
#include <gtest/gtest.h>

#include "media/DIBChannelLayout.h"

TEST(DIBChannelLayout, MasksOfTheThreeLayouts) {
    struct Case {
        TDIBChannelLayout layout;
        int32_t red, green, blue;
    } cases[] = {
        {Layout555, 0x7C00, 0x3E0, 0x1F},
        {Layout565, 0xF800, 0x7E0, 0x1F},
        {Layout888, 0xFF0000, 0xFF00, 0xFF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.layout.RedMask, c.red);
        EXPECT_EQ(c.layout.GreenMask, c.green);
        EXPECT_EQ(c.layout.BlueMask, c.blue);
    }
    // Only widths count: shifted masks give the same layout.
    EXPECT_TRUE(SameLayoutMasks(MakeChannelLayoutFromMasks(0xF800u << 8, 0x7E0, 0x1F0), Layout565));
    EXPECT_EQ(CountMaskBits(0), 0);
    EXPECT_EQ(CountMaskBits(0x80000000u), 1);
}

TEST(DIBChannelLayout, TwoWaysOfWideningAChannel) {
    // 5-bit value 0x11 in each channel of a 5-5-5 word.
    uint32_t pixel = (0x11u << 10) | (0x11u << 5) | 0x11u;
    uint8_t r, g, b;
    UnpackPixel(Layout555, pixel, r, g, b);
    EXPECT_EQ(r, (0x11 << 3) | 0x11);
    EXPECT_EQ(g, (0x11 << 3) | 0x11);
    EXPECT_EQ(b, (0x11 << 3) | 0x11);
    // The Extract functions fill the low bits from the channel's top bits: 0x88 | 0x04 = 0x8C.
    // UnpackPixel above ORs in the whole value instead: 0x88 | 0x11 = 0x99.
    EXPECT_EQ(ExtractRed(Layout555, pixel), (0x11 << 3) | (0x11 >> 2));
    EXPECT_EQ(ExtractGreen(Layout555, pixel), (0x11 << 3) | (0x11 >> 2));
    EXPECT_EQ(ExtractBlue(Layout555, pixel), (0x11 << 3) | (0x11 >> 2));
    // 8-bit channels come back unchanged either way.
    UnpackPixel(Layout888, 0x123456, r, g, b);
    EXPECT_EQ(r, 0x12);
    EXPECT_EQ(g, 0x34);
    EXPECT_EQ(b, 0x56);
    EXPECT_EQ(ExtractGreen(Layout888, 0x123456), 0x34);
    EXPECT_EQ(PackPixel(Layout565, 0xFF, 0x00, 0xFF), 0xF81Fu);
    EXPECT_EQ(PackPixel(Layout888, 0x12, 0x34, 0x56), 0x123456u);
}

TEST(DIBChannelLayout, ColourHelpers) {
    RGBQUAD table[256];
    MakeGreyColorTable(table);
    EXPECT_EQ(table[200].rgbRed, 200);
    EXPECT_EQ(table[200].rgbReserved, 0);
    // The first argument lands in the lowest byte.
    EXPECT_EQ(TripleToQuad(0x01, 0x02, 0x03), 0x030201u);
    // The lowest and third bytes change places and the top byte is cleared.
    EXPECT_EQ(SwapRedBlue(0xAA112233u), 0x00332211u);
}
