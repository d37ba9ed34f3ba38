// Byte-level AVI files for tests: a RIFF writer with size patching, the
// header records, and a whole-file builder for the layouts real files have
// (idx1 with relative or absolute offsets, OpenDML indexes and 'AVIX' parts,
// 'rec ' lists, no index) and ways to break them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/RIFF.h"
#include "platform/wintypes.h"

// Writes chunks and lists; End() patches the size of the innermost open one.
class TRiffWriter {
public:
    size_t Begin(const char* id);
    size_t BeginList(const char* id, const char* type);
    // Closes the innermost chunk; odd data gets its pad byte.
    void End();
    size_t Chunk(const char* id, const std::vector<uint8_t>& data);
    void Append(const std::vector<uint8_t>& data) { FBytes.insert(FBytes.end(), data.begin(), data.end()); }
    void PatchU32(size_t at, uint32_t v);
    void PatchU64(size_t at, uint64_t v);
    size_t Size() const { return FBytes.size(); }
    std::vector<uint8_t>& Bytes() { return FBytes; }

private:
    std::vector<uint8_t> FBytes;
    std::vector<size_t> FOpen;
};

template <class T>
std::vector<uint8_t> RecordBytes(const T& record) {
    std::vector<uint8_t> out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

struct TAVIBuilderStream {
    std::string Type;  // "vids", "auds" or any other
    std::string Handler = std::string(4, '\0');
    uint32_t Scale = 1, Rate = 10;
    uint32_t SampleSize = 0;  // dwSampleSize
    // The 'strf' block; empty: a 4 x 2 24-bit bitmap, or 8 kHz mono PCM of BlockAlign.
    std::vector<uint8_t> Format = {};
    uint32_t Length = 0;      // dwLength; 0: what its chunks hold
    uint16_t BlockAlign = 4;  // audio of sample size 0: the blocks its chunks count
    std::string Name = "";    // 'strn' when not empty
    // Its data ids end in it; "": "wb" for audio, "db" for the default
    // bitmap, "dc" for a video format of the caller's, "wb" for other data.
    std::string ChunkKind = "";
    // OpenDML only.
    bool SuperIndex = true;            // an 'indx' with a standard index per part
    std::string IndexChunkId = "";     // the indexes' dwChunkId; "": its data id
    bool DurationsInChunks = false;    // audio: dwDuration counts chunks, not blocks
};

struct TAVIBuilderChunk {
    int Stream = 0;
    std::vector<uint8_t> Data = {};  // empty: a dropped frame
    bool Key = true;
    const char* Kind = nullptr;  // the id's last two characters ("pc"); default the stream's
    bool NoTime = false;         // idx1 flag
    int Part = 0;                // RIFF part: 0 'AVI ', 1.. 'AVIX'
};

// A palette change of stream: from the first entry on, colours as
// 0x00RRGGBB values (stored red, green, blue, flags); no time of its own.
TAVIBuilderChunk PaletteChangeChunk(int stream, uint8_t firstEntry, const std::vector<uint32_t>& colours);

// The data of a 'cdvc' reference frame: the frame's chunk header lies at
// offset in the file the capture wrote at path.
std::vector<uint8_t> CDVCReferenceRecord(uint32_t offset, const std::string& path);

enum class TAVIIndex { None, Idx1Relative, Idx1Absolute, OpenDML, OpenDMLWithIdx1 };

// A whole file: hdrl with one strl per stream, movi (and 'AVIX' parts), and
// the index asked for. Chunks keep the given order within each part.
struct TAVIBuilder {
    std::vector<TAVIBuilderStream> Streams;
    std::vector<TAVIBuilderChunk> Chunks;
    TAVIIndex Index = TAVIIndex::Idx1Relative;
    bool HasIndexFlag = true;              // AVIF_HASINDEX
    bool RecLists = false;                 // every chunk inside its own LIST 'rec '
    std::vector<uint32_t> SuperDurations;  // per-part override of dwDuration (OpenDML)
    int DeclaredStreams = -1;              // avih dwStreams; -1: the number of stream lists

    std::vector<uint8_t> Build() const;
};

std::vector<uint8_t> MainHeaderBytes(uint32_t streams, uint32_t flags = AVIF_HASINDEX, uint32_t microSecPerFrame = 100000);
AVIStreamHeader StreamHeaderOf(const TAVIBuilderStream& stream, uint32_t length);
// "00db" of stream 0 and kind "db".
std::string ChunkIdText(int stream, const std::string& kind);

// A 'strf' block of video: the header with its image size (rows padded to 4
// bytes) and colour count, followed by extra bytes (colour table, masks or codec data).
std::vector<uint8_t> BitmapFormat(int32_t width, int32_t height, uint16_t bits = 24, uint32_t compression = BI_RGB,
                                  const std::vector<uint8_t>& extra = {});

// Bytes whose value tells where they were: chunk c of stream s, byte i.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);
