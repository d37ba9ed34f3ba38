/*
 * Keeps device-independent bitmaps as shared, copy-on-write images and converts them between bit
 * counts. A TDIB holds a TDIBSharedImage through a shared pointer, and SetImage mirrors that
 * image's size, layout, colour table and pixel pointers into the TDIB. Copying a TDIB shares the
 * pixels; Bits, TopRow and Row first call PrepareForWrite, which leaves the TDIB with a private,
 * uncompressed image. Edits to a TDIB's ColorTable or RequestedLayout wait until they are used:
 * the table by ApplyColorTable or Allocate, the layout by Allocate. Switching to another image
 * overwrites both.
 */
#include "media/DIB.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Messages.h"

namespace {

// 16-bit images take Layout555 or Layout565. Each other bit count, the indexed ones included,
// takes Layout888 alone.
bool IsLayoutAllowed(int32_t bitCount, const TDIBChannelLayout& layout) {
    if (bitCount == 16) return SameLayoutMasks(layout, Layout555) || SameLayoutMasks(layout, Layout565);
    return SameLayoutMasks(layout, Layout888);
}

void ValidateFormat(int32_t bitCount, const TDIBChannelLayout& layout) {
    switch (bitCount) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: throw EInvalidGraphicOperation(Format(Tr(SDIBInvalidBitCount), bitCount));
    }
    if (!IsLayoutAllowed(bitCount, layout)) throw EInvalidGraphicOperation(Tr(SDIBInvalidPixelFormat));
}

TDIBColorTable GreyColorTable() {
    TDIBColorTable table;
    MakeGreyColorTable(table.data());
    return table;
}

}  // namespace

namespace {

// Works in 64 bits so that oversized dimensions are refused instead of wrapping. Zero width or
// height passes and gives an image size of 0; geometry is written only on success.
bool TryGeometry(int32_t width, int32_t height, int32_t bitCount, TDIBGeometry& geometry) {
    if (width < 0 || height < 0 || bitCount < 0) return false;
    uint64_t bitsPerRow = static_cast<uint64_t>(width) * static_cast<uint64_t>(bitCount);
    uint64_t rowBytes = RowBytes(static_cast<uint32_t>(bitCount), static_cast<uint32_t>(width));
    uint64_t imageSize = rowBytes * static_cast<uint64_t>(height);
    // The row, its bit count and the whole image must each fit a signed 32-bit integer. At 32
    // bits, 20000 x 20000 needs 1,600,000,000 bytes and passes; 30000 x 30000 needs 3,600,000,000
    // and fails.
    if (bitsPerRow > INT32_MAX || rowBytes > INT32_MAX || imageSize > INT32_MAX) return false;
    geometry = TDIBGeometry{static_cast<int32_t>(rowBytes), static_cast<int32_t>(imageSize)};
    return true;
}

}  // namespace

TDIBGeometry DIBGeometry(int32_t width, int32_t height, int32_t bitCount) {
    TDIBGeometry geometry;
    if (!TryGeometry(width, height, bitCount, geometry))
        throw EInvalidGraphicOperation(Format(Tr(SDIBTooLarge), width, height, bitCount));
    return geometry;
}

// Stricter than DIBGeometry, which accepts zero dimensions: here width, height and bit count must
// all be positive.
bool DIBGeometryFits(int32_t width, int32_t height, int32_t bitCount) {
    TDIBGeometry geometry;
    return width > 0 && height > 0 && bitCount > 0 && TryGeometry(width, height, bitCount, geometry);
}

// ---------------------------------------------------------------------------
// TDIBSharedImage

TDIBSharedImage::TDIBSharedImage() { Reset(); }

void TDIBSharedImage::Reset() {
    FPixels.reset();
    BitCount = 0;
    Info.clear();
    InfoSize = 0;
    ColorTableChanged = false;
    ColorTable = GreyColorTable();
    ColorTableOffset = 0;
    Compressed = false;
    Height = 0;
    PlainMemory = true;
    RowStep = 0;
    ColorCount = 0;
    Bits = nullptr;
    Layout = Layout888;
    ImageSize = 0;
    TopRow = nullptr;
    Width = 0;
    RowBytes = 0;
}

// Reads the header copy in Info, so an image without a header counts as BI_RGB.
uint32_t TDIBSharedImage::Compression() const {
    if (Info.size() < sizeof(BITMAPINFOHEADER)) return BI_RGB;
    BITMAPINFOHEADER header;
    std::memcpy(&header, Info.data(), sizeof header);
    return header.biCompression;
}

// Describes the image without allocating pixels. Reset runs before the checks, so an exception
// leaves the image empty. For the same reason layout and colorTable must not refer to this image's
// own members, which Reset overwrites before they are read.
void TDIBSharedImage::DefineImage(int32_t width, int32_t height, int32_t bitCount, const TDIBChannelLayout& layout,
                                  const TDIBColorTable& colorTable, bool compressed) {
    Reset();
    ValidateFormat(bitCount, layout);
    if (compressed && bitCount != 4 && bitCount != 8) throw EInvalidGraphic(Tr(SDIBInvalid));
    TDIBGeometry geometry = DIBGeometry(width, height, bitCount);

    BitCount = bitCount;
    Height = height;
    Width = width;
    RowBytes = geometry.RowBytes;
    // Rows are stored bottom-up: going down one row on screen moves back RowBytes in memory,
    // starting from TopRow.
    RowStep = -geometry.RowBytes;
    ImageSize = geometry.ImageSize;
    Layout = layout;
    ColorCount = bitCount <= 8 ? (1 << bitCount) : 0;

    bool hasMasks = bitCount == 16 || bitCount == 32;
    // The 40-byte header is followed by three 4-byte masks for 16 and 32 bits, hence 52. An 8-bit
    // image has no masks but 256 colours, so its InfoSize is 40 + 4 * 256 = 1064.
    ColorTableOffset = hasMasks ? 52 : 40;
    InfoSize = ColorTableOffset + 4 * ColorCount;
    Info.assign(static_cast<size_t>(InfoSize), 0);

    BITMAPINFOHEADER header = MakeBitmapHeader(width, height, static_cast<uint16_t>(bitCount));
    if (hasMasks)
        header.biCompression = BI_BITFIELDS;
    else if (compressed)
        header.biCompression = bitCount == 4 ? BI_RLE4 : BI_RLE8;
    else
        header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<uint32_t>(ImageSize);
    std::memcpy(Info.data(), &header, sizeof header);
    if (hasMasks) {
        uint32_t masks[3] = {static_cast<uint32_t>(layout.RedMask), static_cast<uint32_t>(layout.GreenMask),
                             static_cast<uint32_t>(layout.BlueMask)};
        std::memcpy(Info.data() + sizeof header, masks, sizeof masks);
    }

    ColorTable = colorTable;
    if (ColorCount > 0)
        std::memcpy(Info.data() + ColorTableOffset, ColorTable.data(), sizeof(RGBQUAD) * static_cast<size_t>(ColorCount));
    Compressed = header.biCompression == BI_RLE8 || header.biCompression == BI_RLE4;
    PlainMemory = true;
}

// Replaces the pixels by size zeroed bytes; with size 0 the pointers stay null. Needs the fields
// set by DefineImage, because TopRow is derived from them.
void TDIBSharedImage::AllocatePixels(int32_t size) {
    FPixels.reset();
    Bits = nullptr;
    TopRow = nullptr;
    if (size > 0) {
        FPixels.reset(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1)));
        if (!FPixels) throw EOutOfMemory(Tr(SOutOfMemory));
        Bits = FPixels.get();
    }
    // The top row is the last one in memory: with Height 3 and RowBytes 8 it starts at Bits + 16,
    // and row 2 is back at Bits. Coded data has no fixed rows, so TopRow stays null.
    if (Bits && !Compressed && ImageSize > 0)
        TopRow = Bits + static_cast<ptrdiff_t>(Height - 1) * RowBytes;
}

void TDIBSharedImage::NewImage(int32_t width, int32_t height, int32_t bitCount, const TDIBChannelLayout& layout,
                               const TDIBColorTable& colorTable, bool compressed) {
    DefineImage(width, height, bitCount, layout, colorTable, compressed);
    // Coded images get no pixels here, since the geometry gives only the decoded size;
    // AllocatePixels and SetCodedSize take the coded one.
    if (!Compressed) AllocatePixels(ImageSize);
}

// The source must be uncompressed: the copy is defined as plain and ImageSize bytes are taken from
// the source, computed from its dimensions. PrepareForWrite therefore sends coded images to
// DecodeFrom instead.
void TDIBSharedImage::DuplicateFrom(const TDIBSharedImage& source) {
    if (source.ImageSize == 0) {
        Reset();
        return;
    }
    NewImage(source.Width, source.Height, source.BitCount, source.Layout, source.ColorTable, false);
    std::memcpy(Bits, source.Bits, static_cast<size_t>(ImageSize));
}

void TDIBSharedImage::SetColorTable(const TDIBColorTable& table) {
    ColorTable = table;
    ColorTableChanged = true;
    // Info has room for ColorCount entries only, whereas ColorTable holds 256, so just the used
    // ones are copied. Without indexed pixels there is nowhere to put them.
    if (ImageSize > 0 && ColorCount > 0)
        std::memcpy(Info.data() + ColorTableOffset, ColorTable.data(), sizeof(RGBQUAD) * static_cast<size_t>(ColorCount));
}

// Sets the size in the field and in the header together. DefineImage must have run, because the
// header is read back from Info.
void TDIBSharedImage::SetCodedSize(int32_t size) {
    ImageSize = size;
    BITMAPINFOHEADER header;
    std::memcpy(&header, Info.data(), sizeof header);
    header.biSizeImage = static_cast<uint32_t>(size);
    std::memcpy(Info.data(), &header, sizeof header);
}

// The static pointer keeps one reference itself, so a TDIB using this image sees a count of at
// least two and PrepareForWrite replaces it before any change.
const std::shared_ptr<TDIBSharedImage>& EmptyImage() {
    static const std::shared_ptr<TDIBSharedImage> image = std::make_shared<TDIBSharedImage>();
    return image;
}

// ---------------------------------------------------------------------------
// TDIB

TDIB::TDIB() { SetImage(EmptyImage()); }

TDIB::TDIB(const TDIB& source) : TDIB() { Assign(source); }

TDIB& TDIB::operator=(const TDIB& source) {
    Assign(source);
    return *this;
}

// Shares the source's image and takes the colour table stored there, not edits the source has yet
// to apply. If both already share one image, SetImage returns early and this TDIB's own pending
// edits stay.
void TDIB::Assign(const TDIB& source) {
    if (&source != this) SetImage(source.FImage);
}

void TDIB::SetImage(std::shared_ptr<TDIBSharedImage> image) {
    if (image == FImage) return;
    FImage = std::move(image);
    const TDIBSharedImage& i = *FImage;
    ColorTable = i.ColorTable;
    RequestedLayout = i.Layout;
    FCurrentLayout = i.Layout;
    FBitCount = i.BitCount;
    FHeight = i.Height;
    FRowStep = i.RowStep;
    FBits = i.Bits;
    FImageSize = i.ImageSize;
    FTopRow = i.TopRow;
    FWidth = i.Width;
    FRowBytes = i.RowBytes;
}

// With unchanged size, bit count and layout the existing pixels are kept, not cleared; otherwise
// the new image starts zeroed. RequestedLayout must suit bitCount or ValidateFormat throws. The
// image is finished before SetImage, so an exception leaves this TDIB as it was.
void TDIB::Allocate(int32_t width, int32_t height, int32_t bitCount) {
    if (width == FWidth && height == FHeight && bitCount == FBitCount && SameLayoutMasks(FCurrentLayout, RequestedLayout))
        return;
    if (width <= 0 || height <= 0) {
        Clear();
        return;
    }
    auto image = std::make_shared<TDIBSharedImage>();
    image->NewImage(width, height, bitCount, RequestedLayout, ColorTable, false);
    SetImage(std::move(image));
}

void TDIB::Clear() { SetImage(EmptyImage()); }

// Must precede any write to the pixels. SetImage refreshes the mirrored pointers, so those fetched
// earlier no longer belong to this TDIB, and pending ColorTable edits are replaced by the image's
// table.
void TDIB::PrepareForWrite() {
    if (FImage.use_count() <= 1 && !FImage->Compressed) return;
    auto image = std::make_shared<TDIBSharedImage>();
    if (FImage->Compressed)
        image->DecodeFrom(*FImage);
    else
        image->DuplicateFrom(*FImage);
    SetImage(std::move(image));
}

// Coded pixels are no rows: reading them needs the decoded image, which
// other holders of the coded one do not see.
void TDIB::DecodeIfCompressed() {
    if (!FImage->Compressed) return;
    auto image = std::make_shared<TDIBSharedImage>();
    image->DecodeFrom(*FImage);
    SetImage(std::move(image));
}

void TDIB::CheckRow(int32_t y) const {
    if (y < 0 || y >= FHeight) throw EInvalidGraphicOperation(Format(Tr(SDIBScanLineRange), y));
}

// Gives the start of the memory, which is the bottom row, or null for an empty image. Fetch it
// again after this TDIB has been copied: writing through an older pointer would change the copy as
// well.
uint8_t* TDIB::Bits() {
    PrepareForWrite();
    return FBits;
}

uint8_t* TDIB::TopRow() {
    PrepareForWrite();
    return FTopRow;
}

uint8_t* TDIB::Row(int32_t y) {
    // Comes before FTopRow is read, because separating from a shared image moves the rows.
    PrepareForWrite();
    CheckRow(y);
    return FTopRow + static_cast<ptrdiff_t>(y) * FRowStep;
}

// Does not separate a shared image, so the row may belong to other TDIBs too and must not be
// written.
const uint8_t* TDIB::RowReadOnly(int32_t y) {
    DecodeIfCompressed();
    CheckRow(y);
    return FTopRow + static_cast<ptrdiff_t>(y) * FRowStep;
}

void TDIB::ApplyColorTable() {
    if (std::memcmp(ColorTable.data(), FImage->ColorTable.data(), sizeof(TDIBColorTable)) == 0) return;
    // PrepareForWrite may switch images and so overwrite ColorTable with the old table; the edits
    // are kept aside and put back.
    TDIBColorTable own = ColorTable;
    PrepareForWrite();
    ColorTable = own;
    FImage->SetColorTable(ColorTable);
}

// ---------------------------------------------------------------------------
// Conversion between bit counts

namespace {

// The leftmost pixel sits in the highest bits. At 1 bit, x = 10 is bit 5 of byte 1; at 4 bits, x =
// 5 is the low half of byte 2.
uint8_t ReadIndex(const uint8_t* row, int32_t x, int32_t bitCount) {
    switch (bitCount) {
        case 1: return static_cast<uint8_t>((row[x >> 3] >> (7 - (x & 7))) & 1);
        case 4: return static_cast<uint8_t>((x & 1) ? row[x >> 1] & 0x0F : row[x >> 1] >> 4);
        default: return row[x];
    }
}

// Below 8 bits the neighbouring pixels in the byte are preserved, and index is cut to the bits
// that fit.
void WriteIndex(uint8_t* row, int32_t x, int32_t bitCount, uint8_t index) {
    switch (bitCount) {
        case 1: {
            uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
            row[x >> 3] = static_cast<uint8_t>((index & 1) ? row[x >> 3] | bit : row[x >> 3] & ~bit);
            break;
        }
        case 4:
            if (x & 1)
                row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0xF0) | (index & 0x0F));
            else
                row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0x0F) | (index << 4));
            break;
        default: row[x] = index;
    }
}

struct TRGB {
    uint8_t r, g, b;
};

TRGB ReadRGB(const uint8_t* row, int32_t x, int32_t bitCount, const TDIBChannelLayout& layout,
             const TDIBColorTable& table) {
    TRGB c;
    switch (bitCount) {
        case 16:
            UnpackPixel(layout, GetLE16(row + 2 * x), c.r, c.g, c.b);
            break;
        case 24:
            // 24-bit pixels are stored blue, green, red.
            c = TRGB{row[3 * x + 2], row[3 * x + 1], row[3 * x]};
            break;
        case 32:
            UnpackPixel(layout, GetLE32(row + 4 * x), c.r, c.g, c.b);
            break;
        default: {
            const RGBQUAD& q = table[ReadIndex(row, x, bitCount)];
            c = TRGB{q.rgbRed, q.rgbGreen, q.rgbBlue};
        }
    }
    return c;
}

void WriteRGB(uint8_t* row, int32_t x, int32_t bitCount, const TDIBChannelLayout& layout, TRGB c) {
    switch (bitCount) {
        case 16: {
            uint32_t v = PackPixel(layout, c.r, c.g, c.b);
            row[2 * x] = static_cast<uint8_t>(v);
            row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
            break;
        }
        case 24:
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
            break;
        // Handles 32 bits; indexed pixels must go through WriteIndex instead.
        default: {
            uint32_t v = PackPixel(layout, c.r, c.g, c.b);
            for (int i = 0; i < 4; ++i) row[4 * x + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
}

// The fixed tables that reductions to 8 bits or fewer map onto.
TDIBColorTable FixedColorTable(int32_t bitCount) {
    TDIBColorTable t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t r, g, b;
        if (bitCount == 1) {
            r = g = b = (i == 1) ? 255 : 0;
        } else if (bitCount == 4) {
            // Bit 3 is red, bits 2-1 green, bit 0 blue. Index 13 (binary 1101) gives red 255,
            // green 2 * 255 / 3 = 170, blue 255. Entries from 16 on repeat the pattern.
            r = static_cast<uint8_t>(((i >> 3) & 1) * 255);
            g = static_cast<uint8_t>(((i >> 1) & 3) * 255 / 3);
            b = static_cast<uint8_t>((i & 1) * 255);
        } else {
            // Bits 7-5 are red, 4-2 green, 1-0 blue: index 204 gives 218, 109, 0.
            r = static_cast<uint8_t>(((i >> 5) & 7) * 255 / 7);
            g = static_cast<uint8_t>(((i >> 2) & 7) * 255 / 7);
            b = static_cast<uint8_t>((i & 3) * 255 / 3);
        }
        t[static_cast<size_t>(i)] = RGBQUAD{b, g, r, 0};
    }
    if (bitCount == 1)
        for (size_t i = 2; i < 256; ++i) t[i] = RGBQUAD{0, 0, 0, 0};
    return t;
}

// For each channel value, the nearest of the levels k * 255 / steps.
std::array<uint8_t, 256> NearestLevels(int steps) {
    std::array<uint8_t, 256> lut{};
    for (int v = 0; v < 256; ++v) {
        int best = 0;
        // The strict comparison keeps the lower level on a tie. With 3 steps the levels are 0, 85,
        // 170 and 255, so 127 maps to 1 and 128 to 2; with 7 steps 18 lies midway between 0 and 36
        // and maps to 0.
        for (int k = 1; k <= steps; ++k)
            if (std::abs(v - k * 255 / steps) < std::abs(v - best * 255 / steps)) best = k;
        lut[static_cast<size_t>(v)] = static_cast<uint8_t>(best);
    }
    return lut;
}

// Nearest entry of the fixed table of that bit count. The 4- and 8-bit tables
// are grids of per-channel levels, so the nearest entry is the nearest level
// of each channel.
class TNearestColor {
public:
    explicit TNearestColor(int32_t bitCount)
        : FBitCount(bitCount), FTwo(NearestLevels(1)), FFour(NearestLevels(3)), FEight(NearestLevels(7)) {}
    uint8_t operator()(TRGB c) const {
        switch (FBitCount) {
            case 1: {
                // Compares squared distances to black and white, which amounts to choosing white
                // when r + g + b is 383 or more.
                int dark = c.r * c.r + c.g * c.g + c.b * c.b;
                int light = (255 - c.r) * (255 - c.r) + (255 - c.g) * (255 - c.g) + (255 - c.b) * (255 - c.b);
                return light < dark ? 1 : 0;
            }
            // The bit positions must match FixedColorTable. Colour (210, 100, 30) becomes 8 | 2 |
            // 0 = 10 at 4 bits and 192 | 12 | 0 = 204 at 8 bits.
            case 4: return static_cast<uint8_t>((FTwo[c.r] << 3) | (FFour[c.g] << 1) | FTwo[c.b]);
            default: return static_cast<uint8_t>((FEight[c.r] << 5) | (FEight[c.g] << 2) | FFour[c.b]);
        }
    }

private:
    int32_t FBitCount;
    std::array<uint8_t, 256> FTwo, FFour, FEight;
};

}  // namespace

// Zero or less clears the image, and an empty one is allocated at 1 x 1 or larger. RequestedLayout
// must already suit the new bit count, as Allocate checks it.
void TDIB::SetBitCount(int32_t bitCount) {
    if (bitCount <= 0)
        Clear();
    else if (Empty())
        Allocate(std::max(FWidth, 1), std::max(FHeight, 1), bitCount);
    else
        ConvertBitCount(bitCount);
}

void TDIB::ConvertBitCount(int32_t bitCount) {
    if (FImageSize == 0) return;
    // This copy keeps the old image alive while Allocate replaces it.
    TDIB source(*this);
    Allocate(source.Width(), source.Height(), bitCount);
    // Allocate found nothing to change, so source and target are the same image.
    if (&source.Image() == &Image()) return;

    const int32_t oldBits = source.BitCount();
    const int32_t width = FWidth;
    const int32_t height = FHeight;
    // Going to more index bits keeps each index as it is, since Allocate has passed the colour
    // table on to the new image.
    if (oldBits <= 8 && bitCount <= 8 && bitCount >= oldBits) {
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* in = source.RowReadOnly(y);
            uint8_t* out = Row(y);
            for (int32_t x = 0; x < width; ++x) WriteIndex(out, x, bitCount, ReadIndex(in, x, oldBits));
        }
    } else {
        const TDIBChannelLayout inLayout = source.CurrentLayout();
        // This is the table stored in the old image, without edits that were still pending.
        const TDIBColorTable& table = source.ColorTable;
        // Every source pixel as a colour, handed to put(row, x, colour).
        const auto eachColour = [&](auto&& put) {
            for (int32_t y = 0; y < height; ++y) {
                const uint8_t* in = source.RowReadOnly(y);
                uint8_t* out = Row(y);
                for (int32_t x = 0; x < width; ++x) put(out, x, ReadRGB(in, x, oldBits, inLayout, table));
            }
        };
        if (bitCount > 8) {
            eachColour([&](uint8_t* out, int32_t x, TRGB c) { WriteRGB(out, x, bitCount, FCurrentLayout, c); });
        } else {
            // The fixed table goes into the new image because the indices from TNearestColor refer
            // to its entries.
            ColorTable = FixedColorTable(bitCount);
            ApplyColorTable();
            const TNearestColor nearest(bitCount);
            eachColour([&](uint8_t* out, int32_t x, TRGB c) { WriteIndex(out, x, bitCount, nearest(c)); });
        }
    }
}
