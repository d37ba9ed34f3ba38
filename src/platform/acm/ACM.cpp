// The audio compression manager over libavcodec's audio decoders and
// libswresample. Formats are found by wFormatTag through libavformat's RIFF
// audio tag table; WAVE_FORMAT_EXTENSIBLE by the tag inside its sub-format.
#include "platform/acm/ACM.h"

#include "platform/FFmpegLog.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "platform/FFmpegObjects.h"

namespace {

// How source bytes become decoder packets.
enum class TFraming {
    Blocks,   // every block decodes to a fixed number of frames
    Packets,  // frames vary per block
    Parsed,   // frames run across blocks: libavcodec's parser finds them
};

// Plain sample codecs (PCM, A-law, mu-law) take any number of blocks in one
// packet; every other decoder gets one block per packet.
bool TakesManyBlocks(AVCodecID id) { return id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT; }

// Codecs whose frames do not follow the container's blocks.
bool NeedsParser(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3:
        case AV_CODEC_ID_DTS:
        case AV_CODEC_ID_AAC:
            return true;
        default:
            return false;
    }
}

// KSDATAFORMAT_SUBTYPE_* of WAVE_FORMAT_EXTENSIBLE: a format tag in Data1 of
// {xxxxxxxx-0000-0010-8000-00AA00389B71}.
bool TagFromSubFormat(const GUID_BYTES& g, uint16_t& tag) {
    static constexpr uint8_t kTail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // Data1 above 0xFFFF cannot be a 16-bit tag and is refused instead of being cut down. For
    // example, Data1 = 0x00000055 with the fixed tail gives tag 0x0055. On false, tag keeps its
    // old value.
    if (g.Data2 != 0x0000 || g.Data3 != 0x0010 || std::memcmp(g.Data4, kTail, 8) != 0 || g.Data1 > 0xFFFF)
        return false;
    tag = static_cast<uint16_t>(g.Data1);
    return true;
}

// Sub-formats of WAVE_FORMAT_EXTENSIBLE that name a codec by a GUID of its own.
struct TSubFormatCodec {
    GUID_BYTES Guid;
    AVCodecID Id;
};
// Searched after TagFromSubFormat has refused the GUID. The Data1 values here are above 0xFFFF, so
// no entry can be mistaken for a plain tag.
constexpr TSubFormatCodec kSubFormatCodecs[] = {
    {{0xA7FB87AF, 0x2D02, 0x42FB, {0xA4, 0xD4, 0x05, 0xCD, 0x93, 0x84, 0x3B, 0xDD}}, AV_CODEC_ID_EAC3},
    {{0xE06D802B, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}}, AV_CODEC_ID_MP2},
    {{0xE06D802C, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}}, AV_CODEC_ID_AC3},
    {{0xE06D8033, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}}, AV_CODEC_ID_DTS},
};

AVCodecID CodecOfSubFormat(const GUID_BYTES& g) {
    for (const TSubFormatCodec& c : kSubFormatCodecs)
        if (c.Guid.Data1 == g.Data1 && c.Guid.Data2 == g.Data2 && c.Guid.Data3 == g.Data3 &&
            std::memcmp(c.Guid.Data4, g.Data4, 8) == 0)
            return c.Id;
    // Both entry points that identify a source turn this into ACMERR_NOTPOSSIBLE.
    return AV_CODEC_ID_NONE;
}

// Chosen by the bytes a sample occupies, not by wBitsPerSample: 20-bit samples stored in 3 bytes
// are read as 24-bit ones. One-byte wave samples are unsigned, wider ones signed. A width without
// a case gives AV_CODEC_ID_NONE.
AVCodecID PcmCodec(bool isFloat, int containerBytes) {
    if (isFloat) {
        if (containerBytes == 4) return AV_CODEC_ID_PCM_F32LE;
        if (containerBytes == 8) return AV_CODEC_ID_PCM_F64LE;
        return AV_CODEC_ID_NONE;
    }
    switch (containerBytes) {
        case 1: return AV_CODEC_ID_PCM_U8;
        case 2: return AV_CODEC_ID_PCM_S16LE;
        case 3: return AV_CODEC_ID_PCM_S24LE;
        case 4: return AV_CODEC_ID_PCM_S32LE;
        case 8: return AV_CODEC_ID_PCM_S64LE;
        default: return AV_CODEC_ID_NONE;
    }
}

// What a source format block says about its codec.
struct TSourceCodec {
    AVCodecID Id = AV_CODEC_ID_NONE;
    // Points into the caller's format block, so it is valid no longer than that block; Open copies
    // the bytes into Extradata.
    const uint8_t* Extra = nullptr;  // codec extradata
    int ExtraSize = 0;
    // Speaker positions from WAVE_FORMAT_EXTENSIBLE; 0 when the format states none.
    uint64_t ChannelMask = 0;
};

// Finds the codec in three ways: by a GUID of its own, by sample width for PCM and float, or by
// tag through FFmpeg's table. The caller must have refused zero channels, since nBlockAlign is
// divided by them, and cbSize bytes must follow the WAVEFORMATEX in memory. Id stays
// AV_CODEC_ID_NONE when nothing fits.
TSourceCodec IdentifySource(const WAVEFORMATEX& format) {
    TSourceCodec result;
    uint16_t tag = format.wFormatTag;
    const auto* extra = reinterpret_cast<const uint8_t*>(&format) + sizeof(WAVEFORMATEX);
    int extraSize = format.cbSize;
    if (tag == WAVE_FORMAT_EXTENSIBLE) {
        constexpr int kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        // Too short to hold the mask and the sub-format, so ext below must not be read from it.
        if (extraSize < kExtensibleExtra) return result;
        WAVEFORMATEXTENSIBLE ext;
        std::memcpy(&ext, &format, sizeof ext);
        result.ChannelMask = ext.dwChannelMask;
        // The extensible fields count towards cbSize. What is left after them belongs to the codec
        // and becomes its extradata.
        extra += kExtensibleExtra;
        extraSize -= kExtensibleExtra;
        // On success tag now holds the inner tag and the code below goes on as if the format had
        // carried it directly, so extensible PCM takes the same path as plain PCM.
        if (!TagFromSubFormat(ext.SubFormat, tag)) {
            result.Id = CodecOfSubFormat(ext.SubFormat);
            result.Extra = extraSize > 0 ? extra : nullptr;
            result.ExtraSize = extraSize;
            return result;
        }
    }
    result.Extra = extraSize > 0 ? extra : nullptr;
    result.ExtraSize = extraSize;
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT) {
        // A block of PCM is one sample per channel. nBlockAlign 6 with 2 channels gives 3 bytes
        // and so PCM_S24LE; 5 with 2 channels does not divide and leaves the codec unidentified.
        if (format.nBlockAlign % format.nChannels != 0) return result;
        result.Id = PcmCodec(tag == WAVE_FORMAT_IEEE_FLOAT, format.nBlockAlign / format.nChannels);
        return result;
    }
    // av_codec_get_id expects a list of tables ended by null and answers AV_CODEC_ID_NONE for a
    // tag that is in none of them.
    const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
    result.Id = av_codec_get_id(tables, tag);
    return result;
}

// The format the resampler is asked for. With 24 bits it delivers 4 bytes a sample, so the buffers
// in AppendFrame and Drain count 4 and AppendConverted packs them to 3. These places must change
// together.
AVSampleFormat OutputSampleFormat(int bits) {
    switch (bits) {
        case 8: return AV_SAMPLE_FMT_U8;
        case 16: return AV_SAMPLE_FMT_S16;
        default: return AV_SAMPLE_FMT_S32;  // 24 bits are the upper three bytes of 32
    }
}

// The decoded depth a decoder's sample format stands for: lossy codecs that
// decode to floats give 16 bits, as every player plays them; float PCM 32.
int DepthOfDecoder(const AVCodecContext& c) {
    switch (c.sample_fmt) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P: return 8;
        case AV_SAMPLE_FMT_S32:
        // bits_per_raw_sample is 0 when the decoder does not know the depth, which counts as 32. A
        // lossless stream of 24 or 20 raw bits in 32-bit samples gives 24.
        case AV_SAMPLE_FMT_S32P: return c.bits_per_raw_sample > 0 && c.bits_per_raw_sample <= 24 ? 24 : 32;
        case AV_SAMPLE_FMT_S64:
        // 32 bits is the deepest destination that ValidDestination accepts.
        case AV_SAMPLE_FMT_S64P: return 32;
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            return c.codec_id == AV_CODEC_ID_PCM_F32LE || c.codec_id == AV_CODEC_ID_PCM_F64LE ? 32 : 16;
        default: return 16;
    }
}

// Raised inside the module only; every entry point turns it into a status.
struct EStatus {
    MMRESULT Code;
};

}  // namespace

// One conversion from a compressed or PCM source to PCM. Source bytes pass through Feed,
// DecodePacket, ReceiveFrames and AppendFrame into Pending, and EmitPending moves them from there
// to the caller's buffer. Open must succeed before any of this runs, and Source must be set before
// Open. An opened stream is used under Lock.
struct TACMStreamHandle {
    // The fixed part of the format; its extra bytes are kept apart as ChannelMask and Extradata.
    WAVEFORMATEX Source{};
    // Stays zeroed in acmFormatSuggest's temporary handle, where OutBlock is therefore 0 and
    // nothing that divides by it may run.
    WAVEFORMATEX Destination{};
    AVCodecID CodecId = AV_CODEC_ID_NONE;
    const AVCodec* Decoder = nullptr;
    uint64_t ChannelMask = 0;
    std::vector<uint8_t> Extradata;
    TFraming Framing = TFraming::Packets;
    // Above 0 with Blocks framing and 0 with the others, so acmStreamSize also uses it to choose
    // between exact and estimated sizes.
    uint32_t SamplesPerBlock = 0;
    bool WholePackets = false;  // every conversion's source is one packet
    TCodecPtr Codec;
    // A second decoder that measures packets, and Vorbis's packet parser.
    TCodecPtr Probe;
    // Made on first use. A packet's length depends on the block size of the packet before it,
    // which this parser remembers, so packets have to be measured in stream order.
    TFFmpegPtr<AVVorbisParseContext> VorbisParser;
    // Set for Parsed framing and null otherwise; OpenCodec and Drain test it for that.
    TFFmpegPtr<AVCodecParserContext> Parser;
    // The parser's input with the zero padding it may read past the end.
    std::vector<uint8_t> ParserInput;
    TSwrPtr Resampler;
    TPacketPtr Packet;
    TFramePtr Frame;
    // The resampler's input, to notice a change between frames.
    int ResamplerFormat = -1;
    int ResamplerRate = 0;
    AVChannelLayout ResamplerLayout{};
    // Decoded output that did not fit in a destination yet.
    std::vector<uint8_t> Pending;
    // Bytes before this index have been handed out already. They stay in Pending until the rest
    // has gone too, which saves moving data at each call.
    size_t PendingPos = 0;
    bool Drained = false;  // END reached the decoder; new data needs a flush first
    // Prepared headers with their buffers and lengths at preparation.
    struct TPrepared {
        uint8_t* Src;
        uint32_t SrcLength;
        uint8_t* Dst;
        uint32_t DstLength;
    };
    // Keyed by the header's address, so a header must stay where it is between prepare and
    // unprepare. acmStreamClose refuses while an entry is left.
    std::map<ACMSTREAMHEADER*, TPrepared> Prepared;
    // When held together with RegistryLock, it is taken second, as in acmStreamClose. Taking them
    // the other way round could deadlock.
    std::mutex Lock;

    ~TACMStreamHandle() { av_channel_layout_uninit(&ResamplerLayout); }

    // Bytes of one output frame. ValidDestination makes it at least 1 for streams from
    // acmStreamOpen, so it can serve as a divisor.
    uint32_t OutBlock() const { return Destination.nBlockAlign; }
    size_t PendingBytes() const { return Pending.size() - PendingPos; }

    void Open(const TSourceCodec& source);
    TCodecPtr NewCodec() const;
    void OpenCodec();
    uint32_t PacketFrames(const uint8_t* data, uint32_t size, bool first, bool& varies);
    uint32_t ProbeFrames(const uint8_t* data, uint32_t size);
    bool FlacBlockSizesVary() const;
    uint32_t ToDestinationRate(uint64_t frames, int rate) const;
    void Reset();
    void FlushAfterDrain();
    uint32_t EmitPending(uint8_t* out, uint32_t room);
    void Feed(const uint8_t* data, uint32_t size, uint32_t blocks);
    void Drain();
    void DecodePacket(const uint8_t* data, int size, uint32_t blocks);
    void ReceiveFrames();
    void AppendFrame(const AVFrame& frame);
    void AppendSilence(uint64_t frames);
    void EnsureResampler(const AVFrame& frame);
    void AppendConverted(const uint8_t* samples, int frames);
};

namespace {

// A function-local static is built on first use, so the registry also works for calls made while
// other static objects are still being constructed.
std::mutex& RegistryLock() {
    static std::mutex m;
    return m;
}
// The handles given out and not yet closed. Use it with RegistryLock held.
std::unordered_set<TACMStreamHandle*>& Streams() {
    static std::unordered_set<TACMStreamHandle*> s;
    return s;
}

bool IsLive(HACMSTREAM stream) {
    std::lock_guard<std::mutex> lock(RegistryLock());
    // Compares the pointer value without following it, so a closed or foreign handle can be asked
    // about.
    return Streams().count(stream) != 0;
}

// For calls that answer a negative AVERROR code. Zero and positive answers, such as sample counts,
// pass.
void CheckFfmpeg(int ret) {
    if (ret == AVERROR(ENOMEM)) throw EStatus{MMSYSERR_NOMEM};
    if (ret < 0) throw EStatus{MMSYSERR_ERROR};
}

// Runs an entry point's body: no exception leaves the interface.
template <class F>
MMRESULT Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const EStatus& e) {
        return e.Code;
    } catch (const std::bad_alloc&) {
        return MMSYSERR_NOMEM;
    } catch (...) {
        return MMSYSERR_ERROR;
    }
}

// Runs body with the stream's lock, or answers MMSYSERR_INVALHANDLE.
template <class F>
MMRESULT WithStream(HACMSTREAM stream, F&& body) noexcept {
    // Liveness comes first because the next step reaches into the handle for its lock.
    if (!stream || !IsLive(stream)) return MMSYSERR_INVALHANDLE;
    return Guarded([&] {
        // Taken inside Guarded, so when body throws, unwinding frees the lock before the status is
        // returned.
        std::lock_guard<std::mutex> lock(stream->Lock);
        return body(*stream);
    });
}

// Accepts decoding to PCM alone, with the source's channel count and rate unchanged; the depth is
// free among 8, 16, 24 and 32 bits.
bool ValidDestination(const WAVEFORMATEX& src, const WAVEFORMATEX& dst) {
    if (dst.wFormatTag != WAVE_FORMAT_PCM || dst.nChannels != src.nChannels || dst.nSamplesPerSec != src.nSamplesPerSec)
        return false;
    if (dst.wBitsPerSample != 8 && dst.wBitsPerSample != 16 && dst.wBitsPerSample != 24 && dst.wBitsPerSample != 32)
        return false;
    // Stereo at 24 bits must state 2 * 24 / 8 = 6. The product is formed in 32 bits, so one too
    // large for the 16-bit field compares unequal instead of wrapping to a match.
    return dst.nBlockAlign == static_cast<uint32_t>(dst.nChannels) * dst.wBitsPerSample / 8;
}

}  // namespace

// Builds a decoder from Source, ChannelMask and Extradata. Codec and Probe both come from here,
// which makes a measured packet decode under the same settings as a converted one. The context is
// owned from the start, so a throw on the way frees it.
TCodecPtr TACMStreamHandle::NewCodec() const {
    TCodecPtr codec(avcodec_alloc_context3(Decoder));
    if (!codec) throw EStatus{MMSYSERR_NOMEM};
    AVCodecContext& c = *codec;
    c.sample_rate = static_cast<int>(Source.nSamplesPerSec);
    // The mask counts if it names as many speakers as there are channels: 0x3F has six bits and
    // suits 6 channels, but with 2 channels the default stereo layout is used.
    if (ChannelMask && __builtin_popcountll(ChannelMask) == Source.nChannels)
        av_channel_layout_from_mask(&c.ch_layout, ChannelMask);
    else
        av_channel_layout_default(&c.ch_layout, Source.nChannels);
    // Headerless codecs such as ADPCM cannot read these values from their data, so the container's
    // figures are handed on.
    c.block_align = Source.nBlockAlign;
    c.bit_rate = static_cast<int64_t>(Source.nAvgBytesPerSec) * 8;
    c.bits_per_coded_sample = Source.wBitsPerSample;
    if (!Extradata.empty()) {
        // The context frees its extradata with av_free, hence FFmpeg's allocator. The zeroed
        // padding is required because libavcodec's bit readers may read past the stated size.
        c.extradata = static_cast<uint8_t*>(av_mallocz(Extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c.extradata) throw EStatus{MMSYSERR_NOMEM};
        std::memcpy(c.extradata, Extradata.data(), Extradata.size());
        c.extradata_size = static_cast<int>(Extradata.size());
    }
    if (avcodec_open2(&c, Decoder, nullptr) < 0) throw EStatus{ACMERR_NOTPOSSIBLE};
    return codec;
}

// Replaces the decoder and, where one is in use, the parser, which may hold part of a frame from
// before. During Open there is no parser yet, so Open makes the first one itself.
void TACMStreamHandle::OpenCodec() {
    Codec = NewCodec();
    if (Parser) {
        Parser.reset(av_parser_init(CodecId));
        if (!Parser) throw EStatus{MMSYSERR_NOMEM};
    }
}

// Chooses the decoder and the framing. It reads Source but not Destination, which lets
// acmFormatSuggest use it to look at a decoder. A throw leaves the handle half set up, and the
// callers then discard it.
void TACMStreamHandle::Open(const TSourceCodec& source) {
    Decoder = avcodec_find_decoder(source.Id);
    if (!Decoder) throw EStatus{ACMERR_NOTPOSSIBLE};
    CodecId = source.Id;
    ChannelMask = source.ChannelMask;
    if (source.ExtraSize > 0) Extradata.assign(source.Extra, source.Extra + source.ExtraSize);
    Packet.reset(av_packet_alloc());
    Frame.reset(av_frame_alloc());
    if (!Packet || !Frame) throw EStatus{MMSYSERR_NOMEM};
    OpenCodec();

    if (NeedsParser(CodecId)) {
        Framing = TFraming::Parsed;
        Parser.reset(av_parser_init(CodecId));
        if (!Parser) throw EStatus{ACMERR_NOTPOSSIBLE};
        // SamplesPerBlock stays 0: the container's blocks tell nothing about frame lengths here.
        return;
    }
    // A fixed number of frames per block only holds without decoder delay.
    int perBlock = 0;
    // FFmpeg works the duration out from the codec and the block size, and answers 0 when that is
    // not enough. A 256-byte mono IMA ADPCM block has a 4-byte header giving one sample and 252
    // bytes of two samples each, so 505 frames.
    if (!(Decoder->capabilities & AV_CODEC_CAP_DELAY)) {
        const TFFmpegPtr<AVCodecParameters> par(avcodec_parameters_alloc());
        if (!par) throw EStatus{MMSYSERR_NOMEM};
        if (avcodec_parameters_from_context(par.get(), Codec.get()) >= 0)
            perBlock = av_get_audio_frame_duration2(par.get(), Source.nBlockAlign);
    }
    if (perBlock > 0) {
        Framing = TFraming::Blocks;
        SamplesPerBlock = static_cast<uint32_t>(perBlock);
    } else {
        Framing = TFraming::Packets;
    }
}

// Rescales a frame count to the destination's rate, rounded to nearest: 1152 frames at 48000 Hz
// become (1152 * 44100 + 24000) / 48000 = 1058 at 44100 Hz. A rate of 0, as when a probe gave no
// frame, leaves the count as it is. Results beyond 32 bits are held at UINT32_MAX.
uint32_t TACMStreamHandle::ToDestinationRate(uint64_t frames, int rate) const {
    const uint64_t target = Destination.nSamplesPerSec;
    if (rate <= 0 || static_cast<uint64_t>(rate) == target) return static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX));
    return static_cast<uint32_t>(std::min<uint64_t>((frames * target + static_cast<uint64_t>(rate) / 2) / static_cast<uint64_t>(rate), UINT32_MAX));
}

// Decodes the packet alone in the probe decoder: the frames it gives.
uint32_t TACMStreamHandle::ProbeFrames(const uint8_t* data, uint32_t size) {
    // A decoder of its own, because measuring through Codec would disturb the running conversion.
    // It is kept for later probes and flushed before each, so the packet before does not count in.
    if (!Probe) Probe = NewCodec();
    avcodec_flush_buffers(Probe.get());
    TPacketPtr packet(av_packet_alloc());
    TFramePtr frame(av_frame_alloc());
    if (!packet || !frame) throw EStatus{MMSYSERR_NOMEM};
    CheckFfmpeg(av_new_packet(packet.get(), static_cast<int>(size)));
    std::memcpy(packet->data, data, size);
    // A packet the decoder refuses counts as 0 frames and is not an error.
    if (avcodec_send_packet(Probe.get(), packet.get()) < 0) return 0;
    uint64_t frames = 0;
    int rate = 0;
    while (avcodec_receive_frame(Probe.get(), frame.get()) >= 0) {
        frames += static_cast<uint64_t>(std::max(frame->nb_samples, 0));
        rate = frame->sample_rate;
        av_frame_unref(frame.get());
    }
    return ToDestinationRate(frames, rate);
}

// A FLAC stream whose STREAMINFO allows frames of different block sizes.
bool TACMStreamHandle::FlacBlockSizesVary() const {
    // The 34-byte STREAMINFO, perhaps after "fLaC" and a metadata block header.
    size_t at = Extradata.size() >= 42 && std::memcmp(Extradata.data(), "fLaC", 4) == 0 ? 8 : 0;
    // The offset 8 skips the 4-byte marker and the 4-byte block header; with the 34 bytes after
    // them that makes the 42 tested above. Without enough bytes to tell, the answer is the
    // cautious one.
    if (Extradata.size() < at + 4) return true;
    const uint8_t* p = Extradata.data() + at;
    // STREAMINFO opens with the smallest and largest block size, 16 bits each, high byte first.
    // The bytes 10 00 10 00 mean 4096 for both, so the size is fixed.
    return ((p[0] << 8) | p[1]) != ((p[2] << 8) | p[3]);
}

// Answers how many frames at the destination's rate the packet stands for, and in varies whether
// packets of this stream may differ in length. Codec is not touched, so a measurement can fall
// between two conversions.
uint32_t TACMStreamHandle::PacketFrames(const uint8_t* data, uint32_t size, bool first, bool& varies) {
    varies = false;
    switch (CodecId) {
        case AV_CODEC_ID_VORBIS: {
            // Vorbis mixes long and short blocks. The parser reads the length from the packet's
            // first bits and the previous block size, without decoding.
            varies = true;
            if (!VorbisParser) {
                VorbisParser.reset(av_vorbis_parse_init(Extradata.data(), static_cast<int>(Extradata.size())));
                if (!VorbisParser) throw EStatus{ACMERR_NOTPOSSIBLE};
            }
            // Forgets the previous block size, which belongs to another place in the stream.
            if (first) av_vorbis_parse_reset(VorbisParser.get());
            int flags = 0;
            // Runs for the first packet too, although its count is dropped: the call records the
            // block size that the second packet's length depends on.
            const int frames = av_vorbis_parse_frame_flags(VorbisParser.get(), data, static_cast<int>(size), &flags);
            // The decoder gives nothing for the first packet: it only starts the overlap.
            if (first || frames <= 0) return 0;
            return ToDestinationRate(static_cast<uint64_t>(frames), static_cast<int>(Source.nSamplesPerSec));
        }
        case AV_CODEC_ID_FLAC:
            varies = FlacBlockSizesVary();
            return ProbeFrames(data, size);
        default:
            return ProbeFrames(data, size);
    }
}

// Starts afresh for ACM_STREAMCONVERTF_START, dropping decoder state, samples held in the
// resampler and output not yet delivered. A null Resampler makes EnsureResampler build a new one
// at the next frame. Probe and VorbisParser are left, as measuring is independent of converting.
void TACMStreamHandle::Reset() {
    // A new decoder: flushing leaves some decoders' overlap state behind.
    OpenCodec();
    Resampler.reset();
    ResamplerFormat = -1;
    Pending.clear();
    PendingPos = 0;
    Drained = false;
}

// After the null packet of Drain a decoder refuses input, so it is reopened when more source
// arrives. Unlike Reset this keeps Pending, whose output the caller has yet to collect.
void TACMStreamHandle::FlushAfterDrain() {
    if (!Drained) return;
    OpenCodec();
    Drained = false;
}

uint32_t TACMStreamHandle::EmitPending(uint8_t* out, uint32_t room) {
    size_t n = std::min<size_t>(PendingBytes(), room);
    // Hands out whole frames only: with 4-byte frames, 10 bytes pending and room for 7, 4 bytes go
    // out. Room smaller than a frame gives 0.
    n -= n % OutBlock();
    if (n == 0) return 0;
    std::memcpy(out, Pending.data() + PendingPos, n);
    PendingPos += n;
    if (PendingPos == Pending.size()) {
        Pending.clear();
        PendingPos = 0;
    }
    return static_cast<uint32_t>(n);
}

void TACMStreamHandle::EnsureResampler(const AVFrame& frame) {
    // Kept while the decoder's output stays the same, since a new resampler would lose the samples
    // the old one still holds.
    if (Resampler && ResamplerFormat == frame.format && ResamplerRate == frame.sample_rate &&
        av_channel_layout_compare(&ResamplerLayout, &frame.ch_layout) == 0)
        return;
    // Audio decoded at a rate far from the one its format declares is broken,
    // and the resampler's buffers would grow with the ratio.
    constexpr int64_t kMostRateRatio = 16;
    const int64_t declared = Destination.nSamplesPerSec;
    // With 8000 Hz declared, decoded rates from 500 to 128000 Hz pass. The 64-bit operands keep
    // the products from overflowing.
    if (frame.sample_rate <= 0 || frame.sample_rate > kMostRateRatio * declared || declared > kMostRateRatio * frame.sample_rate)
        throw EStatus{ACMERR_NOTPOSSIBLE};
    Resampler.reset();
    AVChannelLayout outLayout{};
    // With equal channel counts the output takes the frame's own layout, so channels are passed
    // through unmixed. Otherwise libswresample mixes to the default layout for the destination's
    // count.
    if (frame.ch_layout.nb_channels == Destination.nChannels)
        CheckFfmpeg(av_channel_layout_copy(&outLayout, &frame.ch_layout));
    else
        av_channel_layout_default(&outLayout, Destination.nChannels);
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &outLayout, OutputSampleFormat(Destination.wBitsPerSample),
                                  static_cast<int>(Destination.nSamplesPerSec),
                                  const_cast<AVChannelLayout*>(&frame.ch_layout),  // only read
                                  static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr);
    // The layout is released and the context handed to its owner before ret is checked, so a throw
    // leaks neither.
    av_channel_layout_uninit(&outLayout);
    Resampler.reset(swr);
    CheckFfmpeg(ret);
    CheckFfmpeg(swr_init(swr));
    // Noted after swr_init has succeeded; the test at the top relies on these values describing a
    // working resampler.
    ResamplerFormat = frame.format;
    ResamplerRate = frame.sample_rate;
    av_channel_layout_uninit(&ResamplerLayout);
    CheckFfmpeg(av_channel_layout_copy(&ResamplerLayout, &frame.ch_layout));
}

// samples: interleaved frames in the resampler's output format.
void TACMStreamHandle::AppendConverted(const uint8_t* samples, int frames) {
    if (frames <= 0) return;
    // Samples over all channels, not frames: 100 stereo frames are 200 samples.
    size_t count = static_cast<size_t>(frames) * Destination.nChannels;
    if (Destination.wBitsPerSample != 24) {
        Pending.insert(Pending.end(), samples, samples + count * (Destination.wBitsPerSample / 8));
        return;
    }
    size_t at = Pending.size();
    Pending.resize(at + count * 3);
    // Offset 1 skips the lowest byte of each little-endian sample: 0x12345678 is stored as 78 56
    // 34 12, and the copied 56 34 12 is 0x123456.
    for (size_t i = 0; i < count; ++i) std::memcpy(&Pending[at + i * 3], samples + i * 4 + 1, 3);
}

void TACMStreamHandle::AppendFrame(const AVFrame& frame) {
    EnsureResampler(frame);
    // An upper bound that includes samples left in the resampler from earlier frames. The buffer
    // is sized by it, but the count n that swr_convert returns decides what is appended.
    int capacity = swr_get_out_samples(Resampler.get(), frame.nb_samples);
    if (capacity <= 0) return;
    int sampleBytes = Destination.wBitsPerSample == 24 ? 4 : Destination.wBitsPerSample / 8;
    std::vector<uint8_t> converted(static_cast<size_t>(capacity) * Destination.nChannels * sampleBytes);
    uint8_t* out = converted.data();
    int n = swr_convert(Resampler.get(), &out, capacity, const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
    CheckFfmpeg(n);
    AppendConverted(converted.data(), n);
}

void TACMStreamHandle::AppendSilence(uint64_t frames) {
    // Unsigned 8-bit samples rest at their midpoint 0x80, the signed wider ones at 0.
    uint8_t value = Destination.wBitsPerSample == 8 ? 0x80 : 0x00;
    Pending.insert(Pending.end(), static_cast<size_t>(frames) * OutBlock(), value);
}

// Takes everything the decoder has ready, since one packet may yield none, one or several frames.
// Stopping earlier could make the next avcodec_send_packet refuse its packet.
void TACMStreamHandle::ReceiveFrames() {
    for (;;) {
        int ret = avcodec_receive_frame(Codec.get(), Frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret == AVERROR(ENOMEM)) throw EStatus{MMSYSERR_NOMEM};
        if (ret < 0) return;  // a damaged frame is skipped, as players do
        AppendFrame(*Frame);
        av_frame_unref(Frame.get());
    }
}

// blocks: source blocks in the packet, for codecs with fixed frames per block.
void TACMStreamHandle::DecodePacket(const uint8_t* data, int size, uint32_t blocks) {
    // Pending grows but does not shrink during this call, so the difference further down is
    // exactly what this packet produced.
    size_t before = Pending.size();
    // av_new_packet adds the zeroed padding decoders need behind the data, which the caller's
    // buffer does not promise.
    CheckFfmpeg(av_new_packet(Packet.get(), size));
    std::memcpy(Packet->data, data, static_cast<size_t>(size));
    int ret = avcodec_send_packet(Codec.get(), Packet.get());
    av_packet_unref(Packet.get());
    // Other refusals do not throw: a damaged packet must not end the conversion, and with Blocks
    // framing its place is filled below.
    if (ret == AVERROR(ENOMEM)) throw EStatus{MMSYSERR_NOMEM};
    ReceiveFrames();
    if (Framing == TFraming::Blocks) {
        // A damaged block still takes its place, so block k stays at frame k * SamplesPerBlock.
        uint64_t expected = static_cast<uint64_t>(blocks) * SamplesPerBlock;
        // If a 505-frame block fails to decode, expected is 505 and produced 0, so 505 frames of
        // silence keep the following blocks in time.
        uint64_t produced = (Pending.size() - before) / OutBlock();
        if (produced < expected) AppendSilence(expected - produced);
    }
}

// Passes source bytes on to the decoder. With Blocks and Packets framing the bytes go as one
// packet. With Parsed framing the parser cuts frames out of them and keeps an unfinished one for
// the next call: 4096 bytes of 417-byte MP3 frames, starting at a frame, give 9 frames, and 343
// bytes wait.
void TACMStreamHandle::Feed(const uint8_t* data, uint32_t size, uint32_t blocks) {
    FlushAfterDrain();
    if (Framing != TFraming::Parsed) {
        DecodePacket(data, static_cast<int>(size), blocks);
        return;
    }
    ParserInput.assign(data, data + size);
    ParserInput.resize(size_t{size} + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    data = ParserInput.data();
    while (size > 0) {
        uint8_t* frame = nullptr;
        int frameSize = 0;
        int used = av_parser_parse2(Parser.get(), Codec.get(), &frame, &frameSize, data, static_cast<int>(size),
                                    AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) throw EStatus{MMSYSERR_ERROR};
        data += used;
        size -= static_cast<uint32_t>(used);
        // The frame lies in memory of the parser or in ParserInput, and DecodePacket copies it
        // before either is used again. A block count of 0 fits here, as no silence is filled in
        // for parsed streams.
        if (frameSize > 0) DecodePacket(frame, frameSize, 0);
        // Neither input taken nor a frame given means no progress, and the loop would not end.
        if (used == 0 && frameSize == 0) break;
    }
}

namespace {
// The MPEG audio parser hands out every frame as soon as it is complete, so
// what it still holds at the end is a cut-off frame, which decodes to noise.
bool KeepsOnlyCutOffFrames(AVCodecID id) {
    return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
}
}  // namespace

// Empties the stages in the order data flows: the parser's last frame goes to the decoder, the
// decoder's held frames go to the resampler, and the resampler's tail goes to Pending. In another
// order a later stage would be closed before the earlier one had delivered.
void TACMStreamHandle::Drain() {
    if (Parser && !KeepsOnlyCutOffFrames(CodecId)) {
        uint8_t* frame = nullptr;
        int frameSize = 0;
        // Null data of size 0 tells the parser that the stream has ended, so it gives out the
        // frame it was still collecting.
        av_parser_parse2(Parser.get(), Codec.get(), &frame, &frameSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (frameSize > 0) DecodePacket(frame, frameSize, 0);
    }
    int ret = avcodec_send_packet(Codec.get(), nullptr);
    if (ret == AVERROR(ENOMEM)) throw EStatus{MMSYSERR_NOMEM};
    ReceiveFrames();
    if (Resampler) {
        int capacity = swr_get_out_samples(Resampler.get(), 0);
        if (capacity > 0) {
            int sampleBytes = Destination.wBitsPerSample == 24 ? 4 : Destination.wBitsPerSample / 8;
            std::vector<uint8_t> converted(static_cast<size_t>(capacity) * Destination.nChannels * sampleBytes);
            uint8_t* out = converted.data();
            // A null input asks the resampler for the samples it holds back. The buffer follows
            // the same 4-byte rule for 24 bits as in AppendFrame.
            int n = swr_convert(Resampler.get(), &out, capacity, nullptr, 0);
            CheckFfmpeg(n);
            AppendConverted(converted.data(), n);
        }
    }
    // Makes FlushAfterDrain reopen the decoder when source follows, and keeps a repeated END from
    // draining twice.
    Drained = true;
}

MMRESULT acmStreamOpen(HACMSTREAM* stream, HACMDRIVER driver, const WAVEFORMATEX* source,
                       const WAVEFORMATEX* destination, const void* filter, uintptr_t callback, uintptr_t,
                       uint32_t flags) {
    if (stream) *stream = nullptr;
    if (!source || !destination) return MMSYSERR_INVALPARAM;
    if (flags & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME | ACM_STREAMOPENF_ASYNC)) return MMSYSERR_INVALFLAG;
    if (!(flags & ACM_STREAMOPENF_QUERY) && !stream) return MMSYSERR_INVALPARAM;
    // Conversions run synchronously with the decoders found here, so requests for a particular
    // driver, a filter, a callback or asynchronous work are turned down.
    if (driver || filter || callback || (flags & ACM_STREAMOPENF_ASYNC)) return MMSYSERR_NOTSUPPORTED;
    return Guarded([&]() -> MMRESULT {
        const WAVEFORMATEX& src = *source;
        // Channels, rate and block size all serve as divisors later, and the rate is stored in
        // FFmpeg's int fields.
        if (src.nChannels == 0 || src.nSamplesPerSec == 0 || src.nSamplesPerSec > INT32_MAX || src.nBlockAlign == 0)
            return ACMERR_NOTPOSSIBLE;
        if (!ValidDestination(src, *destination)) return ACMERR_NOTPOSSIBLE;
        TSourceCodec codec = IdentifySource(src);
        if (codec.Id == AV_CODEC_ID_NONE) return ACMERR_NOTPOSSIBLE;
        auto handle = std::make_unique<TACMStreamHandle>();
        handle->Source = src;
        handle->Destination = *destination;
        handle->Open(codec);
        // A query has by now opened the decoder for real, so success means the conversion can be
        // started. The handle is destroyed on return without having been registered.
        if (flags & ACM_STREAMOPENF_QUERY) return MMSYSERR_NOERROR;
        {
            std::lock_guard<std::mutex> lock(RegistryLock());
            // Registered while the unique_ptr still owns the handle, so if the insertion throws,
            // the handle is freed and the caller's pointer stays null.
            Streams().insert(handle.get());
        }
        *stream = handle.release();
        return MMSYSERR_NOERROR;
    });
}

MMRESULT acmStreamClose(HACMSTREAM stream, uint32_t flags) {
    if (flags != 0) return MMSYSERR_INVALFLAG;
    // Declared outside the block so that the handle, with the mutex inside it, is destroyed after
    // both locks have been let go.
    std::unique_ptr<TACMStreamHandle> owned;
    {
        std::lock_guard<std::mutex> lock(RegistryLock());
        if (!stream || !Streams().count(stream)) return MMSYSERR_INVALHANDLE;
        // Waits for a conversion running in another thread. RegistryLock is held meanwhile, so
        // calls that look up a handle wait as well.
        std::lock_guard<std::mutex> streamLock(stream->Lock);
        if (!stream->Prepared.empty()) return ACMERR_BUSY;
        Streams().erase(stream);
        owned.reset(stream);
    }
    return MMSYSERR_NOERROR;
}

// Translates buffer sizes: with SOURCE, the output bytes to allow for inputBytes of source; with
// DESTINATION, the source bytes whose output fits in inputBytes. The answer is 0 on failure. With
// varying frames it is an estimate, and output beyond it waits in Pending.
MMRESULT acmStreamSize(HACMSTREAM stream, uint32_t inputBytes, uint32_t* outputBytes, uint32_t flags) {
    if (!outputBytes) return MMSYSERR_INVALPARAM;
    *outputBytes = 0;
    uint32_t query = flags & ACM_STREAMSIZEF_QUERYMASK;
    if ((flags & ~ACM_STREAMSIZEF_QUERYMASK) || (query != ACM_STREAMSIZEF_SOURCE && query != ACM_STREAMSIZEF_DESTINATION))
        return MMSYSERR_INVALFLAG;
    return WithStream(stream, [&](TACMStreamHandle& s) -> MMRESULT {
        const uint64_t block = s.Source.nBlockAlign;
        const uint64_t outBlock = s.OutBlock();
        const uint64_t rate = s.Source.nSamplesPerSec;
        const uint64_t avg = s.Source.nAvgBytesPerSec;
        uint64_t result = 0;
        if (query == ACM_STREAMSIZEF_SOURCE) {
            uint64_t frames;
            if (s.SamplesPerBlock) {
                // Whole blocks only: 1000 bytes of 256-byte blocks with 505 frames are 3 blocks,
                // 1515 frames and 3030 bytes of 16-bit mono.
                frames = inputBytes / block * s.SamplesPerBlock;
            } else {
                // Frames vary: room for half again the stated rate, one long frame and the
                // decoder's tail, but never beyond what any codec packs into a byte.
                constexpr uint64_t kSlack = 8192;
                constexpr uint64_t kMostFramesPerByte = 32;
                // 4000 bytes at 16000 bytes a second and 44100 Hz are expected to give 11025
                // frames. Half again makes 16537, the slack 24729, and 16-bit stereo 98916 bytes.
                // With no average rate stated, the per-byte limit stands in.
                uint64_t expected = avg ? inputBytes * rate / avg : inputBytes * kMostFramesPerByte;
                frames = std::min(expected + expected / 2, inputBytes * kMostFramesPerByte) + kSlack;
                constexpr uint64_t kMostBytes = 16u << 20;  // output beyond this waits for the next call
                frames = std::min(frames, std::max<uint64_t>(1, kMostBytes / outBlock));
            }
            result = frames * outBlock;
        } else {
            uint64_t frames = inputBytes / outBlock;
            // The way back for fixed blocks: 3030 bytes of 16-bit mono are 1515 frames, 3 blocks
            // of 505, so 768 source bytes. Otherwise the stated average rate converts frames to
            // bytes, rounded down to whole blocks.
            uint64_t blocks = s.SamplesPerBlock ? frames / s.SamplesPerBlock : (frames * avg / rate) / block;
            result = blocks * block;
        }
        // Zero means the buffer does not reach one whole block or frame, such as 200 bytes against
        // a 256-byte block.
        if (result == 0 || result > UINT32_MAX) return ACMERR_NOTPOSSIBLE;
        *outputBytes = static_cast<uint32_t>(result);
        return MMSYSERR_NOERROR;
    });
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags) {
    if (!header || header->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (flags != 0) return MMSYSERR_INVALFLAG;
    return WithStream(stream, [&](TACMStreamHandle& s) -> MMRESULT {
        if (header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) return MMSYSERR_INVALPARAM;
        if (!header->pbSrc || !header->pbDst || header->cbSrcLength == 0 || header->cbDstLength == 0)
            return MMSYSERR_INVALPARAM;
        // Remembers buffers and lengths, because the caller can change the header afterwards;
        // acmStreamConvert holds it to these limits.
        s.Prepared[header] = {header->pbSrc, header->cbSrcLength, header->pbDst, header->cbDstLength};
        // Assigned, not or-ed, so a DONE flag from earlier use is cleared.
        header->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags) {
    if (!header || header->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (flags != 0) return MMSYSERR_INVALFLAG;
    return WithStream(stream, [&](TACMStreamHandle& s) -> MMRESULT {
        auto it = s.Prepared.find(header);
        // The flag alone is not enough, since the header may have been prepared on another stream;
        // the entry in this stream's map has to exist too.
        if (it == s.Prepared.end() || !(header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
        // Lengths are not compared, as a caller may shorten them between conversions.
        if (header->pbSrc != it->second.Src || header->pbDst != it->second.Dst) return MMSYSERR_INVALPARAM;
        s.Prepared.erase(it);
        header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_PREPARED;
        return MMSYSERR_NOERROR;
    });
}

// Delivers kept output first, then decodes source as long as the destination has room, and reports
// how much of both was used. Source left over must be presented again. Output that did not fit
// comes with the next call, so after END the caller goes on calling until nothing more is written.
MMRESULT acmStreamConvert(HACMSTREAM stream, ACMSTREAMHEADER* header, uint32_t flags) {
    if (!header || header->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (flags & ~(ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END))
        return MMSYSERR_INVALFLAG;
    return WithStream(stream, [&](TACMStreamHandle& s) -> MMRESULT {
        auto it = s.Prepared.find(header);
        if (it == s.Prepared.end() || !(header->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
        const TACMStreamHandle::TPrepared& limits = it->second;
        // A shorter length than at preparation is fine, which lets one header carry a smaller last
        // piece.
        if (header->pbSrc != limits.Src || header->pbDst != limits.Dst || header->cbSrcLength > limits.SrcLength ||
            header->cbDstLength > limits.DstLength)
            return MMSYSERR_INVALPARAM;
        header->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
        header->cbSrcLengthUsed = 0;
        header->cbDstLengthUsed = 0;

        // Comes before EmitPending, so output from the old position is discarded instead of
        // delivered.
        if (flags & ACM_STREAMCONVERTF_START) s.Reset();
        uint8_t* out = header->pbDst;
        // Rounded down to whole frames: 1001 bytes with 4-byte frames count as 1000.
        const uint32_t room = header->cbDstLength - header->cbDstLength % s.OutBlock();
        uint32_t written = s.EmitPending(out, room);

        if (s.WholePackets) {
            // A packet is taken whole or not at all, and not before earlier output has gone; until
            // then cbSrcLengthUsed stays 0 and the caller offers it again.
            if (header->cbSrcLength > 0 && s.PendingBytes() == 0) {
                s.FlushAfterDrain();
                // With 0 blocks nothing is expected of the packet, so no silence is added if it
                // fails to decode.
                s.DecodePacket(header->pbSrc, static_cast<int>(header->cbSrcLength), 0);
                header->cbSrcLengthUsed = header->cbSrcLength;
                written += s.EmitPending(out + written, room - written);
            }
            // Also met by an empty source, where both lengths are 0, so END can come in a call of
            // its own.
            if ((flags & ACM_STREAMCONVERTF_END) && header->cbSrcLengthUsed == header->cbSrcLength && !s.Drained) {
                s.Drain();
                written += s.EmitPending(out + written, room - written);
            }
            header->cbDstLengthUsed = written;
            header->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
            return MMSYSERR_NOERROR;
        }
        const uint32_t block = s.Source.nBlockAlign;
        uint32_t available = header->cbSrcLength;
        // Decoders fed by blocks cannot use a partial one: of 1000 bytes with 256-byte blocks 768
        // are available and 232 stay unused. The parser accepts a cut anywhere, unless the caller
        // asks for whole blocks.
        if (s.Framing != TFraming::Parsed || (flags & ACM_STREAMCONVERTF_BLOCKALIGN)) available -= available % block;
        // Sample codecs and the parser take a few KiB at a time.
        constexpr uint32_t kChunkBytes = 4096;
        // 4-byte PCM blocks go 1024 at a time and 6-byte ones 682, which is 4092 bytes. A block
        // larger than the chunk still goes as one.
        uint32_t chunkBlocks = s.Framing == TFraming::Parsed || TakesManyBlocks(s.CodecId)
                                   ? std::max<uint32_t>(1, kChunkBytes / block)
                                   : 1;
        uint32_t consumed = 0;
        // Take source only while the destination has room, so what is kept back stays small.
        while (consumed < available && s.PendingBytes() == 0 && room - written >= s.OutBlock()) {
            uint32_t chunk = std::min<uint32_t>(available - consumed, chunkBlocks * block);
            if (s.Framing == TFraming::Parsed && chunk > block) chunk -= chunk % block;
            s.Feed(header->pbSrc + consumed, chunk, chunk / block);
            consumed += chunk;
            written += s.EmitPending(out + written, room - written);
        }
        // Drains once the usable source is consumed; a trailing partial block does not hold it up.
        // Drained output that does not fit stays in Pending for later calls.
        if ((flags & ACM_STREAMCONVERTF_END) && consumed == available && !s.Drained) {
            s.Drain();
            written += s.EmitPending(out + written, room - written);
        }
        header->cbSrcLengthUsed = consumed;
        header->cbDstLengthUsed = written;
        header->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
        return MMSYSERR_NOERROR;
    });
}

MMRESULT acmStreamMessage(HACMSTREAM stream, uint32_t message, intptr_t param1, intptr_t) {
    return WithStream(stream, [&](TACMStreamHandle& s) -> MMRESULT {
        switch (message) {
            case ACMDM_STREAM_SAMPLESPERBLOCK: {
                auto* out = reinterpret_cast<uint32_t*>(param1);
                if (!out) return MMSYSERR_INVALPARAM;
                *out = s.SamplesPerBlock;
                return MMSYSERR_NOERROR;
            }
            case ACMDM_STREAM_PACKETS:
                // Switches acmStreamConvert to treating its source as one packet, whatever the
                // framing.
                s.WholePackets = param1 != 0;
                return MMSYSERR_NOERROR;
            case ACMDM_STREAM_PACKETFRAMES: {
                auto* packet = reinterpret_cast<ACMPACKETFRAMES*>(param1);
                // The size plus FFmpeg's padding has to fit in an int, the type av_new_packet
                // takes.
                if (!packet || (!packet->pbData && packet->cbData > 0) || packet->cbData > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
                    return MMSYSERR_INVALPARAM;
                bool varies = false;
                // An empty packet is 0 frames and does not reach the measuring code, so the Vorbis
                // parser's memory of the previous block is unchanged.
                packet->dwFrames = packet->cbData == 0 ? 0
                                                        : s.PacketFrames(packet->pbData, packet->cbData,
                                                                         (packet->fdwFlags & ACMPACKETFRAMESF_FIRST) != 0, varies);
                // FIRST is the caller's and is kept, VARIES is set anew, and other bits are
                // cleared.
                packet->fdwFlags = (packet->fdwFlags & ACMPACKETFRAMESF_FIRST) | (varies ? ACMPACKETFRAMESF_VARIES : 0);
                return MMSYSERR_NOERROR;
            }
            default:
                return MMSYSERR_NOTSUPPORTED;
        }
    });
}

// Proposes the PCM format a source decodes to. The flags name the fields that the caller has
// filled in and wants kept; the rest come from the source and its decoder. Failures leave the
// destination block as it was, because the result is built aside and copied at the end.
MMRESULT acmFormatSuggest(HACMDRIVER driver, const WAVEFORMATEX* source, WAVEFORMATEX* destination,
                          uint32_t destinationSize, uint32_t flags) {
    // The destination may be the shorter PCMWAVEFORMAT, which ends before cbSize.
    if (!source || !destination || destinationSize < sizeof(PCMWAVEFORMAT)) return MMSYSERR_INVALPARAM;
    if (flags & ~ACM_FORMATSUGGESTF_TYPEMASK) return MMSYSERR_INVALFLAG;
    if (driver) return MMSYSERR_NOTSUPPORTED;
    return Guarded([&]() -> MMRESULT {
        const WAVEFORMATEX& src = *source;
        if (src.nChannels == 0 || src.nSamplesPerSec == 0 || src.nSamplesPerSec > INT32_MAX || src.nBlockAlign == 0)
            return ACMERR_NOTPOSSIBLE;
        if ((flags & ACM_FORMATSUGGESTF_WFORMATTAG) && destination->wFormatTag != WAVE_FORMAT_PCM) return ACMERR_NOTPOSSIBLE;
        if ((flags & ACM_FORMATSUGGESTF_NCHANNELS) && destination->nChannels != src.nChannels) return ACMERR_NOTPOSSIBLE;
        if ((flags & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) && destination->nSamplesPerSec != src.nSamplesPerSec)
            return ACMERR_NOTPOSSIBLE;
        uint32_t bits = 0;
        if (flags & ACM_FORMATSUGGESTF_WBITSPERSAMPLE) {
            bits = destination->wBitsPerSample;
            if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return ACMERR_NOTPOSSIBLE;
        }
        TSourceCodec codec = IdentifySource(src);
        if (codec.Id == AV_CODEC_ID_NONE) return ACMERR_NOTPOSSIBLE;
        // Opened just to see which sample format the decoder gives. It is not registered and goes
        // when the body returns.
        TACMStreamHandle probe;
        probe.Source = src;
        probe.Open(codec);
        if (bits == 0) bits = static_cast<uint32_t>(DepthOfDecoder(*probe.Codec));
        const uint32_t blockAlign = uint32_t{src.nChannels} * bits / 8;
        // nBlockAlign has 16 bits, so with very many channels the format cannot be stated.
        if (blockAlign > UINT16_MAX) return ACMERR_NOTPOSSIBLE;
        PCMWAVEFORMAT pcm{};
        pcm.wf.wFormatTag = WAVE_FORMAT_PCM;
        pcm.wf.nChannels = src.nChannels;
        pcm.wf.nSamplesPerSec = src.nSamplesPerSec;
        pcm.wf.nBlockAlign = static_cast<uint16_t>(blockAlign);
        pcm.wf.nAvgBytesPerSec = src.nSamplesPerSec * blockAlign;
        pcm.wBitsPerSample = static_cast<uint16_t>(bits);
        std::memcpy(destination, &pcm, sizeof pcm);
        // Written only where the caller's block is large enough to have the field.
        if (destinationSize >= sizeof(WAVEFORMATEX)) destination->cbSize = 0;
        return MMSYSERR_NOERROR;
    });
}
