/*
 * Builds small AVI files in memory and checks what the chunk walk and the reader's constructor
 * make of them. FileWith lays down the outer lists and lets callbacks fill them, and many tests
 * then patch one field or cut the tail, so that a single thing is wrong. WalkAll turns the walk
 * into readable text, and ParseError turns the constructor's outcome into text, where an empty
 * string means the file was accepted. Broken structure is expected to raise EAVIFileError with one
 * fixed message, while sizes that reach past the data are expected to raise EReadError.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "avi/AVIChunkStack.h"
#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"
#include "platform/avifile/AVIFile.h"
#include "support/AVIBuilder.h"
#include "support/AudioFixtures.h"
#include "support/BytesStream.h"
#include "support/TestSupport.h"

namespace {

using Body = std::function<void(TRiffWriter&)>;

// The smallest stream list these tests use for video, a header and a bitmap format. The length
// ends up in dwLength, so tests can also use it to tell which list was read.
void VideoStreamList(TRiffWriter& w, uint32_t length = 1) {
    w.BeginList("LIST", "strl");
    w.Chunk("strh", RecordBytes(StreamHeaderOf({"vids"}, length)));
    w.Chunk("strf", BitmapFormat(4, 2));
    w.End();
}

// RIFF 'AVI ' with hdrl = avih + the given body, then whatever follows hdrl.
std::vector<uint8_t> FileWith(uint32_t streams, const Body& hdrl, const Body& after = {}) {
    TRiffWriter w;
    w.BeginList("RIFF", "AVI ");
    w.BeginList("LIST", "hdrl");
    // Only the declared stream count is written here. The lists themselves come from the callback,
    // so a test can make the two disagree.
    w.Chunk("avih", MainHeaderBytes(streams));
    if (hdrl) hdrl(w);
    w.End();
    // An empty std::function is allowed for either body and adds nothing, which is how a file
    // without 'movi' is made.
    if (after) after(w);
    w.End();
    return w.Bytes();
}

void Movi(TRiffWriter& w) {
    w.BeginList("LIST", "movi");
    w.Chunk("00db", {1, 2, 3, 4});
    w.End();
}

// Returns a std::string so that it can stand beside "" in the conditional expressions of the
// tests.
std::string InvalidText() { return SAVIInvalidFile; }

// The parse's failure text, or "" when the file is accepted.
std::string ParseError(std::vector<uint8_t> bytes) {
    // Takes over the bytes passed by value, so a caller's vector stays unchanged. The stream is
    // declared before the reader and so outlives it.
    TBytesLargeStream stream(std::move(bytes));
    // Only EAVIFileError becomes text. An EReadError leaves the function and fails the calling
    // test, unlike a refusal.
    try {
        TAVIFileReader reader(stream);
        return "";
    } catch (const EAVIFileError& e) {
        return e.Message();
    }
}

// Every chunk the walk reports, entering every list: "depth:id" or "depth:LIST type".
std::vector<std::string> WalkAll(const std::vector<uint8_t>& bytes) {
    TBytesLargeStream stream(bytes);
    ChunkStack stack;
    // The stack has to be reset before the first NextChunk, and it carries the position of the
    // walk from one call to the next.
    ResetChunkStack(stack);
    std::vector<std::string> seen;
    // NextChunk leaves finished lists by itself, so the depth can drop by more than one between
    // two results without a call here.
    while (NextChunk(stream, stack)) {
        const ChunkLevel& c = stack.Top();
        // A FOURCC holds its characters in memory order, so its four bytes can be copied out
        // directly as text.
        auto text = [](FOURCC f) { return std::string(reinterpret_cast<const char*>(&f), 4); };
        // The entry is recorded before Descend takes the walk into the list, so a list is shown
        // with its own depth and its children with one more.
        seen.push_back(std::to_string(stack.Depth) + ":" + (c.IsList() ? "LIST " + text(c.ListType) : text(c.Id)));
        if (c.IsList()) Descend(stack);
    }
    return seen;
}

}  // namespace

// Puts 'JUNK' at several depths, with odd and even sizes. None of it may be reported, yet its
// bytes must be counted, or the walk would lose the end of the list around it.
TEST(AVIChunkWalk, JunkIsSkippedAndCountsAgainstItsList) {
    TRiffWriter w;
    w.BeginList("RIFF", "AVI ");
    w.BeginList("LIST", "hdrl");
    w.Chunk("avih", MainHeaderBytes(1));
    w.Chunk("JUNK", {1, 2, 3});  // odd, with pad byte
    w.BeginList("LIST", "strl");
    w.Chunk("strh", RecordBytes(StreamHeaderOf({"vids"}, 2)));
    w.Chunk("JUNK", std::vector<uint8_t>(10, 0xEE));
    w.Chunk("strf", BitmapFormat(4, 2));
    w.End();
    w.Chunk("JUNK", {0, 0, 0, 0});
    w.End();
    w.Chunk("JUNK", std::vector<uint8_t>(6, 0));
    w.BeginList("LIST", "movi");
    // An odd chunk takes 8 + 5 + 1 = 14 bytes with its pad byte. The next '00db' is found only if
    // the pad is skipped.
    w.Chunk("00db", {1, 2, 3, 4, 5});
    w.Chunk("00db", {6, 7});
    w.End();
    // A chunk without data is still reported.
    w.Chunk("idx1", {});
    w.End();
    // After "3:strf" comes "1:LIST movi": the ends of 'strl' and 'hdrl' are passed in one step,
    // with the 'JUNK' after each of them.
    const std::vector<std::string> expected = {"0:LIST AVI ", "1:LIST hdrl", "2:avih", "2:LIST strl", "3:strh",
                                               "3:strf",      "1:LIST movi", "2:00db", "2:00db", "1:idx1"};
    EXPECT_EQ(WalkAll(w.Bytes()), expected);
}

TEST(AVIChunkWalk, ChunkThatDoesNotFitEndsItsList) {
    // Three headers that cannot be right: a size larger than what is left of the list, an id that
    // starts with a zero byte, and a list of 2 bytes, which cannot hold its 4-byte type.
    struct Case {
        const char* name;
        FOURCC id;
        uint32_t size;
    } cases[] = {
        {"size beyond the list", MakeFourCC("bad!"), 0xFFFFFF00u},
        {"id with a zero first byte", MakeFourCC('\0', 'a', 'b', 'c'), 4},
        {"list too small for its type", MakeFourCC("LIST"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = FileWith(
            1,
            [](TRiffWriter& w) {
                w.Chunk("zzzz", {9, 9, 9, 9});  // patched below
                w.Chunk("strh", RecordBytes(StreamHeaderOf({"vids"}, 1)));
            },
            Movi);
        // The id 'zzzz' occurs nowhere else, so it marks the chunk to patch. The id is replaced at
        // its start and the size 4 bytes further on.
        const size_t at = FindFourCC(bytes, "zzzz");
        PatchLE(bytes, at, c.id, 4);
        PatchLE(bytes, at + 4, c.size, 4);
        // Neither the bad chunk nor the good 'strh' behind it is reported. The walk gives up the
        // rest of 'hdrl' only and goes on with 'movi'.
        const std::vector<std::string> expected = {"0:LIST AVI ", "1:LIST hdrl", "2:avih", "1:LIST movi", "2:00db"};
        EXPECT_EQ(WalkAll(bytes), expected);
    }
}

TEST(AVIChunkWalk, TruncatedFileEndsTheWalk) {
    std::vector<uint8_t> bytes = FileWith(1, [](TRiffWriter& w) { VideoStreamList(w); }, Movi);
    // Keeps the 4 bytes of the id and 2 of the 4 size bytes. The lists still claim their full
    // sizes, so the walk has to end because the data does, without throwing.
    bytes.resize(FindFourCC(bytes, "00db") + 6);  // half a chunk header
    const std::vector<std::string> expected = {"0:LIST AVI ", "1:LIST hdrl", "2:avih", "2:LIST strl",
                                               "3:strh",      "3:strf",      "1:LIST movi"};
    EXPECT_EQ(WalkAll(bytes), expected);
}

TEST(AVIFileReaderParse, FirstChunkMustBeAnAVIList) {
    struct Case {
        const char* id;
        const char* type;
        bool accepted;
    } cases[] = {{"RIFF", "AVI ", true}, {"LIST", "AVI ", true}, {"RIFF", "WAVE", false}, {"RIFF", "AVIX", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + c.type);
        std::vector<uint8_t> bytes = FileWith(1, [](TRiffWriter& w) { VideoStreamList(w); }, Movi);
        // The id is at offset 0 and the list type at offset 8, with the size between them. 'LIST'
        // is accepted in place of 'RIFF', but 'AVIX' is refused as the first chunk.
        std::memcpy(bytes.data(), c.id, 4);
        std::memcpy(bytes.data() + 8, c.type, 4);
        EXPECT_EQ(ParseError(bytes), c.accepted ? "" : InvalidText());
    }
    // Not RIFF at all: nothing, zeros, a ZIP archive, a file without 'avih'.
    EXPECT_EQ(ParseError({}), InvalidText());
    EXPECT_EQ(ParseError(std::vector<uint8_t>(64, 0)), InvalidText());
    EXPECT_EQ(ParseError({'P', 'K', 3, 4, 20, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}), InvalidText());
    // The outer list is well formed here, so the refusal comes from the missing main header.
    TRiffWriter w;
    w.BeginList("RIFF", "AVI ");
    w.Chunk("JUNK", {0, 0});
    w.End();
    EXPECT_EQ(ParseError(w.Bytes()), InvalidText());
}

TEST(AVIFileReaderParse, StreamCountFromOneTo99) {
    struct Case {
        uint32_t streams;
        bool accepted;
    } cases[] = {{0, false}, {1, true}, {99, true}, {100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.streams);
        std::vector<uint8_t> bytes = FileWith(
            c.streams,
            [&](TRiffWriter& w) {
                // Writes as many lists as are declared, so the limits on the count decide the
                // result and not a mismatch.
                for (uint32_t i = 0; i < c.streams; ++i) VideoStreamList(w);
            },
            Movi);
        EXPECT_EQ(ParseError(bytes), c.accepted ? "" : InvalidText());
    }
    // The last of 99 streams has index 98, and the index in two decimal digits begins its chunk
    // id.
    TBytesLargeStream stream(FileWith(
        99, [](TRiffWriter& w) { for (int i = 0; i < 99; ++i) VideoStreamList(w); }, Movi));
    TAVIFileReader reader(stream);
    EXPECT_EQ(reader.StreamCount(), 99);
    EXPECT_EQ(reader.StreamRecordAt(98).ChunkId, MakeFourCC("98db"));
}

TEST(AVIFileReaderParse, StreamListsSeenBeforeMoviMustMatchStreamCount) {
    // The number of lists is compared with the declared count when 'movi' is reached. The last
    // case has one list too many but no 'movi', so it is accepted.
    struct Case {
        uint32_t declared;
        int lists;
        bool movi;
        bool accepted;
    } cases[] = {{1, 2, true, false}, {2, 1, true, false}, {2, 2, true, true}, {1, 2, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.declared << " declared, " << c.lists << " lists");
        Body after = c.movi ? Body(Movi) : Body();
        std::vector<uint8_t> bytes = FileWith(
            c.declared,
            [&](TRiffWriter& w) {
                for (int i = 0; i < c.lists; ++i) VideoStreamList(w, 10u + static_cast<uint32_t>(i));
            },
            after);
        EXPECT_EQ(ParseError(bytes), c.accepted ? "" : InvalidText());
    }
    // A list beyond dwStreams is not entered: its header does not land anywhere.
    TBytesLargeStream stream(FileWith(1, [](TRiffWriter& w) {
        // The two lists differ in type and length. If the second were read into record 0, the
        // checks would find audio and 77 instead of video and 10.
        VideoStreamList(w, 10);
        w.BeginList("LIST", "strl");
        w.Chunk("strh", RecordBytes(StreamHeaderOf({"auds"}, 77)));
        w.End();
    }));
    TAVIFileReader reader(stream);
    EXPECT_EQ(reader.StreamRecordAt(0).Header.fccType, streamtypeVIDEO);
    EXPECT_EQ(reader.StreamRecordAt(0).Header.dwLength, 10u);
    EXPECT_EQ(reader.IndexOf(static_cast<int32_t>(streamtypeAUDIO)), -1);
}

// Fills three streams with different sets of chunks, mixed with odd sizes, 'JUNK' and chunks the
// test expects nothing from, to show that no stream's data lands in another's record.
TEST(AVIFileReaderParse, StreamRecordsHoldHeadersFormatsAndNames) {
    TBytesLargeStream stream(FileWith(
        3,
        [](TRiffWriter& w) {
            w.BeginList("LIST", "strl");
            AVIStreamHeader video = StreamHeaderOf({"vids"}, 5);
            video.fccHandler = MakeFourCC("MJPG");
            // Negative edges show whether the fields are read as signed 16-bit values; read as
            // unsigned, -1 would become 65535.
            video.rcFrame = {-1, 2, 300, -400};
            w.Chunk("strh", RecordBytes(video));
            w.Chunk("JUNK", std::vector<uint8_t>(7, 0));
            std::vector<uint8_t> format = BitmapFormat(64, 48);
            format.push_back(0xAB);  // data after the bitmap header is kept
            w.Chunk("strf", format);
            w.Chunk("strn", {'a', 'b', 'c'});  // odd: a pad byte follows
            w.Chunk("vprp", std::vector<uint8_t>(9, 1));
            w.End();
            w.Chunk("JUNK", std::vector<uint8_t>(3, 0));
            w.BeginList("LIST", "strl");
            w.Chunk("strh", RecordBytes(StreamHeaderOf({"auds"}, 100)));
            w.Chunk("strf", PcmFormat(2, 8000, 16));
            w.Chunk("strn", {'s', 'o', 'u', 'n', 'd', 0});
            w.End();
            w.BeginList("LIST", "strl");
            // This stream has no format chunk and is neither video nor audio, so its format size
            // and chunk id are expected to be 0.
            w.Chunk("strh", RecordBytes(StreamHeaderOf({"txts"}, 1)));
            w.End();
        },
        Movi));
    TAVIFileReader reader(stream);
    ASSERT_EQ(reader.StreamCount(), 3);
    const AVIStreamRecord& video = reader.StreamRecordAt(0);
    EXPECT_EQ(video.Header.fccHandler, MakeFourCC("MJPG"));
    EXPECT_EQ(video.Header.rcFrame.left, -1);
    EXPECT_EQ(video.Header.rcFrame.bottom, -400);
    // The bitmap header takes 40 bytes and the byte added behind it makes 41.
    EXPECT_EQ(video.FormatSize(), 41u);
    EXPECT_EQ(video.Format.back(), 0xAB);
    EXPECT_EQ(video.Name, std::string("abc"));
    EXPECT_EQ(video.ChunkId, MakeFourCC("00db"));

    const AVIStreamRecord& audio = reader.StreamRecordAt(static_cast<int32_t>(streamtypeAUDIO));
    // Comparing addresses shows that a lookup by type and one by position reach the same record,
    // not two copies.
    EXPECT_EQ(&audio, &reader.StreamRecordAt(1));
    EXPECT_EQ(audio.Header.dwSampleSize, 4u);  // the format's block alignment
    // The name keeps the zero byte stored in the file, 6 bytes in all, while the first stream's
    // name was stored without one and has 3.
    EXPECT_EQ(audio.Name, std::string("sound\0", 6));
    EXPECT_EQ(audio.ChunkId, MakeFourCC("01wb"));
    EXPECT_EQ(reader.StreamRecordAt(2).ChunkId, 0u);
    EXPECT_EQ(reader.StreamRecordAt(2).FormatSize(), 0u);
    EXPECT_EQ(reader.MainHeader().dwStreams, 3u);
    EXPECT_FALSE(reader.IsOpenDML());
}

TEST(AVIFileReaderParse, StreamNotFoundNamesTheKey) {
    TBytesLargeStream stream(FileWith(1, [](TRiffWriter& w) { VideoStreamList(w); }, Movi));
    TAVIFileReader reader(stream);
    // The same argument can be a position or a stream type. Position 0 and the type 'vids' both
    // find the only stream, while 1 and -1 find nothing.
    EXPECT_EQ(reader.IndexOf(0), 0);
    EXPECT_EQ(reader.IndexOf(static_cast<int32_t>(streamtypeVIDEO)), 0);
    EXPECT_EQ(reader.IndexOf(1), -1);
    EXPECT_EQ(reader.IndexOf(-1), -1);
    try {
        reader.StreamRecordAt(static_cast<int32_t>(streamtypeAUDIO));
        FAIL() << "no audio stream expected";
    } catch (const EAVIFileError& e) {
        // The message shows the key as a decimal number: 'auds' read as a little-endian integer is
        // 0x73647561, which is 1935963489.
        EXPECT_EQ(e.Message(), "AVI ファイルにストリーム 1935963489 が見つかりません");
    }
    int64_t bytes = -1, samples = -1;
    // An unknown stream throws here and does not merely return false.
    EXPECT_THROW(reader.ReadSamples(5, nullptr, 0, 1, 0, bytes, samples), EAVIFileError);
}

// Without an 'indx' chunk, a second top-level RIFF chunk alone has to mark the file as OpenDML.
// Two 'movi' lists inside the first part do not.
TEST(AVIFileReaderParse, OpenDMLMarksAndMoviBase) {
    // Two top-level RIFF chunks: 'AVI ' then 'AVIX', no 'indx'.
    std::vector<uint8_t> bytes = FileWith(1, [](TRiffWriter& w) { VideoStreamList(w); }, [](TRiffWriter& w) {
        Movi(w);
        Movi(w);
    });
    {
        TBytesLargeStream stream(bytes);
        TAVIFileReader reader(stream);
        EXPECT_FALSE(reader.IsOpenDML());
        // The base is the offset of the four letters 'movi' themselves, which lie 8 bytes after
        // the start of the list's header.
        EXPECT_EQ(reader.MoviBase(), FindFourCC(bytes, "movi"));  // only the first 'movi'
    }
    TRiffWriter avix;
    avix.BeginList("RIFF", "AVIX");
    Movi(avix);
    avix.End();
    // Appended behind the end of the first RIFF chunk, so the new part stands beside it and the
    // sizes already written stay right.
    bytes.insert(bytes.end(), avix.Bytes().begin(), avix.Bytes().end());
    TBytesLargeStream stream(bytes);
    TAVIFileReader reader(stream);
    EXPECT_TRUE(reader.IsOpenDML());
    EXPECT_EQ(reader.MoviBase(), FindFourCC(bytes, "movi"));
}

TEST(AVIFileReaderParse, SuperIndexIsReadWithItsStandardIndexes) {
    TAVIBuilder o;
    o.Streams = {{"vids"}, {"auds"}};
    o.Index = TAVIIndex::OpenDML;
    for (int part = 0; part < 2; ++part)
        for (int i = 0; i < 3; ++i) {
            o.Chunks.push_back({0, PatternBytes(10, static_cast<uint32_t>(i)), true, nullptr, false, part});
            o.Chunks.push_back({1, PatternBytes(8, static_cast<uint32_t>(i)), true, nullptr, false, part});
        }
    // The chunks in 'movi' carry '00db', so the different id in the index shows which of the two
    // the record takes.
    o.Streams[0].IndexChunkId = "00dc";
    TBytesLargeStream stream(o.Build());
    TAVIFileReader reader(stream);
    EXPECT_TRUE(reader.IsOpenDML());
    const AVIStreamRecord& video = reader.StreamRecordAt(0);
    EXPECT_EQ(video.ChunkId, MakeFourCC("00dc"));  // from the super index
    ASSERT_EQ(video.SuperIndex.size(), 2u);
    EXPECT_EQ(video.SuperIndex[1].dwDuration, 3u);
    // Two 4-byte values for each chunk in a standard index.
    EXPECT_EQ(video.StdEntrySize, 8u);
    ASSERT_EQ(video.BaseOffsets.size(), 2u);
    // Searches for '00db' only from 'AVIX' on, which gives the first video chunk of the second
    // part.
    EXPECT_EQ(video.BaseOffsets[1], FindFourCC(stream.Bytes(), "00db", 0, FindFourCC(stream.Bytes(), "AVIX")));
    EXPECT_EQ(reader.StreamRecordAt(1).SuperIndex[0].dwDuration, 6u);  // 3 chunks of 2 blocks
}

TEST(AVIFileReaderParse, InvalidIndexHeadersAreRefused) {
    TAVIBuilder o;
    o.Streams = {{"vids"}};
    o.Index = TAVIIndex::OpenDML;
    // Two parts give two 'ix00' chunks, so a case can damage the second index and leave the first
    // one intact.
    for (int part = 0; part < 2; ++part) o.Chunks.push_back({0, {1, 2}, true, nullptr, false, part});
    const std::vector<uint8_t> good = o.Build();
    // The unpatched file must be accepted, otherwise the refusals below would say nothing about
    // the patched fields.
    ASSERT_EQ(ParseError(good), "");

    // The offsets count from the index header: entry size in 4-byte units at 0, index type at 3,
    // number of entries at 4. In the last case the value 3 disagrees with the 2 of the first
    // standard index.
    struct Case {
        const char* name;
        const char* chunk;
        int nth;
        size_t at;  // from the chunk's data
        uint32_t value;
        int width;  // bytes patched
    } cases[] = {
        {"super: two longs per entry", "indx", 0, 0, 2, 2},
        {"super: index of chunks", "indx", 0, 3, 1, 1},
        {"super: no entries", "indx", 0, 4, 0, 4},
        {"super: more entries than the chunk holds", "indx", 0, 4, 3, 4},
        {"standard: one long per entry", "ix00", 0, 0, 1, 2},
        {"standard: index of indexes", "ix00", 0, 3, 0, 1},
        {"standard: no entries", "ix00", 1, 4, 0, 4},
        {"standard: entry sizes differ", "ix00", 1, 0, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        // The 8 bytes added skip the chunk's id and size, so c.at counts from the data.
        const size_t at = FindFourCC(bytes, c.chunk, c.nth) + 8 + c.at;
        // Writes the low bytes first and only as many as the field has, so its neighbours keep
        // their values. The value 2 with width 2 becomes 02 00.
        for (int i = 0; i < c.width; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(c.value >> (8 * i));
        EXPECT_EQ(ParseError(bytes), InvalidText());
    }
}

TEST(AVIFileReaderParse, SizesBeyondTheFileAreShortReads) {
    // Every enclosing list claims nearly 4 GiB, so the walk reports the chunk.
    struct Case {
        const char* name;
        const char* chunk;
        size_t at;  // field patched, from the chunk header
        uint32_t value;
    } cases[] = {
        {"strf of 4 GiB", "strf", 4, 0xFFFF0000u},
        {"strn of 4 GiB", "strn", 4, 0xFFFF0000u},
        {"strf cut by the end of the file", "strf", 4, 200},
        {"super index of 16 million entries", "indx", 12, 0x00FFFFFFu},
        {"standard index beyond the file", "indx", 32, 0x7FFFFFF0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAVIBuilder o;
        o.Streams = {{"vids"}};
        // Gives the file a 'strn' chunk, which one of the cases needs to patch.
        o.Streams[0].Name = "n";
        o.Index = TAVIIndex::OpenDML;
        o.Chunks = {{0, {1, 2}}};
        std::vector<uint8_t> bytes = o.Build();
        // The claimed sizes shrink from the outer list to the inner one, so each list still fits
        // into the one around it. A list's size lies 4 bytes before its type.
        PatchLE(bytes, 4, 0xFFFFFFF0u, 4);
        PatchLE(bytes, FindFourCC(bytes, "hdrl") - 4, 0xFFFFFF00u, 4);
        PatchLE(bytes, FindFourCC(bytes, "strl") - 4, 0xFFFFF000u, 4);
        const size_t at = FindFourCC(bytes, c.chunk) + c.at;
        PatchLE(bytes, at, c.value, 4);
        // Offset 12 is the number of entries and 8 bytes before it is the chunk's size. The size
        // is raised too, since 16,777,215 entries of 16 bytes need 268,435,440 bytes and would
        // otherwise be refused as too many for the chunk.
        if (std::string(c.chunk) == "indx" && c.at == 12) PatchLE(bytes, at - 8, 0xFFFF0000u, 4);
        // Leaves 100 bytes counted from the chunk's id, 92 of them data. A 'strf' claiming 200 is
        // therefore cut, while the first super index entry, at offset 32, is still there to be
        // read.
        bytes.resize(FindFourCC(bytes, c.chunk) + 100);
        TBytesLargeStream stream(bytes);
        EXPECT_THROW(TAVIFileReader reader(stream), EReadError);
    }
}

TEST(AVIFileReaderParse, NestingUpTo100Levels) {
    for (int depth : {100, 101}) {
        SCOPED_TRACE(depth);
        TRiffWriter w;
        w.BeginList("RIFF", "AVI ");
        // The loop starts at 1 because the outer RIFF list is the first level. For 100 it adds 99
        // lists and is accepted; one more is refused.
        for (int i = 1; i < depth; ++i) w.BeginList("LIST", "AVI ");
        // The main header is reachable only through all the lists. The file has no 'movi', so the
        // missing stream list is not held against it.
        w.Chunk("avih", MainHeaderBytes(1));
        for (int i = 0; i < depth; ++i) w.End();
        EXPECT_EQ(ParseError(w.Bytes()), depth <= 100 ? "" : InvalidText());
    }
}

TEST(AVIFileReaderParse, OpensFilesByName) {
    TTempDir dir;
    WriteFileBytes(dir.File("a.avi"), FileWith(1, [](TRiffWriter& w) { VideoStreamList(w, 3); }, Movi));
    TAVIFileReader reader(dir.File("a.avi"));
    EXPECT_EQ(reader.StreamRecordAt(0).Header.dwLength, 3u);
    // A file that cannot be opened is reported with its own exception type, apart from the one for
    // invalid contents.
    EXPECT_THROW(TAVIFileReader(dir.File("missing.avi")), EFOpenError);
}
