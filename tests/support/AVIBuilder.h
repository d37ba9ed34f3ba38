// Byte-level AVI files for tests: a plain RIFF AVI with chosen stream headers,
// formats and chunks, and ways to break it the way real files are broken.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TAVIBuilderStream {
    std::string Type;  // "vids" or "auds"
    std::string Handler = std::string(4, '\0');
    uint32_t Scale = 1;
    uint32_t Rate = 25;
    uint32_t SampleSize = 0;  // strh dwSampleSize; audio: its nBlockAlign
    std::vector<uint8_t> Format;  // the 'strf' payload
};

struct TAVIBuilderChunk {
    int Stream;
    std::vector<uint8_t> Data;  // empty: a dropped frame
    bool Key = true;
    bool PaletteChange = false;  // a '##pc' chunk (no time in the index) instead of a frame
};

// The data of a palette change: from the first entry on, colours as
// 0x00RRGGBB values (stored red, green, blue, flags).
std::vector<uint8_t> MakePaletteChange(uint8_t firstEntry, const std::vector<uint32_t>& colours);

struct TAVIBuilder {
    std::vector<TAVIBuilderStream> Streams;
    std::vector<TAVIBuilderChunk> Chunks;
    int DeclaredStreams = -1;  // avih dwStreams; -1 gives the number of stream lists
    bool WithIndex = true;     // an idx1 after movi
    std::vector<uint8_t> Build() const;
};

// A BITMAPINFOHEADER followed by extra bytes (colour table, masks or codec data).
std::vector<uint8_t> MakeBitmapFormat(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                                  const std::vector<uint8_t>& extra = {});
// A PCM format block of 16 bytes (PCMWAVEFORMAT) or 18 (WAVEFORMATEX, cbSize 0).
std::vector<uint8_t> MakePCMFormat(uint16_t channels, uint32_t rate, uint16_t bits, size_t size = 16);
