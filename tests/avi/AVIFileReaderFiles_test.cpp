// Real files: made by the ffmpeg command at test time, and the corpus made by
// other projects. ffprobe and ffmpeg's demuxer are the independent oracle.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"
#include "platform/avifile/AVIFile.h"
#include "platform/avifile/AVIFileWriter.h"
#include "support/AVIFixtures.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

namespace {

// Key is the reader's own answer, worked out from its index lookup, while Data holds exactly the
// bytes returned for one video sample.
struct Frame {
    std::vector<uint8_t> Data;
    bool Key;
};

// A place in Frames equals the frame number in the stream only while Empty is 0, because empty
// frames take up a number but are not stored.
struct VideoRead {
    std::vector<Frame> Frames;  // the non-empty frames
    int64_t Empty = 0;
    bool Truncated = false;     // a chunk ran past the end of the file
};

// Asks for the size of a frame first, then reads it, for frame numbers from 0 up to dwLength. A
// false size query or a read error ends the loop, and the frames gathered so far are still
// returned, so a cut file can be compared up to the cut.
VideoRead ReadAllFrames(TAVIFileReader& reader, int32_t stream) {
    VideoRead result;
    const int64_t length = reader.StreamRecordAt(stream).Header.dwLength;
    std::vector<uint8_t> buffer;
    for (int64_t f = 0; f < length; ++f) {
        int64_t bytes = 0, samples = 0;
        // With a null buffer the call only reports the size. A false result ends the loop even
        // when dwLength promises more frames.
        if (!reader.ReadSamples(stream, nullptr, f, 1, 0, bytes, samples)) break;
        // The extra byte keeps the vector from being empty when the frame has 0 bytes. The data()
        // of an empty vector may be null, which would turn the read below into another size query.
        buffer.resize(static_cast<size_t>(bytes) + 1);
        try {
            EXPECT_TRUE(reader.ReadSamples(stream, buffer.data(), f, 1, static_cast<int32_t>(buffer.size()), bytes,
                                           samples));
        } catch (const EReadError&) {
            // The chunk that failed is not stored. ExpectSameVideo uses the flag to drop its
            // counterpart from ffprobe's list.
            result.Truncated = true;
            break;
        }
        if (bytes == 0) {
            ++result.Empty;
            continue;
        }
        int64_t key = f;
        // FindNearest starts from f and moves key to the key frame it finds. Only a search that
        // ends where it began marks a key frame: if it starts at 7 and comes back with 4, frame 7
        // is stored as not key.
        const bool isKey = reader.FindNearest(stream, TAVIFileReader::NearestKeyFrame, key) && key == f;
        // Copies only the bytes reported, since the buffer is one byte longer than the frame.
        result.Frames.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + bytes), isKey});
    }
    return result;
}

// All blocks of an audio stream, read in pieces of up to 4096 blocks.
std::string ReadAllAudio(TAVIFileReader& reader, int32_t stream) {
    const AVIStreamRecord& record = reader.StreamRecordAt(stream);
    const int64_t length = record.Header.dwLength;
    const int64_t blockAlign = record.Header.dwSampleSize;
    std::string all;
    // Holds one full request: with blocks of 4 bytes this is 16,384 bytes, the most that 4096
    // blocks can fill.
    std::vector<uint8_t> buffer(static_cast<size_t>(4096 * blockAlign));
    int64_t start = 0;
    while (start < length) {
        int64_t bytes = 0, samples = 0;
        bool more;
        try {
            more = reader.ReadSamples(stream, buffer.data(), start, 4096, static_cast<int32_t>(buffer.size()), bytes,
                                      samples);
        } catch (const EReadError&) {
            // The piece that failed is dropped whole, because the break skips the append. Earlier
            // pieces stay in the result.
            break;
        }
        // Appended before more is tested, so bytes delivered together with a false result are
        // still counted.
        all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(bytes));
        if (!more) break;
        // Moves by the blocks received, not by the 4096 asked for, because a call may return
        // fewer. The loop relies on a true result bringing at least one block, otherwise start
        // would stand still.
        start += samples;
    }
    return all;
}

// Our frames against ffprobe's packets and ffmpeg's demuxed bytes. A file cut
// inside its last chunk gives that chunk partly in ffmpeg, not at all here.
// Key frames are known only through an index.
void ExpectSameVideo(const std::string& path, const VideoRead& ours, bool compareKeys = true) {
    // ffprobe gives the size and key flag of each packet, and the stream copy gives all packet
    // bytes joined without borders. The sizes are therefore needed to cut the joined bytes back
    // into frames.
    std::vector<TFFprobePacket> packets = FFprobePackets(path, "v:0");
    const std::string demuxed = FFmpegStreamCopy(path, "v:0");
    // ffprobe lists the partial last chunk as a packet, while ReadAllFrames leaves it out, so the
    // counts agree only after this.
    if (ours.Truncated && !packets.empty()) packets.pop_back();
    // Fatal, since the loop below uses one index for both lists. A fatal assertion leaves only
    // this helper, and the calling test goes on.
    ASSERT_EQ(ours.Frames.size(), packets.size());
    size_t at = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        const Frame& frame = ours.Frames[i];
        // A wrong size must stop the comparison, because at would be off for the frames that
        // follow.
        ASSERT_EQ(static_cast<int64_t>(frame.Data.size()), packets[i].Size);
        if (compareKeys) {
            EXPECT_EQ(frame.Key, packets[i].Key);
        }
        // Keeps memcmp inside the demuxed bytes when ffmpeg returned fewer than the packet sizes
        // add up to.
        ASSERT_LE(at + frame.Data.size(), demuxed.size());
        EXPECT_EQ(0, std::memcmp(frame.Data.data(), demuxed.data() + at, frame.Data.size()));
        at += frame.Data.size();
    }
}

// The checksum ffmpeg's framecrc prints. The bytes {1, 2} give a = 1, b = 1, then a = 3, b = 4, so
// the result is 0x00040003; empty data gives 0. Taking the remainder at every step keeps both sums
// below 65521, so the 32-bit additions cannot overflow.
uint32_t Adler32(const uint8_t* data, size_t size) {
    // framecrc starts from 0, not from the usual 1.
    uint32_t a = 0, b = 0;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

// Java's Arrays.hashCode of signed bytes, as the reference dumps print it.
std::string DumpHash(const std::vector<uint8_t>& data) {
    // Starts at 1, so empty data prints as "1". The byte 0xFF counts as -1 and gives 31 - 1 = 30,
    // printed as "1E". The product is formed in unsigned arithmetic because it is meant to wrap,
    // and signed overflow is undefined in C++.
    int32_t h = 1;
    for (uint8_t byte : data)
        h = static_cast<int32_t>(31u * static_cast<uint32_t>(h) + static_cast<uint32_t>(static_cast<int8_t>(byte)));
    char text[16];
    // No leading zeros are printed, and the digits are upper case. The text is compared as a
    // string with the dump, so the format has to match exactly.
    std::snprintf(text, sizeof text, "%X", static_cast<uint32_t>(h));
    return text;
}

// Hash stays as the text found in the dump and is compared with the text from DumpHash, without
// converting either to a number.
struct DumpSample {
    bool Key;
    size_t Length;
    std::string Hash;
};

// Samples of one track of a reference dump: "flags = 1", "data = length 4279, hash C8074EBB".
std::vector<DumpSample> DumpTrack(const std::string& path, int track) {
    // A file that cannot be opened makes the first getline fail, so the result is an empty list
    // and the callers' comparisons of counts have to notice it.
    std::ifstream in(path);
    std::vector<DumpSample> samples;
    std::string line;
    // No track is current yet, so lines ahead of the first "track " line are passed over.
    int current = -1;
    bool key = false;
    while (std::getline(in, line)) {
        size_t p;
        // rfind with position 0 can match only at the start of the line, so indented text
        // containing "track " does not switch tracks.
        if (line.rfind("track ", 0) == 0) current = std::stoi(line.substr(6));
        if (current != track) continue;
        // The flags are remembered until the data line of the same sample arrives, so they must
        // come first in the dump. Bit 0 is the key flag; the other bits are ignored.
        if ((p = line.find("flags = ")) != std::string::npos) key = (std::stoi(line.substr(p + 8)) & 1) != 0;
        if ((p = line.find("data = length ")) != std::string::npos) {
            const size_t comma = line.find(", hash ", p);
            // "data = length " has 14 characters and ", hash " has 7. In "data = length 4279, hash
            // C8074EBB" p is 0 and the comma is at 18, so 4 characters from 14 give 4279 and the
            // hash starts at 25.
            samples.push_back({key, std::stoul(line.substr(p + 14, comma - p - 14)), line.substr(comma + 7)});
        }
    }
    return samples;
}

}  // namespace

TEST(AVIFileReaderFFmpeg, FilesWrittenByFFmpegReadLikeItsDemuxer) {
    REQUIRE_FFMPEG();
    // The mpeg4 case asks for a key frame every 4 frames, so its key flags are mixed, and turns
    // B-frames off.
    struct Case {
        const char* name;
        const char* arguments;
    } cases[] = {
        {"rawvideo.avi",
         "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 "
         "-c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le -ac 2"},
        {"mjpeg.avi",
         "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=sample_rate=11025 -t 1 -c:v mjpeg -c:a pcm_u8"},
        {"mpeg4.avi",
         "-f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=sample_rate=8000 -t 2 -c:v mpeg4 -g 4 -bf 0 "
         "-c:a pcm_s16le"},
    };
    TTempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = MakeMedia(dir, c.name, c.arguments);
        ASSERT_FALSE(path.empty());
        TAVIFileReader reader(path);
        // Streams are looked up by type, so the test does not depend on the order ffmpeg writes
        // them in. IndexOf gives -1 for a type that is absent.
        const int32_t video = reader.IndexOf(static_cast<int32_t>(streamtypeVIDEO));
        const int32_t audio = reader.IndexOf(static_cast<int32_t>(streamtypeAUDIO));
        ASSERT_GE(video, 0);
        ASSERT_GE(audio, 0);
        const VideoRead frames = ReadAllFrames(reader, video);
        EXPECT_FALSE(frames.Truncated);
        ExpectSameVideo(path, frames);
        const std::string sound = ReadAllAudio(reader, audio);
        EXPECT_FALSE(sound.empty());
        EXPECT_EQ(sound, FFmpegStreamCopy(path, "a:0"));

        // Backwards, frame by frame, the same bytes again.
        for (int64_t f = static_cast<int64_t>(frames.Frames.size()) - 1; f >= 0; --f) {
            int64_t bytes = 0, samples = 0;
            // f serves both as frame number and as place in Frames, which agree as long as the
            // file has no empty frames. The buffer has exactly the frame's size, so the read must
            // manage without a spare byte.
            std::vector<uint8_t> buffer(frames.Frames[static_cast<size_t>(f)].Data.size());
            ASSERT_TRUE(reader.ReadSamples(video, buffer.data(), f, 1, static_cast<int32_t>(buffer.size()), bytes,
                                           samples));
            ASSERT_EQ(buffer, frames.Frames[static_cast<size_t>(f)].Data) << f;
        }
    }
}

// Writes a file with small part limits, so that a small amount of data is spread over several
// parts, then checks the reader against both the written pattern and ffmpeg.
TEST(AVIFileReaderWriter, OpenDMLPartsOfOurWriterReadLikeFFmpegsDemuxer) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    const std::string path = dir.File("parts.avi");
    // The loop writes 120 * (9,216 + 1,600) = 1,297,920 bytes, almost five times the first limit
    // of 262,144. The limits are shared by the whole process, so they are set back after writing.
    SetAVIWriterLimits({256u << 10, 2048});
    {
        // The inner scope releases the streams and the file before the reader opens the same path.
        TComPtr<IAVIFile> file;
        ASSERT_EQ(AVIFileOpenA(file.Put(), path.c_str(), OF_WRITE | OF_CREATE, nullptr), S_OK);
        TComPtr<IAVIStream> video = CreateVideoStream(file.Get(), 64, 48, BI_RGB, 10);
        TComPtr<IAVIStream> audio = CreateAudioStream(file.Get(), 8000, 1, 16);
        ASSERT_TRUE(video && audio);
        for (int i = 0; i < 120; ++i) {
            // The fill value and the position of the 0xFF byte both change with i, so a frame
            // returned in place of another is noticed.
            std::vector<uint8_t> frame(64 * 48 * 3, static_cast<uint8_t>(i));
            frame[static_cast<size_t>(i)] = 0xFF;
            ASSERT_EQ(video->Write(i, 1, frame.data(), static_cast<LONG>(frame.size()), i % 10 == 0 ? AVIIF_KEYFRAME : 0,
                                   nullptr, nullptr),
                      S_OK);
            // 800 mono samples of 2 bytes, which is a tenth of a second at 8000 Hz and matches one
            // frame at 10 frames per second.
            std::vector<uint8_t> block(1600);
            for (size_t b = 0; b < block.size(); ++b) block[b] = static_cast<uint8_t>(b * 3 + static_cast<size_t>(i));
            ASSERT_EQ(audio->Write(i * 800, 800, block.data(), static_cast<LONG>(block.size()), 0, nullptr, nullptr),
                      S_OK);
        }
        ASSERT_EQ(AVIFileComplete(file.Get()), S_OK);
    }
    SetAVIWriterLimits(TAVIWriterLimits{});

    TAVIFileReader reader(path);
    EXPECT_TRUE(reader.IsOpenDML());
    EXPECT_GT(reader.StreamRecordAt(0).SuperIndex.size(), 3u);
    const VideoRead frames = ReadAllFrames(reader, 0);
    ASSERT_EQ(frames.Frames.size(), 120u);
    // ffmpeg marks every frame of uncompressed video a key frame; the
    // indexes hold the flags as written.
    ExpectSameVideo(path, frames, false);
    // The comparison with ffmpeg left the key flags out, so they are checked here against the
    // pattern written: frames 0, 10, 20 and so on.
    for (size_t i = 0; i < frames.Frames.size(); ++i) EXPECT_EQ(frames.Frames[i].Key, i % 10 == 0) << i;
    const std::string sound = ReadAllAudio(reader, 1);
    EXPECT_EQ(sound.size(), 120u * 1600u);
    EXPECT_EQ(sound, FFmpegStreamCopy(path, "a:0"));
}

TEST(AVIFileReaderSlow, OpenDMLFileBeyondOneGiB) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    // 230,400-byte frames: 5,000 of them pass 1 GiB, so ffmpeg opens an 'AVIX' part.
    const std::string path =
        MakeMedia(dir, "big.avi",
                       "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=8000 -t 200 "
                       "-c:v rawvideo -pix_fmt bgr24 -c:a pcm_s16le");
    ASSERT_FALSE(path.empty());
    TAVIFileReader reader(path);
    EXPECT_TRUE(reader.IsOpenDML());
    const AVIStreamRecord& video = reader.StreamRecordAt(0);
    // One entry for the 'RIFF AVI ' part and one for the 'AVIX' part. The next check reads entry
    // 1, so the count has to be fatal.
    ASSERT_EQ(video.SuperIndex.size(), 2u);
    EXPECT_GT(video.SuperIndex[1].qwOffset, uint64_t{1} << 30);

    // Each frame against ffmpeg's per-packet size and checksum.
    const std::string crcs = FFmpegOutput(path, "-map 0:v -c copy -f framecrc");
    std::istringstream lines(crcs);
    std::string line;
    std::vector<uint8_t> buffer(320 * 240 * 3);
    int64_t frame = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        unsigned stream = 0;
        long long dts = 0, pts = 0, duration = 0, size = 0;
        unsigned crc = 0;
        // All six fields must be read. A line in another format then fails here, not later with
        // sizes and checksums left at 0.
        ASSERT_EQ(std::sscanf(line.c_str(), "%u, %lld, %lld, %lld, %lld, 0x%x", &stream, &dts, &pts, &duration, &size,
                              &crc),
                  6);
        int64_t bytes = 0, samples = 0;
        ASSERT_TRUE(reader.ReadSamples(0, buffer.data(), frame, 1, static_cast<int32_t>(buffer.size()), bytes, samples))
            << frame;
        ASSERT_EQ(bytes, size) << frame;
        ASSERT_EQ(Adler32(buffer.data(), static_cast<size_t>(bytes)), crc) << frame;
        ++frame;
    }
    // 200 seconds at 25 frames. This also catches empty output from ffmpeg, for which the loop
    // would check nothing.
    EXPECT_EQ(frame, 5000);
    EXPECT_EQ(ReadAllAudio(reader, 1), FFmpegStreamCopy(path, "a:0"));
}

TEST(AVIFileReaderCorpus, EveryFileParsesOrIsRefused) {
    // Files that are not refused are still read to the end when both compare flags are false; only
    // the comparison with ffmpeg is left out.
    struct Case {
        const char* file;
        bool refused;
        bool compareVideo;
        bool compareAudio;  // false for audio whose chunks are smaller than a block
    } cases[] = {
        {"avi/ax_sample-unflagged-audio-keyframes.avi", false, true, false},
        {"avi/fate_VCR2test.avi", false, true, true},
        {"avi/fate_mpg4.avi", false, true, false},
        {"avi/fate_packed_bframes.avi", false, true, false},
        {"avi/fate_pcitva15.avi", false, true, true},
        {"avi/fate_ref_10.avi", false, true, true},
        {"avi/fc_bear_mpeg4asp_mp3.avi", false, true, false},
        {"avi/fc_blackwhite_fmp4.avi", false, true, false},
        {"avi/fc_lavafalls_iv41.avi", false, true, false},
        {"avi/fc_mjpeg_0x0.avi", false, true, false},
        {"avi/fc_new_zip_renamed.avi", true, false, false},
        {"avi/fq_avc.avi", false, true, false},
        {"avi/fq_flac.avi", false, false, false},  // dwLength counts frames, not blocks
        {"avi/fq_pcm.avi", false, false, true},
        {"avi/ft_fixture.avi", false, true, true},
        {"avi/m3_sample_mpv_mp3.avi", false, true, false},
        {"avi/m3_sample_odml_avc_pcm.avi", false, true, true},
        {"avi/ma_aac_file1.avi", false, false, false},
        {"avi/ma_ac3_file1.avi", false, false, false},
        {"avi/rc_v210_4x4.avi", false, true, false},
        {"avi/small_AudioVideoInterleave_empty.avi", false, true, false},
        {"avi/truncated/exiftool_Pentax_odml_truncated.avi", true, false, false},
        {"avi/truncated/exiftool_RIFF_mjpg_u8pcm_truncated.avi", false, true, true},
        {"avi/truncated/fate_2004-12-17-uebung9-partial.avi", false, true, true},
        {"avi/truncated/fate_laracroft-cinepak-partial.avi", false, true, true},
    };
    if (CorpusPath("avi").empty()) GTEST_SKIP() << "corpus not found at " << KOMRI_CORPUS_DIR;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = CorpusPath(c.file);
        ASSERT_FALSE(path.empty());
        // Stays null when the constructor throws, which is how a refusal is told apart below. Only
        // the two exception types named are accepted as a refusal; another type fails the test.
        std::unique_ptr<TAVIFileReader> reader;
        try {
            reader = std::make_unique<TAVIFileReader>(path);
        } catch (const EAVIFileError&) {
        } catch (const EReadError&) {
        }
        ASSERT_EQ(reader == nullptr, c.refused);
        if (!reader) continue;

        // Every stream reads to its end or stops cleanly.
        for (int32_t s = 0; s < reader->StreamCount(); ++s) {
            const AVIStreamRecord& record = reader->StreamRecordAt(s);
            if (record.IsVideo()) {
                const VideoRead frames = ReadAllFrames(*reader, s);
                if (c.compareVideo && HaveFFmpeg()) {
                    // Key flags are compared only when the 'idx1' chunk is there and the main
                    // header also announces an index.
                    const bool indexed = reader->HasIdx1() && (reader->MainHeader().dwFlags & AVIF_HASINDEX);
                    ExpectSameVideo(path, frames, indexed);
                }
            } else if (record.IsAudio()) {
                const std::string sound = ReadAllAudio(*reader, s);
                if (c.compareAudio && HaveFFmpeg()) {
                    // ffmpeg is asked for the first audio stream whatever s is, so a file marked
                    // for audio comparison should have a single one.
                    EXPECT_EQ(sound, FFmpegStreamCopy(path, "a:0"));
                }
            }
        }
    }
}

TEST(AVIFileReaderCorpus, SamplesMatchTheReferenceDumps) {
    struct Case {
        const char* file;
        bool audio;  // whether the audio track is compared too
    } cases[] = {{"m3_sample_mpv_mp3.avi", false}, {"m3_sample_odml_avc_pcm.avi", true}};
    if (CorpusPath("avi/reference_dumps").empty()) GTEST_SKIP() << "corpus not found at " << KOMRI_CORPUS_DIR;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TAVIFileReader reader(CorpusPath(std::string("avi/") + c.file));
        const std::string dump = CorpusPath(std::string("avi/reference_dumps/") + c.file + ".0.dump");

        const std::vector<DumpSample> video = DumpTrack(dump, 0);
        const VideoRead frames = ReadAllFrames(reader, 0);
        // Fatal, because the loop indexes both lists by i. It also fails when the dump could not
        // be read and the file has frames.
        ASSERT_EQ(frames.Frames.size(), video.size());
        for (size_t i = 0; i < video.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(frames.Frames[i].Data.size(), video[i].Length);
            EXPECT_EQ(DumpHash(frames.Frames[i].Data), video[i].Hash);
            EXPECT_EQ(frames.Frames[i].Key, video[i].Key);
        }
        if (!c.audio) continue;
        // One dump sample per audio chunk.
        const std::vector<DumpSample> audio = DumpTrack(dump, 1);
        int64_t start = 0;
        for (size_t i = 0; i < audio.size(); ++i) {
            SCOPED_TRACE(i);
            int64_t bytes = 0, samples = 0;
            // The size query from start reports the bytes and samples of the chunk there, and the
            // second call then asks for just that much.
            ASSERT_TRUE(reader.ReadSamples(1, nullptr, start, 1, 0, bytes, samples));
            std::vector<uint8_t> chunk(static_cast<size_t>(bytes));
            ASSERT_TRUE(reader.ReadSamples(1, chunk.data(), start, samples, static_cast<int32_t>(bytes), bytes, samples));
            EXPECT_EQ(chunk.size(), audio[i].Length);
            EXPECT_EQ(DumpHash(chunk), audio[i].Hash);
            start += samples;
        }
        // The chunks listed in the dump must add up to the stream's length. A dump with too few
        // samples would otherwise pass unnoticed.
        EXPECT_EQ(start, reader.StreamRecordAt(1).Header.dwLength);
    }
}
