/*
 * Tests how TAVIFileReader finds and reads the chunks of AVI streams through an idx1 index,
 * through OpenDML super and standard indexes, or by walking the 'movi' data when no index can be
 * used. Most tests build a file in memory with TAVIBuilder, wrap its bytes in a TBytesLargeStream,
 * open a reader on that and compare what it returns with the builder's own chunk list. Some patch
 * or shorten the bytes between building and opening. The reader keeps its scan position between
 * calls, so the order of reads within a test is often the thing being tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"
#include "platform/avifile/AVIFile.h"
#include "support/AVIBuilder.h"
#include "support/BytesStream.h"
#include "support/TestSupport.h"

namespace {

// Stream numbers in the files MixedFile builds. Tests with a single stream use number 0 for it
// even when it is audio.
constexpr int32_t Video = 0;
constexpr int32_t Audio = 1;

// Bytes of one frame: its chunk size, then the chunk read into a buffer of that size.
std::optional<std::vector<uint8_t>> ReadFrame(TAVIFileReader& reader, int32_t stream, int64_t frame) {
    // The first call passes no buffer and only asks for the size. The extra byte below matters for
    // a dropped frame: with bytes 0 the vector would be empty, its data() could be null and its
    // size 0, and ReadSamples refuses a size of 0 with a buffer.
    int64_t bytes = 0, samples = 0;
    if (!reader.ReadSamples(stream, nullptr, frame, 1, 0, bytes, samples)) return std::nullopt;
    std::vector<uint8_t> data(static_cast<size_t>(bytes) + 1);
    if (!reader.ReadSamples(stream, data.data(), frame, 1, static_cast<int32_t>(data.size()), bytes, samples))
        return std::nullopt;
    EXPECT_EQ(samples, 1);
    data.resize(static_cast<size_t>(bytes));
    return data;
}

// Reads up to count blocks from the stream numbered Audio. The result is cut to the bytes
// delivered, so a caller comparing it with a full range also notices a short read. No value means
// that ReadSamples gave false, even if some blocks were copied.
std::optional<std::vector<uint8_t>> ReadBlocks(TAVIFileReader& reader, int64_t start, int64_t count, int32_t blockAlign) {
    std::vector<uint8_t> data(static_cast<size_t>(count * blockAlign));
    int64_t bytes = 0, samples = 0;
    if (!reader.ReadSamples(Audio, data.data(), start, count, static_cast<int32_t>(data.size()), bytes, samples))
        return std::nullopt;
    EXPECT_EQ(bytes, samples * blockAlign);
    data.resize(static_cast<size_t>(bytes));
    return data;
}

// A dropped frame stays in the list as an empty vector, so that the position in the list equals
// the frame number. Palette changes, kind "pc", are left out.
std::vector<std::vector<uint8_t>> FramesOf(const TAVIBuilder& o, int stream) {
    std::vector<std::vector<uint8_t>> frames;
    for (const TAVIBuilderChunk& c : o.Chunks)
        if (c.Stream == stream && !(c.Kind && std::string(c.Kind) == "pc")) frames.push_back(c.Data);
    return frames;
}

// Joins the audio chunks in file order, so block n starts at byte n times the block size, wherever
// the chunk borders fall.
std::vector<uint8_t> AudioOf(const TAVIBuilder& o) {
    std::vector<uint8_t> all;
    for (const TAVIBuilderChunk& c : o.Chunks)
        if (c.Stream == Audio) all.insert(all.end(), c.Data.begin(), c.Data.end());
    return all;
}

// 12 frames, frame 4 dropped, key frames 0, 3, 6, 9; audio chunks of 5 to 7
// blocks after each frame; from frame 6 on in an 'AVIX' part.
TAVIBuilder MixedFile(TAVIIndex index, bool recLists = false) {
    TAVIBuilder o;
    o.Streams = {{"vids"}, {"auds"}};
    o.Index = index;
    o.RecLists = recLists;
    // Only the OpenDML layouts get a second part; with the other indexes all chunks stay in part
    // 0.
    const bool odml = index == TAVIIndex::OpenDML || index == TAVIIndex::OpenDMLWithIdx1;
    for (uint32_t i = 0; i < 12; ++i) {
        const int part = odml && i >= 6 ? 1 : 0;
        // Sizes run from 10 to 21 bytes and no two are equal, so a frame mistaken for its
        // neighbour shows up by its length alone. Frame 4 gets 0 bytes.
        o.Chunks.push_back({Video, PatternBytes(i == 4 ? 0 : 10 + i, i), i % 3 == 0, nullptr, false, part});
        // Block sizes go 5, 6, 7 and repeat, which gives 18 blocks for three frames and 72 blocks,
        // or 288 bytes, for the file. Each half of the file holds 36 blocks.
        o.Chunks.push_back({Audio, PatternBytes(4 * (5 + i % 3), 100 + i), true, nullptr, false, part});
    }
    return o;
}

// FindNearest moves position in place, and here that is the local copy. A failure becomes -1,
// which can't be mistaken for a frame number.
int64_t Nearest(TAVIFileReader& reader, int32_t kind, int64_t position) {
    return reader.FindNearest(Video, kind, position) ? position : -1;
}

}  // namespace

// One way of laying out the same chunks. Index, HasIndexFlag and RecLists shape the file that is
// built, while KeyFrames is an expectation about the reader's answers.
struct Strategy {
    // Used as the test's name suffix, so it must be unique in the list and made of letters and
    // digits.
    const char* Name;
    TAVIIndex Index;
    bool HasIndexFlag;
    bool RecLists;
    bool KeyFrames;  // whether the file's scan knows key frames
};

class AVIChunkIndexStrategies : public testing::TestWithParam<Strategy> {};

// Every layout must give the same frames and the same audio, because only the way to the chunks
// differs. The one expected difference is the key frame search, which fails where the scan has no
// key frame information.
TEST_P(AVIChunkIndexStrategies, FramesAndAudioInAnyOrder) {
    const Strategy& s = GetParam();
    TAVIBuilder o = MixedFile(s.Index, s.RecLists);
    o.HasIndexFlag = s.HasIndexFlag;
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    const auto frames = FramesOf(o, Video);
    const auto audio = AudioOf(o);

    // Forward, then backward, then jumps with a repeated frame: the scan has to go on, start over
    // and stay in place on one and the same reader.
    std::vector<int64_t> order;
    for (int64_t f = 0; f < 12; ++f) order.push_back(f);
    for (int64_t f = 11; f >= 0; --f) order.push_back(f);
    for (int64_t f : {7, 2, 9, 9, 0, 11, 5}) order.push_back(f);
    for (int64_t f : order) {
        SCOPED_TRACE(f);
        auto data = ReadFrame(reader, Video, f);
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(*data, frames[static_cast<size_t>(f)]);
    }
    // The dropped frame: no bytes, one sample, success.
    std::vector<uint8_t> buffer(64);
    // Starting at -1 shows that the zero for bytes is written by the call and not left over from
    // before.
    int64_t bytes = -1, samples = -1;
    EXPECT_TRUE(reader.ReadSamples(Video, buffer.data(), 4, 1, 64, bytes, samples));
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(samples, 1);

    // Audio: everything at once, then pieces that cut chunks anywhere.
    const int64_t blocks = static_cast<int64_t>(audio.size() / 4);
    EXPECT_EQ(reader.StreamRecordAt(Audio).Header.dwLength, blocks);
    EXPECT_EQ(ReadBlocks(reader, 0, blocks, 4), audio);
    // Chunks start at blocks 0, 5, 11, 18, 23, 29, 36, 41, 47 and so on. Blocks 17 to 25, for
    // example, take the last block of one chunk, all five of the next and three of the one after.
    // From block 71 only one block is left, so count becomes 1.
    for (int64_t start : {int64_t{3}, int64_t{0}, int64_t{40}, int64_t{17}, int64_t{71}, blocks - 1}) {
        SCOPED_TRACE(start);
        const int64_t count = std::min<int64_t>(9, blocks - start);
        EXPECT_EQ(ReadBlocks(reader, start, count, 4),
                  std::vector<uint8_t>(audio.begin() + start * 4, audio.begin() + (start + count) * 4));
    }

    // Nearest frames, asked in the decoder's way (non-empty, then key) in both directions.
    for (int64_t p : {0, 1, 4, 5, 8, 11, 10, 4, 2}) {
        SCOPED_TRACE(p);
        // Frame 4 is empty, so the search goes back to frame 3; the other frames answer for
        // themselves. For key frames p / 3 * 3 rounds down to a multiple of 3, so 11 gives 9 and 4
        // gives 3.
        EXPECT_EQ(Nearest(reader, TAVIFileReader::NearestNonEmpty, p), p == 4 ? 3 : p);
        EXPECT_EQ(Nearest(reader, TAVIFileReader::NearestKeyFrame, p), s.KeyFrames ? p / 3 * 3 : -1);
    }
}

// The walk cases include files that do have an index: without the header's index flag the idx1 is
// left unused, and an OpenDML file without an idx1 is walked too. That is why these expect no key
// frames.
INSTANTIATE_TEST_SUITE_P(
    AllScans, AVIChunkIndexStrategies,
    testing::Values(Strategy{"idx1Relative", TAVIIndex::Idx1Relative, true, false, true},
                    Strategy{"idx1Absolute", TAVIIndex::Idx1Absolute, true, false, true},
                    Strategy{"idx1RecLists", TAVIIndex::Idx1Relative, true, true, true},
                    Strategy{"superIndex", TAVIIndex::OpenDMLWithIdx1, true, false, true},
                    Strategy{"walkWithoutIndex", TAVIIndex::None, true, false, false},
                    Strategy{"walkWithoutIndexFlag", TAVIIndex::Idx1Relative, false, false, false},
                    Strategy{"walkRecLists", TAVIIndex::None, true, true, false},
                    Strategy{"walkOpenDMLWithoutIdx1", TAVIIndex::OpenDML, true, false, false},
                    Strategy{"walkOpenDMLWithoutIndexFlag", TAVIIndex::OpenDMLWithIdx1, false, false, false}),
    [](const testing::TestParamInfo<Strategy>& info) { return std::string(info.param.Name); });

// An idx1 offset may count from the 'movi' type or from the start of the file. Both forms must
// lead to the same chunk: movi + 4 in one case, 0 + (movi + 4) in the other.
TEST(AVIChunkIndex, Idx1OffsetsRelativeOrAbsolute) {
    for (TAVIIndex index : {TAVIIndex::Idx1Relative, TAVIIndex::Idx1Absolute}) {
        const bool absolute = index == TAVIIndex::Idx1Absolute;
        SCOPED_TRACE(absolute ? "absolute" : "relative");
        TAVIBuilder o = MixedFile(index);
        TBytesLargeStream stream(o.Build());
        TAVIFileReader reader(stream);
        const uint64_t movi = FindFourCC(stream.Bytes(), "movi");
        EXPECT_EQ(reader.MoviBase(), movi);
        // The first entry: 4 (relative to the 'movi' type) or the file offset.
        uint32_t first;
        // Idx1Offset gives the place of the first entry, not of the idx1 chunk header. An entry
        // has 16 bytes, with the chunk's offset at byte 8.
        std::memcpy(&first, stream.Bytes().data() + reader.Idx1Offset() + 8, 4);
        EXPECT_EQ(first, absolute ? movi + 4 : 4u);
        EXPECT_EQ(ReadFrame(reader, Video, 1), FramesOf(o, Video)[1]);
        // The base is settled by the first read, not when the file is opened: before it MoviBase
        // was movi in both cases, and now it is 0 for absolute offsets. The order of these checks
        // therefore matters.
        EXPECT_EQ(reader.MoviBase(), absolute ? 0u : movi);
    }
}

// Callers allocate by the size an index gives, so a size larger than the
// whole file is refused rather than reported.
TEST(AVIChunkIndex, AChunkSizeThatOverrunsTheFileIsRefused) {
    TAVIBuilder o = MixedFile(TAVIIndex::Idx1Relative);
    std::vector<uint8_t> bytes = o.Build();
    uint64_t idx1;
    {
        // A reader on the unpatched bytes tells where the entries start. The patch has to be in
        // place before the stream and the reader under test are made.
        TBytesLargeStream probe(bytes);
        idx1 = TAVIFileReader(probe).Idx1Offset();
    }
    // The first entry is video frame 0's: id, flags, offset, size.
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + idx1, 2), "00");
    // Still positive as a signed 32-bit number, so a test for negative sizes would not catch it;
    // only a comparison with the file's size does.
    const uint32_t huge = 0x7FFF0000;
    std::memcpy(bytes.data() + idx1 + 12, &huge, 4);
    TBytesLargeStream stream(bytes);
    TAVIFileReader reader(stream);
    int64_t size = -1, samples = -1;
    EXPECT_FALSE(reader.ReadSamples(Video, nullptr, 0, 1, 0, size, samples));
    EXPECT_EQ(size, 0);
    // One bad entry must not spoil its neighbours: frame 1 has its own offset and size in the
    // index.
    EXPECT_TRUE(reader.ReadSamples(Video, nullptr, 1, 1, 0, size, samples));
    EXPECT_EQ(ReadFrame(reader, Video, 1), FramesOf(o, Video)[1]);
}

// Invalid requests return false and do not throw. ReadSamples also sets both counts to 0 then,
// while FindNearest leaves the position as the caller passed it.
TEST(AVIChunkIndex, BadArgumentsAndOtherStreamsGiveFalse) {
    TAVIBuilder o = MixedFile(TAVIIndex::Idx1Relative);
    o.Streams.push_back({"txts"});
    o.Chunks.push_back({2, {1, 2, 3, 4}});
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    std::vector<uint8_t> buffer(100);
    int64_t bytes = -1, samples = -1;
    struct Case {
        int64_t start, count;
        int32_t size;
        bool withBuffer;
    } cases[] = {{-1, 1, 100, true}, {12, 1, 100, true}, {0, -1, 100, true}, {0, 1, -1, true}, {0, 1, 0, true}};
    for (const Case& c : cases) {
        EXPECT_FALSE(reader.ReadSamples(Video, c.withBuffer ? buffer.data() : nullptr, c.start, c.count, c.size,
                                        bytes, samples));
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(samples, 0);
    }
    // A count of 0 reads nothing.
    EXPECT_FALSE(reader.ReadSamples(Video, buffer.data(), 0, 0, 100, bytes, samples));

    for (int64_t p : {int64_t{-1}, int64_t{12}}) {
        int64_t position = p;
        EXPECT_FALSE(reader.FindNearest(Video, TAVIFileReader::NearestNonEmpty, position));
        EXPECT_EQ(position, p);
    }
    // 2 is neither of the two search kinds, so even a valid frame gives false.
    int64_t position = 5;
    EXPECT_FALSE(reader.FindNearest(Video, 2, position));
    // In audio every block counts as its own nearest position for both kinds, so 30 of the 72
    // blocks answers 30.
    for (int32_t kind : {0, 1}) {
        position = 30;
        EXPECT_TRUE(reader.FindNearest(Audio, kind, position));
        EXPECT_EQ(position, 30);
    }
    EXPECT_FALSE(reader.FindNearest(Audio, 2, position));
    position = 0;
    // Stream 2 is a text stream. It has a chunk at position 0, yet the nearest search is refused
    // for it.
    EXPECT_FALSE(reader.FindNearest(2, TAVIFileReader::NearestKeyFrame, position));
    // Stream types select streams too.
    EXPECT_TRUE(reader.ReadSamples(static_cast<int32_t>(streamtypeVIDEO), nullptr, 3, 1, 0, bytes, samples));
    // Frame 3 has 10 + 3 bytes, which shows that the type led to the video stream.
    EXPECT_EQ(bytes, 13);
}

TEST(AVIChunkIndex, VideoFrameIsReadWholeOrNotAtAll) {
    TAVIBuilder o = MixedFile(TAVIIndex::Idx1Relative);
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    std::vector<uint8_t> buffer(32, 0xCC);
    int64_t bytes = -1, samples = -1;
    // Frame 5 has 15 bytes; the stream's sample size is 0.
    EXPECT_FALSE(reader.ReadSamples(Video, buffer.data(), 5, 1, 14, bytes, samples));
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(samples, 0);
    // The fill value is intact, so a frame that doesn't fit is turned down before a byte of it is
    // copied.
    EXPECT_EQ(buffer, std::vector<uint8_t>(32, 0xCC));
    // Several frames: as many whole frames as fit (15 + 16 bytes, not 17 more).
    EXPECT_TRUE(reader.ReadSamples(Video, buffer.data(), 5, 3, 32, bytes, samples));
    EXPECT_EQ(bytes, 31);
    // Getting fewer frames than asked for still counts as success here, because at least one whole
    // frame was delivered.
    EXPECT_EQ(samples, 2);
    const auto frames = FramesOf(o, Video);
    std::vector<uint8_t> both = frames[5];
    both.insert(both.end(), frames[6].begin(), frames[6].end());
    EXPECT_TRUE(std::equal(both.begin(), both.end(), buffer.begin()));
}

// The blocks asked for are cut out of the middle of chunks, and only whole blocks are delivered.
// ReadBlocks can't serve here, since it reads stream 1 and this file's audio is stream 0.
TEST(AVIChunkIndex, AudioIsCutAtBlockBoundaries) {
    // Blocks of 4 bytes; chunks of 4000 bytes: blocks 0..999, 1000..1999, 2000..2999.
    TAVIBuilder o;
    o.Streams = {{"auds"}};
    for (uint32_t c = 0; c < 3; ++c) o.Chunks.push_back({0, PatternBytes(4000, c)});
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    const std::vector<uint8_t> second = o.Chunks[1].Data;
    const int32_t audio = 0;

    int64_t bytes = 0, samples = 0;
    std::vector<uint8_t> buffer(40);
    ASSERT_TRUE(reader.ReadSamples(audio, buffer.data(), 1500, 10, 40, bytes, samples));
    // Block 1500 is block 500 of the second chunk, which begins at block 1000, so its data starts
    // at byte 500 * 4 = 2000.
    EXPECT_EQ(buffer, std::vector<uint8_t>(second.begin() + 2000, second.begin() + 2040));

    // Without a buffer: what is left of the chunk from the start block on.
    ASSERT_TRUE(reader.ReadSamples(audio, nullptr, 1500, 10, 0, bytes, samples));
    // The count of 10 does not limit this answer: blocks 1500 to 1999 remain in the chunk, 500
    // blocks of 4 bytes.
    EXPECT_EQ(bytes, 2000);
    EXPECT_EQ(samples, 500);

    // 10 blocks into 38 bytes: 9 blocks, then false for want of a whole block.
    std::vector<uint8_t> small(38, 0xCC);
    EXPECT_FALSE(reader.ReadSamples(audio, small.data(), 1500, 10, 38, bytes, samples));
    EXPECT_EQ(bytes, 36);
    EXPECT_EQ(samples, 9);
    EXPECT_TRUE(std::equal(small.begin(), small.begin() + 36, second.begin() + 2000));
    // The two spare bytes stay untouched, as no part of a tenth block is written. The false result
    // still comes with 9 usable blocks, so a caller has to look at samples as well.
    EXPECT_EQ(small[36], 0xCC);

    // Across a chunk boundary, and up to the end of the stream.
    std::vector<uint8_t> across(16);
    ASSERT_TRUE(reader.ReadSamples(audio, across.data(), 1998, 4, 16, bytes, samples));
    // Block 1998 begins at (1998 - 1000) * 4 = 3992 in the second chunk. Two blocks come from
    // there and two from the start of the third.
    EXPECT_TRUE(std::equal(across.begin(), across.begin() + 8, second.begin() + 3992));
    EXPECT_TRUE(std::equal(across.begin() + 8, across.end(), o.Chunks[2].Data.begin()));
    ASSERT_TRUE(reader.ReadSamples(audio, across.data(), 2998, 4, 16, bytes, samples));
    // Running into the end of the stream is a success with fewer blocks, unlike running out of
    // buffer.
    EXPECT_EQ(samples, 2);
}

// Frames 100 and 0 each lie before the frame read last, so the scan can't simply go on from where
// it stands. 200 and 249 check that it also runs forward from the start and after a restart.
TEST(AVIChunkIndex, EarlierFrameRestartsTheScan) {
    for (TAVIIndex index : {TAVIIndex::Idx1Relative, TAVIIndex::None, TAVIIndex::OpenDMLWithIdx1}) {
        SCOPED_TRACE(static_cast<int>(index));
        TAVIBuilder o;
        o.Streams = {{"vids"}};
        o.Index = index;
        for (uint32_t f = 0; f < 250; ++f) o.Chunks.push_back({0, PatternBytes(4 + f % 5, f), f % 50 == 0});
        TBytesLargeStream stream(o.Build());
        TAVIFileReader reader(stream);
        EXPECT_EQ(ReadFrame(reader, Video, 200), o.Chunks[200].Data);
        EXPECT_EQ(ReadFrame(reader, Video, 100), o.Chunks[100].Data);
        EXPECT_EQ(ReadFrame(reader, Video, 249), o.Chunks[249].Data);
        EXPECT_EQ(ReadFrame(reader, Video, 0), o.Chunks[0].Data);
    }
}

TEST(AVIChunkIndex, SuperIndexShortOfTheStreamLength) {
    TAVIBuilder o;
    o.Streams = {{"vids"}};
    // The stream claims 10 frames, but the super index durations below add up to 6. Frame 5 is the
    // last one they cover, so 6 to 9 can't be reached although their chunks are in the file.
    o.Streams[0].Length = 10;
    o.Index = TAVIIndex::OpenDMLWithIdx1;
    for (uint32_t f = 0; f < 10; ++f) o.Chunks.push_back({0, PatternBytes(5, f), true, nullptr, false, f < 5 ? 0 : 1});
    o.SuperDurations = {5, 1};  // the second index says it covers one frame
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    EXPECT_EQ(ReadFrame(reader, Video, 5), o.Chunks[5].Data);
    for (int64_t f : {6, 9, 7}) EXPECT_FALSE(ReadFrame(reader, Video, f).has_value()) << f;
    // A failed search must leave the reader usable: frame 4 lies in the first index, before all
    // the frames just asked for.
    EXPECT_EQ(ReadFrame(reader, Video, 4), o.Chunks[4].Data);
}

TEST(AVIChunkIndex, StandardIndexIsScannedToItsLastEntry) {
    // 2049 entries: one whole 16 KB block, then the last entry alone, which
    // ends exactly where its chunk ends.
    TAVIBuilder o;
    o.Streams = {{"vids"}};
    o.Index = TAVIIndex::OpenDMLWithIdx1;
    // At 8 bytes an entry, 2049 entries take 16392 bytes, 8 more than 16 KB. Frame 2048 is that
    // last entry, and frame 2049 is the first of the second index.
    for (uint32_t f = 0; f < 2051; ++f) o.Chunks.push_back({0, PatternBytes(2, f), true, nullptr, false, f < 2049 ? 0 : 1});
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    EXPECT_EQ(ReadFrame(reader, Video, 2048), o.Chunks[2048].Data);
    EXPECT_EQ(ReadFrame(reader, Video, 2049), o.Chunks[2049].Data);
}

TEST(AVIChunkIndex, AudioSuperIndexCountingChunks) {
    // Some writers give an audio standard index's chunk count as its duration.
    TAVIBuilder o = MixedFile(TAVIIndex::OpenDMLWithIdx1);
    o.Streams[Audio].DurationsInChunks = true;
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    const auto audio = AudioOf(o);
    const int64_t blocks = static_cast<int64_t>(audio.size() / 4);
    // The second part has 6 audio chunks with 36 blocks. The file says 6, and the reader must turn
    // that into 36; otherwise the two indexes together would cover 12 positions instead of 72.
    EXPECT_EQ(reader.StreamRecordAt(Audio).SuperIndex[1].dwDuration, blocks / 2);
    EXPECT_EQ(ReadBlocks(reader, 0, blocks, 4), audio);
    EXPECT_EQ(ReadBlocks(reader, blocks - 3, 3, 4), std::vector<uint8_t>(audio.end() - 12, audio.end()));
}

// Once one stream has a super index, the idx1 is not a fallback for another stream that lacks one.
// The video stream is unaffected.
TEST(AVIChunkIndex, OpenDMLStreamWithoutSuperIndexHasNoChunks) {
    TAVIBuilder o = MixedFile(TAVIIndex::OpenDMLWithIdx1);
    o.Streams[Audio].SuperIndex = false;
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    EXPECT_EQ(ReadFrame(reader, Video, 7), FramesOf(o, Video)[7]);
    // The idx1 lists the audio chunks of the first part, but is not used.
    int64_t bytes = 0, samples = 0;
    EXPECT_FALSE(reader.ReadSamples(Audio, nullptr, 0, 1, 0, bytes, samples));
}

TEST(AVIChunkIndex, PaletteChanges) {
    // f0, pc (no time), f1, pc (counted), f2.
    TAVIBuilder o;
    o.Streams = {{"vids"}};
    // Counts f0, f1, the counted palette change and f2. On the walk only three of these four
    // positions have a chunk.
    o.Streams[0].Length = 4;
    o.Chunks = {{0, PatternBytes(6, 0)},
                {0, PatternBytes(8, 90), true, "pc", true},
                {0, PatternBytes(6, 1)},
                {0, PatternBytes(8, 91), true, "pc", false},
                {0, PatternBytes(6, 2)}};
    for (TAVIIndex index : {TAVIIndex::Idx1Relative, TAVIIndex::None}) {
        SCOPED_TRACE(static_cast<int>(index));
        o.Index = index;
        TBytesLargeStream stream(o.Build());
        TAVIFileReader reader(stream);
        EXPECT_EQ(ReadFrame(reader, Video, 0), o.Chunks[0].Data);
        EXPECT_EQ(ReadFrame(reader, Video, 1), o.Chunks[2].Data);
        if (index == TAVIIndex::None) {
            // The walk never counts a palette change.
            EXPECT_EQ(ReadFrame(reader, Video, 2), o.Chunks[4].Data);
            EXPECT_FALSE(ReadFrame(reader, Video, 3).has_value());
        } else {
            // The idx1 entry without the no-time flag takes a frame number.
            EXPECT_FALSE(ReadFrame(reader, Video, 2).has_value());
            EXPECT_EQ(ReadFrame(reader, Video, 3), o.Chunks[4].Data);
        }
    }
}

TEST(AVIChunkIndex, NearestKeyFrameAcrossStandardIndexes) {
    // Two standard indexes of 10 frames; key frames at 0, 5 and 15.
    TAVIBuilder o;
    o.Streams = {{"vids"}};
    o.Index = TAVIIndex::OpenDMLWithIdx1;
    for (uint32_t f = 0; f < 20; ++f)
        o.Chunks.push_back({0, PatternBytes(3, f), f == 0 || f == 5 || f == 15, nullptr, false, f < 10 ? 0 : 1});
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    // Puts the scan at the start of the first index with key frame 0 as the last one seen, so the
    // next search has a stale answer it could wrongly give.
    EXPECT_EQ(ReadFrame(reader, Video, 1), o.Chunks[1].Data);
    // Forward into the second index: the first is scanned again from frame 0
    // on, so the nearest key frame is found, not the one remembered.
    EXPECT_EQ(Nearest(reader, TAVIFileReader::NearestKeyFrame, 13), 5);
    EXPECT_EQ(Nearest(reader, TAVIFileReader::NearestKeyFrame, 18), 15);
    // Back to 12: frame 15 was passed, but never answers for an earlier frame.
    EXPECT_LE(Nearest(reader, TAVIFileReader::NearestKeyFrame, 12), 12);
    // The check above would also accept -1, meaning no key frame found. The search for a non-empty
    // frame has to be exact, even after the scan went past 12.
    EXPECT_EQ(Nearest(reader, TAVIFileReader::NearestNonEmpty, 12), 12);
    EXPECT_EQ(Nearest(reader, TAVIFileReader::NearestKeyFrame, 9), 5);
}

// A chunk whose data is cut off by the end of the file raises EReadError. This differs from a size
// larger than the whole file, which gives false: here the size itself is believable.
TEST(AVIChunkIndex, ChunkBeyondTheEndIsAShortRead) {
    for (TAVIIndex index : {TAVIIndex::Idx1Relative, TAVIIndex::None}) {
        SCOPED_TRACE(static_cast<int>(index));
        TAVIBuilder o = MixedFile(index);
        std::vector<uint8_t> bytes = o.Build();
        if (index == TAVIIndex::None) {
            bytes.resize(bytes.size() - 10);  // into the last audio chunk
        } else {
            // The idx1 entry of frame 11 (entry 22) points 4 bytes before the end.
            const size_t entry = FindFourCC(bytes, "idx1") + 8 + 22 * 16;
            const size_t movi = FindFourCC(bytes, "movi");
            // The offset counts from movi to the chunk's 8-byte header, so taking off 4 + 8 puts
            // the data 4 bytes before the end, while the frame needs 21.
            PatchLE(bytes, entry + 8, static_cast<uint32_t>(bytes.size() - 4 - 8 - movi), 4);
        }
        TBytesLargeStream stream(bytes);
        TAVIFileReader reader(stream);
        EXPECT_EQ(ReadFrame(reader, Video, 10), FramesOf(o, Video)[10]);
        if (index == TAVIIndex::None)
            EXPECT_THROW(ReadBlocks(reader, 0, static_cast<int64_t>(AudioOf(o).size() / 4), 4), EReadError);
        else
            EXPECT_THROW(ReadFrame(reader, Video, 11), EReadError);
    }
}

// Audio whose chunks are a codec's packets (sizes that are no whole blocks,
// empty chunks between them): once counted so, each non-empty chunk is one
// position, read whole in any order, through every kind of index.
TEST(AVIChunkIndex, PacketAudioCountsOneChunkAPosition) {
    for (TAVIIndex index : {TAVIIndex::Idx1Relative, TAVIIndex::None, TAVIIndex::OpenDMLWithIdx1}) {
        SCOPED_TRACE(static_cast<int>(index));
        TAVIBuilder o = MixedFile(index);
        {
            TBytesLargeStream plain(o.Build());
            TAVIFileReader reader(plain);
            const TAudioChunkSummary blocks = reader.SummarizeAudioChunks(Audio);
            EXPECT_EQ(blocks.Chunks, 12u);
            EXPECT_TRUE(blocks.WholeBlocks);
        }
        std::vector<std::vector<uint8_t>> packets;
        uint32_t n = 0;
        for (TAVIBuilderChunk& c : o.Chunks) {
            if (c.Stream != Audio) continue;
            // Chunks 2 and 7 become empty. The others have 3, 10, 24, 31 bytes and so on, and
            // since 3 is no multiple of 4 the stream no longer consists of whole blocks.
            c.Data = n == 2 || n == 7 ? std::vector<uint8_t>{} : PatternBytes(3 + 7 * n, 200 + n);
            if (!c.Data.empty()) packets.push_back(c.Data);
            ++n;
        }
        TBytesLargeStream stream(o.Build());
        TAVIFileReader reader(stream);
        const TAudioChunkSummary summary = reader.SummarizeAudioChunks(Audio);
        EXPECT_EQ(summary.Chunks, 10u);
        EXPECT_FALSE(summary.WholeBlocks);
        // Must come before the packet reads: it changes the meaning of positions from blocks to
        // non-empty chunks, and the stream's sample size and length change with it.
        reader.CountChunksAsPositions(Audio);
        EXPECT_EQ(reader.StreamRecordAt(Audio).Header.dwSampleSize, 0u);
        EXPECT_EQ(reader.StreamRecordAt(Audio).Header.dwLength, 10u);
        for (int64_t p : {0, 9, 3, 4, 8, 1, 2, 5, 6, 7}) EXPECT_EQ(ReadFrame(reader, Audio, p), packets[size_t(p)]) << p;
        EXPECT_EQ(ReadFrame(reader, Audio, 10), std::nullopt);
        // A read of several positions gathers whole packets while they fit.
        std::vector<uint8_t> buffer(1000);
        int64_t bytes = 0, samples = 0;
        EXPECT_TRUE(reader.ReadSamples(Audio, buffer.data(), 5, 3, 1000, bytes, samples));
        EXPECT_EQ(samples, 3);
        // Packets 5, 6 and 7 come from chunks 6, 8 and 9, as the empty chunk 7 is skipped: 45 + 59
        // + 66 = 170 bytes.
        EXPECT_EQ(bytes, int64_t(packets[5].size() + packets[6].size() + packets[7].size()));
        // 46 bytes hold packet 5 with one byte to spare, so the next packet is left out whole.
        EXPECT_TRUE(reader.ReadSamples(Audio, buffer.data(), 5, 3, int32_t(packets[5].size() + 1), bytes, samples));
        EXPECT_EQ(samples, 1);
        EXPECT_EQ(bytes, int64_t(packets[5].size()));
        EXPECT_EQ(ReadFrame(reader, Video, 3), FramesOf(o, Video)[3]);
    }
}

// A format without a block size has no blocks to count: its chunks are its positions.
TEST(AVIChunkIndex, AudioWithoutBlockAlignmentCountsChunks) {
    for (TAVIIndex index : {TAVIIndex::Idx1Relative, TAVIIndex::None}) {
        SCOPED_TRACE(static_cast<int>(index));
        TAVIBuilder o = MixedFile(index);
        std::vector<uint8_t> bytes = o.Build();
        // nBlockAlign of the audio format.
        const size_t format = FindFourCC(bytes, "strf", 1) + 8;
        bytes[format + 12] = 0;
        bytes[format + 13] = 0;
        TBytesLargeStream stream(bytes);
        TAVIFileReader reader(stream);
        EXPECT_EQ(reader.StreamRecordAt(Audio).Header.dwSampleSize, 0u);
        std::vector<uint8_t> audioChunk;
        for (const TAVIBuilderChunk& c : o.Chunks)
            if (c.Stream == Audio && audioChunk.empty()) audioChunk = c.Data;
        // Position 0 returns the whole first chunk of 20 bytes, where block counting would have
        // made five positions of it.
        EXPECT_EQ(ReadFrame(reader, Audio, 0), audioChunk);
        EXPECT_EQ(ReadFrame(reader, Video, 3), FramesOf(o, Video)[3]);
    }
}

// Playback asks for the nearest shown frame, the nearest key frame and the data, frame after
// frame. Rescanning from the start each time would give correct frames but far too many stream
// reads, so the reads are counted.
TEST(AVIChunkIndex, ReadingInOrderCostsOneStepPerFrame) {
    struct Case {
        TAVIIndex index;
        int readsPerFrame;  // data, plus a chunk header or an index block
    } cases[] = {{TAVIIndex::Idx1Relative, 1}, {TAVIIndex::None, 2}, {TAVIIndex::OpenDMLWithIdx1, 2}};
    const int frames = 600;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.index));
        TAVIBuilder o;
        o.Streams = {{"vids"}};
        o.Index = c.index;
        for (uint32_t f = 0; f < frames; ++f) o.Chunks.push_back({0, PatternBytes(20, f), f % 10 == 0});
        TBytesLargeStream stream(o.Build());
        TAVIFileReader reader(stream);
        // Taken after the reader has parsed the headers, so that only the reads of the loop count.
        const int64_t afterParse = stream.ReadCount;
        std::vector<uint8_t> buffer(20);
        int64_t bytes = 0, samples = 0;
        for (int64_t f = 0; f < frames; ++f) {
            int64_t key = f, shown = f;
            ASSERT_TRUE(reader.FindNearest(Video, TAVIFileReader::NearestNonEmpty, shown));
            // The result is left unchecked because the walk without an index knows no key frames.
            // The call is here for its cost.
            reader.FindNearest(Video, TAVIFileReader::NearestKeyFrame, key);
            ASSERT_TRUE(reader.ReadSamples(Video, buffer.data(), f, 1, 20, bytes, samples));
            ASSERT_EQ(buffer, o.Chunks[static_cast<size_t>(f)].Data);
        }
        // For 600 frames this allows 608 reads with idx1 and 1208 otherwise. The 8 leaves room for
        // a fixed start-up cost, not for one that grows with the frames.
        EXPECT_LE(stream.ReadCount - afterParse, c.readsPerFrame * frames + 8);
    }
}

// Two threads read different streams through one reader and so share its stream and scan state. If
// one call could disturb another, data from the wrong place or a failed read would turn up.
TEST(AVIChunkIndex, ThreadsShareOneReader) {
    TAVIBuilder o = MixedFile(TAVIIndex::None);
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    stream.YieldOnRead = true;
    const auto frames = FramesOf(o, Video);
    const auto audio = AudioOf(o);
    // Both threads count here. An early return on a failure would destroy the video thread object
    // before join, which ends the program.
    std::atomic<int> wrong{0};
    std::thread video([&] {
        for (int round = 0; round < 200; ++round)
            for (int64_t f = 0; f < 12; ++f) {
                std::vector<uint8_t> data(32);
                int64_t bytes = 0, samples = 0;
                if (!reader.ReadSamples(Video, data.data(), f, 1, 32, bytes, samples) ||
                    !std::equal(data.begin(), data.begin() + bytes, frames[static_cast<size_t>(f)].begin()))
                    ++wrong;
            }
    });
    for (int round = 0; round < 200; ++round) {
        // The starts are multiples of 7 from 0 to 63, so the 8 blocks end at block 70 at the
        // latest and always fit into the 72.
        const int64_t start = (round * 7) % 70;
        auto data = ReadBlocks(reader, start, 8, 4);
        if (!data || !std::equal(data->begin(), data->end(), audio.begin() + start * 4)) ++wrong;
    }
    video.join();
    EXPECT_EQ(wrong, 0);
}
