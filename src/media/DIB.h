// The system's image type: a device-independent bitmap (BITMAPINFO block
// plus bottom-up pixel rows) in memory. Pixel storage is shared between TDIB
// objects and copied on the first write. Row y counted from the top is at
// TopRow() + y * RowStep().
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/Messages.h"
#include "media/DIBChannelLayout.h"
#include "platform/RIFF.h"

class TStream;

using TDIBColorTable = std::array<RGBQUAD, 256>;

// Texts of the bitmap code.
inline constexpr const char* SDIBInvalidPixelFormat = KOMRI_TEXT("不正なピクセルフォーマットです");
inline constexpr const char* SDIBInvalidBitCount = KOMRI_TEXT("不正なビット数です (%d)");
inline constexpr const char* SDIBScanLineRange = KOMRI_TEXT("スキャンラインのインデックスが範囲を越えました (%d)");
inline constexpr const char* SDIBTooLarge = KOMRI_TEXT("ビットマップの大きさが扱える範囲を越えています (%d x %d, %d ビット)");
inline constexpr const char* SDIBInvalid = KOMRI_TEXT("不正な DIB です");

// Row length rounded up to 32 bits and the whole pixel size; raises
// EInvalidGraphicOperation when either does not fit a signed 32-bit value or
// a dimension is negative.
struct TDIBGeometry {
    int32_t RowBytes;
    int32_t ImageSize;
};
TDIBGeometry DIBGeometry(int32_t width, int32_t height, int32_t bitCount);
// Whether a positive size has a representable geometry at that bit count.
bool DIBGeometryFits(int32_t width, int32_t height, int32_t bitCount);

// Pixel storage shared by reference counting (the shared_ptr's count).
class TDIBSharedImage {
public:
    TDIBSharedImage();
    virtual ~TDIBSharedImage() = default;
    TDIBSharedImage(const TDIBSharedImage&) = delete;
    TDIBSharedImage& operator=(const TDIBSharedImage&) = delete;

    // Validates, fills in geometry and Info and, unless compressed, allocates
    // zero-filled pixel memory.
    void NewImage(int32_t width, int32_t height, int32_t bitCount, const TDIBChannelLayout& layout,
                  const TDIBColorTable& colorTable, bool compressed);
    // NewImage without the pixel memory, so a loader can check its source first.
    void DefineImage(int32_t width, int32_t height, int32_t bitCount, const TDIBChannelLayout& layout,
                     const TDIBColorTable& colorTable, bool compressed);
    // Zero-filled memory of size bytes becomes the pixels (or the coded data).
    void AllocatePixels(int32_t size);
    // A private copy of source's pixels (uncompressed).
    void DuplicateFrom(const TDIBSharedImage& source);
    // Source's run-length data decoded into new pixel memory; runs that
    // leave the pixel memory are dropped, skipped pixels stay zero.
    void DecodeFrom(const TDIBSharedImage& source);
    // Replaces the colour table (and the entries kept in Info).
    void SetColorTable(const TDIBColorTable& table);
    // A compressed image's coded data takes the place of the pixels.
    void SetCodedSize(int32_t size);
    virtual void FreeHandle() {}

    int32_t BitCount = 0;
    std::vector<uint8_t> Info;  // BITMAPINFOHEADER, masks when present, ColorCount entries
    int32_t InfoSize = 0;
    bool ColorTableChanged = false;
    TDIBColorTable ColorTable{};
    int32_t ColorTableOffset = 0;
    bool Compressed = false;  // pixel memory holds RLE8 or RLE4 data
    int32_t Height = 0;
    bool PlainMemory = true;  // there are no system bitmaps here
    int32_t RowStep = 0;
    int32_t ColorCount = 0;
    uint8_t* Bits = nullptr;
    TDIBChannelLayout Layout = Layout888;
    int32_t ImageSize = 0;
    uint8_t* TopRow = nullptr;
    int32_t Width = 0;
    int32_t RowBytes = 0;

    uint32_t Compression() const;  // biCompression of Info

private:
    void Reset();
    struct FreeDeleter {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, FreeDeleter> FPixels;
};

// The shared image that stands for "no picture".
const std::shared_ptr<TDIBSharedImage>& EmptyImage();

class TDIB {
public:
    TDIB();
    // Copies share the pixels until one of them writes.
    TDIB(const TDIB& source);
    TDIB& operator=(const TDIB& source);
    virtual ~TDIB() = default;

    void Assign(const TDIB& source);
    // A new image of that size and bit count in RequestedLayout; pixel content
    // is not carried over. Width or Height <= 0 clears.
    void Allocate(int32_t width, int32_t height, int32_t bitCount);
    void Clear();
    bool Empty() const { return FImageSize == 0; }

    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    int32_t BitCount() const { return FBitCount; }
    int32_t RowStep() const { return FRowStep; }
    int32_t RowBytes() const { return FRowBytes; }
    int32_t ImageSize() const { return FImageSize; }
    const TDIBChannelLayout& CurrentLayout() const { return FCurrentLayout; }
    // Writable addresses: the image is made private (and decoded) first.
    uint8_t* Bits();
    uint8_t* TopRow();
    uint8_t* Row(int32_t y);
    // Readable address into a possibly shared image (decoded first when it
    // still holds run-length data).
    const uint8_t* RowReadOnly(int32_t y);

    // Copy-on-write: a shared or run-length coded image is replaced by a
    // private uncompressed one.
    void PrepareForWrite();
    // Hands ColorTable to the image when it differs.
    void ApplyColorTable();

    // Converts the pixels to another bit count (n <= 0 clears). Reductions to
    // 8 bits or fewer use fixed colour tables and the nearest colour.
    void SetBitCount(int32_t bitCount);
    // BMP files: core, info, V2 to V5 headers, 1 to 32 bits, bit fields,
    // RLE4/RLE8, top-down rows. An empty stream changes nothing; a failed
    // load leaves the previous image attached.
    void LoadFromStream(TStream& stream);
    void LoadFromFile(const std::string& fileName);
    // Writes a BMP file; nothing for an empty image.
    void SaveToStream(TStream& stream);
    void SaveToFile(const std::string& fileName);
    const TDIBSharedImage& Image() const { return *FImage; }

    // The layout that the next Allocate gives its image; every attachment
    // resets it to the attached image's layout.
    TDIBChannelLayout RequestedLayout = Layout888;
    // Working colour table, used by Allocate for the new image.
    TDIBColorTable ColorTable{};

private:
    void SetImage(std::shared_ptr<TDIBSharedImage> image);
    void CheckRow(int32_t y) const;
    void DecodeIfCompressed();
    void ConvertBitCount(int32_t bitCount);
    void ReadData(TStream& stream);

    std::shared_ptr<TDIBSharedImage> FImage;
    int32_t FBitCount = 0;
    int32_t FHeight = 0;
    int32_t FRowStep = 0;
    TDIBChannelLayout FCurrentLayout = Layout888;
    uint8_t* FBits = nullptr;
    int32_t FImageSize = 0;
    uint8_t* FTopRow = nullptr;
    int32_t FWidth = 0;
    int32_t FRowBytes = 0;
};
