#include "media/DIB.h"

#include <climits>
#include <cstring>

#include "base/Exceptions.h"
#include "base/Format.h"

namespace {

bool IsLayoutAllowed(int32_t bitCount, const TDIBChannelLayout& layout) {
    if (bitCount == 16) return SameLayoutMasks(layout, Layout555) || SameLayoutMasks(layout, Layout565);
    return SameLayoutMasks(layout, Layout888);
}

void ValidateFormat(int32_t bitCount, const TDIBChannelLayout& layout) {
    switch (bitCount) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default: throw EInvalidGraphicOperation(Format(SDIBInvalidBitCount, bitCount));
    }
    if (!IsLayoutAllowed(bitCount, layout)) throw EInvalidGraphicOperation(SDIBInvalidPixelFormat);
}

TDIBColorTable GreyColorTable() {
    TDIBColorTable table;
    MakeGreyColorTable(table.data());
    return table;
}

}  // namespace

TDIBGeometry DIBGeometry(int32_t width, int32_t height, int32_t bitCount) {
    if (width < 0 || height < 0 || bitCount < 0)
        throw EInvalidGraphicOperation(Format(SDIBTooLarge, width, height, bitCount));
    uint64_t bitsPerRow = static_cast<uint64_t>(width) * static_cast<uint64_t>(bitCount);
    uint64_t rowBytes = (bitsPerRow + 31u) / 32u * 4u;
    uint64_t imageSize = rowBytes * static_cast<uint64_t>(height);
    if (bitsPerRow > INT32_MAX || rowBytes > INT32_MAX || imageSize > INT32_MAX)
        throw EInvalidGraphicOperation(Format(SDIBTooLarge, width, height, bitCount));
    return TDIBGeometry{static_cast<int32_t>(rowBytes), static_cast<int32_t>(imageSize)};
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

uint32_t TDIBSharedImage::Compression() const {
    if (Info.size() < sizeof(BITMAPINFOHEADER)) return BI_RGB;
    BITMAPINFOHEADER header;
    std::memcpy(&header, Info.data(), sizeof header);
    return header.biCompression;
}

void TDIBSharedImage::DefineImage(int32_t width, int32_t height, int32_t bitCount, const TDIBChannelLayout& layout,
                                  const TDIBColorTable& colorTable, bool compressed) {
    Reset();
    ValidateFormat(bitCount, layout);
    if (compressed && bitCount != 4 && bitCount != 8) throw EInvalidGraphic(SDIBInvalid);
    TDIBGeometry geometry = DIBGeometry(width, height, bitCount);

    BitCount = bitCount;
    Height = height;
    Width = width;
    RowBytes = geometry.RowBytes;
    RowStep = -geometry.RowBytes;
    ImageSize = geometry.ImageSize;
    Layout = layout;
    ColorCount = bitCount <= 8 ? (1 << bitCount) : 0;

    bool hasMasks = bitCount == 16 || bitCount == 32;
    ColorTableOffset = hasMasks ? 52 : 40;
    InfoSize = ColorTableOffset + 4 * ColorCount;
    Info.assign(static_cast<size_t>(InfoSize), 0);

    BITMAPINFOHEADER header{};
    header.biSize = sizeof(BITMAPINFOHEADER);
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bitCount);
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

void TDIBSharedImage::AllocatePixels(int32_t size) {
    FPixels.reset();
    Bits = nullptr;
    TopRow = nullptr;
    if (size > 0) {
        FPixels.reset(static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size), 1)));
        if (!FPixels) throw EOutOfMemory(SOutOfMemory);
        Bits = FPixels.get();
    }
    if (Bits && !Compressed && ImageSize > 0)
        TopRow = Bits + static_cast<ptrdiff_t>(Height - 1) * RowBytes;
}

void TDIBSharedImage::NewImage(int32_t width, int32_t height, int32_t bitCount, const TDIBChannelLayout& layout,
                               const TDIBColorTable& colorTable, bool compressed) {
    DefineImage(width, height, bitCount, layout, colorTable, compressed);
    if (!Compressed) AllocatePixels(ImageSize);
}

void TDIBSharedImage::DuplicateFrom(const TDIBSharedImage& source) {
    if (source.ImageSize == 0) {
        Reset();
        return;
    }
    NewImage(source.Width, source.Height, source.BitCount, source.Layout, source.ColorTable, false);
    std::memcpy(Bits, source.Bits, static_cast<size_t>(ImageSize));
}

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

void TDIB::PrepareForWrite() {
    if (FImage.use_count() <= 1 && !FImage->Compressed) return;
    auto image = std::make_shared<TDIBSharedImage>();
    image->DuplicateFrom(*FImage);
    SetImage(std::move(image));
}

void TDIB::CheckRow(int32_t y) const {
    if (y < 0 || y >= FHeight) throw EInvalidGraphicOperation(Format(SDIBScanLineRange, y));
}

uint8_t* TDIB::Bits() {
    PrepareForWrite();
    return FBits;
}

uint8_t* TDIB::TopRow() {
    PrepareForWrite();
    return FTopRow;
}

uint8_t* TDIB::Row(int32_t y) {
    PrepareForWrite();
    CheckRow(y);
    return FTopRow + static_cast<ptrdiff_t>(y) * FRowStep;
}

const uint8_t* TDIB::RowReadOnly(int32_t y) {
    CheckRow(y);
    return FTopRow + static_cast<ptrdiff_t>(y) * FRowStep;
}
