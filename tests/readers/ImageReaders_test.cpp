/*
 * Writes small BMP and PPM pictures to temporary folders, reads them back through the built-in
 * readers, and compares the bytes. Test pictures and frames share one form: tight rows of blue,
 * green, red bytes, top row first. THandle calls a reader's functions directly through the Readers
 * table, while the fixture's List goes through the plugin list, where a file is matched to a
 * reader first. Expected bytes come from the generated picture, from constants, or from ffmpeg's
 * decoding of the same material. Some checks also need ffmpeg, ImageMagick's convert or the corpus
 * files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/Format.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/BitmapReader.h"
#include "readers/PPMReader.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Bmp = TBuiltinReader<&BitmapReaderDesc>;
using Ppm = TBuiltinReader<&PPMReaderDesc>;

// Top-down blue, green, red rows of a picture that differs per seed.
Bytes Picture(int w, int h, int seed) {
    Bytes p;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The casts keep the low 8 bits, so large seeds wrap instead of failing. With seed 2,
            // the pixel at x 3, y 1 gets blue 83, green 9 and red 9. The first pixel's green
            // equals the seed, so pictures with different seeds below 256 differ.
            p.push_back(static_cast<uint8_t>(seed * 40 + x));
            p.push_back(static_cast<uint8_t>(y * 7 + seed));
            p.push_back(static_cast<uint8_t>(x * y + 3 * seed));
        }
    return p;
}

// A 24-bit bottom-up BMP file.
void WriteBmp(const std::string& path, int w, int h, const Bytes& picture) {
    // BMP rows are padded to a multiple of four bytes: 3 pixels take 9 bytes and need 3 more,
    // while 4 pixels take 12 and need none.
    const int rowBytes = int(DIBStride(w));
    Bytes f = {'B', 'M'};
    // The pixels start at byte 54, after the 14-byte file header and the 40-byte info header, so
    // the file size is 54 plus the padded rows.
    PutU32(f, static_cast<uint32_t>(54 + rowBytes * h));
    PutU32(f, 0);
    PutU32(f, 54);
    // The height is written as a positive number, which in a BMP means that the bottom row is
    // stored first.
    for (uint32_t v : {40u, static_cast<uint32_t>(w), static_cast<uint32_t>(h)}) PutU32(f, v);
    PutU16(f, 1);
    PutU16(f, 24);
    for (uint32_t v : {0u, static_cast<uint32_t>(rowBytes * h), 0u, 0u, 0u, 0u}) PutU32(f, v);
    // The picture is top-down, so its rows are walked backwards to match the positive height in
    // the header. The padding must follow each row, or the later rows would be read from the wrong
    // offset.
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t* row = picture.data() + static_cast<size_t>(y) * w * 3;
        f.insert(f.end(), row, row + w * 3);
        f.resize(f.size() + static_cast<size_t>(rowBytes - w * 3), 0);
    }
    WriteFileBytes(path, f);
}

// A PPM file: the header text, then red, green, blue samples.
void WritePpm(const std::string& path, const std::string& header, const Bytes& picture) {
    Bytes f(header.begin(), header.end());
    // The picture holds blue first and PPM wants red first, so the three bytes are swapped. An
    // empty picture adds nothing and leaves a file that is only its header.
    for (size_t i = 0; i + 2 < picture.size(); i += 3) {
        f.push_back(picture[i + 2]);
        f.push_back(picture[i + 1]);
        f.push_back(picture[i]);
    }
    WriteFileBytes(path, f);
}

// The maximum of 255 means one byte a sample, so the picture's bytes go in unscaled.
void WritePpm(const std::string& path, int w, int h, const Bytes& picture) {
    WritePpm(path, Format("P6\n%d %d\n255\n", w, h), picture);
}

// The size is a parameter so that a test can pose as a caller with a shorter or an unknown record.
// The remaining fields stay zero.
VideoReadRequest Request(uint64_t frame, void* buffer, int32_t pitch, uint32_t size = sizeof(VideoReadRequest)) {
    VideoReadRequest r{};
    r.Size = size;
    r.FrameNumber = frame;
    r.Buffer = buffer;
    r.Pitch = pitch;
    return r;
}

// The functions of one built-in reader, so both readers run the same checks.
struct TReader {
    const char* Name;
    KMOpenFunc Open;
    KMCloseFunc Close;
    KMQueryFileInfoFunc QueryFileInfo;
    KMQueryStreamInfoFunc QueryStreamInfo;
    KMReadFunc Read;
    // Takes a top-down picture whatever row or colour order the file format has, so one expected
    // picture serves both readers.
    void (*Write)(const std::string& path, int w, int h, const Bytes& picture);
    const char* Extension;
};

// The order matters: tests for one format pick BMP as Readers[0] and PPM as Readers[1].
const TReader Readers[] = {
    {"BMP", &Bmp::Open, &Bmp::Close, &Bmp::QueryFileInfo, &Bmp::QueryStreamInfo, &Bmp::Read, &WriteBmp, ".bmp"},
    {"PPM", &Ppm::Open, &Ppm::Close, &Ppm::QueryFileInfo, &Ppm::QueryStreamInfo, &Ppm::Read,
     [](const std::string& path, int w, int h, const Bytes& p) { WritePpm(path, w, h, p); }, ".ppm"},
};

// A handle opened through a reader's functions, closed at the end.
class THandle {
public:
    // The status is kept and not asserted, because many tests expect the open to fail. The reader
    // is held by reference; the entries of Readers outlive any handle made in a test.
    THandle(const TReader& reader, const std::string& path) : FReader(reader) {
        FStatus = reader.Open(path.c_str(), &FHandle);
    }
    ~THandle() {
        // A failed open gave no handle, so there is nothing to close.
        if (FStatus == 0) FReader.Close(FHandle);
    }
    uint32_t Status() const { return FStatus; }
    KMHandle Get() const { return FHandle; }
    VideoStreamInfoRecord Info() const {
        VideoStreamInfoRecord info{};
        // The reader checks Size, so it has to be set before the query. A failed query marks the
        // test as failed but still returns the record.
        info.Size = sizeof info;
        EXPECT_EQ(FReader.QueryStreamInfo(FHandle, KM_STREAM_VIDEO, &info), 0u);
        return info;
    }
    uint64_t Length() const { return Info().Length; }
    // Frame k read top-down into a tight buffer; empty when the read fails.
    Bytes Frame(uint64_t k, int w, int h) const {
        // The 0xCC fill makes bytes that a successful read left unwritten show up as a mismatch,
        // where a zero fill could pass for black.
        Bytes buf(static_cast<size_t>(w) * h * 3, 0xCC);
        VideoReadRequest r = Request(k, buf.data(), w * 3);
        return FReader.Read(FHandle, KM_STREAM_VIDEO, &r) == 0 ? buf : Bytes();
    }

private:
    const TReader& FReader;
    KMHandle FHandle = 0;
    uint32_t FStatus;
};

class ImageReaders : public testing::Test {
protected:
    void SetUp() override {
        // The settings file and the plugin folder both lie in temporary directories made for this
        // test, which keeps a user's own settings and plugins out of the result.
        List = std::make_unique<TKMPluginList>(Registry.File("registry.ini"), Plugins.Path() + "/");
        RegisterBuiltinReaders(*List);
    }
    // Runs before the fixture's members are destroyed, so the list still exists when the readers
    // are taken out of it.
    void TearDown() override { UnregisterBuiltinReaders(*List); }

    // Frame k through the opened file, into a bottom-up buffer as the
    // converter hands it (top row last in memory, negative pitch).
    static Bytes ReadBottomUp(TKMFile& file, uint64_t k) {
        const int w = static_cast<int>(file.VideoInfo().Width), h = static_cast<int>(file.VideoInfo().Height);
        Bytes buf(static_cast<size_t>(w) * h * 3);
        // Buffer points at the last row in memory and the pitch steps back. For 34x22, rows take
        // 102 bytes: row 0 goes to offset 2142 and row 21 to offset 0.
        VideoReadRequest r = Request(k, buf.data() + static_cast<size_t>(h - 1) * w * 3, -w * 3);
        if (file.ReadData(KM_STREAM_VIDEO, &r, nullptr) != 0) return {};
        Bytes topDown;
        // Undoes the bottom-up layout, so the result compares directly with top-down pictures. A
        // failed read returned empty above, which no real frame can equal.
        for (int y = h - 1; y >= 0; --y) topDown.insert(topDown.end(), buf.begin() + y * w * 3, buf.begin() + (y + 1) * w * 3);
        return topDown;
    }

    // Members are destroyed in reverse order, so List goes before the directories that hold its
    // files.
    TTempDir Dir, Registry, Plugins;
    std::unique_ptr<TKMPluginList> List;
};

}  // namespace

TEST_F(ImageReaders, SharedFileConventions) {
    for (const TReader& reader : Readers) {
        SCOPED_TRACE(reader.Name);
        const std::string path = Dir.File(std::string("conv") + reader.Extension);
        reader.Write(path, 3, 2, Picture(3, 2, 1));
        THandle file(reader, path);
        ASSERT_EQ(file.Status(), 0u);
        FileInfoRecord fileInfo{};
        // A record size the reader does not accept must fail the query; the same call succeeds
        // once Size is right.
        fileInfo.Size = 7;
        EXPECT_EQ(reader.QueryFileInfo(file.Get(), &fileInfo), KM_E_FAIL);
        fileInfo.Size = sizeof fileInfo;
        EXPECT_EQ(reader.QueryFileInfo(file.Get(), &fileInfo), 0u);
        EXPECT_EQ(fileInfo.Streams, KM_STREAM_VIDEO);
        VideoStreamInfoRecord video{};
        video.Size = 31;
        EXPECT_EQ(reader.QueryStreamInfo(file.Get(), KM_STREAM_VIDEO, &video), KM_E_FAIL);
        AudioStreamInfoRecord audio{};
        audio.Size = sizeof audio;
        EXPECT_EQ(reader.QueryStreamInfo(file.Get(), KM_STREAM_AUDIO, &audio), KM_E_FAIL);
        // Replaces the whole record, including the wrong Size set for the refused query.
        video = file.Info();
        EXPECT_EQ(uint64_t{video.Length}, 1u);
        // Still pictures carry no frame rate, so the reader reports zero for both and callers must
        // not divide by them.
        EXPECT_EQ(video.Rate, 0u);
        EXPECT_EQ(video.Scale, 0u);
        EXPECT_EQ(video.Width, 3u);
        EXPECT_EQ(video.Height, 2u);
        EXPECT_EQ(video.BitCount, 24u);

        // Requests are checked before any file is read: a refused one leaves the buffer alone.
        Bytes buf(18, 0xCC);
        // The buffer holds 2 rows of 9 bytes, hence the pitch of 9. The shorter sizes 16 and 24
        // are accepted and 25 is refused, so Size is not simply compared with an upper limit.
        // Frame ~0ull is -1 when taken as signed.
        struct Case {
            const char* name;
            VideoReadRequest request;
            uint32_t streamType;
            uint32_t status;
        } cases[] = {
            {"Size 16", Request(0, buf.data(), 9, 16), KM_STREAM_VIDEO, 0},
            {"Size 24", Request(0, buf.data(), 9, 24), KM_STREAM_VIDEO, 0},
            {"Size 25", Request(0, buf.data(), 9, 25), KM_STREAM_VIDEO, KM_E_FAIL},
            {"Pitch 0", Request(0, buf.data(), 0), KM_STREAM_VIDEO, KM_E_FAIL},
            {"null Buffer", Request(0, nullptr, 9), KM_STREAM_VIDEO, KM_E_FAIL},
            {"frame past the end", Request(1, buf.data(), 9), KM_STREAM_VIDEO, KM_E_FAIL},
            {"negative frame", Request(~0ull, buf.data(), 9), KM_STREAM_VIDEO, KM_E_FAIL},
            {"audio stream", Request(0, buf.data(), 9), KM_STREAM_AUDIO, KM_E_FAIL},
        };
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Refilled for each case, or the picture left by an earlier successful read would hide
            // a refused request that wrote to the buffer.
            std::fill(buf.begin(), buf.end(), 0xCC);
            EXPECT_EQ(reader.Read(file.Get(), c.streamType, &c.request), c.status);
            // Checks both directions: a success must deliver the full picture and a refusal must
            // not.
            EXPECT_EQ(buf == Picture(3, 2, 1), c.status == 0);
            if (c.status != 0) {
                EXPECT_EQ(buf, Bytes(18, 0xCC));
            }
        }
        EXPECT_EQ(reader.Read(file.Get(), KM_STREAM_VIDEO, nullptr), KM_E_FAIL);
    }
}

TEST_F(ImageReaders, SequencesWrittenByFFmpegReadBackExactly) {
    REQUIRE_FFMPEG();
    const std::string pictures = "testsrc=size=34x22:rate=25", six = " -frames:v 6";
    const std::string reference = FFmpegOutput(pictures, six + " -f rawvideo -pix_fmt bgr24", "-f lavfi");
    // A row of 34 pixels takes 102 bytes, not a multiple of four, so the BMP files have row
    // padding that must not reach the frame.
    const size_t frameBytes = 34 * 22 * 3;
    // Stops here if ffmpeg gave too little, since substr below throws when its start lies past the
    // end.
    ASSERT_EQ(reference.size(), 6 * frameBytes);
    for (const char* ext : {"bmp", "ppm"}) {
        SCOPED_TRACE(ext);
        std::string pattern = Dir.File(std::string("scan%04d.") + ext);
        // ffmpeg fills in the number itself: starting at 7, six frames become scan0007 to
        // scan0012. Opening the first must therefore count 6.
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i " + pictures + six + " -start_number 7 " + ShellQuote(pattern)));
        auto file = List->OpenFile(Dir.File(std::string("scan0007.") + ext), 3);
        // Shows that the list chose the built-in reader; another plugin could return the same
        // pixels.
        EXPECT_STREQ(file->Plugin().Info.Description, std::string(ext) == "bmp" ? "Bitmap File Reader" : "PPM File Reader");
        EXPECT_EQ(file->FileInfo().Streams, KM_STREAM_VIDEO);
        EXPECT_EQ(uint64_t{file->VideoInfo().Length}, 6u);
        EXPECT_EQ(file->VideoInfo().Width, 34u);
        EXPECT_EQ(file->VideoInfo().Height, 22u);
        for (uint64_t k = 0; k < 6; ++k) {
            Bytes frame = ReadBottomUp(*file, k);
            EXPECT_TRUE(std::string(frame.begin(), frame.end()) == reference.substr(k * frameBytes, frameBytes))
                << "frame " << k;
        }
        // Frames count from 0, so 6 is the first one past the end.
        EXPECT_TRUE(ReadBottomUp(*file, 6).empty());
    }
}

TEST_F(ImageReaders, BitmapKindsReadAs24BitRows) {
    REQUIRE_FFMPEG();
    // A 5-6-5 file written by ffmpeg, and the BMP suite's run-length coded one.
    const std::string rgb565 = Dir.File("bars565.bmp");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i smptebars=size=40x30 -frames:v 1 -pix_fmt rgb565le " + ShellQuote(rgb565)));
    struct Case {
        std::string path;
        std::string expected;
    };
    // ffmpeg is asked for the 16-bit pixels as they are, and the widening to 24 bits is done by
    // the test helper, so ffmpeg's own widening does not decide the expected bytes.
    std::vector<Case> cases = {{rgb565, WidenRGB16ToBGR24(FFmpegVideo(rgb565, {.PixelFormat = "rgb565le"}), true)}};
    std::string rle = CorpusPath("bmp/bmpsuite/g/pal8rle.bmp");
    // Without the corpus the run-length case is left out and the 5-6-5 case still runs.
    if (!rle.empty()) cases.push_back({rle, FFmpegVideo(rle)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A failed read gives an empty frame, which would equal an empty expected string and pass.
        ASSERT_FALSE(c.expected.empty());
        THandle file(Readers[0], c.path);
        ASSERT_EQ(file.Status(), 0u);
        VideoStreamInfoRecord info = file.Info();
        Bytes frame = file.Frame(0, static_cast<int>(info.Width), static_cast<int>(info.Height));
        EXPECT_TRUE(std::string(frame.begin(), frame.end()) == c.expected);
    }
}

TEST_F(ImageReaders, NumberedSequenceRules) {
    for (const TReader& reader : Readers) {
        SCOPED_TRACE(reader.Name);
        TTempDir dir;
        auto write = [&](const std::string& name, int seed, int w = 4, int h = 3) {
            reader.Write(dir.File(name + reader.Extension), w, h, Picture(w, h, seed));
        };
        auto open = [&](const std::string& name) { return std::make_unique<THandle>(reader, dir.File(name + reader.Extension)); };

        // A name without a number stands alone: photo1 is not taken as its second frame.
        write("photo", 1);
        write("photo1", 2);
        auto photo = open("photo");
        ASSERT_EQ(photo->Status(), 0u);
        EXPECT_EQ(photo->Length(), 1u);
        EXPECT_EQ(photo->Frame(0, 4, 3), Picture(4, 3, 1));
        EXPECT_TRUE(photo->Frame(1, 4, 3).empty());

        // The seed equals the file's number, so a frame's pixels tell which file was read. Frame 5
        // counted from scan0007 is scan0012, with seed 12.
        for (int i = 7; i <= 12; ++i) write(Format("scan%04d", i), i);
        auto scan = open("scan0007");
        EXPECT_EQ(scan->Length(), 6u);
        EXPECT_EQ(scan->Frame(5, 4, 3), Picture(4, 3, 12));

        // Unpadded numbers may grow a digit within one sequence: after 9 comes 10, giving 11
        // frames from 0.
        for (int i = 0; i <= 10; ++i) write(std::to_string(i), i);
        auto numbers = open("0");
        EXPECT_EQ(numbers->Length(), 11u);
        EXPECT_EQ(numbers->Frame(10, 4, 3), Picture(4, 3, 10));

        // The number has 14 digits. The reader refuses the file outright and does not open it as a
        // single picture.
        write("IMG_20230101123456", 1);
        EXPECT_EQ(open("IMG_20230101123456")->Status(), KM_E_FAIL);

        // A later file of another size fails that frame's read only.
        write("size1", 1);
        write("size2", 2, 5, 3);
        write("size3", 3);
        auto sizes = open("size1");
        EXPECT_EQ(sizes->Length(), 3u);
        // The file is 5x3 while the sequence has the 4x3 of its first file. It still counts
        // towards the length, and frame 2 after it stays readable.
        EXPECT_TRUE(sizes->Frame(1, 4, 3).empty());
        EXPECT_EQ(sizes->Frame(2, 4, 3), Picture(4, 3, 3));

        // A missing file inside the counted range is noticed when read.
        write("gap1", 1);
        write("gap3", 3);
        write("gap6", 6);  // counted through the probe of 1 + 5
        auto gap = open("gap1");
        EXPECT_EQ(gap->Length(), 6u);
        // Frame 1 would be gap2, which does not exist. Frame 5 is gap6, so the missing files do
        // not shift the later ones.
        EXPECT_TRUE(gap->Frame(1, 4, 3).empty());
        EXPECT_EQ(gap->Frame(5, 4, 3), Picture(4, 3, 6));

        // Percent signs in the folder and the name are plain characters.
        std::string odd = dir.File("50%d%s%n");
        mkdir(odd.c_str(), 0755);
        for (int i = 1; i <= 3; ++i)
            reader.Write(odd + Format("/100%%_%%s%02d", i) + reader.Extension, 4, 3, Picture(4, 3, i));
        // Format turns each doubled percent sign into one, so the files are 100%_%s01 to 03. Were
        // the path used as a format string, %d and %s would be replaced and the later files not
        // found.
        THandle percent(reader, odd + "/100%_%s01" + reader.Extension);
        ASSERT_EQ(percent.Status(), 0u);
        EXPECT_EQ(percent.Length(), 3u);
        EXPECT_EQ(percent.Frame(2, 4, 3), Picture(4, 3, 3));
    }
}

TEST_F(ImageReaders, TheListRefusesWhatNoReaderOpens) {
    // A picture the BMP reader leaves (its number is too long) is still a
    // picture: the general reader, tried last, takes it.
    WriteBmp(Dir.File("IMG_20230101123456.bmp"), 2, 2, Picture(2, 2, 1));
    EXPECT_EQ(List->OpenFile(Dir.File("IMG_20230101123456.bmp"), 3)->Plugin().Name, "DSHOW");
    // The extension is not enough to open a file. Text is refused by the general reader too, and
    // the list then throws.
    WriteFileText(Dir.File("text.bmp"), "not a picture");
    EXPECT_THROW(List->OpenFile(Dir.File("text.bmp"), 3), EKMFileError);
}

// The reader takes a narrower header than the PPM format allows: spaces and line feeds separate
// the values, but tabs, carriage returns and comment lines are refused.
TEST_F(ImageReaders, PPMHeaderTokens) {
    const Bytes picture = Picture(2, 1, 5);
    struct Case {
        const char* name;
        std::string header;
        bool opens;
    } cases[] = {
        {"line feeds", "P6\n2 1\n255\n", true},
        {"spaces only", "P6 2 1 255 ", true},
        {"CR LF line ends", "P6\r\n2 1\r\n255\r\n", false},
        {"tabs", "P6\t2\t1\t255\n", false},
        {"comment line", "P6\n# made here\n2 1\n255\n", false},
        {"plain P3", "P3\n2 1\n255\n", false},
        {"greyscale P5", "P5\n2 1\n255\n", false},
        {"negative width", "P6\n-2 1\n255\n", false},
        {"zero height", "P6\n2 0\n255\n", false},
        {"maximum not a number", "P6\n2 1\nx\n", false},
        {"maximum value 0", "P6\n2 1\n0\n", false},
        {"maximum value 65536", "P6\n2 1\n65536\n", false},
        {"header cut short", "P6\n2 1\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDir dir;
        // Two bytes a sample for the refused maximum 65536, so a short file is not why it fails.
        Bytes pixels = picture;
        // Doubles the 6 pixel bytes to 12. The headers that open therefore also show that bytes
        // after the picture are tolerated.
        pixels.insert(pixels.end(), picture.begin(), picture.end());
        // The short header gets no pixels, so the file really ends where the maximum value would
        // stand.
        WritePpm(dir.File("t.ppm"), c.header, std::string(c.name) == "header cut short" ? Bytes() : pixels);
        THandle file(Readers[1], dir.File("t.ppm"));
        EXPECT_EQ(file.Status() == 0, c.opens);
        if (file.Status() == 0) {
            EXPECT_EQ(file.Frame(0, 2, 1), picture);
        }
    }
}

TEST_F(ImageReaders, ShortPixelDataIsRefused) {
    for (const TReader& reader : Readers) {
        SCOPED_TRACE(reader.Name);
        TTempDir dir;
        auto cut = [&](const std::string& path) {
            Bytes b = ReadFileBytes(path);
            // Keeps the erase below within the data. A failure here leaves only the lambda, not
            // the test.
            ASSERT_GT(b.size(), 4u);
            b.erase(b.end() - 4, b.end());
            WriteFileBytes(path, b);
        };
        // Width 4 makes BMP rows exactly 12 bytes with no padding, so the 4 bytes cut off are
        // pixels in both formats. At width 3, three of them would be padding.
        reader.Write(dir.File(std::string("f1") + reader.Extension), 4, 3, Picture(4, 3, 1));
        reader.Write(dir.File(std::string("f2") + reader.Extension), 4, 3, Picture(4, 3, 2));
        cut(dir.File(std::string("f2") + reader.Extension));
        THandle sequence(reader, dir.File(std::string("f1") + reader.Extension));
        ASSERT_EQ(sequence.Status(), 0u);
        // Later files are counted without checking their pixels, so the short one is part of the
        // length and fails only when its frame is read.
        EXPECT_EQ(sequence.Length(), 2u);
        EXPECT_EQ(sequence.Frame(0, 4, 3), Picture(4, 3, 1));
        EXPECT_TRUE(sequence.Frame(1, 4, 3).empty());
        // A first file without its pixels is not opened, so nobody allocates frames for it.
        THandle first(reader, dir.File(std::string("f2") + reader.Extension));
        EXPECT_EQ(first.Status(), KM_E_FAIL);
    }
    TTempDir dir;
    // The header claims 300,000,000 bytes of pixels and the file has 6.
    WritePpm(dir.File("big.ppm"), "P6\n10000 10000\n255\n", Picture(2, 1, 1));
    EXPECT_EQ(THandle(Readers[1], dir.File("big.ppm")).Status(), KM_E_FAIL);
}

TEST_F(ImageReaders, PPMFrameSizeBeyond32BitsIsRefused) {
    // The pixels are all there (a sparse file), but a 24-bit frame of that size cannot be represented.
    const std::string header = "P6\n50000 50000\n255\n";
    const std::string path = Dir.File("huge.ppm");
    WriteFileText(path, header);
    // The ull on the first factor makes the whole product 64-bit; 50000 * 50000 alone overflows an
    // int. The result is 7,500,000,000 bytes, above the 4,294,967,296 that 32 bits can count.
    std::filesystem::resize_file(path, header.size() + 50000ull * 50000 * 3);
    EXPECT_EQ(THandle(Readers[1], path).Status(), KM_E_FAIL);
    // The same header with a representable size opens.
    const std::string fitsHeader = "P6\n20000 20000\n255\n";
    const std::string fits = Dir.File("fits.ppm");
    WriteFileText(fits, fitsHeader);
    // These 1,200,000,000 bytes fit even a signed 32-bit size. The file is only opened, so the
    // test needs no frame buffer that large.
    std::filesystem::resize_file(fits, fitsHeader.size() + 20000ull * 20000 * 3);
    THandle file(Readers[1], fits);
    EXPECT_EQ(file.Status(), 0u);
}

TEST_F(ImageReaders, PPMCorpusFiles) {
    std::string folder = CorpusPath("ppm");
    if (folder.empty()) GTEST_SKIP() << "corpus not present";
    REQUIRE_FFMPEG();
    for (const char* name : {"hopper_8bit.ppm", "fc_rgb-3c-8b.ppm", "fc_testorig.ppm", "fc_stawamuschief.pnm",
                             "fc_goldenears.pnm"}) {
        SCOPED_TRACE(name);
        THandle file(Readers[1], folder + "/" + name);
        ASSERT_EQ(file.Status(), 0u);
        VideoStreamInfoRecord info = file.Info();
        Bytes frame = file.Frame(0, static_cast<int>(info.Width), static_cast<int>(info.Height));
        EXPECT_TRUE(std::string(frame.begin(), frame.end()) == FFmpegVideo(folder + "/" + name));
    }
    // Maximum value 1: red 1 is full red.
    THandle tiny(Readers[1], folder + "/small_ppmb_1x1_maxval1.ppm");
    ASSERT_EQ(tiny.Status(), 0u);
    // The single pixel is blue, green, red, so full red is the last byte.
    EXPECT_EQ(tiny.Frame(0, 1, 1), (Bytes{0, 0, 255}));
    // Files ending in .pnm are both accepted above and refused here: the content decides, not the
    // extension.
    for (const char* name : {"exiftool_PPM.ppm", "hopper.pnm", "hopper_8bit_plain.ppm", "negative_size.ppm",
                             "not_p6/fc_small_1x1.pnm", "not_p6/hopper_16bit.pgm", "not_p6/hopper_1bit.pbm",
                             "not_p6/hopper_8bit.pgm"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(THandle(Readers[1], folder + "/" + name).Status(), KM_E_FAIL);
    }
}

namespace {

// The largest difference between two pictures of equal size, in sample steps.
int LargestDifference(const Bytes& a, const std::string& b) {
    // Samples differ by at most 255, so 256 fails whatever tolerance the caller allows. This also
    // catches a failed read, which gives an empty frame.
    if (a.size() != b.size()) return 256;
    int largest = 0;
    // char may be signed, and then a sample of 200 would count as -56 without the cast to uint8_t.
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(int(a[i]) - int(uint8_t(b[i]))));
    return largest;
}

bool HaveImageMagick() {
    std::string out;
    // The output is searched too, because a different program named convert could also exit with
    // 0.
    return RunCommand("convert -version 2>/dev/null", &out) == 0 && out.find("ImageMagick") != std::string::npos;
}

}  // namespace

TEST_F(ImageReaders, PPMSamplesScaledByTheMaximumValueAsFFmpegDecodesThem) {
    REQUIRE_FFMPEG();
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert not installed";
    constexpr int W = 48, H = 24;
    const std::string wide = Dir.File("wide.ppm");
    // PPM stores two-byte samples high byte first, hence rgb48be. The other depths are made from
    // this file.
    ASSERT_TRUE(MakeWithFFmpeg(Format("-f lavfi -i testsrc2=size=%dx%d -frames:v 1 -pix_fmt rgb48be %s", W, H,
                                      ShellQuote(wide).c_str())));
    struct Case {
        int depth;  // ImageMagick's -depth; 16 is the ffmpeg command's file itself
        const char* maximum;
    } cases[] = {{1, "1"}, {4, "15"}, {8, "255"}, {12, "4095"}, {16, "65535"}};
    // Each maximum is 2 to the depth, minus 1. The first three use one byte a sample and the last
    // two use two, so both sample sizes are covered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maximum);
        std::string path = wide;
        if (c.depth != 16) {
            path = Dir.File(Format("depth%d.ppm", c.depth));
            ASSERT_EQ(RunCommand(Format("convert %s -depth %d ppm:%s", ShellQuote(wide).c_str(), c.depth,
                                        ShellQuote(path).c_str())),
                      0);
        }
        const Bytes file = ReadFileBytes(path);
        const std::string header = Format("P6\n%d %d\n%s\n", W, H, c.maximum);
        ASSERT_GT(file.size(), header.size());
        // Confirms that the tool wrote the intended maximum; a file with another one would test a
        // different scaling. The size check before it keeps the range inside the file.
        ASSERT_EQ(std::string(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(header.size())), header);
        THandle ppm(Readers[1], path);
        ASSERT_EQ(ppm.Status(), 0u);
        // One step is allowed for rounding: 2048 of 4095 scales to 127.53, which may become 127 or
        // 128.
        EXPECT_LE(LargestDifference(ppm.Frame(0, W, H), FFmpegVideo(path)), 1);
    }
}

TEST_F(ImageReaders, PPMSampleAboveTheMaximumIsFullIntensity) {
    struct Case {
        const char* name;
        std::string header;
        Bytes samples;  // red, green, blue as the file has them
        Bytes expected;  // blue, green, red
    } cases[] = {
        {"one byte", "P6\n1 1\n15\n", {0, 16, 255}, {255, 255, 0}},
        {"two bytes", "P6\n1 1\n4095\n", {0x00, 0x00, 0x10, 0x00, 0xFF, 0xFF}, {255, 255, 0}},
    };
    // With maximum 15, a sample of 16 would scale to 272 and wrap to 16 in a byte, so it has to be
    // held at 255. In the two-byte case 0x1000 is 4096, one above the maximum. Red is 0 in both,
    // so it ends up last in the expected bytes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f(c.header.begin(), c.header.end());
        f.insert(f.end(), c.samples.begin(), c.samples.end());
        WriteFileBytes(Dir.File("over.ppm"), f);
        THandle ppm(Readers[1], Dir.File("over.ppm"));
        ASSERT_EQ(ppm.Status(), 0u);
        EXPECT_EQ(ppm.Frame(0, 1, 1), c.expected);
    }
}
