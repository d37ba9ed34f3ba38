// A palette change of a palettised video stream ('##pc' chunk): from the
// frame at Position on, the colours from FirstEntry on are Colours.
#pragma once

#include <cstdint>
#include <vector>

struct AVIPaletteChange {
    int64_t Position = 0;
    uint32_t FirstEntry = 0;
    std::vector<uint32_t> Colours;  // RGBQUADs: blue, green, red, 0
};
