// TACMDecoder: any audio stream as PCM with random access by sample frame.
//
// The decoder never reads a file itself. Its owner describes the source with
// the stream's format block and supplies the raw bytes on demand, in one of
// two shapes:
// - blocks: the source's total byte length is given, and the read event
//   places whole blocks of the format's nBlockAlign bytes (block k is bytes
//   k * nBlockAlign onwards of the stream's data). PCM and 32-bit float
//   sources pass straight through; every other format is converted by the
//   audio compression manager.
// - packets: the stream is a count of packets (the frames a container keeps
//   one to a chunk: MP3, AAC, AC-3, FLAC...), each read whole by the packet
//   event and decoded as it is. Every packet's place in the output is known
//   from its duration, so any position is reached exactly.
//
// PCM is delivered in its container (12 bits in 16, 20 in 24); compressed
// audio at the depth its decoder produces, 16 bits or more.
//
// Typical use by a reader:
//
//     TACMDecoder decoder(format, formatSize, dataBytes);
//     decoder.SetOnRead([&](TACMDecoder&, int32_t blocks, int32_t blockSize, int64_t first, void* dest) {
//         return ReadBlocks(first, blocks, blockSize, dest);   // blocks placed, 0 at the end
//     });
//     ... decoder.TotalSamples(), decoder.OutputFormat() describe the PCM stream ...
//     int64_t got;
//     decoder.Read(frames, buffer, got, bufferBytes, firstFrame);
//
// Read may be called from several threads; it holds the decoder's lock for
// its whole duration, and the read event runs inside that lock (so the event
// must not call back into Read).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/Sync.h"
#include "platform/acm/ACM.h"
#include "platform/wintypes.h"

class TACMDecoder {
public:
    // Places up to blockCount consecutive source blocks of blockSize bytes,
    // starting at block firstBlock, into destination (room for
    // blockCount * blockSize bytes); answers how many it placed, 0 at the end
    // of the data or on failure.
    using TReadEvent = std::function<int32_t(TACMDecoder& decoder, int32_t blockCount, int32_t blockSize,
                                             int64_t firstBlock, void* destination)>;
    // Places the bytes of packet number packet (0 .. packetCount - 1) into
    // data, resized to the packet; false when it cannot be read.
    using TPacketReadEvent = std::function<bool(int64_t packet, std::vector<uint8_t>& data)>;

    // format: the stream's WAVEFORMATEX with its extra bytes, formatSize bytes
    // long (a shorter block counts as followed by zero bytes). sourceLength:
    // the bytes of source data. Raises EACMDecoderError when the format cannot
    // be decoded.
    TACMDecoder(const void* format, int32_t formatSize, uint64_t sourceLength);
    // A compressed stream of packetCount packets, read through readPacket
    // (also during construction, which measures the packets' durations).
    // Raises EACMDecoderError when the format cannot be decoded or no packet
    // decodes to any sample.
    TACMDecoder(const void* format, int32_t formatSize, int64_t packetCount, TPacketReadEvent readPacket);
    virtual ~TACMDecoder();
    TACMDecoder(const TACMDecoder&) = delete;
    TACMDecoder& operator=(const TACMDecoder&) = delete;

    void SetOnRead(TReadEvent onRead);

    // Delivers up to count output sample frames starting at frame first into
    // destination (size bytes); samplesRead tells how many. False when nothing
    // was delivered (null destination, no room, count 0, first at or past the
    // end). Raises EACMDecoderError when the codec fails.
    bool Read(int64_t count, void* destination, int64_t& samplesRead, int64_t size, int64_t first);

    // Output sample frames of the whole stream.
    uint64_t TotalSamples() const { return FTotalSamples; }
    // Always PCM (wFormatTag 1).
    const WAVEFORMATEX& OutputFormat() const { return FOutputFormat; }
    const WAVEFORMATEX& SourceFormat() const { return FSourceFormat; }
    // Bytes of a block source; 0 for packets.
    uint64_t SourceLength() const { return FSourceLength; }
    bool ReadsPackets() const { return FPacketCount > 0; }

protected:
    // The read event, or 0 when none is set.
    virtual int32_t DoRead(int32_t blockCount, int32_t blockSize, int64_t firstBlock, void* destination);

private:
    TReadEvent FOnRead;
    TCriticalSection FLock;
    WAVEFORMATEX FSourceFormat{};
    uint64_t FSourceLength = 0;
    WAVEFORMATEX FOutputFormat{};
    uint64_t FTotalSamples = 0;
    HACMSTREAM FStream = nullptr;
    ACMSTREAMHEADER FHeader{};
    std::vector<uint8_t> FSourceBuffer;
    std::vector<uint8_t> FDestBuffer;
    uint64_t FSourcePosition = 0;
    uint64_t FBufferStart = 0;
    int64_t FBufferCount = 0;
    // Sample frames every source block decodes to, 0 when that is not fixed.
    uint32_t FSamplesPerBlock = 0;
    bool FNeedStart = true;   // the next conversion begins a new run of the decoder
    bool FEndReached = false; // the decoder has given everything up to the end of the data

    // Packets: their count, their durations (equal ones, or a table of
    // starts), the packet that continues the decoded buffer.
    TPacketReadEvent FReadPacket;
    int64_t FPacketCount = 0;
    uint64_t FPacketFrames = 0;      // of every packet but the last, when they are equal
    uint64_t FLastPacketFrames = 0;
    std::vector<uint64_t> FPacketStarts;  // when they differ: the start of each, then the total
    int64_t FNextPacket = 0;
    std::vector<uint8_t> FPacket;
    std::vector<uint8_t> FDecoded;   // the decoded buffer of a packet stream

    void CopyFormat(const void* format, int32_t formatSize, std::vector<uint8_t>& whole);
    void ChooseCompressedOutput(const WAVEFORMATEX& sourceFormat);
    void OpenStream(const WAVEFORMATEX& sourceFormat);
    void OpenCompressed(const std::vector<uint8_t>& wholeFormat);
    void PrepareBuffers(uint32_t sourceBytes, uint32_t destBytes);
    void Release() noexcept;
    void MeasurePackets();
    uint32_t AskPacketFrames(int64_t packet, bool& varies);
    uint64_t PacketStart(int64_t packet) const;
    uint64_t FramesOfPacket(int64_t packet) const;
    int64_t PacketAt(uint64_t position) const;
    void RepositionPacket(uint64_t position);
    bool DecodeNextPacket();
    void ConvertPacket(bool start, bool end);
    bool IsFloat() const { return FSourceFormat.wFormatTag == WAVE_FORMAT_IEEE_FLOAT; }
    int64_t ReadPassThrough(int64_t count, uint8_t* destination, int64_t first);
    int64_t ReadDecoded(int64_t count, uint8_t* destination, int64_t first);
    void Reposition(uint64_t position);
    bool DecodeNext();
    void ConvertNext();
};

// Replaces count 32-bit floats in place by trunc(value * 2^30) as signed
// 32-bit integers; values whose result does not fit (magnitude 2.0 or more,
// infinities, NaN by its sign) become the nearest 32-bit limit.
void ScaleFloatSamples(void* samples, int64_t count);
