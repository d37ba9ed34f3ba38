/*
 * Turns stored video chunks into 24-bit pictures, first through the pixel conversions alone, then
 * through whole-frame decoding of uncompressed, MPEG-4, MJPEG and DV streams, and last checks how
 * paths named in DV records are looked up. A frame source keeps the chunks in memory, a decoder
 * wrapper ties it to a decode state, and a picture wrapper owns the caller's buffer and the
 * request that describes its rows. The state must be prepared before the first decode and carries
 * over between decodes, so the order in which frames are read is part of many tests. Expected
 * pictures are written out by hand or come from ffmpeg.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>

#include "readers/KOMRI_Plugin.h"
#include "readers/VideoDecode.h"
#include "support/AVIBuilder.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// The video stream of a file held in memory, as the container would give it.
class TMemoryFrameSource : public TVideoFrameSource {
public:
    TMemoryFrameSource(std::vector<uint8_t> format, std::vector<std::vector<uint8_t>> frames, std::vector<bool> keys)
        : Format(std::move(format)), Frames(std::move(frames)), Keys(std::move(keys)) {}
    int64_t Length() override { return int64_t(Frames.size()); }
    // Searches backwards from the position for a chunk with data: kind 1 takes any such chunk,
    // other kinds need a key frame as well. For chunks {data, empty, data}, kind 1 from position 1
    // finds 0. When nothing is found the position is left alone. The position must be below the
    // number of frames, since it is not checked here.
    bool FindNearest(int kind, int64_t& position) override {
        for (int64_t i = position; i >= 0; --i)
            if (!Frames[i].empty() && (kind == 1 || Keys[i])) {
                position = i;
                return true;
            }
        return false;
    }
    // A dropped frame is a valid frame of 0 bytes; only a number out of range fails.
    bool ChunkSize(int64_t frame, int64_t& bytes) override {
        if (frame < 0 || frame >= int64_t(Frames.size())) return false;
        bytes = int64_t(Frames[frame].size());
        return true;
    }
    // Copies a whole chunk or nothing: a buffer that is too small is refused, with neither the
    // byte count nor the counters changed.
    bool ReadChunk(int64_t frame, void* buffer, int32_t size, int64_t& bytes) override {
        if (frame < 0 || frame >= int64_t(Frames.size()) || size < int32_t(Frames[frame].size())) return false;
        std::memcpy(buffer, Frames[frame].data(), Frames[frame].size());
        bytes = int64_t(Frames[frame].size());
        LastReadInto = buffer;
        ++Reads;
        return true;
    }
    int64_t FileSize() override { return 1 << 30; }
    // A reference is added before the stream is handed out, so the caller holds one and has to
    // release it.
    IAVIStream* CreateStreamInterface() override {
        auto* s = new TMemoryVideoStream(Format, Frames, Keys);
        s->AddRef();
        return s;
    }
    std::vector<uint8_t> Format;
    std::vector<std::vector<uint8_t>> Frames;
    std::vector<bool> Keys;
    // Lets a test see whether a chunk went straight into the caller's buffer. Both this and the
    // counter are atomic, so that they can be read even if a chunk is being read ahead on another
    // thread.
    std::atomic<void*> LastReadInto = nullptr;
    std::atomic<int> Reads = 0;
};

// Keeps source and decode state together for one test. The state holds a pointer to the source
// beside it, so an object of this type must stay where it was built.
struct TDecoder {
    TMemoryFrameSource Source;
    TVideoDecodeState State;
    TDecoder(std::vector<uint8_t> format, std::vector<std::vector<uint8_t>> frames, std::vector<bool> keys,
             const std::string& fileName = "movie.avi")
        : Source(std::move(format), std::move(frames), std::move(keys)) {
        // The source and the file name are set before preparation, which works on the state.
        // Preparation may throw, for instance on a codec nobody knows, and then no decoder comes
        // into being.
        State.Source = &Source;
        State.FileName = fileName;
        PrepareVideoDecoding(State, Source.Format.data(), Source.Format.size());
    }
    // The decoder is reset while the source is still alive, since members are destroyed only after
    // this body.
    ~TDecoder() { ResetDecoder(State, false); }
};

// A caller's picture, bottom-up like the converter's buffers unless told otherwise.
struct TPicture {
    int32_t Width, Height;
    std::vector<uint8_t> Bytes;
    VideoReadRequest Request{};
    // Rows are padded to the stride of a bitmap, so 2 pixels take 8 bytes instead of 6. The
    // request points into Bytes, and a copy of the picture would still point into the original.
    TPicture(int32_t w, int32_t h, bool bottomUp = true, uint64_t frame = 0) : Width(w), Height(h) {
        const int32_t stride = int32_t(DIBStride(w));
        // A fill that shows which bytes a decoder or converter has not written.
        Bytes.assign(size_t(stride) * h, 0xCD);
        Request.Size = sizeof Request;
        Request.FrameNumber = frame;
        // The request names the top row. Bottom-up, that row is the last in memory and the pitch
        // is negative: for 2 x 2 pixels Buffer is Bytes + 8 and the pitch -8, so the second row
        // lies at Bytes.
        Request.Buffer = bottomUp ? Bytes.data() + size_t(stride) * (h - 1) : Bytes.data();
        Request.Pitch = bottomUp ? -stride : stride;
    }
    // Rows top first, packed.
    std::vector<uint8_t> TopDown() const {
        // Follows the request's pointer and pitch, so both layouts give the same result, and
        // leaves the padding out.
        std::vector<uint8_t> out;
        for (int32_t y = 0; y < Height; ++y) {
            const uint8_t* row = static_cast<const uint8_t*>(Request.Buffer) + int64_t(y) * Request.Pitch;
            out.insert(out.end(), row, row + 3 * Width);
        }
        return out;
    }
};

// Builds a bitmap header followed by 32-bit values, which are the colour table or the bit masks,
// depending on the format.
std::vector<uint8_t> FormatBlock(int32_t w, int32_t h, uint16_t bits, uint32_t compression,
                                 const std::vector<uint32_t>& tail = {}) {
    std::vector<uint8_t> f = RecordBytes(MakeBitmapHeader(w, h, bits, compression));
    for (uint32_t v : tail) PutU32(f, v);
    return f;
}

// Reuses the caller's picture for another frame. What an earlier decode left in it stays until it
// is overwritten, which some tests rely on.
uint32_t Decode(TDecoder& d, TPicture& p, uint64_t frame, const TAVIReadOptions& options = {}) {
    p.Request.FrameNumber = frame;
    return DecodeVideoFrame(d.State, p.Request, options);
}

std::vector<uint8_t> BGR(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

}  // namespace

TEST(YUY2, TablesAndPixelValues) {
    // The values are fixed point: the last check expects 200 × 65536 for index 200. The ends of
    // the tables and entries near the middle are compared, where an error of rounding or of the
    // centre would show.
    const TYUVColorSet& c = FullRangeColorSet();
    // Independently computed from the single-precision coefficients.
    EXPECT_EQ(c.VR[0], -11729738);
    EXPECT_EQ(c.UG[0], 2886855);
    EXPECT_EQ(c.VG[0], 6023408);
    EXPECT_EQ(c.UB[0], -14831845);
    EXPECT_EQ(c.VR[255], 11703379);
    EXPECT_EQ(c.UB[129], 148897);
    EXPECT_EQ(c.VG[127], 79569);
    EXPECT_EQ(c.Y[200], 200 * 65536);

    struct Case {
        // Four bytes hold two pixels: first Y, U, second Y, V, with U and V shared. In the clamped
        // case the first pixel reaches 255 in red and the second 0 in blue and green.
        std::vector<uint8_t> yuy2;
        int32_t width;
        std::vector<uint8_t> bgr;
    } cases[] = {
        {{235, 128, 16, 128}, 2, BGR({236, 236, 236, 17, 17, 17})},
        {{16, 128, 16, 128}, 2, BGR({17, 17, 17, 17, 17, 17})},
        {{255, 0, 0, 255}, 2, BGR({29, 209, 255, 0, 0, 179})},  // clamped both ways
        // An odd width takes its last pixel from the Y, U and V of the next group.
        {{100, 128, 50, 128, 200, 90, 0, 160}, 3, BGR({101, 101, 101, 51, 51, 51, 133, 191, 245})},
    };
    for (const Case& k : cases) {
        BITMAPINFOHEADER f{40, k.width, 1, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
        // Exactly 3 bytes a pixel: for a width of 3 the row has 9 bytes, so the unused second Y of
        // the last group must not produce a fourth pixel.
        std::vector<uint8_t> row(3 * k.width, 0);
        VideoReadRequest r{sizeof r, 0, row.data(), int32_t(row.size())};
        ConvertYUY2ToRGB24(f, k.yuy2.data(), r);
        EXPECT_EQ(row, k.bgr) << int(k.yuy2[0]);
    }
    // No rows for a height of 0 or below.
    std::vector<uint8_t> untouched(6, 7);
    // The same data as the first case, but with a height of -1. The row is filled with 7 and must
    // come back unchanged.
    BITMAPINFOHEADER f{40, 2, -1, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
    VideoReadRequest r{sizeof r, 0, untouched.data(), 6};
    uint8_t src[4] = {235, 128, 16, 128};
    ConvertYUY2ToRGB24(f, src, r);
    EXPECT_EQ(untouched, std::vector<uint8_t>(6, 7));
}

TEST(ConvertFrameToRGB24, BitCountsLayoutsAndRowOrder) {
    // An entry such as 0x00102030 lies in memory as 30 20 10 00, so its first three bytes are
    // already blue, green and red.
    std::vector<uint32_t> table2 = {0x00102030, 0x00405060};
    std::vector<uint32_t> grey(256);
    for (uint32_t i = 0; i < 256; ++i) grey[i] = i * 0x010101u;
    std::vector<uint32_t> table16(16);
    for (uint32_t i = 0; i < 16; ++i) table16[i] = i;  // blue = index
    std::vector<uint32_t> masks888 = {0xFF0000, 0xFF00, 0xFF};
    // The same three masks used on 32-bit pixels: 0x0000F81F has all red and all blue bits set and
    // no green, so 5 bits of ones must widen to 255.
    std::vector<uint32_t> masks565 = {0xF800, 0x7E0, 0x1F};
    auto g8 = grey;
    struct Case {
        const char* what;
        std::vector<uint8_t> format;
        int32_t width, height;
        std::vector<uint8_t> pixels;  // rows as stored
        std::vector<uint8_t> top;     // expected rows, top first
    } cases[] = {
        {"1-bit, bottom-up", [&] {
             auto f = FormatBlock(3, 2, 1, BI_RGB, table2);
             // Two entries follow the header. The row byte 0xA0 is 1010 in its upper bits, giving
             // entries 1 0 1, and 0x40 gives 0 1 0; the second stored row is the top one and is
             // expected first.
             reinterpret_cast<BITMAPINFOHEADER*>(f.data())->biClrUsed = 2;
             return f;
         }(),
         3, 2, {0xA0, 0, 0, 0, 0x40, 0, 0, 0},
         BGR({0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x60, 0x50, 0x40, 0x30, 0x20, 0x10, 0x60, 0x50, 0x40})},
        {"4-bit nibbles", FormatBlock(3, 1, 4, BI_RGB, table16), 3, 1, {0x12, 0x30, 0, 0}, BGR({1, 0, 0, 2, 0, 0, 3, 0, 0})},
        {"8-bit, biClrUsed 0 uses 256 entries", FormatBlock(2, 1, 8, BI_RGB, g8), 2, 1, {200, 255, 0, 0},
         BGR({200, 200, 200, 255, 255, 255})},
        {"16-bit 5-5-5", FormatBlock(2, 1, 16, BI_RGB), 2, 1, {0xFF, 0x7F, 0x1F, 0x00}, BGR({255, 255, 255, 255, 0, 0})},
        {"16-bit 5-6-5 bit fields", FormatBlock(1, 1, 16, BI_BITFIELDS, {0xF800, 0x7E0, 0x1F}), 1, 1, {0xE0, 0x07, 0, 0},
         BGR({0, 255, 0})},
        {"24-bit top-down comes out upright", FormatBlock(1, -2, 24, BI_RGB), 1, 2, {1, 2, 3, 0, 4, 5, 6, 0},
         BGR({1, 2, 3, 4, 5, 6})},
        {"24-bit bottom-up", FormatBlock(1, 2, 24, BI_RGB), 1, 2, {1, 2, 3, 0, 4, 5, 6, 0}, BGR({4, 5, 6, 1, 2, 3})},
        {"32-bit plain", FormatBlock(1, 1, 32, BI_RGB), 1, 1, {9, 8, 7, 6}, BGR({9, 8, 7})},
        {"32-bit bit fields 8-8-8 copy bytes", FormatBlock(1, 1, 32, BI_BITFIELDS, masks888), 1, 1, {9, 8, 7, 6},
         BGR({9, 8, 7})},
        {"32-bit bit fields 5-6-5 through the extractors", FormatBlock(1, 1, 32, BI_BITFIELDS, masks565), 1, 1,
         {0x1F, 0xF8, 0x00, 0x00}, BGR({255, 0, 255})},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> format = PaddedFormatCopy(c.format.data(), c.format.size());
        // A top-down target, so a changed row order in the result comes from the format's sign of
        // height and not from the buffer.
        TPicture p(c.width, c.height, false);
        ConvertFrameToRGB24(reinterpret_cast<BITMAPINFOHEADER*>(format.data()), c.pixels.data(), p.Request);
        EXPECT_EQ(p.TopDown(), c.top) << c.what;
    }
    // Run-length coded bitmaps are not converted: nothing is written.
    std::vector<uint8_t> rle = PaddedFormatCopy(FormatBlock(2, 1, 8, BI_RLE8).data(), 40);
    TPicture p(2, 1, false);
    uint8_t px[4] = {};
    ConvertFrameToRGB24(reinterpret_cast<BITMAPINFOHEADER*>(rle.data()), px, p.Request);
    EXPECT_EQ(p.Bytes, std::vector<uint8_t>(p.Bytes.size(), 0xCD));
}

TEST(DecodeVideoFrame, UncompressedDirectIntoTheCallersRowsAndDroppedFrames) {
    // 2x2 24-bit frames: a chunk of exactly the picture, a dropped one, a larger one.
    std::vector<uint8_t> f0 = {1, 1, 1, 2, 2, 2, 0, 0, 3, 3, 3, 4, 4, 4, 0, 0};
    // Has 18 bytes where the picture needs 16; the two trailing 99s must not reach the caller.
    std::vector<uint8_t> f2 = {5, 5, 5, 6, 6, 6, 0, 0, 7, 7, 7, 8, 8, 8, 0, 0, 99, 99};
    TDecoder d(FormatBlock(2, 2, 24, BI_RGB), {f0, {}, f2}, {true, true, true});
    // Bottom-up with padded rows, the very layout of the stored frames, which allows a read
    // without conversion.
    TPicture p(2, 2);
    ASSERT_EQ(Decode(d, p, 0), 0u);
    EXPECT_EQ(d.Source.LastReadInto, p.Bytes.data());  // read straight into the caller's buffer
    EXPECT_EQ(p.Bytes, std::vector<uint8_t>(f0.begin(), f0.end()));
    // Clears the picture so that the dropped frame must deliver it again, instead of leaving what
    // frame 0 had put there.
    std::fill(p.Bytes.begin(), p.Bytes.end(), 0);
    ASSERT_EQ(Decode(d, p, 1), 0u);  // dropped: the picture before
    EXPECT_EQ(p.Bytes, f0);
    ASSERT_EQ(Decode(d, p, 2), 0u);
    EXPECT_EQ(p.Bytes, std::vector<uint8_t>(f2.begin(), f2.begin() + 16));

    // Not laid out like the caller's buffer: converted, rows turned upright.
    TPicture top(2, 2, false);
    // The stored rows hold 1 and 2 at the bottom and 3 and 4 at the top, so a caller who wants the
    // top first gets 3 and 4 first.
    ASSERT_EQ(Decode(d, top, 0), 0u);
    EXPECT_EQ(top.TopDown(), BGR({3, 3, 3, 4, 4, 4, 1, 1, 1, 2, 2, 2}));

    // A chunk shorter than the picture fails that read only.
    TDecoder shortFrames(FormatBlock(2, 2, 24, BI_RGB), {std::vector<uint8_t>(10, 1)}, {true});
    // The chunk has 10 bytes instead of 16. The bottom-up and the top-down target take different
    // ways, direct and converted, and both must refuse it.
    EXPECT_NE(Decode(shortFrames, p, 0), 0u);
    EXPECT_NE(Decode(shortFrames, top, 0), 0u);
    // Empty frames before the first picture are black.
    TDecoder leading(FormatBlock(2, 2, 24, BI_RGB), {{}, f0}, {true, true});
    // There is no earlier chunk to fall back on, so the frame succeeds as 2 × 2 × 3 zero bytes
    // rather than keeping the old contents.
    ASSERT_EQ(Decode(leading, p, 0), 0u);
    EXPECT_EQ(p.TopDown(), std::vector<uint8_t>(12, 0));
    // A top-down source of a short chunk is refused, not read past.
    TDecoder topDown(FormatBlock(2, -2, 24, BI_RGB), {std::vector<uint8_t>(10, 1)}, {true});
    EXPECT_NE(Decode(topDown, top, 0), 0u);
}

class DecodeMPEG4 : public ::testing::Test {
protected:
    static constexpr int Width = TMPEG4Clip::Width, Height = TMPEG4Clip::Height, Frames = TMPEG4Clip::Frames;
    // Makes the clip and ffmpeg's pictures of it anew for each test. The checks on the key frames
    // secure what the jumps in the tests depend on: 8 stands alone, while 9, 10 and 20 can only be
    // decoded by starting from an earlier frame.
    void SetUp() override {
        REQUIRE_FFMPEG();
        TMPEG4Clip clip = MakeMPEG4Clip(Dir.File("m4.avi"));
        Fixture = std::move(clip.Fixture);
        Expected = std::move(clip.Pictures);
        ASSERT_EQ(Expected.size(), size_t(Frames));
        ASSERT_TRUE(Fixture.Keys[8] && !Fixture.Keys[9] && !Fixture.Keys[10] && !Fixture.Keys[20]);
    }
    // Held by pointer because the object must not move. The constructor takes its arguments by
    // value, so one fixture can serve several decoders.
    std::unique_ptr<TDecoder> Decoder() {
        return std::make_unique<TDecoder>(Fixture.Format, Fixture.Frames, Fixture.Keys);
    }
    TTempDir Dir;
    TAVIVideoFixture Fixture;
    std::vector<std::vector<uint8_t>> Expected;
};

TEST_F(DecodeMPEG4, InOrderEachChunkReadOnceAndRandomReadsEqualInOrderReads) {
    auto d = Decoder();
    TPicture p(Width, Height);
    for (int i = 0; i < Frames; ++i) {
        ASSERT_EQ(Decode(*d, p, i), 0u) << i;
        ASSERT_EQ(p.TopDown(), Expected[i]) << "frame " << i;
    }
    EXPECT_TRUE(d->State.ReadingAhead);
    // Reading ahead must not fetch a chunk twice. This is checked before the jumps below, which
    // have to read chunks again.
    EXPECT_EQ(d->Source.Reads.load(), Frames);
    // Covers a return to just after a key frame, the next frame, a leap, a step back, the same
    // frame twice, the first frame and more far jumps. Each must look as it did when read in
    // order.
    for (int frame : {9, 10, 20, 10, 10, 0, 23, 5}) {
        ASSERT_EQ(Decode(*d, p, frame), 0u);
        EXPECT_EQ(p.TopDown(), Expected[frame]) << "frame " << frame;
    }
}

TEST_F(DecodeMPEG4, TopDownCallerAndThirtyTwoBitCodecGoThroughTheConversionBuffer) {
    {
        // This codec delivers 32 bits a pixel, so even a bottom-up caller needs the conversion. It
        // lives in a block of its own to be gone before the next decoder is made, and is declared
        // first so that it outlives the decoder using it.
        TCountingCodec counter(MakeFourCC("XVID"), MakeFourCC("FMP4"), true);
        auto d = Decoder();
        TPicture p(Width, Height);
        for (int i : {0, 1, 7, 3}) {
            ASSERT_EQ(Decode(*d, p, i), 0u);
            EXPECT_EQ(p.TopDown(), Expected[i]) << i;
        }
        EXPECT_EQ(reinterpret_cast<BITMAPINFOHEADER*>(d->State.OutputFormat.data())->biBitCount, 32);
        EXPECT_TRUE(d->State.NeedsConversion);
    }
    auto d = Decoder();
    // Here the rows asked for run top first, which is reason enough to convert.
    TPicture top(Width, Height, false);
    for (int i : {4, 5, 12}) {
        ASSERT_EQ(Decode(*d, top, i), 0u);
        EXPECT_EQ(top.TopDown(), Expected[i]) << i;
    }
}

TEST_F(DecodeMPEG4, ACodecThatRefusesAFrameHandsTheFileToTheFrameDecompressor) {
    TCountingCodec counter(MakeFourCC("XVID"), MakeFourCC("FMP4"));
    auto d = Decoder();
    TPicture p(Width, Height);
    ASSERT_EQ(Decode(*d, p, 3), 0u);
    // The codec is already running after frame 3 and begins to refuse only now. The next call must
    // still return 0 with the right picture, so the switch happens within that one decode.
    counter.FailOpenDrivers();
    ASSERT_EQ(Decode(*d, p, 4), 0u);
    EXPECT_EQ(p.TopDown(), Expected[4]);
    EXPECT_TRUE(d->State.FrameDecompressor);
    // The first codec is out of use from here on, and later frames, forward and back, come from
    // the frame decompressor.
    EXPECT_FALSE(d->State.Started);
    for (int i : {5, 17, 2}) {
        ASSERT_EQ(Decode(*d, p, i), 0u);
        EXPECT_EQ(p.TopDown(), Expected[i]) << i;
    }
}

TEST_F(DecodeMPEG4, Dmb1AndUnknownCodecsGoThroughTheFrameDecompressor) {
    // 'dmb1' is never opened as a codec, even though a decoder for it exists.
    std::string mjpeg = Dir.File("mj.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 3 -c:v mjpeg -vtag dmb1 " + ShellQuote(mjpeg)));
    TAVIVideoFixture f = ReadAVIVideoFixture(mjpeg);
    auto expected = FFmpegPictures(mjpeg, Width * 3 * Height);
    TDecoder d(f.Format, f.Frames, f.Keys);
    // Both are settled while the decoder is being prepared, before any frame is asked for.
    EXPECT_EQ(d.State.Codec, 0u);
    ASSERT_TRUE(d.State.FrameDecompressor);
    TPicture p(Width, Height);
    for (int i : {2, 0, 1}) {
        ASSERT_EQ(Decode(d, p, i), 0u);
        EXPECT_EQ(p.TopDown(), expected[i]) << i;
    }
    std::vector<uint8_t> unknown = Fixture.Format;
    // Only the codec code differs from a format that works. With neither a codec nor a frame
    // decompressor for it, the constructor itself throws.
    reinterpret_cast<BITMAPINFOHEADER*>(unknown.data())->biCompression = MakeFourCC("ZZZZ");
    EXPECT_THROW(TDecoder(unknown, Fixture.Frames, Fixture.Keys), ETempError);
}

namespace {

// Real DV frames, a file holding them as chunks, and ffmpeg's pictures of them.
class DecodeDV : public ::testing::Test {
protected:
    static constexpr int Width = 720, Height = 576;
    static constexpr uint32_t FrameSize = 144000;
    // Keeps the first chunk away from position 0, so that an ignored offset would read the wrong
    // bytes.
    static constexpr uint32_t Lead = 100;  // bytes before the first chunk
    void SetUp() override {
        REQUIRE_FFMPEG();
        Raw = Dir.File("frames.dv");
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=720x576:rate=25 -frames:v 2 -c:v dvvideo -pix_fmt yuv420p -f dv " +
                                   ShellQuote(Raw)));
        std::vector<uint8_t> raw = ReadFileBytes(Raw);
        ASSERT_EQ(raw.size(), 2u * FrameSize);
        std::vector<uint8_t> chunks(Lead, 0);
        // Each chunk is an 8-byte header and a frame, so the first starts at 100 and the second at
        // 100 + 8 + 144000 = 144108. Direct keeps the same frames without headers, for chunks that
        // hold the picture themselves.
        for (int i = 0; i < 2; ++i) {
            PutFourCC(chunks, "00dc");
            PutU32(chunks, FrameSize);
            chunks.insert(chunks.end(), raw.begin() + i * FrameSize, raw.begin() + (i + 1) * FrameSize);
            Direct.emplace_back(raw.begin() + i * FrameSize, raw.begin() + (i + 1) * FrameSize);
        }
        WriteFileBytes(Dir.File("capture.bin"), chunks);
        // The expected pictures for the YUY2 route go through the same conversion as the
        // decoder's, so these tests check the decoding and the route, while the conversion has its
        // own test above.
        for (const auto& y : FFmpegPictures(Raw, Width * 2 * Height, {.PixelFormat = "yuyv422"})) {
            TPicture p(Width, Height);
            BITMAPINFOHEADER f{40, Width, Height, 1, 16, FOURCC_YUY2, 0, 0, 0, 0, 0};
            ConvertYUY2ToRGB24(f, y.data(), p.Request);
            ExpectedYUY2.push_back(p.TopDown());
        }
        ExpectedRGB = FFmpegPictures(Raw, Width * 3 * Height);
        ASSERT_EQ(ExpectedYUY2.size(), 2u);
    }
    // Three 32-bit values, then the path and a closing zero: 13 bytes more than the path is long.
    static std::vector<uint8_t> IPDVRecord(uint32_t offset, const std::string& path) {
        std::vector<uint8_t> r;
        PutU32(r, IPDVReferenceTag);
        PutU32(r, offset);
        PutU32(r, FrameSize);
        r.insert(r.end(), path.begin(), path.end());
        r.push_back(0);
        return r;
    }
    // No such file is written. Its folder and base name are all that the lookup of references
    // needs.
    std::string Avi() const { return Dir.File("movie.avi"); }
    TTempDir Dir;
    std::string Raw;
    std::vector<std::vector<uint8_t>> Direct, ExpectedYUY2, ExpectedRGB;
};

}  // namespace

TEST_F(DecodeDV, CDVCReferencesResolveNextToTheFileAndDecodeThroughYUY2) {
    // The offsets name the chunk's header, not its data. Frame 0 refers to the second chunk and
    // frame 1 to the first, so a decoder that ignored the offset would show the pictures the wrong
    // way round. Frame 2 holds its data directly.
    TDecoder d(FormatBlock(Width, Height, 24, MakeFourCC("cdvc")),
               {CDVCReferenceRecord(Lead + 8 + FrameSize, "C:\\capture\\capture.bin"),
                CDVCReferenceRecord(Lead, "C:\\capture\\capture.bin"), Direct[0],
                CDVCReferenceRecord(Lead, "C:\\elsewhere\\missing.bin")},
               {true, true, true, true}, Avi());
    EXPECT_EQ(d.State.DVKind, 1);
    EXPECT_EQ(d.State.ModeList, (std::vector<int32_t>{0, 1}));
    TPicture p(Width, Height);
    struct Step {
        int frame, picture;
    } steps[] = {{0, 1}, {1, 0}, {2, 0}};
    for (const Step& s : steps) {
        ASSERT_EQ(Decode(d, p, s.frame), 0u) << s.frame;
        EXPECT_TRUE(d.State.YUY2Output);
        EXPECT_EQ(p.TopDown(), ExpectedYUY2[s.picture]) << s.frame;
    }
    // The name is kept as the record gives it, not as it was resolved, and reading frame 2, which
    // has no reference, leaves it in place.
    EXPECT_EQ(d.State.ReferenceName, "C:\\capture\\capture.bin");
    EXPECT_NE(Decode(d, p, 3), 0u);  // the referenced file is nowhere: an empty frame
    // Without the automatic mode the codec's RGB output is used.
    TAVIReadOptions rgb;
    rgb.AutoMode = 0;
    // The same decoder is used again with other options, so the output format has to change
    // between two decodes.
    ASSERT_EQ(Decode(d, p, 0, rgb), 0u);
    EXPECT_FALSE(d.State.YUY2Output);
    EXPECT_EQ(p.TopDown(), ExpectedRGB[1]);
}

TEST_F(DecodeDV, IPDVReferencesAreRewrittenWithTheResolvedPathForTheCodec) {
    std::string moved = Dir.File("movie.dv");  // found as the AVI's name with the record's extension
    // Takes the old name away, leaving movie.dv as the one file that the lookup can find for
    // tape1.dv.
    ASSERT_EQ(std::rename(Raw.c_str(), moved.c_str()), 0);
    // Offsets here point straight at the frame, as the raw file has no chunk headers: 144000 is
    // the second frame.
    TDecoder d(FormatBlock(Width, Height, 24, MakeFourCC("ipdv")),
               {IPDVRecord(FrameSize, "D:\\dv\\tape1.dv"), IPDVRecord(0, "D:\\dv\\tape1.dv"), Direct[1],
                IPDVRecord(0, "D:\\dv\\tape1.avi2")},
               {true, true, true, true}, Avi());
    EXPECT_EQ(d.State.DVKind, 2);
    TPicture p(Width, Height);
    for (auto [frame, picture] : {std::pair{0, 1}, {1, 0}, {2, 1}}) {
        ASSERT_EQ(Decode(d, p, frame), 0u) << frame;
        EXPECT_EQ(p.TopDown(), ExpectedYUY2[picture]) << frame;
    }
    // Looks at the data the codec is given: 12 bytes of values, the resolved path and a closing
    // zero, hence the 13.
    int64_t n = ReadFrameData(d.State, 0);
    EXPECT_EQ(n, int64_t(moved.size()) + 13);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.State.FrameBuffer.data()) + 12), moved);
    // No movie.avi2 exists, so the record keeps its path and the codec gives up. This throws,
    // whereas an unresolved record of the other kind returns an error status.
    EXPECT_THROW(Decode(d, p, 3), ETempError);  // unresolved: the codec cannot read the record
}

// A record may name any path: a pipe is never opened, so the read fails
// instead of waiting for a writer that never comes.
TEST_F(DecodeDV, ReferencesToAPipeFailWithoutBlocking) {
    const std::string pipe = Dir.File("pipe.dv");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    TPicture p(Width, Height);
    // The record holds the full path of something that exists, so it is the type of the file and
    // not a failed lookup that must rule it out. The two kinds then fail differently: this one by
    // status, the other by an exception.
    TDecoder cdvc(FormatBlock(Width, Height, 24, MakeFourCC("cdvc")), {CDVCReferenceRecord(0, pipe)}, {true}, Avi());
    EXPECT_NE(Decode(cdvc, p, 0), 0u);
    TDecoder ipdv(FormatBlock(Width, Height, 24, MakeFourCC("ipdv")), {IPDVRecord(0, pipe)}, {true}, Avi());
    EXPECT_THROW(Decode(ipdv, p, 0), ETempError);
}

TEST(ResolveReferencedPath, CandidatesInOrder) {
    TTempDir dir;
    // The AVI file is not created, since only its folder and base name enter into the lookup.
    std::string avi = dir.File("clip.avi");
    WriteFileText(dir.File("tape.dv"), "x");
    WriteFileText(dir.File("clip.dif"), "x");
    WriteFileText(dir.File("here.bin"), "x");
    struct Case {
        // An empty result means that no candidate fits. Both kinds of slash separate folders, so
        // tape.dv is cut out of "C:\capture\tape.dv" and of "E:/other/tape.dv" alike.
        std::string path, expected;
    } cases[] = {
        {dir.File("here.bin"), dir.File("here.bin")},   // the path itself
        {"C:\\capture\\tape.dv", dir.File("tape.dv")},  // beside the AVI file
        {"E:/other/tape.dv", dir.File("tape.dv")},
        {"C:\\capture\\gone.dif", dir.File("clip.dif")},  // the AVI's own name, other extension
        {"C:\\capture\\gone.xyz", ""},
        {"", ""},
        {"C:\\capture\\pipe.dv", ""},  // only regular files: reading a pipe could block forever
        {dir.Path(), ""},
    };
    // Must exist before the loop: without it the pipe's case would pass merely because nothing was
    // there.
    ASSERT_EQ(mkfifo(dir.File("pipe.dv").c_str(), 0600), 0);
    for (const Case& c : cases) EXPECT_EQ(ResolveReferencedPath(c.path, avi), c.expected) << c.path;
}
