#include "media/ACMDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/Exceptions.h"
#include "base/Messages.h"

namespace {

constexpr const char* SACMOpenError = KOMRI_TEXT("ACM ストリームを開けませんでした");
constexpr const char* SACMPrepareError = KOMRI_TEXT("ACM 変換バッファを準備できませんでした");
constexpr const char* SACMDecodeError = KOMRI_TEXT("音声をデコードしようとしたところエラーが発生しました");
constexpr const char* SACMBadFormat = KOMRI_TEXT("音声の形式が不正です");
// Coded bytes taken in one conversion at most; real codecs carry far less in a second.
constexpr uint64_t MostSourceBytes = 1u << 20;

// Decoding restarts this far before the wanted frame, so the codec settles.
constexpr double kPrerollSeconds = 0.4;
// ... and at least this many packets before it (an MP3 frame may take its
// data from several frames before it).
constexpr int64_t kPrerollPackets = 8;
// Packets decoding to nothing are looked past this far for the one that
// tells the duration of all.
constexpr int64_t kMostProbedPackets = 16;
// A packet lasting longer than this is no packet of a real codec.
constexpr uint32_t kMostPacketFrames = 1u << 18;
// A wanted frame at most this far past the decoded buffer is reached by decoding on.
constexpr double kForwardSeconds = 0.1;

constexpr double kFloatScale = 1073741824.0;  // 2^30

}  // namespace

void ScaleFloatSamples(void* samples, int64_t count) {
    auto* p = static_cast<uint8_t*>(samples);
    for (int64_t i = 0; i < count; ++i, p += 4) {
        float value;
        std::memcpy(&value, p, 4);
        double scaled = static_cast<double>(value) * kFloatScale;
        int32_t result;
        if (std::isnan(scaled))
            result = std::signbit(scaled) ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
        else if (scaled >= 2147483648.0)
            result = std::numeric_limits<int32_t>::max();
        else if (scaled <= -2147483649.0)
            result = std::numeric_limits<int32_t>::min();
        else
            result = static_cast<int32_t>(scaled);  // truncates toward zero
        std::memcpy(p, &result, 4);
    }
}

void TACMDecoder::CopyFormat(const void* format, int32_t formatSize, std::vector<uint8_t>& whole) {
    if (!format || formatSize < 0) formatSize = 0;
    whole.assign(static_cast<size_t>(std::max<int32_t>(formatSize, sizeof(WAVEFORMATEX))), 0);
    if (formatSize > 0) std::memcpy(whole.data(), format, static_cast<size_t>(formatSize));
    // The stream sees only the extra bytes that are really there.
    auto& wave = *reinterpret_cast<WAVEFORMATEX*>(whole.data());
    wave.cbSize = static_cast<uint16_t>(std::min<size_t>(wave.cbSize, whole.size() - sizeof(WAVEFORMATEX)));
    std::memcpy(&FSourceFormat, whole.data(), sizeof(WAVEFORMATEX));
}

TACMDecoder::TACMDecoder(const void* format, int32_t formatSize, uint64_t sourceLength) {
    std::vector<uint8_t> whole;
    CopyFormat(format, formatSize, whole);
    FSourceLength = sourceLength;

    const WAVEFORMATEX& src = FSourceFormat;
    // A rate beyond 2^31 - 1 is no rate any player reads back.
    if (src.nChannels == 0 || src.nSamplesPerSec == 0 || src.nSamplesPerSec > INT32_MAX || src.nBlockAlign == 0)
        throw EACMDecoderError(Tr(SACMBadFormat));
    if (src.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
        // Only 32-bit floats can be rewritten in place as 32-bit integers.
        if (src.wBitsPerSample != 32 || src.nBlockAlign != src.nChannels * 4u) throw EACMDecoderError(Tr(SACMBadFormat));
        FOutputFormat = src;
        FOutputFormat.wFormatTag = WAVE_FORMAT_PCM;
        FOutputFormat.cbSize = 0;
        FTotalSamples = FSourceLength / src.nBlockAlign;
    } else if (src.wFormatTag == WAVE_FORMAT_PCM) {
        // A 14-byte WAVEFORMAT has no sample size: the block gives it.
        if (formatSize < static_cast<int32_t>(sizeof(PCMWAVEFORMAT)) && src.nBlockAlign % src.nChannels == 0)
            FSourceFormat.wBitsPerSample = static_cast<uint16_t>(src.nBlockAlign / src.nChannels * 8);
        // Samples are left-justified in containers of whole bytes (12 bits in
        // 16, 20 in 24): they are delivered in their containers.
        const uint32_t bits = src.wBitsPerSample;
        const uint32_t container = src.nBlockAlign % src.nChannels == 0 ? src.nBlockAlign / src.nChannels : 0;
        if (bits == 0 || container == 0 || container > 4 || bits > container * 8) throw EACMDecoderError(Tr(SACMBadFormat));
        FOutputFormat = src;
        FOutputFormat.wBitsPerSample = static_cast<uint16_t>(container * 8);
        FOutputFormat.nAvgBytesPerSec = src.nSamplesPerSec * src.nBlockAlign;
        FOutputFormat.cbSize = 0;
        FTotalSamples = FSourceLength / src.nBlockAlign;
    } else {
        if (src.nAvgBytesPerSec == 0) throw EACMDecoderError(Tr(SACMBadFormat));
        OpenCompressed(whole);
    }
}

TACMDecoder::TACMDecoder(const void* format, int32_t formatSize, int64_t packetCount, TPacketReadEvent readPacket)
    : FReadPacket(std::move(readPacket)) {
    std::vector<uint8_t> whole;
    CopyFormat(format, formatSize, whole);
    auto& wave = *reinterpret_cast<WAVEFORMATEX*>(whole.data());
    // Packets need no block size; the codec may still read one.
    if (wave.nBlockAlign == 0) wave.nBlockAlign = 1;
    FSourceFormat.nBlockAlign = wave.nBlockAlign;
    const WAVEFORMATEX& src = FSourceFormat;
    if (src.nChannels == 0 || src.nSamplesPerSec == 0 || src.nSamplesPerSec > INT32_MAX ||
        src.wFormatTag == WAVE_FORMAT_PCM || src.wFormatTag == WAVE_FORMAT_IEEE_FLOAT || packetCount <= 0 || !FReadPacket)
        throw EACMDecoderError(Tr(SACMBadFormat));
    FPacketCount = packetCount;
    ChooseCompressedOutput(wave);
    try {
        OpenStream(wave);
        if (acmStreamMessage(FStream, ACMDM_STREAM_PACKETS, 1, 0) != MMSYSERR_NOERROR) throw EACMDecoderError(Tr(SACMOpenError));
        MeasurePackets();
    } catch (...) {
        Release();
        throw;
    }
}

// The PCM of a compressed source: its channels and rate, the depth its
// decoder produces and at least 16 bits.
void TACMDecoder::ChooseCompressedOutput(const WAVEFORMATEX& sourceFormat) {
    const WAVEFORMATEX& src = FSourceFormat;
    // The coded sample size of a real codec is a few bits, never beyond PCM's 32.
    if ((uint32_t{src.wBitsPerSample} + 4) / 8 * 8 > 32) throw EACMDecoderError(Tr(SACMBadFormat));
    uint32_t bits = 16;
    WAVEFORMATEX suggested{};
    suggested.wFormatTag = WAVE_FORMAT_PCM;
    if (acmFormatSuggest(nullptr, &sourceFormat, &suggested, sizeof suggested, ACM_FORMATSUGGESTF_WFORMATTAG) ==
        MMSYSERR_NOERROR)
        bits = std::max<uint32_t>(bits, suggested.wBitsPerSample);
    // PCM has at most 32 bits a sample, and its block must fit its field.
    const uint32_t blockAlign = uint32_t{src.nChannels} * bits / 8;
    if (bits > 32 || blockAlign > UINT16_MAX) throw EACMDecoderError(Tr(SACMBadFormat));
    FOutputFormat = WAVEFORMATEX{};
    FOutputFormat.wFormatTag = WAVE_FORMAT_PCM;
    FOutputFormat.nChannels = src.nChannels;
    FOutputFormat.nSamplesPerSec = src.nSamplesPerSec;
    FOutputFormat.wBitsPerSample = static_cast<uint16_t>(bits);
    FOutputFormat.nBlockAlign = static_cast<uint16_t>(blockAlign);
    FOutputFormat.nAvgBytesPerSec = src.nSamplesPerSec * FOutputFormat.nBlockAlign;
    FOutputFormat.cbSize = 0;
}

void TACMDecoder::OpenStream(const WAVEFORMATEX& sourceFormat) {
    if (acmStreamOpen(&FStream, nullptr, &sourceFormat, &FOutputFormat, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME) !=
        MMSYSERR_NOERROR) {
        FStream = nullptr;
        throw EACMDecoderError(Tr(SACMOpenError));
    }
    if (acmStreamMessage(FStream, ACMDM_STREAM_SAMPLESPERBLOCK, reinterpret_cast<intptr_t>(&FSamplesPerBlock), 0) !=
        MMSYSERR_NOERROR)
        FSamplesPerBlock = 0;
}

void TACMDecoder::OpenCompressed(const std::vector<uint8_t>& wholeFormat) {
    const WAVEFORMATEX& src = FSourceFormat;
    const auto* sourceFormat = reinterpret_cast<const WAVEFORMATEX*>(wholeFormat.data());
    ChooseCompressedOutput(*sourceFormat);
    try {
        OpenStream(*sourceFormat);
        const uint64_t block = src.nBlockAlign;
        if (FSamplesPerBlock)
            FTotalSamples = FSourceLength / block * FSamplesPerBlock;
        else
            FTotalSamples = static_cast<uint64_t>(std::min(
                std::nearbyint(static_cast<double>(FSourceLength) / src.nAvgBytesPerSec * src.nSamplesPerSec), 0x1p63));

        // Whole blocks just under one second, at least one block, never more than the data
        // and never more than MostSourceBytes: the byte rate a file states does not size the buffers.
        int64_t wholeBlocks = (static_cast<int64_t>(src.nAvgBytesPerSec) - static_cast<int64_t>(block) + 1) /
                              static_cast<int64_t>(block);
        uint64_t dataBlocks = std::max<uint64_t>(1, (FSourceLength + block - 1) / block);
        uint64_t mostBlocks = std::max<uint64_t>(1, MostSourceBytes / block);
        uint64_t sourceCapacity =
            block * std::min({static_cast<uint64_t>(std::max<int64_t>(wholeBlocks, 1)), dataBlocks, mostBlocks});
        uint32_t destCapacity = 0;
        if (acmStreamSize(FStream, static_cast<uint32_t>(sourceCapacity), &destCapacity, ACM_STREAMSIZEF_SOURCE) !=
            MMSYSERR_NOERROR)
            throw EACMDecoderError(Tr(SACMPrepareError));
        PrepareBuffers(static_cast<uint32_t>(sourceCapacity), destCapacity);
    } catch (...) {
        Release();
        throw;
    }
}

// Buffers of at least these sizes, prepared on the stream; kept when large enough.
void TACMDecoder::PrepareBuffers(uint32_t sourceBytes, uint32_t destBytes) {
    const bool prepared = (FHeader.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) != 0;
    if (prepared && FSourceBuffer.size() >= sourceBytes && FDestBuffer.size() >= destBytes) return;
    if (prepared) {
        FHeader.cbSrcLength = static_cast<uint32_t>(FSourceBuffer.size());
        FHeader.cbDstLength = static_cast<uint32_t>(FDestBuffer.size());
        acmStreamUnprepareHeader(FStream, &FHeader, 0);
    }
    FSourceBuffer.assign(std::max<size_t>({FSourceBuffer.size(), sourceBytes, 1}), 0);
    FDestBuffer.assign(std::max<size_t>({FDestBuffer.size(), destBytes, 1}), 0);
    FHeader = ACMSTREAMHEADER{};
    FHeader.cbStruct = sizeof(ACMSTREAMHEADER);
    FHeader.pbSrc = FSourceBuffer.data();
    FHeader.cbSrcLength = static_cast<uint32_t>(FSourceBuffer.size());
    FHeader.pbDst = FDestBuffer.data();
    FHeader.cbDstLength = static_cast<uint32_t>(FDestBuffer.size());
    if (acmStreamPrepareHeader(FStream, &FHeader, 0) != MMSYSERR_NOERROR) throw EACMDecoderError(Tr(SACMPrepareError));
}

TACMDecoder::~TACMDecoder() { Release(); }

void TACMDecoder::Release() noexcept {
    if (FHeader.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) {
        FHeader.cbSrcLength = static_cast<uint32_t>(FSourceBuffer.size());
        FHeader.cbDstLength = static_cast<uint32_t>(FDestBuffer.size());
        acmStreamUnprepareHeader(FStream, &FHeader, 0);
    }
    FSourceBuffer.clear();
    FDestBuffer.clear();
    if (FStream) acmStreamClose(FStream, 0);
    FStream = nullptr;
}

void TACMDecoder::SetOnRead(TReadEvent onRead) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FOnRead = std::move(onRead);
}

int32_t TACMDecoder::DoRead(int32_t blockCount, int32_t blockSize, int64_t firstBlock, void* destination) {
    return FOnRead ? FOnRead(*this, blockCount, blockSize, firstBlock, destination) : 0;
}

bool TACMDecoder::Read(int64_t count, void* destination, int64_t& samplesRead, int64_t size, int64_t first) {
    samplesRead = 0;
    if (!destination || size <= 0 || first < 0) return false;
    const int64_t outBlock = FOutputFormat.nBlockAlign;
    int64_t n = count;
    if (count > size / outBlock) n = size / outBlock;
    if (static_cast<uint64_t>(first) >= FTotalSamples) return false;
    n = std::min<int64_t>(n, static_cast<int64_t>(FTotalSamples - static_cast<uint64_t>(first)));
    if (n <= 0) return false;

    std::lock_guard<TCriticalSection> lock(FLock);
    auto* dest = static_cast<uint8_t*>(destination);
    samplesRead = FStream ? ReadDecoded(n, dest, first) : ReadPassThrough(n, dest, first);
    return samplesRead > 0;
}

int64_t TACMDecoder::ReadPassThrough(int64_t count, uint8_t* destination, int64_t first) {
    const int32_t block = FSourceFormat.nBlockAlign;
    // The event's byte count (blocks * block size) must stay a 32-bit value.
    const int64_t mostBlocks = std::numeric_limits<int32_t>::max() / block;
    int64_t total = 0;
    while (total < count) {
        int32_t chunk = static_cast<int32_t>(std::min(count - total, mostBlocks));
        int32_t got = DoRead(chunk, block, first + total, destination + total * block);
        if (got <= 0) break;
        got = std::min(got, chunk);
        total += got;
        if (got < chunk) break;
    }
    if (IsFloat()) ScaleFloatSamples(destination, total * FSourceFormat.nChannels);
    return total;
}

void TACMDecoder::Reposition(uint64_t position) {
    uint64_t block = 0;
    if (FSamplesPerBlock) {
        double start = static_cast<double>(position) - kPrerollSeconds * FSourceFormat.nSamplesPerSec;
        uint64_t startFrame = start > 0 ? static_cast<uint64_t>(start) : 0;
        block = startFrame / FSamplesPerBlock;
    }
    // Without a fixed number of frames per block no byte offset names an exact
    // frame, so decoding starts again from the beginning.
    FBufferStart = block * FSamplesPerBlock;
    FBufferCount = 0;
    FSourcePosition = block * FSourceFormat.nBlockAlign;
    FNeedStart = true;
    FEndReached = false;
}

// Decodes the next piece after the current buffer; false at the end of the data.
bool TACMDecoder::DecodeNext() {
    FBufferStart += static_cast<uint64_t>(FBufferCount);
    FBufferCount = 0;
    // A conversion may take source without giving output yet (decoder delay).
    while (FBufferCount == 0 && !FEndReached) ConvertNext();
    return FBufferCount > 0;
}

void TACMDecoder::ConvertNext() {
    const uint32_t block = FSourceFormat.nBlockAlign;
    uint64_t remaining = FSourceLength > FSourcePosition ? FSourceLength - FSourcePosition : 0;
    uint64_t fetch = std::min<uint64_t>(remaining, FSourceBuffer.size());
    int32_t blocks = static_cast<int32_t>(fetch / block);
    uint32_t delivered = 0;
    if (blocks > 0) {
        int32_t got = DoRead(blocks, static_cast<int32_t>(block), static_cast<int64_t>(FSourcePosition / block),
                             FSourceBuffer.data());
        delivered = static_cast<uint32_t>(std::clamp(got, 0, blocks)) * block;
    }
    // The last whole block, or a source that ended early: let the decoder give its tail.
    bool last = remaining - delivered < block || delivered < static_cast<uint32_t>(blocks) * block;
    uint32_t flags = ACM_STREAMCONVERTF_BLOCKALIGN;
    if (FNeedStart) flags |= ACM_STREAMCONVERTF_START;
    if (last) flags |= ACM_STREAMCONVERTF_END;
    FHeader.cbSrcLength = delivered;
    FHeader.cbDstLength = static_cast<uint32_t>(FDestBuffer.size());
    if (acmStreamConvert(FStream, &FHeader, flags) != MMSYSERR_NOERROR) throw EACMDecoderError(Tr(SACMDecodeError));
    if (delivered > 0 && FHeader.cbSrcLengthUsed == 0 && FHeader.cbDstLengthUsed == 0)
        throw EACMDecoderError(Tr(SACMDecodeError));
    FNeedStart = false;
    FSourcePosition += FHeader.cbSrcLengthUsed;
    FBufferCount = static_cast<int32_t>(FHeader.cbDstLengthUsed / FOutputFormat.nBlockAlign);
    if (last && FHeader.cbSrcLengthUsed == delivered && FBufferCount == 0) FEndReached = true;
}

// Decoded frames from the buffer, decoding on or restarting where needed.
int64_t TACMDecoder::ReadDecoded(int64_t count, uint8_t* destination, int64_t first) {
    const bool packets = FPacketCount > 0;
    // Packets and blocks of a fixed length give every frame's place; other blocks only the start's.
    const bool exactPositions = packets || FSamplesPerBlock != 0;
    const int64_t outBlock = FOutputFormat.nBlockAlign;
    const double forward = kForwardSeconds * FSourceFormat.nSamplesPerSec;
    uint64_t p = static_cast<uint64_t>(first);
    int64_t total = 0;
    while (count > 0) {
        uint64_t end = FBufferStart + static_cast<uint64_t>(FBufferCount);
        if (p < FBufferStart || p >= end) {
            bool ahead = p >= end;
            bool near = ahead && static_cast<double>(p - end) <= forward;
            // Far ahead with no exact position to start from: decoding on is the exact way there.
            if (!near && (exactPositions || !ahead)) {
                if (packets)
                    RepositionPacket(p);
                else
                    Reposition(p);
            }
        }
        while (FBufferStart + static_cast<uint64_t>(FBufferCount) <= p)
            if (!(packets ? DecodeNextPacket() : DecodeNext())) break;
        end = FBufferStart + static_cast<uint64_t>(FBufferCount);
        if (p < FBufferStart || p >= end) break;
        const uint8_t* decoded = packets ? FDecoded.data() : FDestBuffer.data();
        int64_t k = std::min<int64_t>(count, static_cast<int64_t>(end - p));
        std::memcpy(destination, decoded + (p - FBufferStart) * outBlock, static_cast<size_t>(k * outBlock));
        destination += k * outBlock;
        count -= k;
        total += k;
        p += static_cast<uint64_t>(k);
    }
    return total;
}

// ---- packets ----

uint32_t TACMDecoder::AskPacketFrames(int64_t packet, bool& varies) {
    varies = false;
    if (!FReadPacket(packet, FPacket) || FPacket.empty() || FPacket.size() > INT32_MAX / 2) return 0;
    ACMPACKETFRAMES ask{FPacket.data(), static_cast<uint32_t>(FPacket.size()), packet == 0 ? ACMPACKETFRAMESF_FIRST : 0u, 0};
    if (acmStreamMessage(FStream, ACMDM_STREAM_PACKETFRAMES, reinterpret_cast<intptr_t>(&ask), 0) != MMSYSERR_NOERROR)
        return 0;
    varies = (ask.fdwFlags & ACMPACKETFRAMESF_VARIES) != 0;
    return ask.dwFrames <= kMostPacketFrames ? ask.dwFrames : 0;
}

// Packets of one length (the last may be shorter) are measured by their
// first and last; packets of a codec whose lengths vary, every one.
void TACMDecoder::MeasurePackets() {
    bool varies = false;
    const uint32_t first = AskPacketFrames(0, varies);
    uint64_t largest = first;
    if (varies) {
        FPacketStarts.assign(static_cast<size_t>(FPacketCount) + 1, 0);
        FPacketStarts[1] = first;
        for (int64_t k = 1; k < FPacketCount; ++k) {
            bool ignored = false;
            const uint32_t frames = AskPacketFrames(k, ignored);
            largest = std::max<uint64_t>(largest, frames);
            FPacketStarts[static_cast<size_t>(k) + 1] = FPacketStarts[static_cast<size_t>(k)] + frames;
        }
        FTotalSamples = FPacketStarts.back();
    } else {
        uint64_t frames = first;
        for (int64_t k = 1; frames == 0 && k < std::min(FPacketCount, kMostProbedPackets); ++k) frames = AskPacketFrames(k, varies);
        FPacketFrames = frames;
        FLastPacketFrames = FPacketCount > 1 ? AskPacketFrames(FPacketCount - 1, varies) : frames;
        largest = std::max(frames, FLastPacketFrames);
        FTotalSamples = frames * static_cast<uint64_t>(FPacketCount - 1) + FLastPacketFrames;
    }
    if (FTotalSamples == 0) throw EACMDecoderError(Tr(SACMDecodeError));
    // Room for a packet's frames twice over; what does not fit is fetched with further calls.
    const uint64_t outBlock = FOutputFormat.nBlockAlign;
    PrepareBuffers(1, static_cast<uint32_t>((largest * 2 + 4096) * outBlock));
}

uint64_t TACMDecoder::PacketStart(int64_t packet) const {
    if (!FPacketStarts.empty()) return FPacketStarts[static_cast<size_t>(packet)];
    return static_cast<uint64_t>(packet) * FPacketFrames;
}

uint64_t TACMDecoder::FramesOfPacket(int64_t packet) const {
    if (!FPacketStarts.empty())
        return FPacketStarts[static_cast<size_t>(packet) + 1] - FPacketStarts[static_cast<size_t>(packet)];
    return packet == FPacketCount - 1 ? FLastPacketFrames : FPacketFrames;
}

// The packet whose frames hold position (the last packet for any position beyond).
int64_t TACMDecoder::PacketAt(uint64_t position) const {
    if (!FPacketStarts.empty()) {
        auto after = std::upper_bound(FPacketStarts.begin(), FPacketStarts.begin() + FPacketCount, position);
        return std::max<int64_t>(0, std::distance(FPacketStarts.begin(), after) - 1);
    }
    if (FPacketFrames == 0) return FPacketCount - 1;
    return static_cast<int64_t>(std::min<uint64_t>(position / FPacketFrames, static_cast<uint64_t>(FPacketCount - 1)));
}

void TACMDecoder::RepositionPacket(uint64_t position) {
    const int64_t target = PacketAt(position);
    const double early = static_cast<double>(position) - kPrerollSeconds * FSourceFormat.nSamplesPerSec;
    int64_t from = early > 0 ? PacketAt(static_cast<uint64_t>(early)) : 0;
    from = std::min(from, std::max<int64_t>(0, target - kPrerollPackets));
    FNextPacket = from;
    FBufferStart = PacketStart(from);
    FBufferCount = 0;
    FNeedStart = true;
}

// Converts the packet in FPacket into FDecoded, all the frames the codec gives for it.
void TACMDecoder::ConvertPacket(bool start, bool end) {
    FDecoded.clear();
    PrepareBuffers(static_cast<uint32_t>(FPacket.size()), 0);
    std::memcpy(FSourceBuffer.data(), FPacket.data(), FPacket.size());
    const uint32_t outBlock = FOutputFormat.nBlockAlign;
    const uint32_t room = static_cast<uint32_t>(FDestBuffer.size() / outBlock * outBlock);
    uint32_t flags = (start ? ACM_STREAMCONVERTF_START : 0u) | (end ? ACM_STREAMCONVERTF_END : 0u);
    FHeader.cbSrcLength = static_cast<uint32_t>(FPacket.size());
    for (;;) {
        FHeader.cbDstLength = room;
        if (acmStreamConvert(FStream, &FHeader, flags) != MMSYSERR_NOERROR) throw EACMDecoderError(Tr(SACMDecodeError));
        FDecoded.insert(FDecoded.end(), FDestBuffer.begin(), FDestBuffer.begin() + FHeader.cbDstLengthUsed);
        // A full destination may leave frames waiting in the stream.
        if (FHeader.cbDstLengthUsed < room || FDecoded.size() > size_t{kMostPacketFrames} * 4 * outBlock) break;
        FHeader.cbSrcLength = 0;
        flags &= ~ACM_STREAMCONVERTF_START;
    }
}

// Decodes the next packet after the buffer into it, fitted to the packet's
// place: a packet that gives fewer frames than its duration is completed with
// silence (at its front when it is the first after a restart, whose frames
// the codec keeps back to settle), one that gives more is cut.
bool TACMDecoder::DecodeNextPacket() {
    FBufferStart += static_cast<uint64_t>(FBufferCount);
    FBufferCount = 0;
    if (FNextPacket >= FPacketCount) return false;
    const int64_t packet = FNextPacket++;
    const bool start = FNeedStart;
    if (!FReadPacket(packet, FPacket)) FPacket.clear();
    if (FPacket.empty() || FPacket.size() > INT32_MAX / 2) {
        FDecoded.clear();
    } else {
        ConvertPacket(start, packet == FPacketCount - 1);
        FNeedStart = false;
    }
    const size_t outBlock = FOutputFormat.nBlockAlign;
    const size_t wanted = static_cast<size_t>(FramesOfPacket(packet)) * outBlock;
    if (FDecoded.size() > wanted)
        FDecoded.resize(wanted);
    else if (FDecoded.size() < wanted)
        FDecoded.insert(start ? FDecoded.begin() : FDecoded.end(), wanted - FDecoded.size(), 0);
    FBufferCount = static_cast<int64_t>(FramesOfPacket(packet));
    return true;
}
