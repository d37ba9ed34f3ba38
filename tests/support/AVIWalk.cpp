/*
 * Reads an AVI file's structure independently of the code that wrote it and collects
 * inconsistencies as text. Run() goes through the RIFF parts, and WalkList descends into the
 * lists, sending header chunks and movi chunks to separate handlers that fill the caller's
 * TAVIWalk and private tables of chunks and index entries. Check() compares these tables after the
 * whole file is walked, because a super index comes before the data it describes. Problems are
 * recorded and the walk continues where it can, so one damaged file can yield several messages.
 */
#include "support/AVIWalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace {

// The array of 5 admits just four-character literals with their terminator. The first character
// goes to the low byte, so the result equals Le32() of the same id in a file.
constexpr uint32_t Tag(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before the shift; p[3] << 24 as a plain int could run into the sign bit.
uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

std::string TagText(uint32_t t) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, the order in the file; unprintable bytes become '?' so that messages
        // stay readable.
        char c = char(t >> (8 * i));
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// Takes the first two characters as a decimal number: "01wb" gives 1, and an id such as "JUNK"
// gives -1.
int StreamNumber(uint32_t id) {
    char a = char(id), b = char(id >> 8);
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

// One entry of an ix## chunk. DataOffset is already absolute and points past the chunk header;
// Size has the key frame bit removed; Stream is -1 when ChunkId does not start with digits.
struct TStdEntry {
    int Stream;
    uint32_t ChunkId;
    uint64_t DataOffset;
    uint32_t Size;
};

// One entry of an 'indx'. Offset is that of the ix## chunk's header, and Size includes those 8
// bytes. Stream is the position in W.Streams, so it is a valid index.
struct TSuperEntry {
    int Stream;
    uint64_t Offset;
    uint32_t Size, Duration;
};

class TWalker {
public:
    // Borrows both: the caller closes the descriptor, and w must outlive the walker.
    TWalker(int fd, TAVIWalk& w) : FFd(fd), W(w) {}

    bool Read(uint64_t offset, void* buffer, size_t n) {
        auto* p = static_cast<uint8_t*>(buffer);
        while (n > 0) {
            // pread may return less than asked, hence the loop; 0 means the end of the file and
            // counts as failure. What was read before that stays in the buffer.
            ssize_t got = pread(FFd, p, n, off_t(offset));
            if (got <= 0) return false;
            p += got;
            n -= size_t(got);
            offset += uint64_t(got);
        }
        return true;
    }
    std::vector<uint8_t> ReadBytes(uint64_t offset, size_t n) {
        std::vector<uint8_t> b(n);
        // The result has n bytes even after a short read, the rest being zeros, so callers can
        // index up to n.
        if (!Read(offset, b.data(), n)) Error("short read at " + std::to_string(offset));
        return b;
    }
    void Error(const std::string& text) {
        // Stops at 20 messages so that a badly broken file does not flood the output; later ones
        // are dropped.
        if (W.Errors.size() < 20) W.Errors.push_back(text);
    }

    void Run() {
        uint64_t pos = 0;
        // A part needs 12 bytes for id, size and form type; a shorter tail ends the loop and is
        // reported below.
        while (pos + 12 <= W.FileSize) {
            uint8_t h[12];
            Read(pos, h, 12);
            uint32_t id = Le32(h), size = Le32(h + 4), form = Le32(h + 8);
            if (id != Tag("RIFF")) {
                Error("top-level chunk " + TagText(id) + " at " + std::to_string(pos));
                break;
            }
            // The first part must be 'AVI ' and later ones 'AVIX'. A wrong type is reported, but
            // the part is walked all the same.
            uint32_t wanted = W.Parts.empty() ? Tag("AVI ") : Tag("AVIX");
            if (form != wanted) Error("part of type " + TagText(form) + " at " + std::to_string(pos));
            W.Parts.push_back({form, pos, uint64_t(size) + 8});
            uint64_t end = pos + 8 + size;
            if (end > W.FileSize) Error("part at " + std::to_string(pos) + " runs past the end of the file");
            // Set before the walk, since the chunks found are stored with this part number.
            FPart = int(W.Parts.size()) - 1;
            // Starts after the form type and stops at the end of the file when the part claims
            // more.
            WalkList(pos + 12, std::min(end, W.FileSize), false);
            pos = end + (size & 1);
        }
        // Unequal in either direction: below the file size there are leftover bytes, above it the
        // last part was cut short.
        if (pos != W.FileSize) Error("bytes after the last part: file " + std::to_string(W.FileSize) +
                                     ", parts end at " + std::to_string(pos));
        Check();
    }

private:
    // Walks the chunks between p and end. inMovi decides who gets a plain chunk, so idx1, which
    // lies beside the movi list, goes to HeaderChunk.
    void WalkList(uint64_t p, uint64_t end, bool inMovi) {
        while (p + 8 <= end) {
            uint8_t h[12];
            if (!Read(p, h, 8)) break;
            uint32_t id = Le32(h), size = Le32(h + 4);
            uint64_t dataEnd = p + 8 + size;
            if (dataEnd > end) {
                // What there is of it still counts, as a reader would take it.
                Error("chunk " + TagText(id) + " at " + std::to_string(p) + " overruns its list");
                // Cannot go negative, as the loop ensured p + 8 <= end. Clipping also ends this
                // loop, because p then reaches end.
                size = uint32_t(end - p - 8);
                dataEnd = end;
            }
            if (id == Tag("LIST")) {
                Read(p + 8, h + 8, 4);
                uint32_t type = Le32(h + 8);
                if (type == Tag("movi")) {
                    // idx1 offsets count from the 'movi' type, at p + 8, and concern the first
                    // part; later movi lists leave the base alone.
                    if (FPart == 0 && FMoviBase == 0) FMoviBase = p + 8;
                    WalkList(p + 12, dataEnd, true);
                } else if (type == Tag("strl")) {
                    // The new stream must exist before the list is walked, because strh, strf and
                    // indx attach to the last stream.
                    W.Streams.emplace_back();
                    WalkList(p + 12, dataEnd, false);
                } else if (type == Tag("hdrl") || type == Tag("odml") || type == Tag("rec ")) {
                    // A 'rec ' list passes inMovi on, so its chunks are handled like those
                    // directly in movi. Lists of other types are skipped whole.
                    WalkList(p + 12, dataEnd, inMovi);
                }
            } else if (inMovi) {
                MoviChunk(p, id, size);
            } else {
                HeaderChunk(p + 8, id, size);
            }
            // The size leaves out the pad byte, so an odd chunk needs one more step.
            p = dataEnd + (size & 1);
        }
    }

    void HeaderChunk(uint64_t data, uint32_t id, uint32_t size) {
        // The fields are picked by byte offset from the 56-byte header; a shorter one is not read.
        if (id == Tag("avih") && size >= 56) {
            auto b = ReadBytes(data, 56);
            W.MainMicroSecPerFrame = Le32(&b[0]);
            W.MainFlags = Le32(&b[12]);
            W.MainTotalFrames = Le32(&b[16]);
            W.MainStreams = Le32(&b[24]);
            W.MainSuggestedBufferSize = Le32(&b[28]);
            W.MainWidth = Le32(&b[32]);
            W.MainHeight = Le32(&b[36]);
        } else if (id == Tag("strh") && size >= 56 && !W.Streams.empty()) {
            auto b = ReadBytes(data, 56);
            TWalkStream& s = W.Streams.back();
            s.Type = Le32(&b[0]);
            s.Handler = Le32(&b[4]);
            s.Scale = Le32(&b[20]);
            s.Rate = Le32(&b[24]);
            s.Length = Le32(&b[32]);
            s.SuggestedBufferSize = Le32(&b[36]);
            s.SampleSize = Le32(&b[44]);
        } else if (id == Tag("strf") && !W.Streams.empty()) {
            W.Streams.back().Format = ReadBytes(data, size);
        } else if (id == Tag("indx") && !W.Streams.empty()) {
            auto b = ReadBytes(data, size);
            const int stream = int(W.Streams.size()) - 1;
            // Entries of 4 words and type 0 make a super index. The entry count is stored when
            // that header is right, and it is the declared number, even if fewer entries fit.
            if (IndexEntries(b, size, 4, 0, "super index", "",
                             [&](const uint8_t* e) { FSuper.push_back({stream, Le64(e), Le32(e + 8), Le32(e + 12)}); }))
                W.Streams.back().SuperIndexEntries = Le32(&b[4]);
        } else if (id == Tag("dmlh") && size >= 4) {
            W.HasExtendedHeader = true;
            auto b = ReadBytes(data, 4);
            W.ExtendedTotalFrames = Le32(&b[0]);
        } else if (id == Tag("idx1")) {
            if (FPart != 0) Error("idx1 outside the first part");
            auto b = ReadBytes(data, size);
            // Entries are 16 bytes: id, flags, offset, size. A remainder below 16 is ignored.
            W.Idx1Entries = size / 16;
            for (uint64_t i = 0; i < W.Idx1Entries; ++i) {
                const uint8_t* e = &b[i * 16];
                W.Idx1.push_back({Le32(e), Le32(e + 4), Le32(e + 8), Le32(e + 12)});
            }
        }
    }

    // Hands each entry of an OpenDML index (its 24-byte header, then entries of
    // longsPerEntry 32-bit words) to take; false when the header is not of that kind.
    template <class F>
    bool IndexEntries(const std::vector<uint8_t>& b, uint32_t size, uint16_t longsPerEntry, uint8_t type,
                      const std::string& what, const std::string& where, F take) {
        // The size test comes first, as it protects the reads of b[0] and b[3].
        if (size < 24 || Le16(&b[0]) != longsPerEntry || b[3] != type) {
            Error("bad " + what + where);
            return false;
        }
        const uint32_t n = Le32(&b[4]), entryBytes = 4u * longsPerEntry;
        // A wrong count is reported without rejecting the index. With 56 bytes and 4 words an
        // entry, two fit; a count of 3 would need 72, so it is an error and two are taken. The
        // 64-bit sum keeps a huge count from wrapping.
        if (n == 0 || 24 + uint64_t(n) * entryBytes > size) Error(what + " with " + std::to_string(n) + " entries");
        for (uint32_t i = 0; i < n && 24 + uint64_t(i + 1) * entryBytes <= size; ++i) take(&b[24 + size_t(i) * entryBytes]);
        return true;
    }

    void MoviChunk(uint64_t p, uint32_t id, uint32_t size) {
        // Compares the first two characters, so the index of any stream number matches.
        if ((id & 0xFFFF) == (Tag("ix00") & 0xFFFF)) {
            auto b = ReadBytes(p + 8, size);
            // Keyed by header offset and sized with the header, the way super index entries refer
            // to it.
            FIndexChunks[p] = size + 8;
            const uint32_t chunkId = size >= 24 ? Le32(&b[8]) : 0;
            const uint64_t base = size >= 24 ? Le64(&b[12]) : 0;
            // The stream comes from the chunk id inside the index, not from the digits after "ix".
            const int stream = StreamNumber(chunkId);
            IndexEntries(b, size, 2, 1, "standard index", " at " + std::to_string(p), [&](const uint8_t* e) {
                // Base plus entry offset gives the absolute data position, the key of FData; the
                // mask removes the key frame bit.
                FStd.push_back({stream, chunkId, base + Le32(e), Le32(e + 4) & 0x7FFFFFFFu});
            });
            return;
        }
        int n = StreamNumber(id);
        // Needs the stream lists walked already, so hdrl has to precede movi. Padding chunks in
        // movi count as errors too.
        if (n < 0 || n >= int(W.Streams.size())) {
            Error("chunk " + TagText(id) + " in movi");
            return;
        }
        TWalkStream& s = W.Streams[size_t(n)];
        // Palette changes go in as well, since an index may refer to them.
        FData[p + 8] = {id, size, FPart};
        // Kept apart from s.Chunks, so palette changes add nothing to the stream's length, frame
        // count or largest chunk.
        if ((id >> 16) == (Tag("00pc") >> 16)) {
            s.PaletteChanges.push_back({p + 8, size, FPart});
            return;
        }
        // The first data chunk sets the stream's id; a later one that differs, say "00db" after
        // "00dc", is reported.
        if (s.ChunkId == 0) s.ChunkId = id;
        if (s.ChunkId != id) Error("stream " + std::to_string(n) + " mixes chunk ids");
        s.Chunks.push_back({p + 8, size, FPart});
    }

    // Works on the collected tables, so it must run after all parts are walked.
    void Check() {
        if (!(W.MainFlags & 0x10)) Error("AVIF_HASINDEX not set");
        if (W.MainStreams != W.Streams.size()) Error("avih counts " + std::to_string(W.MainStreams) + " streams");

        // Standard indexes: every entry is a chunk of that id and size, each chunk once.
        std::set<uint64_t> covered;
        std::vector<uint64_t> stdCount(W.Streams.size(), 0);
        for (const TStdEntry& e : FStd) {
            auto it = FData.find(e.DataOffset);
            if (it == FData.end() || it->second.Id != e.ChunkId || it->second.Size != e.Size) {
                Error("standard index entry at data offset " + std::to_string(e.DataOffset) + " matches no chunk");
                continue;
            }
            // A repeated entry is reported but still counted below, so the stream's total can be
            // off as well.
            if (!covered.insert(e.DataOffset).second) Error("chunk indexed twice");
            if (e.Stream >= 0 && size_t(e.Stream) < stdCount.size()) ++stdCount[size_t(e.Stream)];
        }
        // Super indexes: every entry is an ix## chunk of that size and duration.
        for (const TSuperEntry& e : FSuper) {
            auto it = FIndexChunks.find(e.Offset);
            if (it == FIndexChunks.end() || it->second != e.Size) {
                Error("super index entry at " + std::to_string(e.Offset) + " matches no standard index");
                continue;
            }
            // The map's size includes the 8-byte header, so the subtraction cannot wrap.
            auto b = ReadBytes(e.Offset + 8, it->second - 8);
            uint32_t n = Le32(&b[4]);
            const TWalkStream& s = W.Streams[size_t(e.Stream)];
            uint64_t duration = 0;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t size = Le32(&b[24 + i * 8 + 4]) & 0x7FFFFFFFu;
                // Without a sample size each chunk counts 1, empty ones too; otherwise each chunk
                // is rounded down by itself.
                duration += s.SampleSize ? size / s.SampleSize : 1;
            }
            if (duration != e.Duration) Error("super index duration " + std::to_string(e.Duration) + ", index holds " +
                                              std::to_string(duration));
        }
        for (size_t i = 0; i < W.Streams.size(); ++i) {
            TWalkStream& s = W.Streams[i];
            s.StdIndexEntries = stdCount[i];
            if (s.SuperIndexEntries && stdCount[i] != s.Chunks.size())
                Error("stream " + std::to_string(i) + ": " + std::to_string(s.Chunks.size()) + " chunks, " +
                      std::to_string(stdCount[i]) + " in its standard indexes");
            // A stream without chunks may lack a super index.
            if (!s.SuperIndexEntries && !s.Chunks.empty()) Error("stream " + std::to_string(i) + " has no super index");
            uint64_t bytes = 0;
            uint32_t largest = 0;
            for (const TWalkChunk& c : s.Chunks) {
                bytes += c.Size;
                largest = std::max(largest, c.Size);
            }
            // Here the total is divided, not each chunk: two 6-byte chunks with sample size 4 give
            // length 3, while the index duration above would be 1 + 1 = 2.
            uint64_t length = s.SampleSize ? bytes / s.SampleSize : s.Chunks.size();
            if (s.Length != length) Error("stream " + std::to_string(i) + " says length " + std::to_string(s.Length) +
                                          ", holds " + std::to_string(length));
            if (s.SuggestedBufferSize < largest) Error("suggested buffer size below the largest chunk");
        }
        // idx1: the chunks of the first part, in order, offsets from the 'movi' list type.
        uint64_t firstPartChunks = 0;
        // Counts palette changes but not ix## chunks, which are not in FData.
        for (const auto& [offset, d] : FData) firstPartChunks += d.Part == 0;
        if (W.Idx1Entries != firstPartChunks)
            Error("idx1 has " + std::to_string(W.Idx1Entries) + " entries, first part " +
                  std::to_string(firstPartChunks) + " chunks");
        uint64_t last = 0;
        for (uint64_t i = 0; i < W.Idx1Entries; ++i) {
            const TWalkIndexEntry& e = W.Idx1[i];
            // The entry points at the chunk header, and + 8 leads to the data. The first chunk in
            // movi has offset 4, so its data is at FMoviBase + 12.
            uint64_t data = FMoviBase + e.Offset + 8;
            auto it = FData.find(data);
            if (it == FData.end() || it->second.Id != e.Id || it->second.Size != e.Size || it->second.Part != 0) {
                Error("idx1 entry " + std::to_string(i) + " matches no chunk");
                continue;
            }
            // Strictly rising offsets also catch a repeated entry. With the count check above, a
            // clean pass means each first-part chunk is listed once.
            if (data <= last) Error("idx1 out of order");
            last = data;
        }
        const TWalkStream* video = nullptr;
        for (const TWalkStream& s : W.Streams)
            if (s.Type == Tag("vids")) {
                video = &s;
                break;
            }
        // avih counts the frames of the first part, dmlh those of the whole file: 100 frames there
        // and 50 in an 'AVIX' part need 100 and 150. Without a video stream neither is checked.
        if (video) {
            uint64_t firstFrames = 0;
            for (const TWalkChunk& c : video->Chunks) firstFrames += c.Part == 0;
            if (W.MainTotalFrames != firstFrames) Error("avih frames " + std::to_string(W.MainTotalFrames) +
                                                        ", first part holds " + std::to_string(firstFrames));
            if (W.HasExtendedHeader && W.ExtendedTotalFrames != video->Chunks.size())
                Error("dmlh frames " + std::to_string(W.ExtendedTotalFrames));
        }
    }

    struct TData {
        uint32_t Id, Size;
        int Part;
    };

    int FFd;
    TAVIWalk& W;
    int FPart = 0;
    // 0 means no movi list seen yet; a real base lies behind the RIFF header and cannot be 0.
    uint64_t FMoviBase = 0;
    // Data offset to chunk, across all parts.
    std::map<uint64_t, TData> FData;
    std::map<uint64_t, uint32_t> FIndexChunks;  // header offset -> size with header
    std::vector<TStdEntry> FStd;
    std::vector<TSuperEntry> FSuper;
};

}  // namespace

// One message per line; empty when the walk found nothing wrong.
std::string TAVIWalk::ErrorText() const {
    std::string s;
    for (const std::string& e : Errors) s += e + "\n";
    return s;
}

TAVIWalk WalkAVI(const std::string& path) {
    TAVIWalk w;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A file that cannot be opened yields this one error and no streams, so tests should look
        // at Errors first.
        w.Errors.push_back("cannot open " + path);
        return w;
    }
    struct stat st;
    fstat(fd, &st);
    w.FileSize = uint64_t(st.st_size);
    TWalker(fd, w).Run();
    close(fd);
    return w;
}

// Offset is where the chunk's data begins, so no header is returned. A failed open or a short read
// gives an empty vector, the same as a chunk of size 0.
std::vector<uint8_t> ReadWalkChunk(const std::string& path, const TWalkChunk& chunk) {
    std::vector<uint8_t> b(chunk.Size);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = pread(fd, b.data(), b.size(), off_t(chunk.Offset));
    close(fd);
    if (n != ssize_t(b.size())) return {};
    return b;
}
