// The uncompressed AVI file that komri-convert --uncompressed writes of one
// input, laid out without writing it: where its headers, chunks and indexes
// lie, from the input's stream records alone. The bytes of the headers and
// indexes are kept; the chunks' data is asked for when a range is read.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/Messages.h"
#include "platform/avifile/AVILayout.h"

KOMRI_DECLARE_EXCEPTION(EVirtualAVIError, Exception)

// Texts of the virtual files.
inline constexpr const char* SVirtualNothingToWrite = KOMRI_TEXT("AVI ファイルに書き出すストリームがありません");
inline constexpr const char* SVirtualTooLarge = KOMRI_TEXT("AVI ファイルが大きすぎて索引に収まりません");

// Where the bytes of a range go, piece by piece in file order; each answers
// false when its piece cannot be had.
class TRangeSink {
public:
    // Bytes of the file itself: the layout's (lasting as long as it does) or,
    // when lasting is false, bytes valid only during the call (a chunk header).
    virtual bool Bytes(const uint8_t* data, size_t size, bool lasting) = 0;
    // size bytes from offset of frame i as the file holds it (bottom-up
    // 24-bit rows padded to 4 bytes).
    virtual bool VideoFrame(int64_t frame, uint64_t offset, size_t size) = 0;
    // size bytes from offset of audio chunk block (PCM sample frames).
    virtual bool AudioBlock(uint64_t block, uint64_t offset, size_t size) = 0;

protected:
    ~TRangeSink() = default;
};

class TVirtualAVI {
public:
    // The file a job with these streams writes (either may be null); raises
    // EVirtualAVIError or the engine's errors when no such file can be written.
    TVirtualAVI(const VideoStreamInfoRecord* video, const AudioStreamInfoRecord* audio, const TAVIWriterLimits& limits);

    uint64_t Size() const { return FSize; }
    bool HasVideo() const { return FHasVideo; }
    int64_t Frames() const { return FFrames; }
    int32_t Width() const { return FWidth; }
    int32_t Height() const { return FHeight; }
    uint32_t FrameBytes() const { return FFrameBytes; }
    bool HasAudio() const { return FHasAudio; }
    uint32_t BlockAlign() const { return FBlockAlign; }
    uint64_t AudioSamples() const { return FAudioSamples; }
    uint32_t BlockSamples() const { return FBlockSamples; }
    uint64_t AudioBlocks() const;
    // Sample frames of audio chunk block.
    uint32_t SamplesOfBlock(uint64_t block) const;
    // Offset of the data of video frame i (after its chunk header), 0 <= i < Frames().
    uint64_t FrameOffset(int64_t frame) const;

    // Hands the sink up to size bytes from offset: the bytes handed (fewer
    // only at the end), or -1 when the sink refused a piece.
    int64_t Walk(uint64_t offset, size_t size, TRangeSink& sink) const;

private:
    enum TKind : uint8_t { kBytes, kVideo, kAudio };
    struct TExtent {
        uint64_t Offset;  // in the file
        uint64_t Length;  // of the whole extent (chunk header, data and pad for a chunk)
        TKind Kind;
        uint32_t DataSize;  // of a chunk
        uint64_t Index;     // of the fixed bytes, frame or audio block
        FOURCC ChunkId;
    };

    void AddChunk(TAVILayout& layout, int stream, TKind kind, uint64_t index, uint32_t size, uint32_t samples);
    void EndPart(TAVILayout& layout);
    void AddBytes(uint64_t offset, std::vector<uint8_t> bytes);
    void Patch(uint64_t offset, uint32_t value);
    size_t ExtentAt(uint64_t offset) const;

    std::vector<TExtent> FExtents;  // in file order, end to end
    std::vector<size_t> FFrameExtents;
    std::vector<std::vector<uint8_t>> FBytes;
    uint64_t FSize = 0;
    bool FHasVideo = false, FHasAudio = false;
    int64_t FFrames = 0;
    int32_t FWidth = 0, FHeight = 0;
    uint32_t FFrameBytes = 0;
    uint32_t FBlockAlign = 0;
    uint64_t FAudioSamples = 0;
    uint32_t FBlockSamples = 0;
    int FVideoStream = -1, FAudioStream = -1;
};
