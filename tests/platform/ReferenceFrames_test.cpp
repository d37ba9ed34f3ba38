// The decoder of reference frames through the video compression manager,
// with a picture source of the test's own installed in place of the readers.
#include "platform/vcm/ReferenceFrames.h"
#include "platform/vcm/VCM.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "base/Exceptions.h"
#include "base/Format.h"
#include "support/AVIBuilder.h"
#include "support/AVIFixtures.h"
#include "support/TestSupport.h"

namespace {

// Five pixels of 3 bytes leave one padding byte in each row. A decoder that took rows as tightly
// packed would shift the second row by one byte, and one that wrote whole rows would overwrite the
// padding the tests compare.
constexpr int32_t Width = 5, Height = 3;  // rows of 15 bytes padded to 16
constexpr uint32_t RowBytes = 16;

// Lays out a record as the head followed at once by the path's bytes, with no terminator. The
// length goes into 16 bits, so a path must stay below 65536 bytes.
std::vector<uint8_t> Record(int64_t frame, const std::string& path) {
    ReferenceFrameRecord head{frame, static_cast<uint16_t>(path.size())};
    std::vector<uint8_t> bytes(sizeof head + path.size());
    std::memcpy(bytes.data(), &head, sizeof head);
    if (!path.empty()) std::memcpy(bytes.data() + sizeof head, path.data(), path.size());
    return bytes;
}

// Owns one decoder handle. Copying is deleted because two owners would close the same handle
// twice.
class TCodec {
public:
    TCodec() : Handle(ICOpen(ICTYPE_VIDEO, ReferenceHandler, ICMODE_DECOMPRESS)) {}
    ~TCodec() { Close(); }
    TCodec(const TCodec&) = delete;
    TCodec& operator=(const TCodec&) = delete;
    // May be called before the destructor: the handle is set to 0, so the second call does
    // nothing. A test needs this to see what a decoder reports when it closes.
    void Close() {
        if (Handle) ICClose(Handle);
        Handle = 0;
    }
    // Decodes a record into a bitmap of the given height's orientation.
    LRESULT Decode(std::vector<uint8_t> record, std::vector<uint8_t>& pixels, int32_t height = Height,
                   uint32_t flags = 0, int32_t sourceWidth = Width) {
        BITMAPINFOHEADER in = MakeBitmapHeader(Width, Height, 24, ReferenceCompression);
        in.biWidth = sourceWidth;
        // The size given is that of the bytes actually passed, not the length stated in the
        // record's head, so a record cut short shows as a mismatch between the two.
        in.biSizeImage = uint32_t(record.size());
        BITMAPINFOHEADER out = MakeBitmapHeader(Width, height, 24, BI_RGB);
        return ICDecompress(Handle, flags, &in, record.data(), &out, pixels.data());
    }
    HIC Handle;
};

// Frames of a file as the test source serves them: the pattern of frame
// i + Shift, or, for a file that is itself a reference, the frames of the
// file it names (read through a decoder made in Open, or at the first read).
struct TFakeFile {
    int64_t Frames = 10;
    // The :: is needed: inside the struct the plain name means the member, which would then be
    // initialized from itself.
    int32_t Width = ::Width, Height = ::Height;
    int Shift = 0;
    std::string Names = "";  // a reference file: the path its frames name
    // Moves the making of the nested decoder from the outer decoder's opening of the file to its
    // first read. Nesting has to be noticed at both moments, so the chain test runs with either
    // value.
    bool CodecAtFirstRead = false;
    bool FailReads = false;
};

class TTestSource;

class TFakePictures final : public TReferencePictures {
public:
    // Keeps its own copy of the description, so clearing the source's files later doesn't change
    // pictures that are already open.
    explicit TFakePictures(const TFakeFile& file) : FFile(file) {
        if (!FFile.Names.empty() && !FFile.CodecAtFirstRead) FCodec = std::make_unique<TCodec>();
    }
    int64_t FrameCount() const override { return FFile.Frames; }
    int32_t Width() const override { return FFile.Width; }
    int32_t Height() const override { return FFile.Height; }
    bool ReadFrame(int64_t frame, uint8_t* topRow, ptrdiff_t pitch) override {
        if (FFile.FailReads) return false;
        if (!FFile.Names.empty()) {
            if (!FCodec) FCodec = std::make_unique<TCodec>();
            std::vector<uint8_t> pixels(size_t(RowBytes) * Height(), 0);
            // A failure further down the chain becomes a failed read here, and so travels up one
            // decoder at a time to the outermost one.
            if (FCodec->Decode(Record(frame, FFile.Names), pixels) != ICERR_OK) return false;
            // The nested bitmap is bottom-up while the caller's rows start at the top: for height
            // 3, row 0 is taken from offset 32 and row 2 from offset 0. Only the 15 pixel bytes
            // are copied, which leaves the caller's padding alone.
            for (int y = 0; y < Height(); ++y)
                std::memcpy(topRow + pitch * y, pixels.data() + size_t(RowBytes) * (Height() - 1 - y), size_t(Width()) * 3);
            return true;
        }
        for (int y = 0; y < Height(); ++y)
            for (int x = 0; x < Width(); ++x) PatternPixel(Width(), Height(), frame + FFile.Shift, x, y, topRow + pitch * y + 3 * x);
        return true;
    }

private:
    const TFakeFile FFile;
    std::unique_ptr<TCodec> FCodec;
};

class TTestSource final : public TReferenceFrameSource {
public:
    std::unique_ptr<TReferencePictures> Open(const std::string& path) override {
        // Counted before the lookup, so an attempt that ends in the exception counts too. The "no
        // reader" case relies on this.
        ++Opens[path];
        auto it = Files.find(path);
        if (it == Files.end()) throw Exception("no such test file");
        return std::make_unique<TFakePictures>(it->second);
    }
    void Report(const std::string& text) override { Reports.push_back(text); }

    std::map<std::string, TFakeFile> Files;
    std::map<std::string, int> Opens;
    std::vector<std::string> Reports;
};

// The picture the pattern gives for frame, as a bitmap of this orientation
// holds it; padding bytes are 0xAA as the test put them there.
std::vector<uint8_t> ExpectedBitmap(int64_t frame, int32_t height) {
    std::vector<uint8_t> bitmap(size_t(RowBytes) * Height, 0xAA);
    for (int y = 0; y < Height; ++y) {
        // For height 3 the top picture row lands at byte 32, the last row in memory; for height -3
        // it lands at byte 0.
        size_t row = size_t(height > 0 ? Height - 1 - y : y) * RowBytes;
        for (int x = 0; x < Width; ++x) PatternPixel(Width, Height, frame, x, y, bitmap.data() + row + 3 * x);
    }
    return bitmap;
}

class ReferenceFrames : public ::testing::Test {
protected:
    // The source is installed for the whole process, not for one decoder, so nested decoders use
    // it as well. TearDown removes it again so that no later test meets it; decoders local to a
    // test body are closed by then.
    void SetUp() override { SetReferenceFrameSource(Source); }
    void TearDown() override { SetReferenceFrameSource(nullptr); }

    // A regular file the source knows.
    std::string AddFile(const std::string& name, TFakeFile file = {}) {
        // The file must exist on disk as well as in the source's map, since a missing path fails
        // before the source is asked to open it.
        std::string path = Dir.File(name);
        WriteFileText(path, name);
        Source->Files[path] = file;
        return path;
    }

    TTempDir Dir;
    std::shared_ptr<TTestSource> Source = std::make_shared<TTestSource>();
    // Tests decode into copies of this buffer. The 0xAA fill shows whether a failed decode left
    // the pixels untouched.
    std::vector<uint8_t> Pixels = std::vector<uint8_t>(size_t(RowBytes) * Height, 0xAA);
};

TEST_F(ReferenceFrames, OpensOnlyForItsOwnFourCCInEitherCase) {
    for (FOURCC f : {ReferenceHandler, ReferenceCompression}) {
        HIC hic = ICOpen(ICTYPE_VIDEO, f, ICMODE_DECOMPRESS);
        EXPECT_NE(hic, 0u);
        if (hic) ICClose(hic);
    }
    EXPECT_EQ(OpenReferenceDecoder(MakeFourCC("KOMX")), nullptr);
}

TEST_F(ReferenceFrames, NegotiatesOnly24BitRowsOfItsOwnSize) {
    TCodec codec;
    BITMAPINFOHEADER in = MakeBitmapHeader(Width, Height, 24, ReferenceCompression);
    // Only the sign of the height may differ from the input; another depth, size or compression is
    // refused.
    struct TCase {
        BITMAPINFOHEADER out;
        LRESULT expected;
    } cases[] = {
        {MakeBitmapHeader(Width, Height, 24, BI_RGB), ICERR_OK},
        {MakeBitmapHeader(Width, -Height, 24, BI_RGB), ICERR_OK},
        {MakeBitmapHeader(Width, Height, 32, BI_RGB), ICERR_BADFORMAT},
        {MakeBitmapHeader(Width, Height + 1, 24, BI_RGB), ICERR_BADFORMAT},
        {MakeBitmapHeader(Width, Height, 16, MakeFourCC("YUY2")), ICERR_BADFORMAT},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, uintptr_t(&in), uintptr_t(&c.out)), c.expected)
            << c.out.biBitCount << " bits, height " << c.out.biHeight;
    BITMAPINFOHEADER preferred{};
    ASSERT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_GET_FORMAT, uintptr_t(&in), uintptr_t(&preferred)), ICERR_OK);
    EXPECT_EQ(preferred.biBitCount, 24);
    EXPECT_EQ(preferred.biHeight, Height);
    // 16 bytes times 3 rows is 48: the size includes the padding.
    EXPECT_EQ(preferred.biSizeImage, RowBytes * Height);
    BITMAPINFOHEADER other = MakeBitmapHeader(Width, Height, 24, MakeFourCC("H264"));
    // An input of another compression is refused even when no output format is given.
    EXPECT_EQ(ICSendMessage(codec.Handle, ICM_DECOMPRESS_QUERY, uintptr_t(&other), 0), ICERR_BADFORMAT);
}

TEST_F(ReferenceFrames, WritesTheNamedFrameInTheOutputsRowOrder) {
    const std::string path = AddFile("clip.mp4");
    TCodec codec;
    for (int32_t height : {Height, -Height}) {
        std::vector<uint8_t> pixels(Pixels);
        ASSERT_EQ(codec.Decode(Record(7, path), pixels, height), ICERR_OK);
        EXPECT_EQ(pixels, ExpectedBitmap(7, height)) << "height " << height;
    }
    // A frame that only prepares the next one reads nothing.
    std::vector<uint8_t> pixels(Pixels);
    EXPECT_EQ(codec.Decode(Record(2, path), pixels, Height, ICDECOMPRESS_HURRYUP), ICERR_OK);
    EXPECT_EQ(pixels, Pixels);
    EXPECT_TRUE(Source->Reports.empty());
}

TEST_F(ReferenceFrames, FramesThatCannotBeReadFailWithTheirReason) {
    const std::string clip = AddFile("clip.mp4");
    const std::string small = AddFile("small.mp4", TFakeFile{10, Width - 1, Height});
    const std::string broken = AddFile("broken.mp4", TFakeFile{10, Width, Height, 0, "", false, true});
    const std::string fifo = Dir.File("pipe");
    // Opening a pipe for reading can block until a writer appears, so the decoder has to look at
    // the kind of file before it calls the source. The false in the last column checks that.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = Dir.File("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string missing = Dir.File("gone.mp4");
    const std::string unknown = Dir.File("unknown.bin");
    WriteFileText(unknown, "no reader takes this");

    // The head still states the full length, one byte more than now follows it.
    std::vector<uint8_t> shortPath = Record(0, clip);
    shortPath.pop_back();
    std::vector<uint8_t> noPath = Record(0, "");
    // The last field tells whether the failure comes after the source was asked to open the file.
    // Clip has 10 frames, 0 to 9, so frame 10 is the first one past the end.
    const struct TCase {
        const char* name;
        std::vector<uint8_t> record;
        std::string report;
        bool opens;
    } cases[] = {
        {"missing file", Record(0, missing), Format(SReferenceMissing, missing.c_str()), false},
        {"pipe", Record(0, fifo), Format(SReferenceNotRegular, fifo.c_str()), false},
        {"folder", Record(0, folder), Format(SReferenceNotRegular, folder.c_str()), false},
        {"no reader", Record(0, unknown), Format(SReferenceCannotOpen, unknown.c_str(), "no such test file"), true},
        {"past the end", Record(10, clip), Format(SReferencePastEnd, clip.c_str(), 10LL, 10LL), true},
        {"other size", Record(0, small), Format(SReferenceSizeDiffers, small.c_str(), Width - 1, Height, Width, Height), true},
        {"read fails", Record(4, broken), Format(SReferenceReadFailed, broken.c_str(), 4LL), true},
        {"path cut short", shortPath, SReferenceBadRecord, false},
        {"empty path", noPath, SReferenceBadRecord, false},
        {"negative frame", Record(-1, clip), SReferenceBadRecord, false},
        {"shorter than its head", std::vector<uint8_t>(9, 0), SReferenceBadRecord, false},
    };
    for (const TCase& c : cases) {
        Source->Reports.clear();
        Source->Opens.clear();
        // A fresh decoder for each case: one that lived on could hold back a repeated report or
        // still have the clip open, and the expected counts would no longer hold.
        TCodec codec;
        std::vector<uint8_t> pixels(Pixels);
        EXPECT_EQ(codec.Decode(c.record, pixels), ICERR_ERROR) << c.name;
        EXPECT_EQ(pixels, Pixels) << c.name;
        EXPECT_EQ(Source->Reports, std::vector<std::string>{c.report}) << c.name;
        EXPECT_EQ(!Source->Opens.empty(), c.opens) << c.name;
    }
}

TEST_F(ReferenceFrames, ACauseIsReportedOnceAndTheRestCountedAtClose) {
    const std::string missing = Dir.File("gone.mp4");
    TCodec codec;
    for (int64_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> pixels(Pixels);
        EXPECT_EQ(codec.Decode(Record(i, missing), pixels), ICERR_ERROR);
    }
    // The first of the four failures is reported at once; the other three appear as a number when
    // the decoder closes.
    EXPECT_EQ(Source->Reports.size(), 1u);
    codec.Close();
    ASSERT_EQ(Source->Reports.size(), 2u);
    EXPECT_EQ(Source->Reports[1], Format(SReferenceMoreFailures, 3LL));
}

TEST_F(ReferenceFrames, KeepsAFewInputsOpenAndNoticesWhenOneChanges) {
    std::vector<std::string> paths;
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"}) paths.push_back(AddFile(name));
    TCodec codec;
    auto decode = [&](const std::string& path, int64_t frame) {
        std::vector<uint8_t> pixels(Pixels);
        EXPECT_EQ(codec.Decode(Record(frame, path), pixels), ICERR_OK) << path;
        EXPECT_EQ(pixels, ExpectedBitmap(frame, Height)) << path;
    };
    for (int64_t i = 0; i < 5; ++i) decode(paths[0], i);
    EXPECT_EQ(Source->Opens[paths[0]], 1);

    // Three stay open: after b, c, d the first one is opened again.
    for (int i = 1; i < 4; ++i) decode(paths[size_t(i)], 0);
    // Opening d has pushed out a, leaving b, c and d. Reading d and b again must not open them,
    // while a needs its second opening.
    decode(paths[3], 1);
    decode(paths[1], 1);
    EXPECT_EQ(Source->Opens[paths[1]], 1);
    decode(paths[0], 1);
    EXPECT_EQ(Source->Opens[paths[0]], 2);

    // A file written anew is opened anew; a file that is gone fails.
    WriteFileText(paths[0], "a longer content than before");
    // The new text has another length than the first, so the file differs in size even if both
    // writes get the same time stamp.
    decode(paths[0], 2);
    EXPECT_EQ(Source->Opens[paths[0]], 3);
    ASSERT_EQ(unlink(paths[0].c_str()), 0);
    std::vector<uint8_t> pixels(Pixels);
    // The decoder read this file a moment ago, yet the frame must fail: the path is checked again
    // for each frame, not only when it is opened. The single report also shows that the decodes
    // before it were silent.
    EXPECT_EQ(codec.Decode(Record(3, paths[0]), pixels), ICERR_ERROR);
    EXPECT_EQ(Source->Reports, std::vector<std::string>{Format(SReferenceMissing, paths[0].c_str())});
}

TEST_F(ReferenceFrames, ChainsOfReferencesEndAtTheirDepthAndAtLoops) {
    // file0 names file1 names ... fileN, whose pictures are the pattern shifted by 100.
    auto chain = [&](int links, bool codecAtFirstRead) {
        Source->Files.clear();
        // Built from the end backwards, because each reference needs the path of the next file.
        // With 3 links, the pictures come first, then reference 2 naming them, then reference 1,
        // which is returned.
        std::string next = AddFile("pictures" + std::to_string(links), TFakeFile{10, Width, Height, 100});
        for (int i = links - 1; i >= 1; --i) {
            TFakeFile file;
            file.Names = next;
            file.CodecAtFirstRead = codecAtFirstRead;
            next = AddFile("reference" + std::to_string(links) + "-" + std::to_string(i), file);
        }
        return next;  // what the top decoder's records name
    };
    for (bool codecAtFirstRead : {false, true}) {
        // Links counts the files, including the one with pictures. Each is read by its own
        // decoder, so MaxReferenceDepth files must still work and one more must fail.
        for (int links = 1; links <= MaxReferenceDepth + 1; ++links) {
            Source->Reports.clear();
            const std::string first = chain(links, codecAtFirstRead);
            TCodec codec;
            std::vector<uint8_t> pixels(Pixels);
            const bool deepEnough = links <= MaxReferenceDepth;
            EXPECT_EQ(codec.Decode(Record(3, first), pixels), deepEnough ? ICERR_OK : ICERR_ERROR)
                << links << " files, codec at first read " << codecAtFirstRead;
            if (deepEnough) {
                // Frame 3 plus the shift of 100 gives pattern 103, which only the last file in the
                // chain can supply.
                EXPECT_EQ(pixels, ExpectedBitmap(103, Height)) << links << " files";
            } else {
                ASSERT_FALSE(Source->Reports.empty());
                // The innermost decoder meets the limit and reports first; those around it may add
                // their own failed reads, hence front(). With position 0, rfind matches only at
                // the start, so the path that follows is left open.
                EXPECT_EQ(Source->Reports.front().rfind(Format(SReferenceTooDeep, MaxReferenceDepth, ""), 0), 0u)
                    << Source->Reports.front();
            }
        }

        // a names b, b names a.
        Source->Files.clear();
        Source->Reports.clear();
        // Both paths are needed before either file exists, since each names the other. AddFile
        // later arrives at the same paths from the same names.
        const std::string a = Dir.File("a.avi"), b = Dir.File("b.avi");
        TFakeFile toB, toA;
        toB.Names = b;
        toA.Names = a;
        toB.CodecAtFirstRead = toA.CodecAtFirstRead = codecAtFirstRead;
        AddFile("a.avi", toB);
        AddFile("b.avi", toA);
        TCodec codec;
        std::vector<uint8_t> pixels(Pixels);
        EXPECT_EQ(codec.Decode(Record(0, a), pixels), ICERR_ERROR);
        ASSERT_FALSE(Source->Reports.empty());
        EXPECT_EQ(Source->Reports.front(), Format(SReferenceLoop, (a + " → " + b + " → " + a).c_str()));
    }
}

TEST_F(ReferenceFrames, WithoutASourceFramesFailPlainly) {
    // Takes out the source SetUp installed. The file is still written to disk, so its absence
    // can't be what makes the decode fail.
    SetReferenceFrameSource(nullptr);
    const std::string path = AddFile("clip.mp4");
    TCodec codec;
    std::vector<uint8_t> pixels(Pixels);
    EXPECT_EQ(codec.Decode(Record(0, path), pixels), ICERR_ERROR);
    EXPECT_EQ(pixels, Pixels);
}

}  // namespace
