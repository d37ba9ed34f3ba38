/*
 * Writes AVI files through the AVIFile interfaces and reads the results back with separate
 * readers: a walker over the RIFF structure, ffmpeg or ffprobe and, in one test, the project's own
 * parser. Frames and audio are patterns derived from their position, so a lost, repeated or
 * swapped chunk changes the compared bytes. A file is finished when its last reference goes,
 * stream references included, so the tests write in an inner scope and inspect the file after it.
 * Part size and index capacity are process-wide limits that tests lower to get multi-part files
 * from little data; the fixture restores them after each test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "avi/AVIFileReader.h"
#include "platform/avifile/AVIFile.h"
#include "platform/avifile/AVIFileWriter.h"
#include "support/AVIFixtures.h"
#include "support/AVIWalk.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

namespace {

// A compression code other than BI_RGB, for tests where chunk ids and counts matter and the
// payload is never decoded.
constexpr uint32_t komr = MakeFourCC("komr");

class AVIWriter : public ::testing::Test {
protected:
    // Runs after a failed ASSERT too, so lowered limits cannot leak into the next test.
    void TearDown() override { SetAVIWriterLimits(TAVIWriterLimits{}); }

    // OF_WRITE has to go with OF_CREATE; RefusesWhatItCannotDo checks that OF_CREATE alone is
    // turned down.
    TComPtr<IAVIFile> Open(const std::string& path) {
        TComPtr<IAVIFile> file;
        EXPECT_EQ(AVIFileOpenA(file.Put(), path.c_str(), OF_WRITE | OF_CREATE, nullptr), S_OK);
        return file;
    }

    // The index is both the position and the seed of the picture, so what is decoded at place i
    // can be compared with a freshly made frame i.
    static HRESULT WriteFrame(IAVIStream* video, int width, int height, int i) {
        std::vector<uint8_t> f = PatternFrameDIB(width, height, i);
        return video->Write(i, 1, f.data(), LONG(f.size()), AVIIF_KEYFRAME, nullptr, nullptr);
    }

    // Expects frames 0 to count - 1 in order, so it also proves that anything missing was lost at
    // the end. The comparison uses the top-down pattern because decoded pictures carry neither the
    // DIB's row order nor its padding.
    static void ExpectFramesDecode(const std::string& path, int width, int height, int count) {
        std::vector<uint8_t> decoded = AsBytes(FFmpegVideo(path));
        std::vector<uint8_t> expected;
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> f = PatternFrameTopDown(width, height, i);
            expected.insert(expected.end(), f.begin(), f.end());
        }
        // Ends only this helper; the calling test carries on with its remaining checks.
        ASSERT_EQ(decoded.size(), expected.size());
        EXPECT_TRUE(decoded == expected) << "decoded pixels differ";
    }

    TTempDir Dir;
};


TEST_F(AVIWriter, VideoAndAudioReadBackByFFmpeg) {
    REQUIRE_FFMPEG();
    const std::string path = Dir.File("av.avi");
    const int w = 30, h = 20;  // rows of 90 bytes, padded to 92
    std::vector<uint8_t> audio;
    {
        TComPtr<IAVIFile> file = Open(path);
        TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), w, h);
        TComPtr<IAVIStream> sound = CreateAudioStream(file.Get(), 44100, 2, 16);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(WriteFrame(video.Get(), w, h, i), S_OK);
        LONG position = 0;
        // The last block is shorter on purpose. The lengths add up to 9192 samples, at 4 bytes
        // each for 16-bit stereo.
        for (LONG samples : {4096, 4096, 1000}) {
            std::vector<uint8_t> block = PatternAudio(size_t(samples) * 4, uint32_t(position));
            // Start at -1 so that the checks below prove both results were written.
            LONG written = -1, bytes = -1;
            ASSERT_EQ(sound->Write(position, samples, block.data(), LONG(block.size()), 0, &written, &bytes), S_OK);
            EXPECT_EQ(written, samples);
            EXPECT_EQ(bytes, LONG(block.size()));
            audio.insert(audio.end(), block.begin(), block.end());
            position += samples;
        }
        AVISTREAMINFOW info{};
        ASSERT_EQ(sound->Info(&info, sizeof info), S_OK);
        EXPECT_EQ(info.dwLength, 9192u);
        EXPECT_EQ(info.dwSampleSize, 4u);
        EXPECT_EQ(AVIFileComplete(file.Get()), S_OK);
        // Frame 5 is the next one in order, so the refusal comes from the completed file and not
        // from the position.
        EXPECT_EQ(video->Write(5, 1, audio.data(), 16, 0, nullptr, nullptr), AVIERR_FILEWRITE);
        // The stream objects hold the file: releasing it first is harmless.
        file.Reset();
    }

    TAVIWalk walk = WalkAVI(path);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Parts.size(), 1u);
    ASSERT_EQ(walk.Streams.size(), 2u);
    EXPECT_EQ(walk.Streams[0].ChunkId, MakeFourCC("00db"));
    EXPECT_EQ(walk.Streams[1].ChunkId, MakeFourCC("01wb"));
    EXPECT_EQ(walk.Streams[0].Length, 5u);
    EXPECT_EQ(walk.Streams[1].Length, 9192u);
    EXPECT_EQ(walk.Streams[1].SampleSize, 4u);
    EXPECT_EQ(walk.Streams[0].SuggestedBufferSize, 92u * 20u);
    // One entry per chunk: 5 frames and 3 audio blocks.
    EXPECT_EQ(walk.Idx1Entries, 8u);
    EXPECT_EQ(walk.ExtendedTotalFrames, 5u);
    EXPECT_EQ(walk.MainWidth, 30u);
    EXPECT_EQ(walk.MainHeight, 20u);
    // 40000 microseconds a frame is 25 frames per second.
    EXPECT_EQ(walk.MainMicroSecPerFrame, 40000u);

    EXPECT_EQ(FFprobeFrameCount(path), 5);
    ExpectFramesDecode(path, w, h, 5);
    EXPECT_TRUE(AsBytes(FFmpegAudio(path, "s16le")) == audio) << "audio bytes differ";
}

TEST_F(AVIWriter, ChunkIdsFollowCompressionAndStreamOrder) {
    struct Case {
        const char* name;
        bool video;
        uint32_t compression;
        bool audio;
        // Rows with a single stream leave the second id null. It is never read, because the number
        // of streams is asserted before the ids are compared.
        const char* ids[2];
    } cases[] = {
        {"uncompressed", true, BI_RGB, false, {"00db"}},
        {"reference", true, komr, true, {"00dc", "01wb"}},
        {"audio only", false, 0, true, {"00wb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Dir.File(std::string(c.name) + ".avi");
        {
            TComPtr<IAVIFile> file = Open(path);
            TComPtr<IAVIStream> video, sound;
            if (c.video) video = CreateVideoStream(file.Get(), 8, 8, c.compression);
            if (c.audio) sound = CreateAudioStream(file.Get(), 8000, 1, 8);
            // One uncompressed 8 by 8 frame at 3 bytes a pixel: rows of 24 bytes need no padding,
            // so 8 * 24 = 192.
            uint8_t data[192] = {};
            for (int i = 0; i < 3; ++i) {
                if (video) {
                    ASSERT_EQ(video->Write(i, 1, data, sizeof data, AVIIF_KEYFRAME, nullptr, nullptr), S_OK);
                }
                if (sound) {
                    ASSERT_EQ(sound->Write(i * 100, 101, data, 101, 0, nullptr, nullptr), S_OK);
                }
            }
        }
        TAVIWalk walk = WalkAVI(path);
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        ASSERT_EQ(walk.Streams.size(), (c.video ? 1u : 0u) + (c.audio ? 1u : 0u));
        for (size_t i = 0; i < walk.Streams.size(); ++i) {
            EXPECT_EQ(walk.Streams[i].ChunkId, MakeFourCC(c.ids[i][0], c.ids[i][1], c.ids[i][2], c.ids[i][3]));
            EXPECT_EQ(walk.Streams[i].Chunks.size(), 3u);
        }
        if (c.audio) {
            const TWalkStream& a = walk.Streams.back();
            // An odd-sized chunk is padded in the file, not in its size.
            EXPECT_EQ(a.Chunks[1].Size, 101u);
            // From one audio chunk to the next lie 101 bytes padded to 102 and an 8-byte chunk
            // header, 110 in all. With video, a frame of 192 + 8 = 200 bytes sits between them,
            // making 310.
            EXPECT_EQ(a.Chunks[1].Offset - a.Chunks[0].Offset, 102u + 8u + (c.video ? 200u : 0u));
        }
    }
}

TEST_F(AVIWriter, OpenDMLPartsAtALoweredPartSize) {
    REQUIRE_FFMPEG();
    // The first limit is the size of a part in bytes, the second the number of super index
    // entries, one per part, that a stream can have.
    SetAVIWriterLimits({1u << 20, 2048});
    const std::string path = Dir.File("parts.avi");
    const int w = 320, h = 280;  // 268,800 bytes a frame: written straight from the caller
    const int frames = 12;
    std::vector<uint8_t> audio;
    {
        TComPtr<IAVIFile> file = Open(path);
        TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), w, h);
        TComPtr<IAVIStream> sound = CreateAudioStream(file.Get(), 48000, 2, 16);
        for (int i = 0; i < frames; ++i) ASSERT_EQ(WriteFrame(video.Get(), w, h, i), S_OK);
        for (int b = 0; b < 200; ++b) {  // small blocks: gathered in the buffer
            // Each block is 4096 stereo 16-bit samples, matching the step of the write position
            // below.
            std::vector<uint8_t> block = PatternAudio(16384, uint32_t(b));
            ASSERT_EQ(sound->Write(b * 4096, 4096, block.data(), LONG(block.size()), 0, nullptr, nullptr), S_OK);
            audio.insert(audio.end(), block.begin(), block.end());
        }
    }
    TAVIWalk walk = WalkAVI(path);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    // The payload alone, 3,225,600 bytes of video and 3,276,800 of audio, is more than six times
    // the 1 MiB part size.
    ASSERT_GE(walk.Parts.size(), 6u);
    for (const TWalkPart& p : walk.Parts) EXPECT_LE(p.Size, 1u << 20);
    EXPECT_LT(walk.MainTotalFrames, uint32_t(frames));  // avih counts the first part only
    EXPECT_EQ(walk.ExtendedTotalFrames, uint32_t(frames));
    EXPECT_GT(walk.Streams[0].SuperIndexEntries, 1u);
    EXPECT_GT(walk.Streams[1].SuperIndexEntries, 1u);
    EXPECT_EQ(walk.Streams[1].Length, 200u * 4096u);

    EXPECT_EQ(FFprobeFrameCount(path), frames);
    ExpectFramesDecode(path, w, h, frames);
    EXPECT_TRUE(AsBytes(FFmpegAudio(path, "s16le")) == audio) << "audio bytes differ";

    // Our own parser finds the same frames and samples through the OpenDML indexes.
    TAVIFileReader reader(path);
    EXPECT_TRUE(reader.IsOpenDML());
    ASSERT_EQ(reader.StreamCount(), 2);
    // Holds exactly one stored frame, padding included, because the parser returns the DIB as it
    // was written.
    std::vector<uint8_t> buffer(PatternFrameDIB(w, h, 0).size());
    int64_t bytes = 0, samples = 0;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(reader.ReadSamples(0, buffer.data(), i, 1, int32_t(buffer.size()), bytes, samples)) << i;
        EXPECT_TRUE(buffer == PatternFrameDIB(w, h, i)) << "frame " << i;
    }
    std::vector<uint8_t> read;
    std::vector<uint8_t> block(65536);
    // Advances by what was really read, since a read may return fewer samples than asked. The
    // ASSERT_GT inside keeps a read of 0 samples from looping forever.
    for (int64_t p = 0; p < 200 * 4096; p += samples) {
        ASSERT_TRUE(reader.ReadSamples(1, block.data(), p, 16384, int32_t(block.size()), bytes, samples));
        ASSERT_GT(samples, 0);
        read.insert(read.end(), block.begin(), block.begin() + bytes);
    }
    EXPECT_TRUE(read == audio) << "audio read by the parser differs";
}

TEST_F(AVIWriter, ManySmallChunksAcrossParts) {
    REQUIRE_FFMPEG();
    SetAVIWriterLimits({256u << 10, 2048});
    const std::string path = Dir.File("small.avi");
    const int frames = 20000;
    {
        TComPtr<IAVIFile> file = Open(path);
        TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), 16, 16, komr);
        for (int i = 0; i < frames; ++i) {
            uint8_t record[40];
            std::memset(record, i & 0xFF, sizeof record);
            ASSERT_EQ(video->Write(i, 1, record, sizeof record, AVIIF_KEYFRAME, nullptr, nullptr), S_OK);
        }
    }
    TAVIWalk walk = WalkAVI(path);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    // 20000 records of 40 bytes plus an 8-byte header are 960,000 bytes, which does not fit in
    // three parts of 262,144.
    EXPECT_GE(walk.Parts.size(), 4u);
    ASSERT_EQ(walk.Streams[0].Chunks.size(), size_t(frames));
    // At 48 bytes a chunk a part holds at most 5461, so this one lies beyond the second part and
    // tests offsets there. Its fill byte is 12345 - 48 * 256 = 57.
    EXPECT_EQ(ReadWalkChunk(path, walk.Streams[0].Chunks[12345])[0], uint8_t(12345 & 0xFF));
    // Counts packets, not frames: the records are filler that no decoder could turn into pictures.
    EXPECT_EQ(FFprobePacketCount(path, "v:0"), frames);
}

// A file-size limit stands for a full disk: the write that crosses it fails,
// later writes fail at once, and what reached the disk stays a valid file.
TEST_F(AVIWriter, WriteFailureLeavesAReadableFile) {
    REQUIRE_FFMPEG();
    struct Case {
        const char* name;
        int width, height;
        uint32_t partSize;
        rlim_t limit;
        int mayLose;  // accepted frames still in the buffer may be lost
        // Parts expected in the finished file. A 64 by 48 frame is 9216 bytes, so a 40000-byte
        // part takes at most four; a 320 by 280 frame is 268,800 bytes, so a 600000-byte part
        // takes at most two.
        size_t parts;
    } cases[] = {
        {"buffered, first part", 64, 48, 1u << 30, 150000, 1000, 1},
        {"buffered, later part", 64, 48, 40000, 150000, 1000, 3},
        {"direct, first part", 320, 280, 1u << 30, 1000000, 1, 1},
        {"direct, later part", 320, 280, 600000, 1000000, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetAVIWriterLimits({c.partSize, 2048});
        const std::string path = Dir.File("limited.avi");
        int accepted = 0;
        HRESULT failure = S_OK;
        {
            TComPtr<IAVIFile> file = Open(path);
            TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), c.width, c.height);
            TComPtr<IAVIStream> sound = CreateAudioStream(file.Get(), 8000, 1, 16);
            rlimit old;
            getrlimit(RLIMIT_FSIZE, &old);
            rlimit limited = old;
            // Only the soft limit is lowered; the hard one stays, so the old value can be set
            // again without privileges.
            limited.rlim_cur = c.limit;
            // By default crossing the limit raises SIGXFSZ, which would end the whole test
            // program. Ignored, it lets the write fail with an error the writer can report.
            auto oldHandler = signal(SIGXFSZ, SIG_IGN);
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
            for (int i = 0; i < 1000; ++i) {
                failure = WriteFrame(video.Get(), c.width, c.height, i);
                if (failure != S_OK) break;
                ++accepted;
            }
            HRESULT again = WriteFrame(video.Get(), c.width, c.height, accepted);
            uint8_t block[64] = {};
            // The failure belongs to the file, not to one stream: audio is refused although this
            // stream has written nothing yet.
            HRESULT audio = sound->Write(0, 32, block, sizeof block, 0, nullptr, nullptr);
            HRESULT completed = AVIFileComplete(file.Get());
            // The streams hold the file too, so all three references must go before it is closed,
            // and this has to happen while the limit still applies.
            video.Reset();
            sound.Reset();
            file.Reset();  // completes the file under the limit
            // Lifted before the file is examined, because the limit covers the whole process and
            // the ffmpeg commands started below would inherit it.
            setrlimit(RLIMIT_FSIZE, &old);
            signal(SIGXFSZ, oldHandler);
            EXPECT_NE(failure, S_OK);
            EXPECT_NE(again, S_OK);
            EXPECT_NE(audio, S_OK);
            EXPECT_NE(completed, S_OK);
        }
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_LE(uint64_t(st.st_size), uint64_t(c.limit));
        TAVIWalk walk = WalkAVI(path);
        ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
        EXPECT_EQ(walk.Parts.size(), c.parts);
        int kept = int(walk.Streams[0].Chunks.size());
        // Even the rows whose mayLose of 1000 sets no real lower bound must keep at least one
        // frame.
        EXPECT_GE(kept, 1);
        EXPECT_LE(kept, accepted);
        // Written chunks are given up only to make room for the indexes.
        EXPECT_GE(kept, accepted - c.mayLose);
        EXPECT_EQ(FFprobeFrameCount(path), kept);
        // Passing only the kept count demands that the surviving frames are the first ones,
        // unchanged and without gaps.
        ExpectFramesDecode(path, c.width, c.height, kept);
    }
}

TEST_F(AVIWriter, FullSuperIndexEndsTheFileCleanly) {
    REQUIRE_FFMPEG();
    // Three index entries allow three parts. A 64 KiB part has room for at most seven 9216-byte
    // frames, so writing must stop by 21 frames, long before the loop's bound of 1000.
    SetAVIWriterLimits({64u << 10, 3});
    const std::string path = Dir.File("full.avi");
    int accepted = 0;
    {
        TComPtr<IAVIFile> file = Open(path);
        TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), 64, 48);
        while (accepted < 1000 && WriteFrame(video.Get(), 64, 48, accepted) == S_OK) ++accepted;
        // The refusal is lasting: the same frame is offered again after the loop's failed try.
        EXPECT_EQ(WriteFrame(video.Get(), 64, 48, accepted), AVIERR_FILEWRITE);
    }
    TAVIWalk walk = WalkAVI(path);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    EXPECT_EQ(walk.Parts.size(), 3u);
    EXPECT_EQ(walk.Streams[0].SuperIndexEntries, 3u);
    // Unlike after a failed disk write, nothing may be lost here: each accepted frame has to be in
    // the file.
    EXPECT_EQ(int(walk.Streams[0].Chunks.size()), accepted);
    EXPECT_EQ(FFprobeFrameCount(path), accepted);
}

TEST_F(AVIWriter, FileWithoutDataIsValid) {
    REQUIRE_FFMPEG();
    const std::string path = Dir.File("empty.avi");
    {
        TComPtr<IAVIFile> file = Open(path);
        TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), 16, 16);
        TComPtr<IAVIStream> sound = CreateAudioStream(file.Get(), 22050, 1, 16);
    }
    TAVIWalk walk = WalkAVI(path);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_EQ(walk.Streams.size(), 2u);
    // An empty super index is not valid OpenDML: a stream without data has none.
    EXPECT_EQ(walk.Streams[0].SuperIndexEntries, 0u);
    EXPECT_EQ(walk.Idx1Entries, 0u);
    // The exit status alone is checked: ffprobe must open the headers without an error although
    // there is no data.
    EXPECT_EQ(RunCommand("ffprobe -v error " + ShellQuote(path) + " >/dev/null 2>&1"), 0);
}

TEST_F(AVIWriter, RefusesWhatItCannotDo) {
    TComPtr<IAVIFile> missing;
    EXPECT_NE(AVIFileOpenA(missing.Put(), Dir.File("no/such/folder.avi").c_str(), OF_WRITE | OF_CREATE, nullptr), S_OK);
    // A failed open leaves the pointer empty, so there is nothing to release.
    EXPECT_FALSE(missing);
    EXPECT_NE(AVIFileOpenA(missing.Put(), Dir.File("x.avi").c_str(), OF_CREATE, nullptr), S_OK);

    TComPtr<IAVIFile> file = Open(Dir.File("refuse.avi"));
    AVISTREAMINFOW text{};
    text.fccType = MakeFourCC("txts");
    TComPtr<IAVIStream> none;
    EXPECT_EQ(file->CreateStream(none.Put(), &text), AVIERR_UNSUPPORTED);
    EXPECT_EQ(file->CreateStream(none.Put(), nullptr), AVIERR_BADPARAM);

    // Gives the type but no format, which is allowed when a stream is created; the format is
    // demanded only by the first write to it.
    AVISTREAMINFOW info{};
    info.fccType = streamtypeVIDEO;
    TComPtr<IAVIStream> unformatted;
    ASSERT_EQ(file->CreateStream(unformatted.Put(), &info), S_OK);
    uint8_t data[16] = {};
    EXPECT_EQ(unformatted->Write(0, 1, data, sizeof data, 0, nullptr, nullptr), AVIERR_BADFORMAT);
    // Shorter than the 40 bytes of a BITMAPINFOHEADER, so it cannot describe a picture.
    uint8_t shortFormat[20] = {};
    EXPECT_EQ(unformatted->SetFormat(0, shortFormat, sizeof shortFormat), AVIERR_BADFORMAT);

    TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), 4, 4);
    EXPECT_EQ(video->Write(0, 1, nullptr, 16, 0, nullptr, nullptr), AVIERR_BADPARAM);
    EXPECT_EQ(video->Write(0, 1, data, -1, 0, nullptr, nullptr), AVIERR_BADPARAM);
    ASSERT_EQ(video->Write(0, 1, data, sizeof data, AVIIF_KEYFRAME, nullptr, nullptr), S_OK);
    // Headers are laid out at the first write: no new streams, no other format.
    EXPECT_NE(file->CreateStream(none.Put(), &info), S_OK);
    BITMAPINFOHEADER bi{};
    LONG size = sizeof bi;
    ASSERT_EQ(video->ReadFormat(0, &bi, &size), S_OK);
    // Setting the format already in use is accepted even now; only a real change, such as the
    // width below, is refused.
    EXPECT_EQ(video->SetFormat(0, &bi, sizeof bi), S_OK);
    bi.biWidth = 8;
    EXPECT_EQ(video->SetFormat(0, &bi, sizeof bi), AVIERR_UNSUPPORTED);
    EXPECT_NE(video->Read(0, 1, data, sizeof data, nullptr, nullptr), S_OK);

    TComPtr<IAVIStream> again;
    // The index counts streams of the asked type from 0. The unformatted stream is video 0, so 1
    // is the one written to, which the length of 1 confirms.
    ASSERT_EQ(file->GetStream(again.Put(), streamtypeVIDEO, 1), S_OK);
    EXPECT_EQ(again.Get()->Info(&info, sizeof info), S_OK);
    EXPECT_EQ(info.dwLength, 1u);
    EXPECT_EQ(file->GetStream(again.Put(), streamtypeAUDIO, 0), AVIERR_NODATA);
}

// The 4 GiB run of the benchmark walks its output here: set KOMRI_WALK_AVI to
// the file and KOMRI_WALK_FRAMES to the frames it must hold.
TEST(AVIWriterWalk, FileNamedByTheEnvironment) {
    const char* path = std::getenv("KOMRI_WALK_AVI");
    if (!path || !*path) GTEST_SKIP() << "KOMRI_WALK_AVI not set";
    TAVIWalk walk = WalkAVI(path);
    EXPECT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    ASSERT_FALSE(walk.Streams.empty());
    // Takes stream 0 for the video, so the file to be walked must have its video stream first.
    size_t frames = walk.Streams[0].Chunks.size();
    std::printf("RIFF walk: %zu parts, %zu frames, %llu bytes\n", walk.Parts.size(), frames,
                static_cast<unsigned long long>(walk.FileSize));
    // Optional: without it the walk checks only the structure and prints the counts.
    if (const char* expected = std::getenv("KOMRI_WALK_FRAMES")) {
        EXPECT_EQ(frames, size_t(std::strtoull(expected, nullptr, 10)));
    }
}

}  // namespace

// The file is locked while it is written: a second writer is refused and
// changes nothing; once the first is done the file can be written again.
// What cannot be opened tells the system's reason.
TEST_F(AVIWriter, ASecondWriterIsRefusedAndOpeningTellsWhy) {
    TTempDir dir;
    const std::string path = dir.File("held.avi");
    {
        TComPtr<IAVIFile> first = Open(path);
        TComPtr<IAVIStream> video = CreateVideoStream(first.Get(), 16, 8);
        ASSERT_EQ(WriteFrame(video.Get(), 16, 8, 0), S_OK);
        TComPtr<IAVIFile> second;
        // Asks for OF_CREATE on a file that is being written. The lock must be taken before the
        // file is emptied, or this refused call would destroy the first writer's data.
        EXPECT_EQ(AVIFileOpenA(second.Put(), path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN);
        EXPECT_EQ(AVIWriterOpenError(), EWOULDBLOCK);
        // The refusal is recorded for the opening only; the first writer's file carries no error.
        EXPECT_EQ(AVIFileSystemError(first.Get()), 0);
        // Written after the refused open, so the two frames found below show that the first writer
        // was not disturbed.
        ASSERT_EQ(WriteFrame(video.Get(), 16, 8, 1), S_OK);
    }
    TAVIWalk walk = WalkAVI(path);
    ASSERT_TRUE(walk.Errors.empty()) << walk.ErrorText();
    EXPECT_EQ(walk.Streams.at(0).Chunks.size(), 2u);
    // The temporary pointer releases the new file at the end of this statement, so its lock is
    // gone again before the cases below.
    EXPECT_EQ(AVIFileOpenA(TComPtr<IAVIFile>().Put(), path.c_str(), OF_WRITE | OF_CREATE, nullptr), S_OK);
    // A successful open clears the error left by the refused one.
    EXPECT_EQ(AVIWriterOpenError(), 0);

    // The target is relative to the link's own folder, so the link leads to an existing, writable
    // file. The ELOOP expected below therefore means that the link itself is refused, not what it
    // points to.
    ASSERT_EQ(symlink("held.avi", dir.File("link.avi").c_str()), 0);
    struct Case {
        std::string path;
        int error;
    } cases[] = {{dir.File("missing/x.avi"), ENOENT}, {dir.File("link.avi"), ELOOP}, {dir.Path(), EISDIR}};
    for (const Case& c : cases) {
        TComPtr<IAVIFile> file;
        EXPECT_EQ(AVIFileOpenA(file.Put(), c.path.c_str(), OF_WRITE | OF_CREATE, nullptr), AVIERR_FILEOPEN) << c.path;
        EXPECT_EQ(AVIWriterOpenError(), c.error) << c.path;
    }
}
