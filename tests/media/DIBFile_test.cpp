/*
 * Builds BMP files in memory, loads them into a TDIB and compares the pixels, as top-down 24-bit
 * rows, with expected bytes or with what ffmpeg decodes. MakeBmp turns a TBmpFields into file
 * bytes, Load feeds them to the bitmap, Rows24 reads the picture back and FailureOf turns a thrown
 * error into text that can be compared. Malformed files must raise the expected error and leave
 * the earlier image attached. The tests on corpus folders skip themselves when the folder is
 * absent, and those that compare with ffmpeg also require ffmpeg.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Streams.h"
#include "media/DIB.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Describes one BMP file. The defaults give a 1 x 1, 24-bit uncompressed header without palette or
// pixels, so a test names just the fields it cares about. Nothing is checked for consistency,
// which lets the refusal tests describe contradictory files.
struct TBmpFields {
    uint32_t HeaderSize = 40;
    int32_t Width = 1, Height = 1;
    uint16_t BitCount = 24;
    uint32_t Compression = BI_RGB;
    uint32_t ColorsUsed = 0;
    std::vector<uint32_t> Masks{};  // after a 40-byte header, or inside a longer one
    Bytes Palette{};
    Bytes Pixels{};
    int64_t SizeImage = -1;  // -1: the pixel bytes given
};

// Writes the file header, info header, masks, palette and pixels in that order. Pixels are copied
// as given, so the caller supplies the row padding and the row order: bottom row first unless
// Height is negative.
Bytes MakeBmp(const TBmpFields& s) {
    Bytes info;
    // The 12-byte core header stores width and height as 16-bit values and has no compression,
    // size or colour-count fields, so those members of s are ignored here.
    if (s.HeaderSize == 12) {
        PutU32(info, 12);
        PutU16(info, static_cast<uint16_t>(s.Width));
        PutU16(info, static_cast<uint16_t>(s.Height));
        PutU16(info, 1);
        PutU16(info, s.BitCount);
    } else {
        PutU32(info, s.HeaderSize);
        PutU32(info, static_cast<uint32_t>(s.Width));
        // A negative height keeps its two's complement bits through the cast, which is how a
        // top-down file is marked.
        PutU32(info, static_cast<uint32_t>(s.Height));
        PutU16(info, 1);
        PutU16(info, s.BitCount);
        PutU32(info, s.Compression);
        // An explicit SizeImage lets a test claim more data than the file holds, such as 4000
        // bytes with two present.
        PutU32(info, static_cast<uint32_t>(s.SizeImage >= 0 ? s.SizeImage : static_cast<int64_t>(s.Pixels.size())));
        PutU32(info, 2835);
        PutU32(info, 2835);
        PutU32(info, s.ColorsUsed);
        PutU32(info, 0);
        // After a 40-byte header three masks bring info to 52 bytes, so the fill loop below does
        // nothing and they follow the header. With a 124-byte header they occupy bytes 40 onwards
        // inside it, and zeros fill the rest.
        for (uint32_t m : s.Masks) PutU32(info, m);
        while (info.size() < s.HeaderSize) info.push_back(0);
    }
    Bytes file = {'B', 'M'};
    // The pixel offset counts from the start of the file: 14 bytes of file header, then info with
    // its masks, then the palette. A 40-byte header with two 4-byte entries gives 14 + 40 + 8 =
    // 62.
    uint32_t offset = static_cast<uint32_t>(14 + info.size() + s.Palette.size());
    PutU32(file, static_cast<uint32_t>(offset + s.Pixels.size()));
    PutU32(file, 0);
    PutU32(file, offset);
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), s.Palette.begin(), s.Palette.end());
    file.insert(file.end(), s.Pixels.begin(), s.Pixels.end());
    return file;
}

// Entry i is blue i, green 2i, red 3i (low bytes), so an index shows in the colour.
Bytes RampPalette(int count, int bytesPerEntry = 4) {
    Bytes p;
    for (int i = 0; i < count; ++i) {
        p.push_back(static_cast<uint8_t>(i));
        p.push_back(static_cast<uint8_t>(2 * i));
        p.push_back(static_cast<uint8_t>(3 * i));
        // Core-header palettes use three bytes per colour; the longer headers add a fourth,
        // reserved byte.
        if (bytesPerEntry == 4) p.push_back(0);
    }
    return p;
}

// Blue, green, red of ramp entry i.
Bytes Ramp(std::initializer_list<int> indexes) {
    Bytes out;
    for (int i : indexes) {
        out.push_back(static_cast<uint8_t>(i));
        out.push_back(static_cast<uint8_t>(2 * i));
        out.push_back(static_cast<uint8_t>(3 * i));
    }
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Errors from the loader pass through to the caller, which is what FailureOf catches in the
// refusal tests.
void Load(TDIB& dib, const Bytes& bytes) {
    TMemoryStream stream(bytes);
    dib.LoadFromStream(stream);
}

// Rows top to bottom as blue, green, red after conversion to 24 bits.
Bytes Rows24(TDIB& dib) {
    // A loaded 5-6-5 bitmap requests its own layout, and SetBitCount(24) would then throw, so
    // 8-8-8 is requested first. The conversion changes the caller's bitmap: anything that needs
    // the original depth must be read before this call.
    dib.RequestedLayout = Layout888;
    dib.SetBitCount(24);
    Bytes out;
    for (int32_t y = 0; y < dib.Height(); ++y) {
        const uint8_t* row = dib.RowReadOnly(y);
        // Copies the pixel bytes without the padding: a row 3 pixels wide gives 9 bytes although
        // it occupies 12.
        out.insert(out.end(), row, row + 3 * dib.Width());
    }
    return out;
}

// Returns the message of the error f throws, or an empty string when it finishes. Read errors get
// a prefix so that a truncated file can be told from a refused format. An exception of another
// type is not caught and fails the test.
std::string FailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EReadError& e) {
        return "read error: " + e.Message();
    } catch (const Exception& e) {
        return e.Message();
    }
    return "";
}

}  // namespace

TEST(DIBFile, EveryKindDecodesToTheRight24BitRows) {
    struct Case {
        const char* name;
        TBmpFields fields;
        Bytes expected;  // top row first
    };
    // Pixel bytes start with the bottom row unless Height is negative, so expected values appear
    // in the opposite order. In the first case 0xA0 is binary 101 and forms the bottom row, while
    // 0x60 is 011 and forms the top. The 5-6-5 word 0x8410 holds red 16, green 32, blue 16; ORing
    // each shifted value with itself gives 144, 160, 144. In the mask case the word is 0x11330220,
    // from which the masks pick red 0x11, green 0x22 and blue 0x33.
    std::vector<Case> cases = {
        {"1 bit, no biClrUsed",
         {.Width = 3, .Height = 2, .BitCount = 1, .Palette = RampPalette(2), .Pixels = {0xA0, 0, 0, 0, 0x60, 0, 0, 0}},
         Concat({Ramp({0, 1, 1}), Ramp({1, 0, 1})})},
        {"4 bit, biClrUsed 3: pixels follow the three entries",
         {.Width = 3, .Height = 2, .BitCount = 4, .ColorsUsed = 3, .Palette = RampPalette(3),
          .Pixels = {0x01, 0x20, 0, 0, 0x21, 0x00, 0, 0}},
         Concat({Ramp({2, 1, 0}), Ramp({0, 1, 2})})},
        {"8 bit, biClrUsed above 256: 256 entries, then pixels",
         {.Width = 2, .Height = 2, .BitCount = 8, .ColorsUsed = 300, .Palette = RampPalette(256),
          .Pixels = {5, 80, 0, 0, 0, 85, 0, 0}},
         Concat({Ramp({0, 85}), Ramp({5, 80})})},
        {"core header, colour triples",
         {.HeaderSize = 12, .Width = 2, .Height = 1, .BitCount = 8, .Palette = RampPalette(256, 3), .Pixels = {1, 2, 0, 0}},
         Ramp({1, 2})},
        {"16 bit without masks is 5-5-5; 31 widens to 255, 16 to 144",
         {.Width = 2, .Height = 1, .BitCount = 16, .Pixels = {0x00, 0x7E, 0x10, 0x00}},
         {0, 144, 255, 144, 0, 0}},
        {"16 bit 5-6-5 bit fields",
         {.Width = 2, .Height = 1, .BitCount = 16, .Compression = BI_BITFIELDS, .Masks = {0xF800, 0x7E0, 0x1F},
          .Pixels = {0xE0, 0xFF, 0x10, 0x84}},
         {0, 255, 255, 144, 160, 144}},
        {"24 bit top-down",
         {.Width = 2, .Height = -2, .Pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"32 bit, top byte ignored",
         {.Width = 2, .Height = 1, .BitCount = 32, .Pixels = {1, 2, 3, 99, 4, 5, 6, 0}},
         {1, 2, 3, 4, 5, 6}},
        {"32 bit masks in other positions",
         {.Width = 1, .Height = 1, .BitCount = 32, .Compression = BI_BITFIELDS,
          .Masks = {0xFF000000, 0xFF0, 0xFF0000}, .Pixels = {0x20, 0x02, 0x33, 0x11}},
         {0x33, 0x22, 0x11}},
        {"32 bit bit fields inside a V5 header",
         {.HeaderSize = 124, .Width = 1, .Height = 1, .BitCount = 32, .Compression = BI_BITFIELDS,
          .Masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .Pixels = {7, 8, 9, 0xFF}},
         {7, 8, 9}},
        {"RLE8: runs, delta (skipped pixels stay index 0), absolute run with padding",
         {.Width = 4, .Height = 3, .BitCount = 8, .Compression = BI_RLE8, .Palette = RampPalette(256),
          .Pixels = {2, 7, 0, 2, 1, 1, 1, 9, 0, 0, 0, 3, 5, 6, 7, 0, 0, 1}},
         Concat({Ramp({5, 6, 7, 0}), Ramp({0, 0, 0, 9}), Ramp({7, 7, 0, 0})})},
        {"RLE8: a run past the row end continues in the next row up",
         {.Width = 3, .Height = 2, .BitCount = 8, .Compression = BI_RLE8, .Palette = RampPalette(256),
          .Pixels = {6, 4, 0, 1}},
         Concat({Ramp({4, 4, 0}), Ramp({4, 4, 4})})},
        {"RLE8: writes outside the pixels are dropped",
         {.Width = 2, .Height = 2, .BitCount = 8, .Compression = BI_RLE8, .Palette = RampPalette(256),
          .Pixels = {0, 2, 1, 1, 255, 3, 0, 2, 0, 200, 9, 9}},
         Concat({Ramp({0, 3}), Ramp({0, 0})})},
        {"RLE4: encoded and absolute runs, nibbles high first",
         {.Width = 6, .Height = 2, .BitCount = 4, .Compression = BI_RLE4, .Palette = RampPalette(16),
          .Pixels = {3, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 5, 0x67, 0x89, 0xA0, 0, 0, 1}},
         Concat({Ramp({6, 7, 8, 9, 10, 0}), Ramp({1, 2, 1, 3, 4, 5})})},
    };
    // In the first RLE8 case, 2,7 writes two pixels, the delta 1,1 moves to column 3 one row up,
    // and 1,9 writes there; the absolute run of three takes a padding byte to stay even. In the
    // overflow case the row padding counts as well: a run of 6 fills three pixels, one padding
    // byte and two pixels of the next row. In the dropped-writes case a run of 255 starts at the
    // last pixel of the top row, so one write lands.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDIB dib;
        Load(dib, MakeBmp(c.fields));
        EXPECT_EQ(dib.Width(), c.fields.Width);
        // The sign of the height gives just the row order; the bitmap reports the absolute value.
        EXPECT_EQ(dib.Height(), std::abs(c.fields.Height));
        EXPECT_EQ(Rows24(dib), c.expected);
    }
}

TEST(DIBFile, TopDownLoadsLikeBottomUp) {
    Bytes top = {1, 2, 3, 0}, bottom = {4, 5, 6, 0};
    TDIB up, down;
    Load(up, MakeBmp({.Width = 1, .Height = 2, .Pixels = Concat({bottom, top})}));
    Load(down, MakeBmp({.Width = 1, .Height = -2, .Pixels = Concat({top, bottom})}));
    // Two rows of 3 pixel bytes, each padded to 4. Checking the size first keeps the memcmp below
    // within the pixels.
    ASSERT_EQ(up.ImageSize(), 8);
    // Comparing the raw memory shows that the top-down file was turned over while loading: both
    // images keep the bottom row first.
    EXPECT_EQ(std::memcmp(up.Bits(), down.Bits(), 8), 0);
}

// Found by the fuzzer: a top-down file of width 0 has rows of no bytes, and
// hundreds of millions of them were read one by one.
TEST(DIBFile, TopDownWithoutWidthLoadsEmptyAtOnce) {
    TDIB dib;
    Load(dib, MakeBmp({.Width = 0, .Height = -402653331, .BitCount = 32}));
    EXPECT_TRUE(dib.Empty());
    // An empty bitmap still reports the height from its header, without the sign.
    EXPECT_EQ(dib.Height(), 402653331);
}

TEST(DIBFile, A565BitmapNeedsAn888RequestBeforeGoing24Bit) {
    TDIB dib;
    Load(dib, MakeBmp({.Width = 1, .Height = 1, .BitCount = 16, .Compression = BI_BITFIELDS,
                       .Masks = {0xF800, 0x7E0, 0x1F}, .Pixels = {0, 0, 0, 0}}));
    // Loading takes the layout from the file's masks, and that layout stays requested for later
    // conversions.
    EXPECT_TRUE(SameLayoutMasks(dib.CurrentLayout(), Layout565));
    EXPECT_EQ(FailureOf([&] { dib.SetBitCount(24); }), "不正なピクセルフォーマットです");
    // The refused conversion must leave the bitmap at its old depth, so that the retry below
    // starts from an intact 5-6-5 image.
    EXPECT_EQ(dib.BitCount(), 16);
    dib.RequestedLayout = Layout888;
    dib.SetBitCount(24);
    EXPECT_EQ(dib.BitCount(), 24);
}

// Each case loads a valid picture, then a bad file into the same bitmap. The error text must
// match, and the image object must still be the one from before, so a failed load may not replace
// it.
TEST(DIBFile, RefusedFilesLeaveThePreviousImage) {
    const Bytes valid = MakeBmp({.Width = 1, .Height = 1, .Pixels = {1, 2, 3, 0}});
    Bytes notBM = valid;
    notBM[0] = 'X';
    // Shorter than the 14-byte file header, though it begins with a correct signature.
    Bytes tenBytes(valid.begin(), valid.begin() + 10);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* failure;
    } cases[] = {
        {"10 bytes", tenBytes, "不正な DIB です"},
        {"not BM", notBM, "不正な DIB です"},
        {"header size 66", MakeBmp({.HeaderSize = 66, .Pixels = {1, 2, 3, 0}}), "不正な DIB です"},
        {"OS/2 2.x header", MakeBmp({.HeaderSize = 64, .Pixels = {1, 2, 3, 0}}), "不正な DIB です"},
        {"bit count 30000", MakeBmp({.BitCount = 30000, .Pixels = {1, 2, 3, 0}}), "不正なビット数です (30000)"},
        {"bit count 2", MakeBmp({.BitCount = 2, .Palette = RampPalette(4), .Pixels = {0, 0, 0, 0}}),
         "不正なビット数です (2)"},
        {"JPEG compression", MakeBmp({.Compression = 4, .Pixels = {1, 2, 3, 0}}), "不正な DIB です"},
        {"RLE8 on 24 bits", MakeBmp({.Compression = BI_RLE8, .Pixels = {0, 1}}), "不正な DIB です"},
        {"RLE4 on 8 bits",
         MakeBmp({.BitCount = 8, .Compression = BI_RLE4, .Palette = RampPalette(256), .Pixels = {0, 1}}),
         "不正な DIB です"},
        {"16-bit masks 2-3-1",
         MakeBmp({.BitCount = 16, .Compression = BI_BITFIELDS, .Masks = {0x30, 0xE, 0x1}, .Pixels = {0, 0, 0, 0}}),
         "不正なピクセルフォーマットです"},
        {"negative width", MakeBmp({.Width = -1, .Pixels = {1, 2, 3, 0}}),
         "ビットマップの大きさが扱える範囲を越えています (-1 x 1, 24 ビット)"},
        {"short pixel data", MakeBmp({.Width = 2, .Height = 2, .Pixels = {1, 2, 3, 4, 5, 6, 0, 0}}),
         "read error: ストリームの読み込みエラー"},
        {"short colour table", MakeBmp({.BitCount = 8, .Palette = RampPalette(16)}),
         "read error: ストリームの読み込みエラー"},
        // Refused before the pixel memory is allocated.
        {"60000 x 30000 claimed by a tiny file", MakeBmp({.Width = 60000, .Height = 30000, .BitCount = 8,
                                                          .Palette = RampPalette(256), .Pixels = {1, 2, 3, 4}}),
         "read error: ストリームの読み込みエラー"},
        {"RLE claiming far more than its data can fill",
         MakeBmp({.Width = 30000, .Height = 30000, .BitCount = 8, .Compression = BI_RLE8, .Palette = RampPalette(256),
                  .Pixels = {0, 0, 0, 1}}),
         "不正な DIB です"},
        {"RLE size beyond the file",
         MakeBmp({.Width = 4, .Height = 4, .BitCount = 8, .Compression = BI_RLE8, .Palette = RampPalette(256),
                  .Pixels = {0, 1}, .SizeImage = 4000}),
         "read error: ストリームの読み込みエラー"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDIB dib;
        Load(dib, valid);
        // The address identifies the shared image object. Comparing it is stricter than comparing
        // pixels, since even a reload of equal content would show.
        const TDIBSharedImage* before = &dib.Image();
        EXPECT_EQ(FailureOf([&] { Load(dib, c.bytes); }), c.failure);
        EXPECT_EQ(&dib.Image(), before);
    }

    // An empty stream changes nothing; a file whose header size is missing loads as empty.
    TDIB dib;
    Load(dib, valid);
    const TDIBSharedImage* before = &dib.Image();
    // An empty stream is not an error: no exception is expected and the old image stays.
    Load(dib, {});
    EXPECT_EQ(&dib.Image(), before);
    // Fourteen bytes are exactly the file header. Unlike the refused files above, this one
    // replaces the previous image with the empty one.
    Load(dib, Bytes(valid.begin(), valid.begin() + 14));
    EXPECT_TRUE(dib.Empty());
}

// Loads a file, saves it, and reads the saved copy back twice: with TDIB, to compare the info
// block and get the pixels, and with ffmpeg, to show that another decoder sees the same picture.
TEST(DIBFile, SavedFilesReadBackHereAndInFFmpeg) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    struct Case {
        const char* name;
        TBmpFields fields;
        const char* pixFmt;
    } cases[] = {
        {"8 bit", {.Width = 3, .Height = 2, .BitCount = 8, .Palette = RampPalette(256), .Pixels = {1, 2, 3, 0, 4, 5, 6, 0}},
         "bgr24"},
        {"16 bit 5-6-5",
         {.Width = 2, .Height = 2, .BitCount = 16, .Compression = BI_BITFIELDS, .Masks = {0xF800, 0x7E0, 0x1F},
          .Pixels = {0xE0, 0xFF, 0x10, 0x84, 0x1F, 0x00, 0x00, 0xF8}},
         "rgb565le"},
        {"RLE8 kept coded", {.Width = 4, .Height = 2, .BitCount = 8, .Compression = BI_RLE8, .Palette = RampPalette(256),
                             .Pixels = {4, 9, 0, 0, 2, 3, 2, 4, 0, 1}},
         "bgr24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TDIB dib;
        Load(dib, MakeBmp(c.fields));
        std::string path = dir.File("saved.bmp");
        dib.SaveToFile(path);

        TDIB again;
        again.LoadFromFile(path);
        // The info block holds the header with whatever masks or colours follow it, so equality
        // covers depth, compression and palette together.
        EXPECT_EQ(again.Image().Info, dib.Image().Info);

        std::string ours;
        // 24-bit output is compared after conversion. The 5-6-5 case compares the stored words
        // instead, so the way each side widens channels to 8 bits does not enter into it.
        if (std::string(c.pixFmt) == "bgr24") {
            Bytes rows = Rows24(again);
            ours.assign(rows.begin(), rows.end());
        } else {
            for (int32_t y = 0; y < again.Height(); ++y)
                ours.append(reinterpret_cast<const char*>(again.RowReadOnly(y)), 2 * static_cast<size_t>(again.Width()));
        }
        const std::string theirs = FFmpegVideo(path, {.PixelFormat = c.pixFmt});
        // An empty result means that ffmpeg produced no picture; stopping here gives a clearer
        // message than a mismatch against nothing.
        ASSERT_FALSE(theirs.empty()) << "ffmpeg cannot decode " << path;
        EXPECT_EQ(ours, theirs);
    }
}

TEST(DIBFile, ReductionsMapToTheFixedTablesByNearestColour) {
    // One row: black, white, pure red, dark grey, a colour between levels.
    Bytes row = {0, 0, 0, 255, 255, 255, 0, 0, 255, 60, 60, 60, 20, 100, 200};
    // Rows are padded to a multiple of 4 bytes, and the loader would find the pixel data short
    // without this one.
    row.push_back(0);  // 15 bytes padded to 16
    struct Case {
        int32_t bitCount;
        std::vector<int> indexes;
    } cases[] = {
        {1, {0, 1, 0, 0, 0}},
        // 4 bits: red bit 3, green bits 1-2, blue bit 0.
        {4, {0, 15, 8, 2, 8 | 2}},
        // 8 bits: red bits 5-7, green bits 2-4, blue bits 0-1.
        {8, {0, 255, 7 << 5, (2 << 5) | (2 << 2) | 1, (5 << 5) | (3 << 2) | 0}},  // 200 lies halfway: the lower level,
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bitCount);
        TDIB dib;
        Load(dib, MakeBmp({.Width = 5, .Height = 1, .Pixels = row}));
        dib.SetBitCount(c.bitCount);
        ASSERT_EQ(dib.BitCount(), c.bitCount);
        const uint8_t* pixels = dib.RowReadOnly(0);
        for (int x = 0; x < 5; ++x) {
            // Below 8 bits the leftmost pixel sits in the high bits: with 4 bits, pixel 0 is the
            // upper half of byte 0 and pixel 1 the lower half; with 1 bit, pixel 0 is bit 7.
            int index = c.bitCount == 8 ? pixels[x]
                        : c.bitCount == 4 ? ((x & 1) ? pixels[x / 2] & 15 : pixels[x / 2] >> 4)
                                          : (pixels[x / 8] >> (7 - x % 8)) & 1;
            EXPECT_EQ(index, c.indexes[static_cast<size_t>(x)]) << "pixel " << x;
        }
        // The image carries the fixed table.
        EXPECT_EQ(dib.Image().ColorTable[static_cast<size_t>(c.indexes[1])].rgbRed, 255);
    }
    // Widening keeps indexes: 1 bit to 8 bits.
    TDIB dib;
    Load(dib, MakeBmp({.Width = 3, .Height = 1, .BitCount = 1, .Palette = RampPalette(2), .Pixels = {0xA0, 0, 0, 0}}));
    dib.SetBitCount(8);
    // 0xA0 is binary 101, so the three 1-bit pixels become the bytes 1, 0, 1; no nearest-colour
    // search changes them.
    EXPECT_EQ(Bytes(dib.RowReadOnly(0), dib.RowReadOnly(0) + 3), (Bytes{1, 0, 1}));
    // The ramp colours come out only if the file's palette was carried over to the 8-bit image.
    EXPECT_EQ(Rows24(dib), Ramp({1, 0, 1}));
}

// ---------------------------------------------------------------------------
// The BMP suite and other projects' files.

namespace {

// The pixel format ffprobe reports for the file. Trim removes the line end, without which the
// comparisons with names such as rgb565le would fail.
std::string FFmpegPixFmt(const std::string& path) {
    return Trim(FFprobeOutput(path, "-show_entries stream=pix_fmt -of csv=p=0"));
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".bmp") files.push_back(e.path().string());
    // Directory order is unspecified; sorting makes the tests run and report in the same order
    // each time.
    std::sort(files.begin(), files.end());
    return files;
}

// The picture as a string, the form in which FFmpegVideo returns its pixels. A load error passes
// through to the caller.
std::string Ours24(const std::string& path) {
    TDIB dib;
    dib.LoadFromFile(path);
    Bytes rows = Rows24(dib);
    return std::string(rows.begin(), rows.end());
}

}  // namespace

// Compares each file in the folder with ffmpeg's decoding. A file that fails to load ends the
// test, whereas a pixel mismatch is recorded and the loop goes on.
TEST(DIBFile, BmpSuiteGoodFilesMatchFFmpeg) {
    std::string folder = CorpusPath("bmp/bmpsuite/g");
    if (folder.empty()) GTEST_SKIP() << "corpus not present";
    REQUIRE_FFMPEG();
    // ffmpeg does not read these masks; the suite's 24-bit file holds the same picture.
    const std::map<std::string, std::string> sameAs = {{"rgb32bf.bmp", "rgb24.bmp"}};
    int compared = 0;
    for (const std::string& path : FilesIn(folder)) {
        std::string name = std::filesystem::path(path).filename().string();
        SCOPED_TRACE(name);
        std::string ours;
        ASSERT_NO_THROW(ours = Ours24(path));
        std::string reference = sameAs.count(name) ? folder + "/" + sameAs.at(name) : path;
        std::string fmt = FFmpegPixFmt(reference);
        // For 16-bit files ffmpeg delivers the raw words and WidenRGB16ToBGR24 expands them; its
        // second argument tells 5-6-5 from 5-5-5. Letting ffmpeg expand them could differ in the
        // low bits and report false mismatches.
        std::string theirs = fmt == "rgb555le" || fmt == "rgb565le"
                                 ? WidenRGB16ToBGR24(FFmpegVideo(reference, {.PixelFormat = fmt}), fmt == "rgb565le")
                                 : FFmpegVideo(reference);
        ASSERT_FALSE(theirs.empty()) << "ffmpeg gave nothing for " << reference;
        // EXPECT_TRUE on the comparison keeps a failure from printing both pictures byte by byte,
        // as EXPECT_EQ would.
        EXPECT_TRUE(ours == theirs) << "pixels differ from ffmpeg's " << fmt << " decoding";
        ++compared;
    }
    // A folder that is present but nearly empty would otherwise pass without having compared much.
    EXPECT_GE(compared, 20);
}

TEST(DIBFile, OtherProjectsFilesMatchFFmpegWhereItReadsThem) {
    std::string folder = CorpusPath("bmp/misc");
    if (folder.empty()) GTEST_SKIP() << "corpus not present";
    REQUIRE_FFMPEG();
    // Its runs pass the row end: here they continue in the next row up, ffmpeg cuts them.
    const std::string runsPastRowEnd = "hopper_rle8_row_overflow.bmp";
    for (const std::string& path : FilesIn(folder)) {
        SCOPED_TRACE(path);
        std::string theirs = FFmpegVideo(path);
        // Clearing the reference sends this file through the continue below, so its pixels are not
        // compared but it is still loaded.
        if (std::filesystem::path(path).filename() == runsPastRowEnd) theirs.clear();
        std::string ours;
        // The load runs before the check of ffmpeg's result, so files ffmpeg refuses are exercised
        // too. An exception of a type FailureOf does not know still fails the test.
        std::string failure = FailureOf([&] { ours = Ours24(path); });
        if (theirs.empty()) continue;  // ffmpeg refuses it: any clean outcome here will do
        ASSERT_EQ(failure, "");
        EXPECT_TRUE(ours == theirs);
    }
}

// No particular outcome is required for these files. What must hold is that loading ends in a
// known error or in a picture that converts to full 24-bit rows.
TEST(DIBFile, BadAndQuestionableFilesAreRefusedOrLoadedSafely) {
    for (const char* sub : {"bmp/bmpsuite/b", "bmp/bmpsuite/q"}) {
        std::string folder = CorpusPath(sub);
        // One absent folder ends the whole test as skipped, including the folder after it.
        if (folder.empty()) GTEST_SKIP() << "corpus not present";
        for (const std::string& path : FilesIn(folder)) {
            SCOPED_TRACE(path);
            // Either one of the program's errors or a picture whose rows can all be read.
            std::string failure = FailureOf([&] {
                TDIB dib;
                dib.LoadFromFile(path);
                // An empty picture has no rows to read. Returning without an error makes it count
                // as loaded below.
                if (dib.Empty()) return;
                Bytes rows = Rows24(dib);
                EXPECT_EQ(rows.size(), 3u * dib.Width() * dib.Height());
            });
            // Stores the outcome of each file in the test report, so a change between refused and
            // loaded can be seen although neither fails the test.
            RecordProperty(std::filesystem::path(path).filename().string(), failure.empty() ? "loaded" : failure);
        }
    }
}
