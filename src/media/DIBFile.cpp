// BMP files: loading, saving and the decoding of run-length coded pixels.
#include <climits>
#include <cstring>

#include "base/Exceptions.h"
#include "base/Messages.h"
#include "base/Streams.h"
#include "media/DIB.h"

namespace {

constexpr uint16_t BitmapFileType = 0x4D42;  // "BM"

// Run-length data must not claim a picture far beyond what it can fill: a
// few header bytes never decide a huge allocation. Real encoders stay well
// below this (a run of 255 pixels costs 2 bytes, an end of line 2 bytes).
constexpr int64_t MaxRunLengthExpansion = 1024;

// Header sizes read as an info header: 40, and the later versions that extend
// it (their masks sit inside the header, their extra fields are skipped).
bool IsInfoHeaderSize(uint32_t size) { return size == 40 || size == 52 || size == 56 || size == 108 || size == 124; }

[[noreturn]] void RaiseInvalid() { throw EInvalidGraphic(Tr(SDIBInvalid)); }

// Refuses before allocating when a stream that knows its size holds fewer bytes.
void RequireBytes(TStream& stream, int64_t count) {
    int64_t position = stream.GetPosition();
    int64_t size = stream.GetSize();
    if (position >= 0 && size >= 0 && count > size - position) throw EReadError(Tr(SReadError));
}

// The lowest bit that CountMaskBits starts counting from.
int32_t LowestMaskBit(uint32_t mask) {
    for (int32_t i = 0; i <= 30; ++i)
        if (mask & (1u << i)) return i;
    return 31;
}

// Moves bit-field pixels whose masks sit elsewhere than the layout's own
// (red above green above blue, from bit 0) into the layout's positions.
void RepackBitFields(TDIBSharedImage& image, const uint32_t masks[3]) {
    const TDIBChannelLayout& l = image.Layout;
    const int32_t bits[3] = {l.RedBits, l.GreenBits, l.BlueBits};
    const int32_t target[3] = {l.GreenBits + l.BlueBits, l.BlueBits, 0};
    int32_t low[3];
    uint32_t keep[3];
    for (int c = 0; c < 3; ++c) {
        low[c] = LowestMaskBit(masks[c]);
        keep[c] = bits[c] >= 32 ? 0xFFFFFFFFu : (1u << bits[c]) - 1u;
    }
    const int32_t bytes = image.BitCount / 8;
    for (int32_t y = 0; y < image.Height; ++y) {
        uint8_t* row = image.Bits + static_cast<ptrdiff_t>(y) * image.RowBytes;
        for (int32_t x = 0; x < image.Width; ++x) {
            uint8_t* p = row + static_cast<ptrdiff_t>(x) * bytes;
            uint32_t v = 0;
            for (int32_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
            uint32_t out = 0;
            for (int c = 0; c < 3; ++c) out |= ((v >> low[c]) & keep[c]) << target[c];
            for (int32_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(out >> (8 * i));
        }
    }
}

// Cursor over pixel memory addressed linearly: row y starts at y * RowBytes,
// so a run past the end of a row continues in the next row up. Writes
// outside the memory are dropped.
class TRunLengthTarget {
public:
    explicit TRunLengthTarget(TDIBSharedImage& image) : FBits(image.Bits), FSize(image.ImageSize), FRowBytes(image.RowBytes) {}
    void PutByte(int64_t x, int64_t y, uint8_t value) {
        int64_t offset = y * FRowBytes + x;
        if (offset >= 0 && offset < FSize) FBits[offset] = value;
    }
    void PutNibble(int64_t x, int64_t y, uint8_t value) {
        int64_t offset = y * FRowBytes + x / 2;
        if (offset < 0 || offset >= FSize) return;
        uint8_t& b = FBits[offset];
        b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (value & 0x0F)) : static_cast<uint8_t>((b & 0x0F) | (value << 4));
    }

private:
    uint8_t* FBits;
    int64_t FSize;
    int64_t FRowBytes;
};

void DecodeRunLength(const uint8_t* data, int64_t size, bool fourBit, TRunLengthTarget& target) {
    int64_t i = 0, x = 0, y = 0;
    auto put = [&](uint8_t value) {
        if (fourBit)
            target.PutNibble(x, y, value);
        else
            target.PutByte(x, y, value);
        ++x;
    };
    while (i + 2 <= size) {
        uint8_t count = data[i], value = data[i + 1];
        i += 2;
        if (count > 0) {
            for (int k = 0; k < count; ++k)
                put(fourBit ? static_cast<uint8_t>((k & 1) ? value & 0x0F : value >> 4) : value);
            continue;
        }
        switch (value) {
            case 0:  // end of line
                x = 0;
                ++y;
                break;
            case 1:  // end of bitmap
                return;
            case 2:  // delta
                if (i + 2 > size) return;
                x += data[i];
                y += data[i + 1];
                i += 2;
                break;
            default: {  // absolute run of `value` pixels
                int64_t bytes = fourBit ? (value + 1) / 2 : value;
                if (i + bytes > size) return;
                for (int k = 0; k < value; ++k) {
                    uint8_t b = data[i + (fourBit ? k / 2 : k)];
                    put(fourBit ? static_cast<uint8_t>((k & 1) ? b & 0x0F : b >> 4) : b);
                }
                i += bytes;
                if (i & 1) ++i;
            }
        }
    }
}

}  // namespace

void TDIBSharedImage::DecodeFrom(const TDIBSharedImage& source) {
    NewImage(source.Width, source.Height, source.BitCount, source.Layout, source.ColorTable, false);
    if (ImageSize == 0 || !source.Bits) return;
    TRunLengthTarget target(*this);
    DecodeRunLength(source.Bits, source.ImageSize, source.Compression() == BI_RLE4, target);
}

namespace {

// The fields of a core or info header that loading uses.
struct TBitmapHeader {
    bool Core = false;
    int32_t Width = 0;
    int32_t Height = 0;  // negative: rows stored top-down
    int32_t BitCount = 0;
    uint32_t Compression = BI_RGB;
    uint32_t SizeImage = 0;
    uint32_t ColorsUsed = 0;
    uint32_t Masks[3] = {0, 0, 0};
};

TBitmapHeader ReadBitmapHeader(TStream& stream, uint32_t headerSize) {
    TBitmapHeader h;
    if (headerSize == sizeof(BITMAPCOREHEADER)) {
        BITMAPCOREHEADER core;
        stream.ReadBuffer(reinterpret_cast<uint8_t*>(&core) + 4, sizeof core - 4);
        h.Core = true;
        h.Width = core.bcWidth;
        h.Height = core.bcHeight;
        h.BitCount = core.bcBitCount;
        return h;
    }
    if (!IsInfoHeaderSize(headerSize)) RaiseInvalid();
    BITMAPINFOHEADER info;
    stream.ReadBuffer(reinterpret_cast<uint8_t*>(&info) + 4, sizeof info - 4);
    h.Width = info.biWidth;
    h.Height = info.biHeight;
    h.BitCount = info.biBitCount;
    h.Compression = info.biCompression;
    h.SizeImage = info.biSizeImage;
    h.ColorsUsed = info.biClrUsed;
    uint8_t extra[124 - 40];
    uint32_t extraSize = headerSize - sizeof info;
    stream.ReadBuffer(extra, static_cast<int32_t>(extraSize));
    if (h.Compression == BI_BITFIELDS) {
        uint8_t masks[12];
        if (extraSize >= sizeof masks)
            std::memcpy(masks, extra, sizeof masks);
        else
            stream.ReadBuffer(masks, sizeof masks);
        for (int c = 0; c < 3; ++c) h.Masks[c] = GetLE32(masks + 4 * c);
    }
    return h;
}

void LoadImage(TDIBSharedImage& image, TStream& stream) {
    uint8_t sizeBytes[4];
    int32_t got = stream.Read(sizeBytes, 4);
    if (got == 0) return;
    if (got < 4) RaiseInvalid();
    TBitmapHeader h = ReadBitmapHeader(stream, GetLE32(sizeBytes));

    TDIBChannelLayout layout;
    bool repack = false;
    if (h.Compression == BI_BITFIELDS) {
        layout = MakeChannelLayoutFromMasks(h.Masks[0], h.Masks[1], h.Masks[2]);
        repack = h.Masks[0] != static_cast<uint32_t>(layout.RedMask) ||
                 h.Masks[1] != static_cast<uint32_t>(layout.GreenMask) ||
                 h.Masks[2] != static_cast<uint32_t>(layout.BlueMask);
    } else {
        layout = h.BitCount == 16 ? Layout555 : Layout888;
    }

    uint32_t colors = h.ColorsUsed;
    if (colors == 0 && h.BitCount <= 8) colors = 1u << h.BitCount;
    if (colors > 256) colors = 256;
    TDIBColorTable table{};
    if (h.Core) {
        RGBTRIPLE triples[256];
        stream.ReadBuffer(triples, static_cast<int32_t>(colors * sizeof(RGBTRIPLE)));
        for (uint32_t i = 0; i < colors; ++i) {
            uint32_t q = TripleToQuad(triples[i].rgbtBlue, triples[i].rgbtGreen, triples[i].rgbtRed);
            std::memcpy(&table[i], &q, sizeof q);
        }
    } else {
        stream.ReadBuffer(table.data(), static_cast<int32_t>(colors * sizeof(RGBQUAD)));
    }

    const bool compressed = h.Compression == BI_RLE8 || h.Compression == BI_RLE4;
    const int64_t rows = PictureRows(h.Height);
    if (rows > INT32_MAX) RaiseInvalid();
    image.DefineImage(h.Width, static_cast<int32_t>(rows), h.BitCount, layout, table, compressed);
    if ((h.Compression == BI_RLE8 && h.BitCount != 8) || (h.Compression == BI_RLE4 && h.BitCount != 4)) RaiseInvalid();

    if (h.Compression == BI_RGB || h.Compression == BI_BITFIELDS) {
        RequireBytes(stream, image.ImageSize);
        image.AllocatePixels(image.ImageSize);
        // Rows of no bytes (a width of 0) are not read one by one: there may be billions.
        if (h.Height >= 0 || image.ImageSize == 0) {
            stream.ReadBuffer(image.Bits, image.ImageSize);
        } else {
            for (int32_t y = 0; y < image.Height; ++y)
                stream.ReadBuffer(image.TopRow + static_cast<ptrdiff_t>(y) * image.RowStep, image.RowBytes);
        }
        if (repack && image.BitCount >= 16 && image.ImageSize > 0) RepackBitFields(image, h.Masks);
    } else if (compressed) {
        if (h.SizeImage > INT32_MAX) RaiseInvalid();
        RequireBytes(stream, h.SizeImage);
        if (image.ImageSize > MaxRunLengthExpansion * static_cast<int64_t>(h.SizeImage)) RaiseInvalid();
        image.SetCodedSize(static_cast<int32_t>(h.SizeImage));
        image.AllocatePixels(image.ImageSize);
        stream.ReadBuffer(image.Bits, image.ImageSize);
    } else {
        RaiseInvalid();
    }
}

}  // namespace

void TDIB::LoadFromStream(TStream& stream) {
    BITMAPFILEHEADER header;
    int32_t got = stream.Read(&header, sizeof header);
    if (got == 0) return;
    if (got < static_cast<int32_t>(sizeof header) || header.bfType != BitmapFileType) RaiseInvalid();
    ReadData(stream);
}

void TDIB::ReadData(TStream& stream) {
    auto image = std::make_shared<TDIBSharedImage>();
    LoadImage(*image, stream);
    SetImage(std::move(image));
}

void TDIB::LoadFromFile(const std::string& fileName) {
    TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(stream);
}

void TDIB::SaveToStream(TStream& stream) {
    if (Empty()) return;
    const TDIBSharedImage& image = *FImage;
    BITMAPFILEHEADER header{};
    header.bfType = BitmapFileType;
    header.bfSize = static_cast<uint32_t>(image.ImageSize) + static_cast<uint32_t>(image.InfoSize) + sizeof header;
    header.bfOffBits = static_cast<uint32_t>(image.InfoSize) + sizeof header;
    stream.WriteBuffer(&header, sizeof header);
    stream.WriteBuffer(image.Info.data(), image.InfoSize);
    stream.WriteBuffer(image.Bits, image.ImageSize);
}

void TDIB::SaveToFile(const std::string& fileName) {
    TFileStream stream(fileName, fmCreate);
    SaveToStream(stream);
}
