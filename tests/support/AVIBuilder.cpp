/*
 * Assembles AVI files in memory byte by byte, so that a test decides headers, chunk ids, flags and
 * index contents. Build() writes the header lists first, then for each part a movi list with its
 * standard indexes, and after the first movi the idx1. Output grows forward: sizes and super index
 * entries start as zeros and are patched once known. A table of where each chunk landed links the
 * passes, and the index code turns it into relative or absolute offsets.
 */
#include "support/AVIBuilder.h"

#include <algorithm>

#include "support/AudioFixtures.h"
#include "support/TestSupport.h"

// The size stays 0 until End() patches it. FOpen keeps the header offset, so nested chunks close
// in reverse order of opening.
size_t TRiffWriter::Begin(const char* id) {
    size_t at = FBytes.size();
    PutFourCC(FBytes, id);
    PutU32(FBytes, 0);
    FOpen.push_back(at);
    return at;
}

// The type's four bytes belong to the list's data and count in its size. The returned offset is
// that of the header, so the type lies at offset + 8.
size_t TRiffWriter::BeginList(const char* id, const char* type) {
    size_t at = Begin(id);
    PutFourCC(FBytes, type);
    return at;
}

// Needs an open chunk: back() and pop_back() on an empty FOpen are undefined.
void TRiffWriter::End() {
    size_t at = FOpen.back();
    FOpen.pop_back();
    PatchU32(at + 4, static_cast<uint32_t>(FBytes.size() - at - 8));
    // Padding after the patch keeps the pad byte out of this chunk's size, while an enclosing list
    // counts it: 3 data bytes give size 3 but take 12 bytes in the file.
    if ((FBytes.size() - at) & 1) FBytes.push_back(0);
}

size_t TRiffWriter::Chunk(const char* id, const std::vector<uint8_t>& data) {
    size_t at = Begin(id);
    Append(data);
    End();
    return at;
}

void TRiffWriter::PatchU32(size_t at, uint32_t v) { PatchLE(FBytes, at, v, 4); }

void TRiffWriter::PatchU64(size_t at, uint64_t v) { PatchLE(FBytes, at, v, 8); }

std::vector<uint8_t> MainHeaderBytes(uint32_t streams, uint32_t flags, uint32_t microSecPerFrame) {
    MainAVIHeader h{};
    h.dwMicroSecPerFrame = microSecPerFrame;
    h.dwFlags = flags;
    h.dwStreams = streams;
    return RecordBytes(h);
}

AVIStreamHeader StreamHeaderOf(const TAVIBuilderStream& stream, uint32_t length) {
    AVIStreamHeader h{};
    // Type and Handler are read by index up to 3, so each needs its four characters.
    h.fccType = MakeFourCC(stream.Type[0], stream.Type[1], stream.Type[2], stream.Type[3]);
    h.fccHandler = MakeFourCC(stream.Handler[0], stream.Handler[1], stream.Handler[2], stream.Handler[3]);
    h.dwScale = stream.Scale;
    h.dwRate = stream.Rate;
    h.dwLength = length;
    h.dwSampleSize = stream.SampleSize;
    return h;
}

std::string ChunkIdText(int stream, const std::string& kind) {
    // Two decimal digits, so stream must be 0 to 99: 12 with "wb" gives "12wb".
    return std::string{char('0' + stream / 10), char('0' + stream % 10)} + kind;
}

std::vector<uint8_t> BitmapFormat(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                                  const std::vector<uint8_t>& extra) {
    BITMAPINFOHEADER h = MakeBitmapHeader(width, height, bits, compression);
    // A negative height marks a top-down bitmap; the size needs its magnitude. Width 5, height -2
    // at 24 bits: rows of 15 bytes padded to 16, size 32.
    h.biSizeImage = uint32_t(DIBStride(width, bits)) * uint32_t(height < 0 ? -height : height);
    // Up to 8 bits extra is taken as a colour table of 4-byte entries, so 1024 bytes count 256
    // colours. At higher depths it is other data and the count stays 0.
    h.biClrUsed = bits <= 8 && !extra.empty() ? static_cast<uint32_t>(extra.size() / 4) : 0;
    std::vector<uint8_t> f = RecordBytes(h);
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    // i * 7 repeats after 256 bytes; adding i >> 8 makes the next 256 differ. With seed 1, byte 0
    // is 31 and byte 256 is 32.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return out;
}

TAVIBuilderChunk PaletteChangeChunk(int stream, uint8_t firstEntry, const std::vector<uint32_t>& colours) {
    // The count is one byte, so 256 colours are stored as 0, which in this record means the whole
    // palette.
    std::vector<uint8_t> d{firstEntry, static_cast<uint8_t>(colours.size()), 0, 0};
    for (uint32_t c : colours) d.insert(d.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0});
    return {stream, d, false, "pc", true};
}

// A 16-byte head, then the path without a terminator; its length field tells where it ends.
std::vector<uint8_t> CDVCReferenceRecord(uint32_t offset, const std::string& path) {
    std::vector<uint8_t> r;
    PutFourCC(r, "REF ");
    PutU32(r, offset);
    PutU32(r, 0);
    PutU32(r, uint32_t(path.size()));
    r.insert(r.end(), path.begin(), path.end());
    return r;
}

namespace {

bool IsAudio(const TAVIBuilderStream& s) { return s.Type == "auds"; }

bool IsPaletteChange(const TAVIBuilderChunk& c) { return c.Kind && std::string(c.Kind) == "pc"; }

std::string DataKind(const TAVIBuilderStream& s) {
    // Order matters: a kind set by the caller wins, and audio is settled before the empty format
    // is looked at, so default PCM gets "wb" and not "db".
    if (!s.ChunkKind.empty()) return s.ChunkKind;
    if (IsAudio(s)) return "wb";
    if (s.Format.empty()) return "db";
    return s.Type == "vids" ? "dc" : "wb";
}

std::string ChunkId(const TAVIBuilder& b, const TAVIBuilderChunk& c) {
    // A chunk with its own Kind does not look up the stream's kind; otherwise at() throws when the
    // stream number is out of range.
    return ChunkIdText(c.Stream, c.Kind ? c.Kind : DataKind(b.Streams.at(static_cast<size_t>(c.Stream))));
}

// The bytes a unit of the stream's length takes; 0: a chunk a unit.
uint32_t UnitBytes(const TAVIBuilderStream& s) { return s.SampleSize ? s.SampleSize : IsAudio(s) ? s.BlockAlign : 0; }

uint32_t LengthOf(const TAVIBuilder& b, size_t stream) {
    const TAVIBuilderStream& s = b.Streams[stream];
    // A length set by the caller wins, which lets a header disagree with the chunks.
    if (s.Length) return s.Length;
    uint64_t length = 0;
    // Each chunk is rounded down by itself: two 10-byte audio chunks of 4-byte blocks count 2 + 2
    // = 4. Without a unit size an empty chunk still counts 1, as a dropped frame takes its time.
    for (const TAVIBuilderChunk& c : b.Chunks)
        if (c.Stream == static_cast<int>(stream) && !IsPaletteChange(c))
            length += UnitBytes(s) ? c.Data.size() / UnitBytes(s) : 1;
    return static_cast<uint32_t>(length);
}

// Where a chunk landed: file offset of its header, and data size without header or pad byte.
struct TBuiltChunk {
    size_t HeaderOffset;
    uint32_t Size;
};

}  // namespace

std::vector<uint8_t> TAVIBuilder::Build() const {
    const bool odml = Index == TAVIIndex::OpenDML || Index == TAVIIndex::OpenDMLWithIdx1;
    int parts = 1;
    // The highest part number sets the count, so a skipped number still yields a part with an
    // empty movi list.
    for (const TAVIBuilderChunk& c : Chunks) parts = std::max(parts, c.Part + 1);
    TRiffWriter w;
    // Header offset of each stream's 'indx', kept for patching its entries after the parts are
    // written.
    std::vector<size_t> indxAt(Streams.size(), 0);

    w.BeginList("RIFF", "AVI ");
    w.BeginList("LIST", "hdrl");
    // The first stream sets the frame time whatever its type, and its Rate must not be 0. The
    // 64-bit factor keeps the product from wrapping: 1001 / 30000 gives 33366.
    const uint32_t microSecPerFrame = Streams.empty() ? 0 : uint32_t(1000000ull * Streams[0].Scale / Streams[0].Rate);
    w.Chunk("avih", MainHeaderBytes(DeclaredStreams >= 0 ? uint32_t(DeclaredStreams) : uint32_t(Streams.size()),
                                    HasIndexFlag ? AVIF_HASINDEX : 0, microSecPerFrame));
    for (size_t s = 0; s < Streams.size(); ++s) {
        const TAVIBuilderStream& fs = Streams[s];
        w.BeginList("LIST", "strl");
        w.Chunk("strh", RecordBytes(StreamHeaderOf(fs, LengthOf(*this, s))));
        if (!fs.Format.empty())
            w.Chunk("strf", fs.Format);
        else
            w.Chunk("strf", IsAudio(fs) ? PcmFormat(1, 8000, uint16_t(8 * fs.BlockAlign)) : RecordBytes(MakeBitmapHeader(4, 2, 24)));
        if (!fs.Name.empty()) w.Chunk("strn", std::vector<uint8_t>(fs.Name.begin(), fs.Name.end()));
        if (odml && fs.SuperIndex) {
            // The super index precedes the data it points to, so its 24-byte header is followed by
            // 16 zero bytes per part as room for the entries.
            indxAt[s] = w.Begin("indx");
            std::vector<uint8_t> h;
            PutU16(h, 4);
            h.push_back(0);
            h.push_back(0);  // AVI_INDEX_OF_INDEXES
            PutU32(h, static_cast<uint32_t>(parts));
            PutFourCC(h, (fs.IndexChunkId.empty() ? ChunkIdText(int(s), DataKind(fs)) : fs.IndexChunkId).c_str());
            for (int i = 0; i < 3; ++i) PutU32(h, 0);
            h.resize(h.size() + 16u * static_cast<size_t>(parts), 0);
            w.Append(h);
            w.End();
        }
        w.End();
    }
    w.End();  // hdrl

    // Same numbering as Chunks, so the index code can go from a chunk to its place.
    std::vector<TBuiltChunk> built(Chunks.size(), TBuiltChunk{0, 0});
    size_t firstMovi = 0;
    for (int part = 0; part < parts; ++part) {
        if (part > 0) w.BeginList("RIFF", "AVIX");
        size_t movi = w.BeginList("LIST", "movi");
        if (part == 0) firstMovi = movi;
        for (size_t i = 0; i < Chunks.size(); ++i) {
            const TAVIBuilderChunk& c = Chunks[i];
            if (c.Part != part) continue;
            if (RecLists) w.BeginList("LIST", "rec ");
            // The offset recorded is the chunk's own header, also when a 'rec ' list encloses it.
            built[i] = {w.Chunk(ChunkId(*this, c).c_str(), c.Data), static_cast<uint32_t>(c.Data.size())};
            if (RecLists) w.End();
        }
        if (odml) {
            // One standard index per stream and part, right in the movi list.
            for (size_t s = 0; s < Streams.size(); ++s) {
                const TAVIBuilderStream& fs = Streams[s];
                if (!fs.SuperIndex) continue;
                std::vector<size_t> mine;
                for (size_t i = 0; i < Chunks.size(); ++i)
                    if (Chunks[i].Part == part && Chunks[i].Stream == static_cast<int>(s)) mine.push_back(i);
                // Chunks are written in list order, so the first one has the lowest offset and the
                // differences below cannot go negative. A stream without chunks here gets an index
                // of no entries.
                const uint64_t base = mine.empty() ? 0 : built[mine.front()].HeaderOffset;
                const std::string ixId = "ix" + ChunkIdText(static_cast<int>(s), "");
                size_t ix = w.Begin(ixId.c_str());
                std::vector<uint8_t> h;
                PutU16(h, 2);
                h.push_back(0);
                h.push_back(1);  // AVI_INDEX_OF_CHUNKS
                PutU32(h, static_cast<uint32_t>(mine.size()));
                PutFourCC(h, ChunkIdText(static_cast<int>(s), DataKind(fs)).c_str());
                PutU64(h, base);
                PutU32(h, 0);
                uint64_t duration = 0;
                for (size_t i : mine) {
                    // Entries point at the data, past the 8-byte header, so the first one is 8.
                    PutU32(h, static_cast<uint32_t>(built[i].HeaderOffset + 8 - base));
                    // The top bit of the size marks a chunk that is not a key frame.
                    PutU32(h, built[i].Size | (Chunks[i].Key ? 0u : 0x80000000u));
                    // 1000 bytes of audio in 4-byte blocks add 250; audio counted this way needs a
                    // sample size or block align other than 0.
                    duration += IsAudio(fs) && !fs.DurationsInChunks ? built[i].Size / UnitBytes(fs) : 1;
                }
                w.Append(h);
                w.End();
                if (static_cast<size_t>(part) < SuperDurations.size()) duration = SuperDurations[part];
                // Skips the 8-byte chunk header, the 24-byte index header and the entries of
                // earlier parts: part 1 lies at indxAt + 48.
                size_t entry = indxAt[s] + 8 + 24 + 16u * static_cast<size_t>(part);
                w.PatchU64(entry, ix);
                // Taken after End(), so the size covers the whole index chunk with its header.
                w.PatchU32(entry + 8, static_cast<uint32_t>(w.Size() - ix));
                w.PatchU32(entry + 12, static_cast<uint32_t>(duration));
            }
        }
        w.End();  // movi
        if (part == 0 && Index != TAVIIndex::None && Index != TAVIIndex::OpenDML) {
            // Relative offsets count from the 'movi' type, so the first chunk gets 4, or 16 inside
            // a 'rec ' list. Absolute ones count from the start of the file.
            const uint64_t base = Index == TAVIIndex::Idx1Absolute ? 0 : firstMovi + 8;
            std::vector<uint8_t> idx;
            for (size_t i = 0; i < Chunks.size(); ++i) {
                const TAVIBuilderChunk& c = Chunks[i];
                if (c.Part != 0) continue;
                PutFourCC(idx, ChunkId(*this, c).c_str());
                PutU32(idx, (c.Key ? 0x10u : 0u) | (c.NoTime ? 0x100u : 0u));  // AVIIF_KEYFRAME, AVIIF_NOTIME
                PutU32(idx, static_cast<uint32_t>(built[i].HeaderOffset - base));
                PutU32(idx, built[i].Size);
            }
            w.Chunk("idx1", idx);
        }
        w.End();  // RIFF
    }
    return w.Bytes();
}
