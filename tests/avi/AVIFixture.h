// Byte-level AVI files for the parser's tests: a RIFF writer with size
// patching, the header records, a whole-file builder for the common layouts
// (idx1, OpenDML indexes, no index) and an in-memory stream that counts reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/LargeStream.h"
#include "platform/wintypes.h"
#include "support/TestSupport.h"

// Writes chunks and lists; End() patches the size of the innermost open one.
class TRiffWriter {
public:
    // Leaves the size as zero and remembers where the header starts, so that End() can fill it in
    // once the contents are known. The result is the offset of the id, not of the data. Positions
    // are kept as offsets because the byte vector may move as it grows.
    size_t Begin(const char* id) {
        size_t at = FBytes.size();
        PutFourCC(FBytes, id);
        PutU32(FBytes, 0);
        FOpen.push_back(at);
        return at;
    }
    // The list type is written after the size field and so counts as contents: an empty list gets
    // size 4.
    size_t BeginList(const char* id, const char* type) {
        size_t at = Begin(id);
        PutFourCC(FBytes, type);
        return at;
    }
    // Closes the innermost chunk; odd data gets its pad byte.
    void End() {
        // Begin() and End() must pair up, as back() on an empty stack is undefined.
        size_t at = FOpen.back();
        FOpen.pop_back();
        // The size leaves out the 8 header bytes and is patched before the pad byte is added, so
        // it stays odd for odd data. With 3 data bytes at offset 100 the end is 111: the field
        // gets 3, one pad byte follows and the next chunk starts at 112. An enclosing list is
        // closed later and so counts the pad.
        PatchU32(at + 4, static_cast<uint32_t>(FBytes.size() - at - 8));
        if ((FBytes.size() - at) & 1) FBytes.push_back(0);
    }
    size_t Chunk(const char* id, const std::vector<uint8_t>& data) {
        size_t at = Begin(id);
        Append(data);
        End();
        return at;
    }
    void Append(const std::vector<uint8_t>& data) { FBytes.insert(FBytes.end(), data.begin(), data.end()); }
    // Writes little-endian over bytes that must already exist; at() throws past the end instead of
    // growing the file.
    void PatchU32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) FBytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
    }
    void PatchU64(size_t at, uint64_t v) {
        PatchU32(at, static_cast<uint32_t>(v));
        PatchU32(at + 4, static_cast<uint32_t>(v >> 32));
    }
    size_t Size() const { return FBytes.size(); }
    std::vector<uint8_t>& Bytes() { return FBytes; }

private:
    std::vector<uint8_t> FBytes;
    std::vector<size_t> FOpen;
};

// Copies the record's memory as it stands, so T must be trivially copyable and laid out exactly as
// in the file.
template <class T>
std::vector<uint8_t> RecordBytes(const T& record) {
    std::vector<uint8_t> out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

inline std::vector<uint8_t> MainHeaderBytes(uint32_t streams, uint32_t flags = AVIF_HASINDEX) {
    MainAVIHeader h{};
    // 100000 microseconds per frame is ten frames a second, the same speed as rate 10 over scale 1
    // in StreamHeaderOf().
    h.dwMicroSecPerFrame = 100000;
    h.dwFlags = flags;
    h.dwStreams = streams;
    return RecordBytes(h);
}

inline AVIStreamHeader StreamHeaderOf(const char* type, uint32_t length, uint32_t sampleSize = 0) {
    AVIStreamHeader h{};
    // Reads four characters, so the type must have at least that many.
    h.fccType = MakeFourCC(type[0], type[1], type[2], type[3]);
    h.dwScale = 1;
    h.dwRate = 10;
    h.dwLength = length;
    h.dwSampleSize = sampleSize;
    return h;
}

inline std::vector<uint8_t> BitmapFormat(int32_t width = 4, int32_t height = 2) {
    BITMAPINFOHEADER b{};
    b.biSize = sizeof b;
    b.biWidth = width;
    b.biHeight = height;
    b.biPlanes = 1;
    b.biBitCount = 24;
    return RecordBytes(b);
}

inline std::vector<uint8_t> WaveFormat(uint16_t blockAlign, uint16_t channels = 1) {
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = channels;
    w.nSamplesPerSec = 8000;
    w.nBlockAlign = blockAlign;
    w.nAvgBytesPerSec = 8000u * blockAlign;
    // Derived so that the fields agree: a block of 4 bytes with one channel gives 32 bits a
    // sample, with two channels 16.
    w.wBitsPerSample = static_cast<uint16_t>(8 * blockAlign / channels);
    return RecordBytes(w);
}

// Bytes whose value tells where they were: chunk c of stream s, byte i.
inline std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // The i * 7 term alone repeats every 256 bytes; adding i >> 8 sets one such block apart from
    // the next. With seed 1, byte 0 is 31 and byte 256 is 32.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return out;
}

// The constructor is implicit, so a plain type string can stand for a stream in a list. Only the
// pointer is kept, so the text must outlive the options; string literals do.
struct FixtureStream {
    FixtureStream(const char* type) : Type(type) {}
    const char* Type;              // 'vids', 'auds' or anything else
    uint32_t Length = 0;           // dwLength; 0: the count of frames or blocks written
    // Also the divisor that turns chunk sizes into block counts, so it must not be zero for audio.
    uint16_t BlockAlign = 4;       // audio only (dwSampleSize in the header stays 0)
    bool SuperIndex = true;        // OpenDML only: give this stream an 'indx'
    const char* IndexChunkId = nullptr;  // OpenDML only: dwChunkId, default the data id
    std::string Name;              // 'strn' when not empty
    bool DurationsInChunks = false;  // OpenDML audio: dwDuration counts chunks, not blocks
};

struct FixtureChunk {
    FixtureChunk(int stream, std::vector<uint8_t> data, bool key = true, const char* kind = nullptr,
                 bool noTime = false, int part = 0)
        : Stream(stream), Data(std::move(data)), Key(key), Kind(kind), NoTime(noTime), Part(part) {}
    // Index into FixtureOptions::Streams; BuildAVI() throws for one out of range when it needs the
    // default kind.
    int Stream = 0;
    std::vector<uint8_t> Data;
    bool Key = true;
    const char* Kind = nullptr;  // last two characters of the id ("pc"); default db/wb
    bool NoTime = false;         // idx1 flag
    int Part = 0;                // RIFF part: 0 'AVI ', 1.. 'AVIX'
};

enum class FixtureIndex { None, Idx1Relative, Idx1Absolute, OpenDML, OpenDMLWithIdx1 };

struct FixtureOptions {
    std::vector<FixtureStream> Streams;
    std::vector<FixtureChunk> Chunks;
    FixtureIndex Index = FixtureIndex::Idx1Relative;
    // Sets only the flag in the main header. Whether an index is written depends on Index alone,
    // so the two can be made to disagree.
    bool HasIndexFlag = true;
    bool RecLists = false;           // every chunk inside its own LIST 'rec '
    // Indexed by part and applied to every stream with a super index; parts beyond its end keep
    // the computed duration.
    std::vector<uint32_t> SuperDurations;  // per-part override of dwDuration (OpenDML)
};

// Two decimal digits and then the kind: stream 12 with "wb" gives "12wb". It holds for streams 0
// to 99. An empty kind leaves just the digits.
inline std::string ChunkIdText(int stream, const char* kind) {
    std::string id;
    id += static_cast<char>('0' + stream / 10);
    id += static_cast<char>('0' + stream % 10);
    id += kind;
    return id;
}

inline const char* DefaultKind(const FixtureStream& s) {
    return std::string(s.Type) == "auds" ? "wb" : "db";
}

// Where a chunk landed: the file offset of its header, and its data size without header or pad
// byte. Both index kinds are made from this.
struct BuiltChunk {
    size_t HeaderOffset;
    uint32_t Size;
};

// A whole file: hdrl with one strl per stream, movi (and 'AVIX' parts), and
// the index asked for. Chunks keep the given order within each part.
inline std::vector<uint8_t> BuildAVI(const FixtureOptions& o) {
    const bool odml = o.Index == FixtureIndex::OpenDML || o.Index == FixtureIndex::OpenDMLWithIdx1;
    // The highest part number decides the count, so a single chunk in part 2 makes three parts,
    // the first two without data chunks.
    int parts = 1;
    for (const FixtureChunk& c : o.Chunks) parts = std::max(parts, c.Part + 1);
    TRiffWriter w;
    std::vector<size_t> indxAt(o.Streams.size(), 0);

    w.BeginList("RIFF", "AVI ");
    w.BeginList("LIST", "hdrl");
    w.Chunk("avih", MainHeaderBytes(static_cast<uint32_t>(o.Streams.size()), o.HasIndexFlag ? AVIF_HASINDEX : 0));
    for (size_t s = 0; s < o.Streams.size(); ++s) {
        const FixtureStream& fs = o.Streams[s];
        const bool audio = std::string(fs.Type) == "auds";
        uint64_t length = fs.Length;
        // Palette changes ("pc") take no time and are left out. Audio rounds down chunk by chunk:
        // two chunks of 6 bytes with 4-byte blocks count as 2 blocks, not 3.
        if (length == 0)
            for (const FixtureChunk& c : o.Chunks)
                if (c.Stream == static_cast<int>(s) && !(c.Kind && std::string(c.Kind) == "pc"))
                    length += audio ? c.Data.size() / fs.BlockAlign : 1;
        w.BeginList("LIST", "strl");
        w.Chunk("strh", RecordBytes(StreamHeaderOf(fs.Type, static_cast<uint32_t>(length))));
        w.Chunk("strf", audio ? WaveFormat(fs.BlockAlign) : BitmapFormat());
        if (!fs.Name.empty()) w.Chunk("strn", std::vector<uint8_t>(fs.Name.begin(), fs.Name.end()));
        if (odml && fs.SuperIndex) {
            // The super index comes before the data it points to, so its entries are reserved here
            // as zeros and patched after each part's standard index is written.
            indxAt[s] = w.Begin("indx");
            std::vector<uint8_t> h;
            // Entry size in 32-bit words: 4 words are the 16 bytes per part reserved below.
            PutU16(h, 4);
            h.push_back(0);
            h.push_back(0);  // AVI_INDEX_OF_INDEXES
            PutU32(h, static_cast<uint32_t>(parts));
            PutFourCC(h, (fs.IndexChunkId ? std::string(fs.IndexChunkId) : ChunkIdText(static_cast<int>(s), DefaultKind(fs))).c_str());
            for (int i = 0; i < 3; ++i) PutU32(h, 0);
            h.resize(h.size() + 16u * static_cast<size_t>(parts), 0);
            w.Append(h);
            w.End();
        }
        w.End();
    }
    w.End();  // hdrl

    // Parallel to o.Chunks over all parts, so that a chunk's index finds its place whichever part
    // it is in.
    std::vector<BuiltChunk> built(o.Chunks.size(), BuiltChunk{0, 0});
    size_t firstMovi = 0;
    for (int part = 0; part < parts; ++part) {
        if (part > 0) w.BeginList("RIFF", "AVIX");
        size_t movi = w.BeginList("LIST", "movi");
        if (part == 0) firstMovi = movi;
        for (size_t i = 0; i < o.Chunks.size(); ++i) {
            const FixtureChunk& c = o.Chunks[i];
            if (c.Part != part) continue;
            if (o.RecLists) w.BeginList("LIST", "rec ");
            const char* kind = c.Kind ? c.Kind : DefaultKind(o.Streams.at(static_cast<size_t>(c.Stream)));
            // Chunk() returns the offset of the data chunk itself, even inside a 'rec ' list, so
            // index entries skip the list header.
            built[i] = {w.Chunk(ChunkIdText(c.Stream, kind).c_str(), c.Data), static_cast<uint32_t>(c.Data.size())};
            if (o.RecLists) w.End();
        }
        if (odml) {
            // One standard index per stream and part, right in the movi list.
            for (size_t s = 0; s < o.Streams.size(); ++s) {
                if (!o.Streams[s].SuperIndex) continue;
                std::vector<size_t> mine;
                for (size_t i = 0; i < o.Chunks.size(); ++i)
                    if (o.Chunks[i].Part == part && o.Chunks[i].Stream == static_cast<int>(s)) mine.push_back(i);
                // Entries hold 32-bit offsets from this base, the header of the stream's first
                // chunk in the part. A stream without chunks here still gets an index, with no
                // entries and base 0.
                const uint64_t base = mine.empty() ? 0 : built[mine.front()].HeaderOffset;
                std::string ixId = "ix" + ChunkIdText(static_cast<int>(s), "").substr(0, 2);
                size_t ix = w.Begin(ixId.c_str());
                std::vector<uint8_t> h;
                // Two words per entry: offset and size.
                PutU16(h, 2);
                h.push_back(0);
                h.push_back(1);  // AVI_INDEX_OF_CHUNKS
                PutU32(h, static_cast<uint32_t>(mine.size()));
                PutFourCC(h, ChunkIdText(static_cast<int>(s), DefaultKind(o.Streams[s])).c_str());
                PutU64(h, base);
                PutU32(h, 0);
                uint64_t duration = 0;
                for (size_t i : mine) {
                    // Points at the data, past the 8-byte header, so the first entry is 8.
                    PutU32(h, static_cast<uint32_t>(built[i].HeaderOffset + 8 - base));
                    // The top bit marks a frame that is not a key frame: 4 bytes become
                    // 0x80000004.
                    PutU32(h, built[i].Size | (o.Chunks[i].Key ? 0u : 0x80000000u));
                    const FixtureStream& fs = o.Streams[s];
                    duration += std::string(fs.Type) == "auds" && !fs.DurationsInChunks ? built[i].Size / fs.BlockAlign : 1;
                }
                w.Append(h);
                w.End();
                if (static_cast<size_t>(part) < o.SuperDurations.size()) duration = o.SuperDurations[part];
                // Skips the 8-byte chunk header, the 24 bytes of fixed fields and the entries of
                // earlier parts; part 1 is at indxAt + 48.
                size_t entry = indxAt[s] + 8 + 24 + 16u * static_cast<size_t>(part);
                w.PatchU64(entry, ix);
                // Measured after End(), so it covers the index chunk with its header. The offset
                // patched above is that header's place in the file.
                w.PatchU32(entry + 8, static_cast<uint32_t>(w.Size() - ix));
                w.PatchU32(entry + 12, static_cast<uint32_t>(duration));
            }
        }
        w.End();  // movi
        // The old index follows the first movi list inside the first RIFF and lists only that
        // part's chunks.
        if (part == 0 && o.Index != FixtureIndex::None && o.Index != FixtureIndex::OpenDML) {
            // Relative offsets count from the 'movi' type, 8 bytes into the list. The first chunk
            // follows its 4 bytes, so without 'rec ' lists its offset is 4.
            const uint64_t base = o.Index == FixtureIndex::Idx1Absolute ? 0 : firstMovi + 8;
            std::vector<uint8_t> idx;
            for (size_t i = 0; i < o.Chunks.size(); ++i) {
                const FixtureChunk& c = o.Chunks[i];
                if (c.Part != 0) continue;
                const char* kind = c.Kind ? c.Kind : DefaultKind(o.Streams.at(static_cast<size_t>(c.Stream)));
                PutFourCC(idx, ChunkIdText(c.Stream, kind).c_str());
                PutU32(idx, (c.Key ? 0x10u : 0u) | (c.NoTime ? 0x100u : 0u));
                // Points at the chunk header, unlike the standard index, which points at the data.
                PutU32(idx, static_cast<uint32_t>(built[i].HeaderOffset - base));
                PutU32(idx, built[i].Size);
            }
            w.Chunk("idx1", idx);
        }
        w.End();  // RIFF
    }
    return w.Bytes();
}

// Offset of the nth occurrence of a four-character code in the bytes.
inline size_t FindFourCC(const std::vector<uint8_t>& bytes, const char* fourcc, int nth = 0, size_t from = 0) {
    // Looks at every byte position, so a match inside chunk data counts too. The short circuit
    // lowers nth only on a match; nth 0 is the first one at or after from.
    for (size_t i = from; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, fourcc, 4) == 0 && nth-- == 0) return i;
    throw std::runtime_error(std::string("no ") + fourcc + " in fixture");
}

// Does for a finished file what the writer's PatchU32() does during building, so tests can damage
// single fields.
inline void PatchU32At(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A large stream over bytes in memory that counts its reads.
class TBytesLargeStream : public TLargeStream {
public:
    explicit TBytesLargeStream(std::vector<uint8_t> bytes) : FBytes(std::move(bytes)) {}
    int32_t Read(void* buffer, int32_t count) override {
        // Counted before any check, so reads that return nothing are counted as well.
        ++ReadCount;
        // Widens the gap between a seek and its read, for the tests of the lock.
        if (YieldOnRead) std::this_thread::yield();
        if (count <= 0 || FPosition >= static_cast<int64_t>(FBytes.size())) return 0;
        // Compared in 64 bits before narrowing. Near the end the read is short: at position 8 of
        // 10 bytes, asking for 5 gives 2.
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, static_cast<int64_t>(FBytes.size()) - FPosition));
        std::memcpy(buffer, FBytes.data() + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    // Origins are 0 start, 1 current position and 2 end. A bad origin or a negative target returns
    // -1 and leaves the position alone; a target past the end is accepted, and reads there return
    // 0.
    int64_t Seek(uint16_t origin, int64_t offset) override {
        const int64_t base = origin == 0 ? 0 : origin == 1 ? FPosition : static_cast<int64_t>(FBytes.size());
        if (origin > 2 || base + offset < 0) return -1;
        FPosition = base + offset;
        return FPosition;
    }
    const std::vector<uint8_t>& Bytes() const { return FBytes; }
    // Atomic so that reads from several threads are all counted. The position is a plain shared
    // field, so a seek and its read must be kept together by the caller's lock.
    std::atomic<int64_t> ReadCount{0};
    bool YieldOnRead = false;

private:
    std::vector<uint8_t> FBytes;
    int64_t FPosition = 0;
};
