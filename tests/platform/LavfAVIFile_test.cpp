// The reading side of the AVI-file library, checked against ffprobe's packets
// and ffmpeg's copy of the streams, on files made by ffmpeg, byte-level
// fixtures and the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/avifile/AVIFile.h"
#include "support/AVIBuilder.h"
#include "support/AudioFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"
#include "support/VideoFixtures.h"

namespace {

// Holds the library initialised for the test's duration.
struct TLibraryUse {
    // Inits are counted, as the first test below shows with AVIFileInitCount, so each one made
    // here is paired with one AVIFileExit.
    TLibraryUse() { AVIFileInit(); }
    ~TLibraryUse() { AVIFileExit(); }
};

// The result is empty when the open fails, so callers test the pointer itself. The HRESULT goes to
// status on success as well as on failure, for tests that want the exact code.
TComPtr<IAVIFile> OpenFile(const std::string& path, HRESULT* status = nullptr) {
    TComPtr<IAVIFile> file;
    const HRESULT hr = AVIFileOpenA(file.Put(), path.c_str(), OF_SHARE_DENY_WRITE, nullptr);
    if (status) *status = hr;
    return file;
}

// A type of 0 numbers the streams of all types together, otherwise n counts within the type.
// Anything but S_OK gives an empty pointer, so a missing stream can be tested with a plain if.
TComPtr<IAVIStream> GetStream(IAVIFile* file, FOURCC type, LONG n = 0) {
    TComPtr<IAVIStream> stream;
    if (file->GetStream(stream.Put(), type, n) != S_OK) stream.Reset();
    return stream;
}

// A failed Info is recorded but does not stop the caller, which then goes on with a zeroed
// structure.
AVISTREAMINFOW InfoOf(IAVIStream* stream) {
    AVISTREAMINFOW info{};
    EXPECT_EQ(stream->Info(&info, sizeof info), S_OK);
    return info;
}

// Reading takes two calls: with no buffer ReadFormat only reports the size, then the same variable
// goes back in as the capacity of the buffer made from it.
std::vector<uint8_t> FormatOf(IAVIStream* stream) {
    LONG size = 0;
    EXPECT_EQ(stream->ReadFormat(0, nullptr, &size), S_OK);
    std::vector<uint8_t> format(static_cast<size_t>(size));
    EXPECT_EQ(stream->ReadFormat(0, format.data(), &size), S_OK);
    return format;
}

// One frame's chunk; empty for a dropped frame.
std::vector<uint8_t> ReadFrame(IAVIStream* stream, LONG position) {
    // Starting at -1 tells an untouched output apart from a real count of 0, which is what a
    // dropped frame gives.
    LONG bytes = -1, samples = -1;
    EXPECT_EQ(stream->Read(position, 1, nullptr, 0, &bytes, &samples), S_OK);
    // If Read fails and leaves -1, the clamp makes that an empty vector; cast directly to size_t
    // it would ask for an enormous one.
    std::vector<uint8_t> data(static_cast<size_t>(std::max<LONG>(bytes, 0)));
    // A dropped frame has a size of 0, so there is nothing to fetch, and its sample count is not
    // checked.
    if (!data.empty()) {
        EXPECT_EQ(stream->Read(position, 1, data.data(), bytes, &bytes, &samples), S_OK);
        EXPECT_EQ(samples, 1);
    }
    return data;
}

// Start and count are in blocks, not bytes: 3000 blocks of 4 bytes need a buffer of 12000. The
// whole range must lie inside the stream, since a read cut short at the end fails the check on
// samples.
std::vector<uint8_t> ReadBlocks(IAVIStream* stream, LONG start, LONG count, uint32_t blockBytes) {
    std::vector<uint8_t> data(size_t(count) * blockBytes);
    LONG bytes = 0, samples = 0;
    EXPECT_EQ(stream->Read(start, count, data.data(), LONG(data.size()), &bytes, &samples), S_OK);
    EXPECT_EQ(samples, count);
    EXPECT_EQ(size_t(bytes), data.size());
    return data;
}

// The demuxer's packets of one stream and their data, exactly as stored.
std::vector<TFFprobePacket> ProbePackets(const std::string& path, const std::string& stream) {
    return FFprobePackets(path, stream, true);
}
std::vector<uint8_t> CopyStreamData(const std::string& path, const std::string& stream) {
    return AsBytes(FFmpegStreamCopy(path, stream, true));
}

// Every frame of the first video stream agrees with ffprobe's packets and ffmpeg's copy.
void ExpectVideoMatchesFFmpeg(IAVIStream* video, const std::string& path) {
    const AVISTREAMINFOW info = InfoOf(video);
    const std::vector<TFFprobePacket> packets = ProbePackets(path, "v:0");
    // Collects the chunks in order, so that the data can be compared as one run after the sizes,
    // times and key flags were compared one by one.
    std::vector<uint8_t> ours;
    size_t next = 0;
    for (LONG p = 0; p < LONG(info.dwLength); ++p) {
        const std::vector<uint8_t> frame = ReadFrame(video, p);
        // ffprobe lists no packet for a dropped frame, so next stays where it is while p moves on.
        // With sizes 10, 0, 12 the frame at position 2 is packet 1, and that packet's Dts must
        // still be 2.
        if (frame.empty()) continue;
        // Must stop here, because packets[next] below would read past the end. The assertion
        // leaves only this helper; the calling test carries on.
        ASSERT_LT(next, packets.size()) << path << " frame " << p;
        EXPECT_EQ(packets[next].Dts, p) << path;
        EXPECT_EQ(packets[next].Size, frame.size()) << path << " frame " << p;
        // A backward key search that lands on its own starting position means that the frame is
        // itself a key frame.
        EXPECT_EQ(video->FindSample(p, FIND_KEY | FIND_PREV) == p, packets[next].Key) << path << " frame " << p;
        ++next;
        ours.insert(ours.end(), frame.begin(), frame.end());
    }
    // Catches packets the stream never delivered; the loop alone notices only frames too many.
    EXPECT_EQ(next, packets.size()) << path;
    EXPECT_TRUE(ours == CopyStreamData(path, "v:0")) << path;
}

// The audio blocks are the stream's bytes as ffmpeg copies them, cut to whole
// blocks; audio stored a codec frame a chunk has a chunk a position (sample
// size 0): each is one of ffprobe's packets.
void ExpectAudioMatchesFFmpeg(IAVIStream* audio, const std::string& path) {
    const AVISTREAMINFOW info = InfoOf(audio);
    const std::vector<uint8_t> copied = CopyStreamData(path, "a:0");
    // A sample size of 0 marks audio addressed by chunk. ReadFrame can then serve it as it serves
    // video, one position at a time.
    if (info.dwSampleSize == 0) {
        std::vector<TFFprobePacket> packets = ProbePackets(path, "a:0");
        // A packet without data takes no position in such an audio stream, so it must go before
        // the count is compared with dwLength and before p is used as an index.
        std::erase_if(packets, [](const TFFprobePacket& p) { return p.Size == 0; });
        ASSERT_EQ(info.dwLength, packets.size()) << path;
        std::vector<uint8_t> ours;
        for (LONG p = 0; p < LONG(info.dwLength); ++p) {
            const std::vector<uint8_t> packet = ReadFrame(audio, p);
            EXPECT_EQ(packet.size(), packets[size_t(p)].Size) << path << " packet " << p;
            // With FIND_SIZE the search returns the byte size of the chunk it finds instead of its
            // position.
            EXPECT_EQ(audio->FindSample(p, FIND_ANY | FIND_PREV | FIND_SIZE), LONG(packet.size())) << path;
            ours.insert(ours.end(), packet.begin(), packet.end());
        }
        EXPECT_TRUE(ours == copied) << path;
        return;
    }
    // The integer division drops an incomplete block at the end: 161 bytes of 2-byte blocks count
    // as 80.
    EXPECT_EQ(info.dwLength, copied.size() / info.dwSampleSize) << path;
    if (info.dwLength == 0) return;
    const std::vector<uint8_t> ours = ReadBlocks(audio, 0, LONG(info.dwLength), info.dwSampleSize);
    // Compares over the length of ours only, so the bytes of an incomplete last block in ffmpeg's
    // copy are left out.
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), copied.begin())) << path;
}

// Library is a member of the base, so it is destroyed after the files and streams that a derived
// fixture or a test body holds; those are released while the library is still initialised.
class LavfAVIFile : public ::testing::Test {
protected:
    TLibraryUse Library;
    TTempDir Dir;
};

}  // namespace

// Drops the init count to zero, sees an open refused, then sees one init make the same file open.
// The file is valid throughout, so only the count can explain the difference.
TEST(LavfAVIFileInit, NothingOpensBeforeAVIFileInit) {
    TTempDir dir;
    TAVIBuilder b;
    b.Streams.push_back({"vids", "MJPG", 1, 25, 0, BitmapFormat(8, 8, 24, MakeFourCC("MJPG"))});
    b.Chunks.push_back({0, {1, 2, 3}});
    WriteFileBytes(dir.File("a.avi"), b.Build());

    // Inits made elsewhere in the process would keep the library alive. They are all undone here
    // and the same number is restored at the end, so that other tests find the count as it was.
    const int uses = AVIFileInitCount();
    for (int i = 0; i < uses; ++i) AVIFileExit();
    HRESULT hr = S_OK;
    EXPECT_FALSE(OpenFile(dir.File("a.avi"), &hr));
    EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
    AVIFileInit();
    // The opened file is a temporary and is released within this statement, before the AVIFileExit
    // that matches the single init.
    EXPECT_TRUE(OpenFile(dir.File("a.avi"), &hr));
    EXPECT_EQ(hr, S_OK);
    AVIFileExit();
    for (int i = 0; i < uses; ++i) AVIFileInit();
}

// Each path must give an empty pointer together with a failure code. The exact code is checked
// only for the missing file and for the RIFF file of another form.
TEST_F(LavfAVIFile, FilesTheDemuxerCannotReadFail) {
    const std::string wave = Dir.File("sound.avi");
    std::vector<uint8_t> riffWave;
    PutFourCC(riffWave, "RIFF");
    // The size counts just the four bytes of the form type, so this is a complete RIFF file that
    // holds nothing and is not an AVI.
    PutU32(riffWave, 4);
    PutFourCC(riffWave, "WAVE");
    WriteFileBytes(wave, riffWave);
    WriteFileBytes(Dir.File("empty.avi"), {});
    // A Status of 0 means that any failure code will do; it cannot be mistaken for an expected
    // code because 0 is S_OK.
    struct Case {
        std::string Path;
        HRESULT Status;
    } cases[] = {
        {Dir.File("missing.avi"), AVIERR_FILEOPEN},
        {wave, AVIERR_BADFORMAT},
        {Dir.File("empty.avi"), 0},
        {Dir.Path(), 0},
    };
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        EXPECT_FALSE(OpenFile(c.Path, &hr)) << c.Path;
        EXPECT_TRUE(FAILED(hr)) << c.Path;
        if (c.Status) {
            EXPECT_EQ(hr, c.Status) << c.Path;
        }
    }
    // Another container is not opened, even one libavformat knows.
    if (HaveFFmpeg()) {
        // This part is conditional so that the cases above still run on a machine without ffmpeg.
        const std::string wav = Dir.File("real.wav");
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i sine=duration=0.1 " + ShellQuote(wav)));
        EXPECT_FALSE(OpenFile(wav));
    }
    const std::string zip = CorpusPath("avi/fc_new_zip_renamed.avi");
    if (!zip.empty()) {
        EXPECT_FALSE(OpenFile(zip));
    }
}

// Gives each test a fresh clip with one video and one audio stream, already open. A failed
// assertion in SetUp keeps the test body from running, so the tests use File, Video and Audio
// without checking them.
class LavfAVIFileMadeByFFmpeg : public LavfAVIFile {
protected:
    void SetUp() override {
        REQUIRE_FFMPEG();
        Path = Dir.File("clip.avi");
        // 10 frames with a key frame every 4, and 2 s of 8 kHz stereo PCM in several chunks.
        ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i testsrc=size=32x24:rate=5:duration=2 -f lavfi -i "
                                   "sine=frequency=440:sample_rate=8000:duration=2 -ac 2 -c:v mpeg4 -g 4 -c:a pcm_s16le "
                                   "-metadata:s:v title=カメラ " +
                                   ShellQuote(Path)));
        File = OpenFile(Path);
        ASSERT_TRUE(File);
        Video = GetStream(File.Get(), streamtypeVIDEO);
        Audio = GetStream(File.Get(), streamtypeAUDIO);
        ASSERT_TRUE(Video && Audio);
    }
    // Kept for the comparisons, which hand the same file to ffprobe and ffmpeg.
    std::string Path;
    TComPtr<IAVIFile> File;
    TComPtr<IAVIStream> Video, Audio;
};

// Covers numbering by type and over all types, the answers for streams that do not exist, and the
// refusal of calls that write.
TEST_F(LavfAVIFileMadeByFFmpeg, StreamsByTypeAndNumber) {
    AVIFILEINFOW fileInfo{};
    ASSERT_EQ(File->Info(&fileInfo, sizeof fileInfo), S_OK);
    EXPECT_EQ(fileInfo.dwStreams, 2u);
    EXPECT_EQ(fileInfo.dwWidth, 32u);
    EXPECT_EQ(fileInfo.dwHeight, 24u);
    EXPECT_EQ(fileInfo.dwLength, 10u);

    // The pointers themselves are compared: asking again for a stream, by either numbering, must
    // give the same object.
    EXPECT_EQ(GetStream(File.Get(), 0, 0).Get(), Video.Get());
    EXPECT_EQ(GetStream(File.Get(), 0, 1).Get(), Audio.Get());
    // Starts as a non-null value that is never dereferenced, so the null check after the call
    // proves that GetStream clears its output when it fails.
    IAVIStream* none = reinterpret_cast<IAVIStream*>(1);
    EXPECT_EQ(File->GetStream(&none, streamtypeVIDEO, 1), AVIERR_NODATA);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(File->GetStream(&none, 0, 2), AVIERR_NODATA);
    EXPECT_EQ(File->CreateStream(&none, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(Video->Write(0, 1, "x", 1, 0, nullptr, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(Video->SetFormat(0, "x", 1), AVIERR_UNSUPPORTED);

    // A stream stays readable after the file is released.
    File.Reset();
    // File was the test's only reference to the file object, so the stream has to keep alive
    // whatever it reads from.
    EXPECT_FALSE(ReadFrame(Video.Get(), 0).empty());
}

// Checks the header fields against the ffmpeg arguments in SetUp. Sizes, lengths and rates follow
// from these: 5 frames a second for 2 seconds make 10 frames.
TEST_F(LavfAVIFileMadeByFFmpeg, StreamHeaderValuesAndFormats) {
    AVISTREAMINFOW small{};
    // A structure even four bytes short is refused outright and not partly filled.
    EXPECT_EQ(Video->Info(&small, sizeof small - 4), AVIERR_BUFFERTOOSMALL);

    const AVISTREAMINFOW v = InfoOf(Video.Get());
    EXPECT_EQ(v.fccType, streamtypeVIDEO);
    EXPECT_EQ(v.fccHandler, MakeFourCC("FMP4"));
    // Only the quotient is compared, since the same rate can be stored as different pairs, such as
    // 5/1 or 10/2.
    EXPECT_EQ(double(v.dwRate) / v.dwScale, 5.0);
    EXPECT_EQ(v.dwStart, 0u);
    EXPECT_EQ(v.dwLength, 10u);
    EXPECT_EQ(v.dwSampleSize, 0u);
    EXPECT_EQ(v.rcFrame.right, 32);
    EXPECT_EQ(v.rcFrame.bottom, 24);
    // The title given to ffmpeg in UTF-8 must arrive in szName as UTF-16.
    EXPECT_EQ(std::u16string(v.szName), u"カメラ");

    const std::vector<uint8_t> vf = FormatOf(Video.Get());
    ASSERT_GE(vf.size(), sizeof(BITMAPINFOHEADER));
    const auto& bi = *reinterpret_cast<const BITMAPINFOHEADER*>(vf.data());
    // For a compressed format biSize covers the header and any codec data after it, so with no
    // colour table it equals the whole format.
    EXPECT_EQ(bi.biSize, vf.size());
    EXPECT_EQ(bi.biWidth, 32);
    EXPECT_EQ(bi.biHeight, 24);
    EXPECT_EQ(bi.biBitCount, 24);
    EXPECT_EQ(bi.biCompression, MakeFourCC("FMP4"));

    const AVISTREAMINFOW a = InfoOf(Audio.Get());
    EXPECT_EQ(a.fccType, streamtypeAUDIO);
    // Two channels of 16 bits make a 4-byte block, and 2 seconds at 8000 blocks a second give the
    // length of 16000.
    EXPECT_EQ(a.dwSampleSize, 4u);
    EXPECT_EQ(a.dwLength, 16000u);
    EXPECT_EQ(double(a.dwRate) / a.dwScale, 8000.0);
    // PCM comes as the 16-byte format ffmpeg stores.
    std::vector<uint8_t> af = FormatOf(Audio.Get());
    ASSERT_EQ(af.size(), sizeof(PCMWAVEFORMAT));
    const auto& pcm = *reinterpret_cast<const PCMWAVEFORMAT*>(af.data());
    EXPECT_EQ(pcm.wf.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(pcm.wf.nChannels, 2);
    EXPECT_EQ(pcm.wf.nSamplesPerSec, 8000u);
    EXPECT_EQ(pcm.wf.nAvgBytesPerSec, 32000u);
    EXPECT_EQ(pcm.wf.nBlockAlign, 4);
    EXPECT_EQ(pcm.wBitsPerSample, 16);
    // One byte less than the 16 needed. ReadFormat refuses and leaves the size as it was, unlike
    // Read, which reports the bytes it would need.
    LONG size = 15;
    EXPECT_EQ(Audio->ReadFormat(0, af.data(), &size), AVIERR_BUFFERTOOSMALL);
    EXPECT_EQ(size, 15);
}

// Compares both streams with ffmpeg, then the key search with the known spacing: integer division
// takes position 7 to 7 / 4 * 4 = 4, the key frame before it.
TEST_F(LavfAVIFileMadeByFFmpeg, FramesAndBlocksAreFFmpegsPackets) {
    ExpectVideoMatchesFFmpeg(Video.Get(), Path);
    ExpectAudioMatchesFFmpeg(Audio.Get(), Path);
    // Key frames every 4 frames, as made.
    for (LONG p = 0; p < 10; ++p) EXPECT_EQ(Video->FindSample(p, FIND_KEY | FIND_PREV), p / 4 * 4) << p;
}

TEST_F(LavfAVIFileMadeByFFmpeg, AudioRangesSpanChunksAndStopAtWholeBlocks) {
    const AVISTREAMINFOW a = InfoOf(Audio.Get());
    const std::vector<uint8_t> all = CopyStreamData(Path, "a:0");
    // A range longer than any chunk, starting inside one.
    ASSERT_LT(a.dwSuggestedBufferSize, 3000u * 4);
    // Block 1001 starts at byte 4004 and the range is 12000 bytes. The assertion above holds the
    // suggested buffer size below that, so the read has to join several chunks.
    const std::vector<uint8_t> range = ReadBlocks(Audio.Get(), 1001, 3000, 4);
    EXPECT_TRUE(std::equal(range.begin(), range.end(), all.begin() + 1001 * 4));

    // Bytes and SamplesRead are the values expected in the outputs after the call; -1 means that
    // the call left them untouched. With a 43-byte buffer 10 whole blocks fit, so 40 bytes come
    // back. With 3 bytes none fits, and the size of one block is reported instead.
    struct Case {
        LONG Start, Samples, BufferSize;
        // False passes a null pointer, which asks for the sizes alone and makes the buffer size
        // irrelevant.
        bool Buffer;
        HRESULT Status;
        LONG Bytes, SamplesRead;
    } cases[] = {
        {100, 20, 43, true, S_OK, 40, 10},               // cut to the whole blocks that fit
        {100, 20, 3, true, AVIERR_BUFFERTOOSMALL, 4, 0},  // not one block fits
        {15995, 10, 0, false, S_OK, 20, 5},              // sizes only, up to the end
        {16000, 10, 400, true, S_OK, 0, 0},              // at the end: nothing more
        {16001, 1, 400, true, AVIERR_BADPARAM, -1, -1},
        {-1, 1, 400, true, AVIERR_BADPARAM, -1, -1},
    };
    std::vector<uint8_t> buffer(400);
    for (const Case& c : cases) {
        // Set again for each case, so that no result carries over and the refused positions can
        // show that nothing was written.
        LONG bytes = -1, samples = -1;
        EXPECT_EQ(Audio->Read(c.Start, c.Samples, c.Buffer ? buffer.data() : nullptr, c.BufferSize, &bytes, &samples),
                  c.Status)
            << c.Start;
        EXPECT_EQ(bytes, c.Bytes) << c.Start;
        EXPECT_EQ(samples, c.SamplesRead) << c.Start;
    }
    // Every PCM block counts as a key frame, so a search from a valid position finds that
    // position. Beyond the end a backward search settles on the last block, 15999, while a forward
    // search finds nothing.
    EXPECT_EQ(Audio->FindSample(20, FIND_KEY | FIND_PREV), 20);
    EXPECT_EQ(Audio->FindSample(20000, FIND_ANY | FIND_PREV), 15999);
    EXPECT_EQ(Audio->FindSample(20000, FIND_ANY | FIND_NEXT), -1);
}

// MP3 as the ffmpeg command stores it (a frame a chunk, dwSampleSize 0,
// nBlockAlign 1152): a chunk a position, read whole or not at all; the same
// audio stored as a run of bytes (dwSampleSize 1) stays blocks.
TEST_F(LavfAVIFile, PacketAudioIsOneChunkAPosition) {
    REQUIRE_FFMPEG();
    const std::string path = Dir.File("mp3.avi");
    ASSERT_TRUE(MakeWithFFmpeg("-f lavfi -i sine=sample_rate=44100:duration=1 -c:a libmp3lame -b:a 128k " + ShellQuote(path)));
    const std::vector<TFFprobePacket> packets = ProbePackets(path, "a:0");
    // One second at 44100 Hz in frames of 1152 samples is a little over 38 packets, so fewer than
    // 30 would mean that the file is not stored a frame a chunk.
    ASSERT_GT(packets.size(), 30u);
    // The file goes into the caller's pointer, so the caller decides how long it stays open. The
    // stream may come back empty, after a recorded failure, and callers check for that.
    const auto audioOf = [&](TComPtr<IAVIFile>& file) {
        file = OpenFile(path);
        TComPtr<IAVIStream> audio = file ? GetStream(file.Get(), streamtypeAUDIO) : TComPtr<IAVIStream>();
        EXPECT_TRUE(audio);
        return audio;
    };
    {
        // The inner scope releases the file and the stream before the same path is patched and
        // written again below.
        TComPtr<IAVIFile> file;
        TComPtr<IAVIStream> audio = audioOf(file);
        if (!audio) return;
        const AVISTREAMINFOW info = InfoOf(audio.Get());
        EXPECT_EQ(info.dwSampleSize, 0u);
        EXPECT_EQ(info.dwLength, packets.size());
        EXPECT_EQ(double(info.dwRate) / info.dwScale, 44100.0 / 1152);
        // Exactly as large as packet 3, so that one byte less fails and the full size succeeds.
        std::vector<uint8_t> buffer(packets[3].Size);
        LONG bytes = -1, samples = -1;
        // Five positions are asked for, but a read delivers one chunk at most. When it does not
        // fit, the needed size is reported with 0 samples and no part of the chunk counts as read.
        EXPECT_EQ(audio->Read(3, 5, buffer.data(), LONG(buffer.size()) - 1, &bytes, &samples), AVIERR_BUFFERTOOSMALL);
        EXPECT_EQ(bytes, LONG(packets[3].Size));
        EXPECT_EQ(samples, 0);
        EXPECT_EQ(audio->Read(3, 5, buffer.data(), LONG(buffer.size()), &bytes, &samples), S_OK);
        EXPECT_EQ(samples, 1);
        // The position just past the end is an error here, while for audio in blocks it is a
        // successful read of nothing.
        EXPECT_EQ(audio->Read(LONG(packets.size()), 1, buffer.data(), LONG(buffer.size()), &bytes, &samples),
                  AVIERR_BADPARAM);
    }
    // dwSampleSize 1 and nBlockAlign 1: the bytes of the chunks are the blocks.
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    // The 8 skips the chunk's name and size; 44 is the offset of dwSampleSize inside the stream
    // header. The file has a single stream, so the first strh and strf found are the audio's.
    PatchLE(bytes, FindFourCC(bytes, "strh") + 8 + 44, 1, 4);  // dwSampleSize
    PatchLE(bytes, FindFourCC(bytes, "strf") + 8 + 12, 1, 2);  // nBlockAlign
    WriteFileBytes(path, bytes);
    TComPtr<IAVIFile> file;
    TComPtr<IAVIStream> audio = audioOf(file);
    if (!audio) return;
    const AVISTREAMINFOW info = InfoOf(audio.Get());
    EXPECT_EQ(info.dwSampleSize, 1u);
    // With one-byte blocks the length is the number of data bytes in all chunks, no longer the
    // number of packets.
    EXPECT_EQ(info.dwLength, CopyStreamData(path, "a:0").size());
}

namespace {

// Frames 0 K, 1 dropped, 2, 3 K, 4 dropped, 5, 6 dropped.
const struct {
    // A size of 0 is a dropped frame: it holds a position but has no data.
    size_t Size;
    bool Key;
} DroppedFrames[] = {{10, true}, {0, false}, {12, false}, {14, true}, {0, false}, {16, false}, {0, false}};

// Writes the frames above as one stream. Each chunk is filled with its own size as the byte value,
// so frame 2 is twelve bytes of 12 and a chunk read from the wrong position shows at once.
void WriteDroppedFramesFile(const std::string& path, bool withIndex) {
    TAVIBuilder b;
    b.Index = withIndex ? TAVIIndex::Idx1Relative : TAVIIndex::None;
    b.HasIndexFlag = withIndex;
    b.Streams.push_back({"vids", "MJPG", 1, 25, 0, BitmapFormat(8, 8, 24, MakeFourCC("MJPG"))});
    for (const auto& f : DroppedFrames) b.Chunks.push_back({0, std::vector<uint8_t>(f.Size, uint8_t(f.Size)), f.Key});
    WriteFileBytes(path, b.Build());
}

}  // namespace

// Opens the same frames with no index to list them. Their key flags are lost with it, and a search
// from a dropped frame goes back one position, which is enough since no two dropped frames are
// neighbours.
TEST_F(LavfAVIFile, WithoutAnIndexTheChunksAreFoundByReading) {
    WriteDroppedFramesFile(Dir.File("n.avi"), false);
    TComPtr<IAVIFile> file = OpenFile(Dir.File("n.avi"));
    ASSERT_TRUE(file);
    TComPtr<IAVIStream> v = GetStream(file.Get(), streamtypeVIDEO);
    ASSERT_TRUE(v);
    // Without an index the dropped frame at the end is not seen.
    EXPECT_EQ(InfoOf(v.Get()).dwLength, 6u);
    for (LONG p = 0; p < 6; ++p) {
        const auto& f = DroppedFrames[p];
        EXPECT_EQ(ReadFrame(v.Get(), p), std::vector<uint8_t>(f.Size, uint8_t(f.Size))) << p;
        // Without key flags every frame with data counts as a key frame.
        EXPECT_EQ(v->FindSample(p, FIND_KEY | FIND_PREV), f.Size ? p : p - 1) << p;
    }
}

TEST_F(LavfAVIFile, DroppedFramesKeyFramesAndSearches) {
    const auto& frames = DroppedFrames;
    WriteDroppedFramesFile(Dir.File("d.avi"), true);
    TComPtr<IAVIFile> file = OpenFile(Dir.File("d.avi"));
    ASSERT_TRUE(file);
    TComPtr<IAVIStream> v = GetStream(file.Get(), streamtypeVIDEO);
    ASSERT_TRUE(v);
    // Every position of the index counts, the dropped frame at the end too.
    EXPECT_EQ(InfoOf(v.Get()).dwLength, 7u);
    // The size of the largest chunk, that of frame 5.
    EXPECT_EQ(InfoOf(v.Get()).dwSuggestedBufferSize, 16u);
    for (LONG p = 0; p < 6; ++p) EXPECT_EQ(ReadFrame(v.Get(), p), std::vector<uint8_t>(frames[p].Size, uint8_t(frames[p].Size))) << p;
    EXPECT_TRUE(ReadFrame(v.Get(), 6).empty());
    LONG bytes = 0;
    EXPECT_EQ(v->Read(7, 1, nullptr, 0, &bytes, nullptr), AVIERR_BADPARAM);
    // One byte short for frame 2: the read fails and reports the 12 bytes it needs.
    std::vector<uint8_t> small(11);
    EXPECT_EQ(v->Read(2, 1, small.data(), LONG(small.size()), &bytes, nullptr), AVIERR_BUFFERTOOSMALL);
    EXPECT_EQ(bytes, 12);

    // Searches skip dropped frames, so from 1 the neighbours with data are 0 and 2. A start past
    // the end counts from the last frame, which makes 9 find the key frame at 3. FIND_FROM_START
    // ignores the position, and without a direction the search runs backwards. With FIND_SIZE a
    // hit gives bytes, 10 for frame 0, but a miss is still -1.
    struct Case {
        LONG Position, Flags, Found;
    } cases[] = {
        {1, FIND_ANY | FIND_PREV, 0},   {1, FIND_ANY | FIND_NEXT, 2},    {4, FIND_ANY | FIND_PREV, 3},
        {2, FIND_KEY | FIND_PREV, 0},   {2, FIND_KEY | FIND_NEXT, 3},    {9, FIND_KEY | FIND_PREV, 3},
        {4, FIND_KEY | FIND_NEXT, -1},  {-3, FIND_KEY | FIND_PREV, -1},  {5, FIND_KEY | FIND_FROM_START, 0},
        {2, FIND_KEY, 0},               {0, FIND_FORMAT | FIND_NEXT, 0}, {5, FIND_FORMAT | FIND_NEXT, -1},
        {5, FIND_FORMAT | FIND_PREV, 0}, {1, FIND_ANY | FIND_PREV | FIND_SIZE, 10},
        {4, FIND_KEY | FIND_NEXT | FIND_SIZE, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(v->FindSample(c.Position, c.Flags), c.Found) << c.Position << " " << c.Flags;
}

// A palette change applies from the frame after it: the format at a position
// has the colours in force there, the frame decompressor's pictures too.
TEST_F(LavfAVIFile, PaletteChangesAreTheFormatAtTheirFrame) {
    // Four greys, 0x00, 0x11, 0x22 and 0x33 in all three parts, so the entries that a change
    // replaces stand out from those it leaves.
    std::vector<uint8_t> table;
    for (uint32_t i = 0; i < 4; ++i) PutU32(table, i * 0x111111u);
    TAVIBuilder b;
    b.Streams.push_back({"vids", std::string(4, '\0'), 1, 25, 0, BitmapFormat(4, 1, 8, BI_RGB, table)});
    const std::vector<uint8_t> pixels{0, 1, 2, 3};
    b.Chunks.push_back({0, pixels});
    b.Chunks.push_back({0, pixels});
    // Replaces entries 1 and 2 with red and green. The chunk takes no position of its own, so the
    // next picture is frame 2 and the whole stream has 5 frames.
    b.Chunks.push_back(PaletteChangeChunk(0, 1, {0xFF0000, 0x00FF00}));
    b.Chunks.push_back({0, pixels});
    b.Chunks.push_back({0, pixels});
    // Replaces only entry 3, with blue; red and green from the first change must stay in force at
    // frame 4.
    b.Chunks.push_back(PaletteChangeChunk(0, 3, {0x0000FF}));
    b.Chunks.push_back({0, pixels});
    // The changes have to be found at the same frames through the index and by reading the chunks
    // without one.
    for (bool indexed : {true, false}) {
        SCOPED_TRACE(indexed ? "indexed" : "read");
        b.Index = indexed ? TAVIIndex::Idx1Relative : TAVIIndex::None;
        b.HasIndexFlag = indexed;
        WriteFileBytes(Dir.File("pal.avi"), b.Build());
        TComPtr<IAVIFile> file = OpenFile(Dir.File("pal.avi"));
        ASSERT_TRUE(file);
        TComPtr<IAVIStream> v = GetStream(file.Get(), streamtypeVIDEO);
        ASSERT_TRUE(v);
        ASSERT_EQ(InfoOf(v.Get()).dwLength, 5u);
        // The format begins at frames 0, 2 and 4. A backward search from 3 gives the start of the
        // format in force there, 2, and a forward search gives the next start, 4.
        struct Case {
            LONG Position, Flags, Found;
        } cases[] = {{0, FIND_FORMAT | FIND_PREV, 0}, {3, FIND_FORMAT | FIND_PREV, 2}, {4, FIND_FORMAT | FIND_PREV, 4},
                     {1, FIND_FORMAT | FIND_NEXT, 2}, {3, FIND_FORMAT | FIND_NEXT, 4}, {5, FIND_FORMAT | FIND_NEXT, -1}};
        for (const Case& c : cases) EXPECT_EQ(v->FindSample(c.Position, c.Flags), c.Found) << c.Position << " " << c.Flags;
        // Blue, green, red of pixels 0 to 3, each frame; read out of order.
        const std::vector<uint8_t> first{0, 0, 0, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33};
        const std::vector<uint8_t> second{0, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0x33, 0x33, 0x33};
        const std::vector<uint8_t> third{0, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0};
        // Indexed by frame: the original colours for 0 and 1, the first change for 2 and 3, both
        // changes for 4.
        const std::vector<uint8_t>* expected[] = {&first, &first, &second, &second, &third};
        IGetFrame* frames = AVIStreamGetFrameOpen(v.Get(), nullptr);
        ASSERT_NE(frames, nullptr);
        // Going from 4 back to 0 fails if the palette is only ever carried forward, since frame 0
        // would then show colours that come later.
        for (LONG p : {4, 0, 3, 1, 2, 4}) {
            const auto* dib = static_cast<const BITMAPINFOHEADER*>(frames->GetFrame(p));
            ASSERT_NE(dib, nullptr);
            // The DIB is laid out as header, colour table, pixels. The table has biClrUsed entries
            // of four bytes, and the pixels start right after it.
            const uint8_t* colours = reinterpret_cast<const uint8_t*>(dib) + dib->biSize;
            const uint8_t* bits = colours + 4 * dib->biClrUsed;
            std::vector<uint8_t> shown;
            // Looks each pixel up in the table and keeps blue, green and red, leaving out the
            // fourth byte. The picture is a single row, so row order and padding do not matter.
            for (int x = 0; x < 4; ++x) shown.insert(shown.end(), colours + 4 * bits[x], colours + 4 * bits[x] + 3);
            EXPECT_EQ(shown, *expected[p]) << "frame " << p;
        }
        AVIStreamGetFrameClose(frames);
    }
}

TEST_F(LavfAVIFile, UncompressedFormatsKeepTheirColourTableMasksAndOrientation) {
    std::vector<uint8_t> palette;
    // The three colour parts run differently, so swapped parts or shifted entries cannot go
    // unnoticed.
    for (int i = 0; i < 256; ++i) palette.insert(palette.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2), 0});
    std::vector<uint8_t> masks;
    PutU32(masks, 0xF800);
    PutU32(masks, 0x07E0);
    PutU32(masks, 0x001F);
    struct Case {
        std::vector<uint8_t> Format;
        // A negative height means rows stored from the top down; the sign has to survive.
        int32_t Height;
        std::vector<uint8_t> After;  // what must follow the 40-byte header
    } cases[] = {
        {BitmapFormat(4, 2, 8, BI_RGB, palette), 2, palette},
        {BitmapFormat(4, -2, 8, BI_RGB, palette), -2, palette},
        {BitmapFormat(4, 2, 24, BI_RGB), 2, {}},
        {BitmapFormat(4, -2, 24, BI_RGB), -2, {}},
        {BitmapFormat(4, 2, 16, BI_BITFIELDS, masks), 2, masks},
    };
    for (const Case& c : cases) {
        TAVIBuilder b;
        b.Streams.push_back({"vids", std::string(4, '\0'), 1, 25, 0, c.Format});
        const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(c.Format.data());
        b.Chunks.push_back({0, std::vector<uint8_t>(header.biSizeImage, 7)});
        WriteFileBytes(Dir.File("u.avi"), b.Build());
        TComPtr<IAVIFile> file = OpenFile(Dir.File("u.avi"));
        ASSERT_TRUE(file);
        TComPtr<IAVIStream> v = GetStream(file.Get(), streamtypeVIDEO);
        ASSERT_TRUE(v);
        const std::vector<uint8_t> format = FormatOf(v.Get());
        // The colour table or masks follow the 40-byte header without being counted in biSize:
        // 1024 bytes for 256 colours, 12 for three masks, none for plain 24-bit.
        ASSERT_EQ(format.size(), 40 + c.After.size()) << header.biBitCount;
        const auto& got = *reinterpret_cast<const BITMAPINFOHEADER*>(format.data());
        EXPECT_EQ(got.biSize, 40u);
        EXPECT_EQ(got.biHeight, c.Height) << header.biBitCount;
        EXPECT_EQ(got.biBitCount, header.biBitCount);
        EXPECT_EQ(got.biCompression, header.biCompression);
        EXPECT_EQ(got.biSizeImage, header.biSizeImage);
        EXPECT_TRUE(std::equal(c.After.begin(), c.After.end(), format.begin() + 40)) << header.biBitCount;
        EXPECT_EQ(ReadFrame(v.Get(), 0), std::vector<uint8_t>(header.biSizeImage, 7));
    }
}

TEST_F(LavfAVIFile, CodecDataAndASixteenColourTable) {
    // A compressed 4-bit coding: its codec bytes inside biSize, then 16 colours.
    std::vector<uint8_t> extra = {0xA1, 0xA2, 0xA3, 0xA4};
    std::vector<uint8_t> colours;
    for (int i = 0; i < 16; ++i) colours.insert(colours.end(), {uint8_t(i), 0, 0, 0});
    // Four codec bytes belong to the header, so biSize is expected to be 44, with the bytes
    // starting at offset 40.
    std::vector<uint8_t> strf = BitmapFormat(8, 8, 24, MakeFourCC("H264"), extra);
    // A colour table stays outside biSize: 40 bytes of header and 16 entries of 4 bytes give 104.
    std::vector<uint8_t> rle = BitmapFormat(8, 8, 4, BI_RLE4, colours);
    TAVIBuilder b;
    b.Streams.push_back({"vids", "H264", 1, 25, 0, strf});
    b.Streams.push_back({"vids", "mrle", 1, 25, 0, rle});
    b.Chunks.push_back({0, {1, 2}});
    b.Chunks.push_back({1, {3, 4}});
    WriteFileBytes(Dir.File("c.avi"), b.Build());
    TComPtr<IAVIFile> file = OpenFile(Dir.File("c.avi"));
    ASSERT_TRUE(file);
    std::vector<uint8_t> f0 = FormatOf(GetStream(file.Get(), streamtypeVIDEO, 0).Get());
    ASSERT_EQ(f0.size(), 44u);
    EXPECT_EQ(reinterpret_cast<const BITMAPINFOHEADER*>(f0.data())->biSize, 44u);
    EXPECT_TRUE(std::equal(extra.begin(), extra.end(), f0.begin() + 40));
    std::vector<uint8_t> f1 = FormatOf(GetStream(file.Get(), streamtypeVIDEO, 1).Get());
    ASSERT_EQ(f1.size(), 40u + 64u);
    EXPECT_EQ(reinterpret_cast<const BITMAPINFOHEADER*>(f1.data())->biSize, 40u);
    EXPECT_EQ(reinterpret_cast<const BITMAPINFOHEADER*>(f1.data())->biClrUsed, 16u);
    EXPECT_TRUE(std::equal(colours.begin(), colours.end(), f1.begin() + 40));
}

TEST_F(LavfAVIFile, AFileOurParserRefusesOpensAsTheDemuxerReadsIt) {
    // avih says one stream; there are two stream lists.
    TAVIBuilder b;
    // The audio stream, second in the file, must still be found although the main header declares
    // only one.
    b.DeclaredStreams = 1;
    b.Streams.push_back({"vids", "MJPG", 1, 25, 0, BitmapFormat(8, 8, 24, MakeFourCC("MJPG"))});
    b.Streams.push_back({"auds", std::string(4, '\0'), 2, 16000, 2, PcmFormat(1, 8000, 16)});
    b.Chunks.push_back({0, {9, 9, 9}});
    b.Chunks.push_back({1, std::vector<uint8_t>(100, 5)});
    b.Chunks.push_back({1, std::vector<uint8_t>(61, 6)});  // half a block at the end
    WriteFileBytes(Dir.File("m.avi"), b.Build());
    TComPtr<IAVIFile> file = OpenFile(Dir.File("m.avi"));
    ASSERT_TRUE(file);
    TComPtr<IAVIStream> a = GetStream(file.Get(), streamtypeAUDIO);
    ASSERT_TRUE(a);
    // The chunks hold 100 and 61 bytes; 161 bytes give 80 whole blocks and the odd byte is
    // dropped.
    EXPECT_EQ(InfoOf(a.Get()).dwLength, 80u);
    // Block 49 is the last of the first chunk and block 50 the first of the second, so the value
    // changes from 5 to 6 at the third byte. 49 + 31 = 80 reaches exactly to the end.
    std::vector<uint8_t> blocks = ReadBlocks(a.Get(), 49, 31, 2);
    EXPECT_EQ(blocks[1], 5);
    EXPECT_EQ(blocks[2], 6);
    EXPECT_EQ(blocks.back(), 6);
}

TEST_F(LavfAVIFile, CorpusFilesAgreeWithFFmpeg) {
    REQUIRE_FFMPEG();
    const std::string folder = CorpusPath("avi");
    if (folder.empty()) GTEST_SKIP() << "corpus not found";
    int checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".avi") continue;
        TComPtr<IAVIFile> file = OpenFile(path);
        // This file has the ending but not the content of an AVI. It must be refused, and it is
        // left out of the count.
        if (path.find("zip_renamed") != std::string::npos) {
            EXPECT_FALSE(file);
            continue;
        }
        ASSERT_TRUE(file) << path;
        // A file may lack either stream, and then only the other is compared.
        if (TComPtr<IAVIStream> v = GetStream(file.Get(), streamtypeVIDEO)) ExpectVideoMatchesFFmpeg(v.Get(), path);
        if (TComPtr<IAVIStream> a = GetStream(file.Get(), streamtypeAUDIO)) ExpectAudioMatchesFFmpeg(a.Get(), path);
        ++checked;
    }
    // Without this a corpus folder with few or no AVI files would pass having compared next to
    // nothing.
    EXPECT_GT(checked, 10);
}
