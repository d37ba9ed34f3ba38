/*
 * Describes how a pixel divides into red, green and blue, and converts between packed pixels and
 * 8-bit channel values. MakeChannelLayout turns three channel widths into masks, shifts and fills,
 * and the pack, unpack and extract functions simply apply those numbers. The red and green shifts
 * say how far left a value moves when packed, while the blue shift counts to the right. The
 * remaining functions build or reorder colour values.
 */
#include "media/DIBChannelLayout.h"

namespace {
// Shifts that may be negative or reach 32 behave as the arithmetic intends.
uint32_t ShiftLeft(uint32_t v, int32_t n) { return n >= 32 ? 0 : (n >= 0 ? v << n : (n <= -32 ? 0 : v >> -n)); }
uint32_t ShiftRight(uint32_t v, int32_t n) { return ShiftLeft(v, -n); }
}  // namespace

// Widths 5, 6, 5 give masks 0xF800, 0x7E0 and 0x1F, shifts 8, 3 and 3, and fills 3, 2 and 3.
TDIBChannelLayout MakeChannelLayout(int32_t r, int32_t g, int32_t b) {
    TDIBChannelLayout l;
    l.RedMask = static_cast<int32_t>(ShiftLeft(ShiftLeft(1u, r) - 1u, g + b));
    l.GreenMask = static_cast<int32_t>(ShiftLeft(ShiftLeft(1u, g) - 1u, b));
    l.BlueMask = static_cast<int32_t>(ShiftLeft(1u, b) - 1u);
    l.RedBits = r;
    l.GreenBits = g;
    l.BlueBits = b;
    l.RedShift = r + g + b - 8;
    // Negative when green and blue together have fewer than 8 bits: widths 3, 3, 2 give -3, and
    // packing then shifts right.
    l.GreenShift = g + b - 8;
    l.BlueShift = 8 - b;
    l.RedFill = 8 - r;
    l.GreenFill = 8 - g;
    l.BlueFill = 8 - b;
    return l;
}

int32_t CountMaskBits(uint32_t mask) {
    int32_t low = 31;
    for (int32_t i = 0; i <= 30; ++i)
        if (mask & (1u << i)) {
            low = i;
            break;
        }
    int32_t count = 0;
    // Counting stops at the first gap, so 0xF800 gives 5 but 0x5 gives 1. For an empty mask low is
    // 31, bit 31 is clear and the result is 0.
    for (int32_t i = low; i < 32 && (mask & (1u << i)); ++i) ++count;
    return count;
}

TDIBChannelLayout MakeChannelLayoutFromMasks(uint32_t redMask, uint32_t greenMask, uint32_t blueMask) {
    return MakeChannelLayout(CountMaskBits(redMask), CountMaskBits(greenMask), CountMaskBits(blueMask));
}

bool SameLayoutMasks(const TDIBChannelLayout& a, const TDIBChannelLayout& b) {
    return a.RedMask == b.RedMask && a.GreenMask == b.GreenMask && a.BlueMask == b.BlueMask;
}

uint32_t PackPixel(const TDIBChannelLayout& l, uint8_t r, uint8_t g, uint8_t b) {
    // With 5-6-5, red 0xFF moves to 0xFF00 and the mask cuts it to 0xF800. Low bits that do not
    // fit are dropped, not rounded.
    return (ShiftLeft(r, l.RedShift) & static_cast<uint32_t>(l.RedMask)) |
           (ShiftLeft(g, l.GreenShift) & static_cast<uint32_t>(l.GreenMask)) |
           (ShiftRight(b, l.BlueShift) & static_cast<uint32_t>(l.BlueMask));
}

void UnpackPixel(const TDIBChannelLayout& l, uint32_t pixel, uint8_t& r, uint8_t& g, uint8_t& b) {
    r = static_cast<uint8_t>(ShiftRight(pixel & static_cast<uint32_t>(l.RedMask), l.RedShift));
    // A 5-bit red that arrives as 0x80 becomes 0x80 | 0x10 = 0x90 here, while ExtractRed makes it
    // 0x84, so the two are not interchangeable.
    r = static_cast<uint8_t>(r | ShiftRight(r, l.RedFill));
    g = static_cast<uint8_t>(ShiftRight(pixel & static_cast<uint32_t>(l.GreenMask), l.GreenShift));
    g = static_cast<uint8_t>(g | ShiftRight(g, l.GreenFill));
    b = static_cast<uint8_t>(ShiftLeft(pixel & (static_cast<uint32_t>(l.BlueMask) & 0xFFu), l.BlueShift));
    b = static_cast<uint8_t>(b | ShiftRight(b, l.BlueFill));
}

uint8_t ExtractRed(const TDIBChannelLayout& l, uint32_t pixel) {
    uint8_t v = static_cast<uint8_t>(ShiftRight(pixel & static_cast<uint32_t>(l.RedMask), l.RedShift));
    return static_cast<uint8_t>(v | ShiftRight(v, l.RedBits));
}

uint8_t ExtractGreen(const TDIBChannelLayout& l, uint32_t pixel) {
    uint8_t v = static_cast<uint8_t>(ShiftRight(pixel & static_cast<uint32_t>(l.GreenMask), l.GreenShift));
    return static_cast<uint8_t>(v | ShiftRight(v, l.GreenBits));
}

uint8_t ExtractBlue(const TDIBChannelLayout& l, uint32_t pixel) {
    uint8_t v = static_cast<uint8_t>(ShiftLeft(pixel & (static_cast<uint32_t>(l.BlueMask) & 0xFFu), l.BlueShift));
    return static_cast<uint8_t>(v | ShiftRight(v, l.BlueBits));
}

void MakeGreyColorTable(RGBQUAD* table) {
    for (int i = 0; i < 256; ++i) {
        uint8_t v = static_cast<uint8_t>(i);
        table[i] = RGBQUAD{v, v, v, 0};
    }
}

uint32_t TripleToQuad(uint8_t blue, uint8_t green, uint8_t red) {
    // Copied into an RGBQUAD on a little-endian machine, this puts blue first and leaves the
    // reserved byte 0.
    return (static_cast<uint32_t>(red) << 16) | (static_cast<uint32_t>(green) << 8) | blue;
}

uint32_t SwapRedBlue(uint32_t value) {
    // 0x112233 becomes 0x332211; the top byte is cleared.
    return (value & 0xFF00u) | ((value >> 16) & 0xFFu) | ((value << 16) & 0xFF0000u);
}
