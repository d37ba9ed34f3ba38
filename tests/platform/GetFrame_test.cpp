/*
 * Opens frame readers on in-memory video streams and compares the packed bitmaps they return,
 * header, colour table and pixels, with known pictures. The MPEG-4 tests share a fixture that
 * holds a clip and its expected pictures; the uncompressed and malformed cases build their formats
 * by hand. Each test creates a stream, opens a reader on it, checks whether the open succeeded,
 * and then asks for frames by number. The stream's read and reference counters show when a chunk
 * is fetched again or a reference is kept.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/avifile/AVIFile.h"
#include "platform/vcm/VCM.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// Closes the reader at the end of its scope. Frame is null when the open was refused, which the
// tests check directly. Declare it after the stream's TComPtr: destruction runs in reverse, so the
// reader closes while the stream is still held.
struct TFrameOpen {
    IGetFrame* Frame;
    TFrameOpen(IAVIStream* s, BITMAPINFOHEADER* wanted = nullptr) : Frame(AVIStreamGetFrameOpen(s, wanted)) {}
    ~TFrameOpen() {
        if (Frame) AVIStreamGetFrameClose(Frame);
    }
};

const BITMAPINFOHEADER& HeaderOf(const void* dib) { return *static_cast<const BITMAPINFOHEADER*>(dib); }

// Finds the pixels behind the header and biClrUsed colour entries of 4 bytes each: offset 40 + 16
// = 56 for the four-colour bitmap below. Both biClrUsed and biSizeImage must be filled in. The
// result is a copy, so it stays valid after later GetFrame calls.
std::vector<uint8_t> PixelsOf(const void* dib) {
    const BITMAPINFOHEADER& h = HeaderOf(dib);
    const uint8_t* p = static_cast<const uint8_t*>(dib) + h.biSize + 4 * h.biClrUsed;
    return std::vector<uint8_t>(p, p + h.biSizeImage);
}

// A test may change Fixture before it calls Stream(), as the dropped-frame test does, to alter
// what the reader sees; Expected keeps the pictures of the unaltered clip.
class GetFrameMPEG4 : public ::testing::Test {
protected:
    static constexpr int Width = TMPEG4Clip::Width, Height = TMPEG4Clip::Height, Frames = TMPEG4Clip::Frames;
    void SetUp() override {
        REQUIRE_FFMPEG();
        const TMPEG4Clip clip = MakeMPEG4Clip(Dir.File("m4.avi"));
        Fixture = clip.Fixture;
        ASSERT_EQ(Fixture.Frames.size(), size_t(Frames));
        // A positive biHeight means the last row comes first, hence the flip. Bitmap rows are
        // padded to 4 bytes, so comparing with rows of Width * 3 needs a Width divisible by 4.
        for (const auto& f : clip.Pictures) Expected.push_back(FlipRows(f, Width * 3));
        ASSERT_EQ(Expected.size(), size_t(Frames));
    }
    TComPtr<TMemoryVideoStream> Stream() {
        auto* s = new TMemoryVideoStream(Fixture.Format, Fixture.Frames, Fixture.Keys);
        s->AddRef();
        return TComPtr<TMemoryVideoStream>(s);
    }
    TTempDir Dir;
    TAVIVideoFixture Fixture;
    std::vector<std::vector<uint8_t>> Expected;  // bottom-up rows
};

}  // namespace

TEST_F(GetFrameMPEG4, InOrderEachChunkReadOnceAndEqualToFFmpeg) {
    auto stream = Stream();
    TFrameOpen open(stream.Get());
    ASSERT_NE(open.Frame, nullptr);
    for (int i = 0; i < Frames; ++i) {
        void* dib = open.Frame->GetFrame(i);
        ASSERT_NE(dib, nullptr) << i;
        EXPECT_EQ(HeaderOf(dib).biBitCount, 24);
        EXPECT_EQ(HeaderOf(dib).biHeight, Height);
        EXPECT_EQ(PixelsOf(dib), Expected[i]) << "frame " << i;
    }
    // Going back to a key frame for each request would give the same pictures but a higher count.
    EXPECT_EQ(stream->Reads.load(), Frames);
    // The same frame again comes from the picture already there.
    EXPECT_EQ(PixelsOf(open.Frame->GetFrame(Frames - 1)), Expected[Frames - 1]);
    EXPECT_EQ(stream->Reads.load(), Frames);
    // Frames is one past the last valid position; out-of-range requests give null and are not
    // clamped to the nearest frame.
    EXPECT_EQ(open.Frame->GetFrame(Frames), nullptr);
    EXPECT_EQ(open.Frame->GetFrame(-1), nullptr);
}

TEST_F(GetFrameMPEG4, RandomReadsEqualInOrderReads) {
    auto stream = Stream();
    TFrameOpen open(stream.Get());
    ASSERT_NE(open.Frame, nullptr);
    // Mixes a single step on (9 to 10), jumps ahead (10 to 20, 3 to 23) and moves back (20 to 10,
    // 16 to 15). Decoder state from one request must not show in the next.
    for (int frame : {9, 10, 20, 10, 3, 23, 0, 16, 15}) {
        void* dib = open.Frame->GetFrame(frame);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(PixelsOf(dib), Expected[frame]) << "frame " << frame;
    }
}

// A buffer given to SetFormat receives the pixels; the packed bitmap keeps the header.
TEST_F(GetFrameMPEG4, PixelsStraightIntoTheCallersBitmap) {
    auto stream = Stream();
    TFrameOpen open(stream.Get());
    ASSERT_NE(open.Frame, nullptr);
    const size_t bytes = Expected[0].size();
    // The filler makes bytes the reader leaves unwritten show up as differences.
    std::vector<uint8_t> mine(bytes, 0xCD);
    BITMAPINFOHEADER wanted{sizeof wanted, Width, Height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    ASSERT_EQ(open.Frame->SetFormat(&wanted, mine.data(), 0, 0, Width, Height), S_OK);
    for (int frame : {4, 5, 12}) {
        void* dib = open.Frame->GetFrame(frame);
        ASSERT_NE(dib, nullptr);
        EXPECT_EQ(HeaderOf(dib).biBitCount, 24);
        EXPECT_EQ(mine, Expected[frame]) << "frame " << frame;
    }
    // Back to its own memory.
    ASSERT_EQ(open.Frame->SetFormat(nullptr, nullptr, 0, 0, 0, 0), S_OK);
    // With the filler restored, any write through the old pointer would be seen. After the reset
    // the caller may free its buffer, so the reader must have let go of it.
    std::fill(mine.begin(), mine.end(), 0xCD);
    EXPECT_EQ(PixelsOf(open.Frame->GetFrame(6)), Expected[6]);
    EXPECT_EQ(mine, std::vector<uint8_t>(bytes, 0xCD));
    // A bitmap of another size is refused.
    BITMAPINFOHEADER other = wanted;
    other.biWidth = Width / 2;
    EXPECT_NE(open.Frame->SetFormat(&other, mine.data(), 0, 0, Width, Height), S_OK);
}

TEST_F(GetFrameMPEG4, DroppedFrameRepeatsThePictureBefore) {
    // An empty chunk stands for a dropped frame.
    Fixture.Frames[11].clear();
    auto stream = Stream();
    TFrameOpen open(stream.Get());
    ASSERT_NE(open.Frame, nullptr);
    for (int i : {10, 11, 12}) {
        void* dib = open.Frame->GetFrame(i);
        ASSERT_NE(dib, nullptr);
        // Frame 12 builds on 11, which is gone: only the repeat is checked.
        if (i != 12) {
            EXPECT_EQ(PixelsOf(dib), Expected[10]) << i;
        }
    }
    // Straight to the dropped frame from elsewhere.
    ASSERT_NE(open.Frame->GetFrame(2), nullptr);
    // The reader last delivered frame 2, so it cannot repeat the picture at hand: it has to decode
    // up to frame 10 first.
    EXPECT_EQ(PixelsOf(open.Frame->GetFrame(11)), Expected[10]);
}

TEST_F(GetFrameMPEG4, RefusesWhatItCannotDeliverAndBalancesReferences) {
    auto stream = Stream();
    // Compared as a difference, since the fixture holds references of its own. The inner block
    // ends the reader's life before the second check.
    ULONG before = stream->RefCount();
    {
        TFrameOpen open(stream.Get());
        ASSERT_NE(open.Frame, nullptr);
        EXPECT_GT(stream->RefCount(), before);
    }
    EXPECT_EQ(stream->RefCount(), before);

    BITMAPINFOHEADER wanted16{};
    wanted16.biSize = 40;
    wanted16.biBitCount = 16;
    EXPECT_EQ(TFrameOpen(stream.Get(), &wanted16).Frame, nullptr);
    // The same stream opened above, so the type alone causes the refusal; it is set back
    // afterwards.
    stream->FType = streamtypeAUDIO;
    EXPECT_EQ(TFrameOpen(stream.Get()).Frame, nullptr);
    stream->FType = streamtypeVIDEO;

    std::vector<uint8_t> unknown = Fixture.Format;
    reinterpret_cast<BITMAPINFOHEADER*>(unknown.data())->biCompression = MakeFourCC("ZZZZ");
    auto* other = new TMemoryVideoStream(unknown, Fixture.Frames, Fixture.Keys);
    TComPtr<TMemoryVideoStream> hold(other);
    other->AddRef();
    EXPECT_EQ(TFrameOpen(other).Frame, nullptr);
    std::vector<uint8_t> lying = Fixture.Format;
    // Anything located by biSize, such as a colour table, would lie beyond the end of the vector.
    reinterpret_cast<BITMAPINFOHEADER*>(lying.data())->biSize = 4000;  // larger than the block
    auto* third = new TMemoryVideoStream(lying, Fixture.Frames, Fixture.Keys);
    TComPtr<TMemoryVideoStream> hold3(third);
    third->AddRef();
    EXPECT_EQ(TFrameOpen(third).Frame, nullptr);
}

// Uncompressed frames come back as they are, colour table included.
TEST(GetFrame, UncompressedPalettedFrameAsItIs) {
    std::vector<uint8_t> format(40 + 4 * 4);
    auto* h = reinterpret_cast<BITMAPINFOHEADER*>(format.data());
    *h = BITMAPINFOHEADER{40, 4, 2, 1, 8, BI_RGB, 0, 0, 0, 4, 0};
    // Sets just the first byte of each entry, to 10, 20, 30 and 40. The check at offset 40 + 12
    // below reads the fourth entry, so it expects 40.
    for (int i = 0; i < 4; ++i) format[40 + 4 * i] = uint8_t(10 * (i + 1));
    // A 4 by 2 picture at 8 bits has rows of 4 bytes, needing no padding, and 8 bytes in all.
    std::vector<std::vector<uint8_t>> frames = {{0, 1, 2, 3, 3, 2, 1, 0}, {}, {1, 1, 1, 1, 2, 2, 2, 2}};
    auto* s = new TMemoryVideoStream(format, frames, {true, true, true});
    s->AddRef();
    TComPtr<TMemoryVideoStream> stream(s);
    TFrameOpen open(s);
    ASSERT_NE(open.Frame, nullptr);
    void* dib = open.Frame->GetFrame(1);  // dropped: the frame before
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(HeaderOf(dib).biBitCount, 8);
    EXPECT_EQ(HeaderOf(dib).biClrUsed, 4u);
    EXPECT_EQ(static_cast<uint8_t*>(dib)[40 + 12], 40);
    EXPECT_EQ(PixelsOf(dib), frames[0]);
    EXPECT_EQ(PixelsOf(open.Frame->GetFrame(2)), frames[2]);
    // Now 7 bytes instead of 8. The format is still good, so the open succeeds and the refusal
    // comes from GetFrame.
    frames[2].pop_back();  // a frame shorter than the picture is refused
    auto* t = new TMemoryVideoStream(format, frames, {true, true, true});
    t->AddRef();
    TComPtr<TMemoryVideoStream> shortStream(t);
    TFrameOpen openShort(t);
    ASSERT_NE(openShort.Frame, nullptr);
    EXPECT_EQ(openShort.Frame->GetFrame(2), nullptr);
}

// Formats found by the fuzzer: a paletted codec format without its colour
// table (the codec reads one anyway), and a bit count no bitmap has, whose
// frame size would have been allocated at open.
TEST(GetFrame, FormatsThatClaimMoreThanTheyHold) {
    // Opens tells whether the open itself must succeed. At 6144 bits a pixel, a row of 2048 pixels
    // takes 1,572,864 bytes and 1024 rows about 1.6 GB. The 2-bit case would need just 32 bytes,
    // so there the bit count is the reason for refusal, not the size.
    struct TCase {
        const char* Name;
        BITMAPINFOHEADER Header;
        bool Opens;
    } cases[] = {
        {"8-bit Video-1 without colour table", {40, 16, 8, 1, 8, MakeFourCC("CRAM"), 0, 0, 0, 0, 0}, true},
        {"0-bit H.264 without colour table", {40, 16, 8, 1, 0, MakeFourCC("SMV2"), 0, 0, 0, 0, 0}, true},
        {"uncompressed 6144 bits a pixel", {40, 2048, 1024, 1, 6144, BI_RGB, 0, 0, 0, 0, 0}, false},
        {"uncompressed 2 bits a pixel", {40, 16, 8, 1, 2, BI_RGB, 0, 0, 0, 0, 0}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Exactly the header's size, with no spare room, so a colour table read behind it would
        // leave the block.
        std::vector<uint8_t> format(sizeof c.Header);
        std::memcpy(format.data(), &c.Header, sizeof c.Header);
        auto* s = new TMemoryVideoStream(format, {std::vector<uint8_t>(64, 0x11)}, {true});
        s->AddRef();
        TComPtr<TMemoryVideoStream> stream(s);
        TFrameOpen open(s);
        EXPECT_EQ(open.Frame != nullptr, c.Opens);
        if (open.Frame) open.Frame->GetFrame(0);  // decoded or refused, nothing read past the format
    }
}
