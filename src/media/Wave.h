// Wave streams: the sample data of a RIFF WAVE file as a byte stream.
// Position 0 is the first byte of the "data" chunk, the size is that chunk's
// size, and the "fmt " chunk is available as a WAVEFORMATEX block. Positions
// and sizes are 64-bit, so that a data chunk of up to 4 GiB (all that its
// 32-bit size can state) reads to its end.
// Writing lays down header, format and data and patches the sizes when the
// stream is closed or freed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Streams.h"
#include "platform/RIFF.h"

class TCustomWaveStream : public TStream {
public:
    void SetSize(int64_t newSize) override;
    // Stops at WaveSize (when there is one) and advances the position.
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    // Clamped to 0 .. WaveSize.
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;

    // -1: no size available.
    virtual int64_t PendingSize();
    // The WAVEFORMATEX block (FormatLength bytes), null when there is none.
    virtual WAVEFORMATEX* FormatRecord() = 0;
    virtual int32_t FormatLength();
    // Bytes of wave data, -1 when no size is available.
    virtual int64_t WaveSize();
    // Resizes the format block (set it before opening a stream for writing).
    virtual void SetFormatLength(int32_t length) = 0;

protected:
    int64_t Position = 0;

    // Raw access at Position; the answer is the bytes moved.
    virtual int32_t ReadWaveData(void* buffer, int32_t count);
    virtual int32_t WriteWaveData(const void* buffer, int32_t count);
};

// Keeps the format block on the heap.
class TCustomWaveStream2 : public TCustomWaveStream {
public:
    ~TCustomWaveStream2() override;
    WAVEFORMATEX* FormatRecord() override;
    int32_t FormatLength() override;
    // Resizes the block to length bytes (0 frees it; growing keeps the old bytes).
    void SetFormatLength(int32_t length) override;

private:
    std::unique_ptr<uint8_t[]> FormatBlock;
    int32_t FormatBlockSize = 0;
};

// A wave stream over a source stream holding a RIFF WAVE file, from the
// source's position at creation. The source is not owned.
class TWaveStream : public TCustomWaveStream2 {
public:
    explicit TWaveStream(TStream& source);
    // Completes a file opened for writing (errors are swallowed here; call
    // CloseWave first to see them).
    ~TWaveStream() override;
    TWaveStream(const TWaveStream&) = delete;
    TWaveStream& operator=(const TWaveStream&) = delete;

    // Once per stream: for writing (set the format first) or reading.
    void OpenWave(bool writeMode);
    // Completes a file opened for writing: RIFF and data sizes; then the
    // stream is closed. Nothing for a stream opened for reading.
    void CloseWave();

    int64_t WaveSize() override;
    // Where the first data byte lies in the source.
    int64_t DataOffset() const { return FDataOffset; }
    TStream& Source() { return FSource; }

protected:
    int32_t ReadWaveData(void* buffer, int32_t count) override;
    int32_t WriteWaveData(const void* buffer, int32_t count) override;

private:
    int64_t FDataOffset = 0;
    int64_t FDataHeaderOffset = 0;
    bool FOpened = false;
    int64_t FStartOffset;
    bool FReadMode = false;
    int64_t FDataSize = 0;  // as stored: 0 .. 4 GiB - 1
    TStream& FSource;

    void OpenForReading();
    void OpenForWriting();
    void FinishWriting();
    void CheckOpened() const;
};

namespace wave_detail {
// Owns the file of a TWaveFileStream; a base so that it outlives the wave stream part.
struct TOwnedFile {
    TOwnedFile(const std::string& fileName, uint16_t mode) : OwnedFile(fileName, mode) {}
    TFileStream OwnedFile;
};
}  // namespace wave_detail

// A wave stream over a file it opens itself (mode 0x20: read access, other
// writers excluded; fmCreate to write a new file).
class TWaveFileStream : private wave_detail::TOwnedFile, public TWaveStream {
public:
    TWaveFileStream(const std::string& fileName, uint16_t mode);
};
