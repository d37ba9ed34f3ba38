// How 16- and 32-bit pixels split into red, green and blue: red above green,
// green above blue, blue in the lowest bits.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

struct TDIBChannelLayout {
    int32_t RedMask, GreenMask, BlueMask;
    int32_t RedBits, GreenBits, BlueBits;
    int32_t RedShift, GreenShift, BlueShift;
    int32_t RedFill, GreenFill, BlueFill;
};

TDIBChannelLayout MakeChannelLayout(int32_t r, int32_t g, int32_t b);
// Only the widths of the masks count, not their positions.
TDIBChannelLayout MakeChannelLayoutFromMasks(uint32_t redMask, uint32_t greenMask, uint32_t blueMask);
// Lowest set bit among bits 0..30 (31 when none), then the run of set bits upward from it.
int32_t CountMaskBits(uint32_t mask);
bool SameLayoutMasks(const TDIBChannelLayout& a, const TDIBChannelLayout& b);

uint32_t PackPixel(const TDIBChannelLayout& layout, uint8_t r, uint8_t g, uint8_t b);
// Widens each channel by or-ing it with itself shifted right by its fill (v << 3 | v for 5 bits).
void UnpackPixel(const TDIBChannelLayout& layout, uint32_t pixel, uint8_t& r, uint8_t& g, uint8_t& b);
// Widens by shifting right by the channel's bit count (v << 3 | v >> 2 for 5 bits).
uint8_t ExtractRed(const TDIBChannelLayout& layout, uint32_t pixel);
uint8_t ExtractGreen(const TDIBChannelLayout& layout, uint32_t pixel);
uint8_t ExtractBlue(const TDIBChannelLayout& layout, uint32_t pixel);

void MakeGreyColorTable(RGBQUAD* table);  // 256 entries
uint32_t TripleToQuad(uint8_t blue, uint8_t green, uint8_t red);
uint32_t SwapRedBlue(uint32_t value);

inline const TDIBChannelLayout Layout555 = MakeChannelLayout(5, 5, 5);
inline const TDIBChannelLayout Layout565 = MakeChannelLayout(5, 6, 5);
inline const TDIBChannelLayout Layout888 = MakeChannelLayout(8, 8, 8);
