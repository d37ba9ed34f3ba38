/*
 * Presents the sample data of a RIFF wave as a stream of its own, with Position counted in bytes
 * from the start of that data. TCustomWaveStream keeps Position within range and leaves the
 * transfer to ReadWaveData and WriteWaveData; TCustomWaveStream2 adds the memory for the format
 * record. TWaveStream maps both onto a source stream: reading walks the chunks to find format and
 * data, while writing puts out provisional headers that CloseWave completes. For writing, the
 * format must be set before OpenWave.
 */
#include "media/Wave.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/Exceptions.h"
#include "base/Messages.h"

namespace {

constexpr const char* SWaveNotOpen = KOMRI_TEXT("ストリームは開かれていません");
constexpr const char* SWaveAlreadyOpen = KOMRI_TEXT("ストリームはすでに開かれています");
constexpr const char* SWaveInvalid = KOMRI_TEXT("不正な Wave です");
constexpr const char* SWaveBadFormat = KOMRI_TEXT("Format が不正です");

constexpr int64_t kMaxPosition = std::numeric_limits<int64_t>::max();
// Sizes a RIFF file can state.
constexpr int64_t kMaxChunkSize = std::numeric_limits<uint32_t>::max();

void WriteU32(TStream& stream, uint32_t value) {
    uint8_t bytes[4];
    PutLE32(bytes, value);
    stream.WriteBuffer(bytes, 4);
}

// Chunk identifiers are four printable characters.
bool LooksLikeChunkId(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E) return false;
    return true;
}

// After a chunk of odd size the next header follows at once; a writer that
// added the standard pad byte is recognised by the header one byte later.
void StepOverPadByte(TStream& source) {
    int64_t at = source.GetPosition();
    uint8_t next[5] = {};
    source.Read(next, sizeof next);
    // With a pad byte of 0 before "data", the first four bytes fail the test and the four from
    // next + 1 pass, so the walk resumes at at + 1. At the end of the source the zeroed buffer
    // fails both tests and the position stays.
    source.SetPosition(!LooksLikeChunkId(next) && LooksLikeChunkId(next + 1) ? at + 1 : at);
}

int64_t ClampPosition(int64_t value) { return std::clamp<int64_t>(value, 0, kMaxPosition); }

}  // namespace

// ---- TCustomWaveStream ----

void TCustomWaveStream::SetSize(int64_t) {}

int64_t TCustomWaveStream::PendingSize() { return -1; }
int32_t TCustomWaveStream::FormatLength() { return 0; }
// -1 means the size is unknown; Read, Write and Seek then do not limit the position to an end.
int64_t TCustomWaveStream::WaveSize() { return -1; }
int32_t TCustomWaveStream::ReadWaveData(void*, int32_t) { return 0; }
int32_t TCustomWaveStream::WriteWaveData(const void*, int32_t) { return 0; }

int32_t TCustomWaveStream::Read(void* buffer, int32_t count) {
    count = std::max(count, 0);
    const int64_t size = WaveSize();
    if (size >= 0) {
        if (Position > size) Position = size;
        // With 100 bytes of data and Position 90, a request for 20 is cut to 10. The result cannot
        // exceed the original count, so the cast is lossless.
        count = static_cast<int32_t>(std::min<int64_t>(count, size - Position));
    }
    int32_t n = ReadWaveData(buffer, count);
    if (n > 0) Position = ClampPosition(Position + n);
    return std::max(n, 0);
}

int32_t TCustomWaveStream::Write(const void* buffer, int32_t count) {
    count = std::max(count, 0);
    const int64_t size = WaveSize();
    // Pulls a position past the end back to it, so a write leaves no gap. The count is not limited
    // here, because a wave being written has to grow; WriteWaveData sets the limit for read mode.
    if (size >= 0 && Position > size) Position = size;
    int32_t n = WriteWaveData(buffer, count);
    if (n > 0) Position = ClampPosition(Position + n);
    return std::max(n, 0);
}

int64_t TCustomWaveStream::Seek(int64_t offset, TSeekOrigin origin) {
    const int64_t size = WaveSize();
    int64_t target = offset;
    if (origin == soCurrent) target += Position;
    if (origin == soEnd) target += size;
    if (target < 0) target = 0;
    // Without a known size there is no end to stop at.
    if (size >= 0 && target > size) target = size;
    Position = ClampPosition(target);
    return Position;
}

// ---- TCustomWaveStream2 ----

TCustomWaveStream2::~TCustomWaveStream2() { SetFormatLength(0); }

// Null while no format is set. The pointer is good only until the next SetFormatLength, which
// replaces the block.
WAVEFORMATEX* TCustomWaveStream2::FormatRecord() { return reinterpret_cast<WAVEFORMATEX*>(FormatBlock.get()); }

int32_t TCustomWaveStream2::FormatLength() { return FormatBlockSize; }

void TCustomWaveStream2::SetFormatLength(int32_t length) {
    if (length <= 0) {
        FormatBlock.reset();
        FormatBlockSize = 0;
        return;
    }
    // The new block is allocated before the old one is released, so a failed allocation leaves the
    // format intact. Growing from 16 to 18 bytes keeps the 16 and zeroes the other 2.
    std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(length)]());
    if (FormatBlock) std::memcpy(block.get(), FormatBlock.get(), static_cast<size_t>(std::min(length, FormatBlockSize)));
    FormatBlock = std::move(block);
    FormatBlockSize = length;
}

// ---- TWaveStream ----

TWaveStream::TWaveStream(TStream& source) : FStartOffset(source.GetPosition()), FSource(source) {}

TWaveStream::~TWaveStream() {
    try {
        CloseWave();
    } catch (...) {
        // A destructor cannot report; CloseWave lets the owner see the error.
    }
}

void TWaveStream::OpenWave(bool writeMode) {
    if (writeMode)
        OpenForWriting();
    else
        OpenForReading();
}

void TWaveStream::CloseWave() {
    if (!FOpened || FReadMode) return;
    // FOpened must still be true during this call: WaveSize returns 0 for a closed stream, and the
    // data chunk would be given size 0. If writing the headers throws, the stream stays open and a
    // later CloseWave tries again.
    FinishWriting();
    FOpened = false;
}

int64_t TWaveStream::WaveSize() {
    // Read limits its count to 0 on a closed stream but still calls ReadWaveData, so the caller
    // gets the exception from CheckOpened, not an empty result.
    if (!FOpened) return 0;
    if (FReadMode) return FDataSize;
    // While writing, everything from FDataOffset to the end of the source counts as wave data.
    return ClampPosition(FSource.GetSize() - FDataOffset);
}

void TWaveStream::CheckOpened() const {
    if (!FOpened) throw EWaveStreamError(Tr(SWaveNotOpen));
}

int32_t TWaveStream::ReadWaveData(void* buffer, int32_t count) {
    CheckOpened();
    // The source's own position is not relied on, since opening and other users move it; each
    // transfer sets it from Position.
    FSource.SetPosition(FDataOffset + Position);
    return FSource.Read(buffer, count);
}

int32_t TWaveStream::WriteWaveData(const void* buffer, int32_t count) {
    CheckOpened();
    // A wave opened for reading can be overwritten in place but not extended: with FDataSize 100
    // and Position 90, a count of 20 becomes 10. Write has already raised a negative count to 0,
    // which std::clamp needs for its upper bound.
    if (FReadMode) count = static_cast<int32_t>(std::clamp<int64_t>(FDataSize - Position, 0, count));
    if (count <= 0) return 0;
    FSource.SetPosition(FDataOffset + Position);
    return FSource.Write(buffer, count);
}

void TWaveStream::OpenForReading() {
    if (FOpened) throw EWaveStreamError(Tr(SWaveAlreadyOpen));
    FOpened = true;
    FReadMode = true;
    FSource.SetPosition(FStartOffset);
    uint8_t header[12];
    FSource.ReadBuffer(header, sizeof header);
    // The size field at header + 4 is not consulted; the walk below runs until the source ends or
    // an identifier is 0.
    if (GetLE32(header) != ckidRIFF || GetLE32(header + 8) != formtypeWAVE) throw EWaveStreamError(Tr(SWaveInvalid));

    // Sizes are taken as stored; they are unsigned here so that a chunk never
    // sends the walk backwards.
    for (;;) {
        // Must be zeroed on every pass: at the end of the source Read fills in nothing, id stays 0
        // and the loop ends. If a format or data chunk occurs more than once, the last one counts.
        uint8_t chunk[8] = {};
        FSource.Read(chunk, sizeof chunk);
        FOURCC id = GetLE32(chunk);
        uint32_t size = GetLE32(chunk + 4);
        if (id == 0) break;
        if (id == ckidWaveFormat) {
            // A format block larger than what is left is a short chunk: refuse
            // before allocating for it.
            int64_t left = FSource.GetSize() - FSource.GetPosition();
            // The second test keeps size within int32_t, the type that SetFormatLength and
            // ReadBuffer take.
            if (static_cast<int64_t>(size) > left || size > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
                throw EReadError(Tr(SReadError));
            SetFormatLength(static_cast<int32_t>(size));
            FSource.ReadBuffer(FormatRecord(), static_cast<int32_t>(size));
        } else if (id == ckidWaveData) {
            FDataSize = size;
            FDataOffset = FSource.GetPosition();
            FSource.Seek(size, soCurrent);
        } else {
            FSource.Seek(size, soCurrent);
        }
        if (size & 1) StepOverPadByte(FSource);
    }
}

void TWaveStream::OpenForWriting() {
    if (FOpened) throw EWaveStreamError(Tr(SWaveAlreadyOpen));
    if (FormatLength() == 0) throw EWaveStreamError(Tr(SWaveBadFormat));
    FOpened = true;
    FSource.SetPosition(FStartOffset);
    const uint8_t placeholder[12] = {};
    // Space for the RIFF identifier, the size and the WAVE type, which FinishWriting fills in.
    // Until then OpenForReading would reject the result as invalid.
    FSource.WriteBuffer(placeholder, sizeof placeholder);
    WriteU32(FSource, ckidWaveFormat);
    WriteU32(FSource, static_cast<uint32_t>(FormatLength()));
    FSource.WriteBuffer(FormatRecord(), FormatLength());
    // Remembered so that FinishWriting can return to this header. With a start offset of 0 and an
    // 18-byte format it lies at 12 + 8 + 18 = 38, and the data begins at 46.
    FDataHeaderOffset = FSource.GetPosition();
    WriteU32(FSource, ckidWaveData);
    WriteU32(FSource, 0);
    FDataOffset = FSource.GetPosition();
}

void TWaveStream::FinishWriting() {
    // Beyond 4 GiB the sizes say as much as they can.
    int64_t size = FSource.GetSize();
    uint32_t dataSize = static_cast<uint32_t>(std::min(WaveSize(), kMaxChunkSize));
    FSource.SetPosition(FStartOffset);
    WriteU32(FSource, ckidRIFF);
    // The RIFF size leaves out its own identifier and size field, hence the 8. With an 18-byte
    // format and 1000 data bytes from offset 0, the source holds 1046 bytes and 1038 is stored.
    WriteU32(FSource, static_cast<uint32_t>(std::clamp<int64_t>(size - FStartOffset - 8, 0, kMaxChunkSize)));
    WriteU32(FSource, formtypeWAVE);
    FSource.SetPosition(FDataHeaderOffset);
    WriteU32(FSource, ckidWaveData);
    WriteU32(FSource, dataSize);
    // Leaves the source behind the wave data, not in the middle of the headers just rewritten.
    FSource.Seek(0, soEnd);
}

// ---- TWaveFileStream ----

TWaveFileStream::TWaveFileStream(const std::string& fileName, uint16_t mode)
    : TOwnedFile(fileName, mode), TWaveStream(OwnedFile) {}
