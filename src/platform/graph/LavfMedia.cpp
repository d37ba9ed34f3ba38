#include "platform/graph/LavfMedia.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/graph/DShow.h"
#include "platform/graph/ErrorText.h"
#include "platform/PictureConverter.h"

namespace {

constexpr AVRational UnitBase{1, static_cast<int>(LavfUnitsPerSecond)};

// A damaged header must not decide a huge allocation: pictures above this
// size and audio beyond these limits are not offered.
constexpr int64_t MaxPictureBytes = int64_t(128) << 20;
constexpr int MaxChannels = 16;
constexpr int MaxSampleRate = 768000;
constexpr double MaxFrameRate = 240.0;
// Consecutive demuxing failures after which the file counts as unreadable.
constexpr int MaxReadErrors = 32;
// The end of the file that is read first to find where the streams end.
constexpr int64_t FirstTailBytes = int64_t(1) << 20;
// Packets read at most to find where each stream's decoding starts.
constexpr int MaxLeadingPackets = 1024;
// Audio is delivered in runs of a tenth of a second.
constexpr int AudioUnitsPerSecond = 10;

constexpr const char* SCannotOpenMedia = "メディアファイルを開けません";
constexpr const char* SNoMediaStream = "扱えるストリームがありません";
constexpr const char* SCannotDecode = "ストリームを復号できません";
constexpr const char* SCannotSeek = "ストリームをシークできません";
constexpr const char* SCannotConvert = "画像を変換できません";

// The libraries' own messages about damaged input reach standard error only
// while the program's debug trace is on.
const bool LibraryMessagesQuiet = [] {
    if (!std::getenv("KOMRI_DEBUG")) av_log_set_level(AV_LOG_QUIET);
    return true;
}();

[[noreturn]] void Fail(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw ELavfError(std::string(what) + " (" + text + ")", code);
}

struct TFormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct TCodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct TPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct TFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct TSwrFree {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
using TFormatPtr = std::unique_ptr<AVFormatContext, TFormatCloser>;
using TCodecPtr = std::unique_ptr<AVCodecContext, TCodecCloser>;
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;
using TFramePtr = std::unique_ptr<AVFrame, TFrameFree>;
using TSwrPtr = std::unique_ptr<SwrContext, TSwrFree>;

TPacketPtr NewPacket() {
    TPacketPtr p(av_packet_alloc());
    if (!p) throw std::bad_alloc();
    return p;
}

TFormatPtr OpenInput(const std::string& path) {
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) Fail(SCannotOpenMedia, ret);
    TFormatPtr format(raw);
    ret = avformat_find_stream_info(raw, nullptr);
    if (ret < 0) Fail(SCannotOpenMedia, ret);
    return format;
}

// The file opened again from its start with only the streams asked for read:
// the one way back to the start that every demuxer takes (some find no
// packets after a seek to byte 0, a search by time can land past the first
// key frame).
TFormatPtr ReopenInput(const std::string& path, AVMediaType type, int index, int other = -1) {
    TFormatPtr format = OpenInput(path);
    if (unsigned(index) >= format->nb_streams || format->streams[index]->codecpar->codec_type != type)
        throw ELavfError(SCannotOpenMedia, AVERROR_STREAM_NOT_FOUND);
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (int(i) != index && int(i) != other) format->streams[i]->discard = AVDISCARD_ALL;
    return format;
}

bool UsableVideo(const AVStream* st) {
    const AVCodecParameters* p = st->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) return false;
    if (p->width <= 0 || p->height <= 0 || av_image_check_size(p->width, p->height, 0, nullptr) < 0) return false;
    const int64_t rowBytes = ((24 * int64_t(p->width) + 31) / 32) * 4;
    if (rowBytes * p->height > MaxPictureBytes) return false;
    return avcodec_find_decoder(p->codec_id) != nullptr;
}

bool UsableAudio(const AVStream* st) {
    const AVCodecParameters* p = st->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_AUDIO) return false;
    if (p->sample_rate <= 0 || p->sample_rate > MaxSampleRate) return false;
    if (p->ch_layout.nb_channels <= 0 || p->ch_layout.nb_channels > MaxChannels) return false;
    return avcodec_find_decoder(p->codec_id) != nullptr;
}

// libavformat's choice when it is usable, else the first usable stream.
int PickStream(AVFormatContext* format, AVMediaType type, bool (*usable)(const AVStream*)) {
    const int best = av_find_best_stream(format, type, -1, -1, nullptr, 0);
    if (best >= 0 && usable(format->streams[best])) return best;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (usable(format->streams[i])) return static_cast<int>(i);
    return -1;
}

// Linear integer PCM keeps its depth; everything else is delivered as 16 bits.
uint16_t OutputBitsFor(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S8:
        case AV_CODEC_ID_PCM_S8_PLANAR: return 8;
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_U24LE:
        case AV_CODEC_ID_PCM_U24BE:
        case AV_CODEC_ID_PCM_S24DAUD:
        case AV_CODEC_ID_PCM_S24LE_PLANAR: return 24;
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_U32LE:
        case AV_CODEC_ID_PCM_U32BE:
        case AV_CODEC_ID_PCM_S32LE_PLANAR: return 32;
        default: return 16;
    }
}

// The frame rate a constant-rate writer would choose for the stream.
int64_t AvgTimePerFrameOf(AVFormatContext* format, AVStream* st) {
    const AVRational r = av_guess_frame_rate(format, st, nullptr);
    if (r.num <= 0 || r.den <= 0 || av_q2d(r) > MaxFrameRate) return 0;
    return av_rescale(LavfUnitsPerSecond, r.den, r.num);
}

int64_t ToUnits(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, UnitBase); }
int64_t FromUnits(int64_t units, AVRational tb) { return av_rescale_q(units, UnitBase, tb); }

// Start and end of a stream in its own time base.
struct TSpan {
    int64_t Start = AV_NOPTS_VALUE;
    int64_t End = AV_NOPTS_VALUE;
};

// How long a packet lasts in its stream's time base: for audio whose packet
// size tells it (PCM), from the size, as containers round their durations.
int64_t PacketDuration(const AVStream* st, const AVPacket* packet, int64_t fallback) {
    const AVCodecParameters* p = st->codecpar;
    if (p->codec_type == AVMEDIA_TYPE_AUDIO && p->sample_rate > 0) {
        const int samples = av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(p), packet->size);
        if (samples > 0) return av_rescale_q(samples, AVRational{1, p->sample_rate}, st->time_base);
    }
    return packet->duration > 0 ? packet->duration : fallback;
}

// Where the streams end, found from the packets near the end of the file
// (more of it when they are not all there, the whole file when it carries no
// timestamps of its own). Formats that cannot seek by bytes keep their
// header's durations. The context may be replaced and is left anywhere.
void MeasureEnds(const std::string& path, TFormatPtr& format, const int (&index)[2], const int64_t (&frameTicks)[2],
                 const int64_t (&reorderDelay)[2], TSpan (&span)[2]) {
    AVIOContext* pb = format->pb;
    const bool byteSeek = pb && (pb->seekable & AVIO_SEEKABLE_NORMAL) && !(format->iformat->flags & AVFMT_NO_BYTE_SEEK);
    const bool timestamps = !(format->iformat->flags & AVFMT_NOTIMESTAMPS);
    const int64_t size = pb ? avio_size(pb) : -1;
    if (byteSeek && size > 0) {
        TPacketPtr packet = NewPacket();
        const int first = index[0] >= 0 ? 0 : 1;
        const AVMediaType type = first == 0 ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
        for (int64_t tail = timestamps ? FirstTailBytes : size;; tail *= 4) {
            const int64_t pos = std::max<int64_t>(0, size - tail);
            if (pos == 0)
                format = ReopenInput(path, type, index[first], index[1 - first]);
            else if (avformat_seek_file(format.get(), -1, INT64_MIN, pos, INT64_MAX, AVSEEK_FLAG_BYTE) < 0)
                break;
            else
                for (unsigned i = 0; i < format->nb_streams; ++i)
                    if (int(i) != index[0] && int(i) != index[1]) format->streams[i]->discard = AVDISCARD_ALL;
            pb = format->pb;
            int64_t end[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
            int errors = 0;
            for (;;) {
                const int ret = av_read_frame(format.get(), packet.get());
                if (ret < 0) {
                    if (ret == AVERROR_EOF || avio_feof(pb) || ++errors > MaxReadErrors) break;
                    continue;
                }
                errors = 0;
                for (int k = 0; k < 2; ++k) {
                    if (packet->stream_index != index[k]) continue;
                    const int64_t d = PacketDuration(format->streams[index[k]], packet.get(), frameTicks[k]);
                    // Reordered pictures often carry no presentation time; their
                    // decoding time plus the stream's reordering delay bounds it.
                    int64_t e = AV_NOPTS_VALUE;
                    if (packet->pts != AV_NOPTS_VALUE) e = packet->pts + d;
                    if (packet->dts != AV_NOPTS_VALUE) e = std::max(e, packet->dts + d + reorderDelay[k]);
                    if (e != AV_NOPTS_VALUE && (end[k] == AV_NOPTS_VALUE || e > end[k])) end[k] = e;
                }
                av_packet_unref(packet.get());
            }
            const bool complete = (index[0] < 0 || end[0] != AV_NOPTS_VALUE) && (index[1] < 0 || end[1] != AV_NOPTS_VALUE);
            if (complete || pos == 0) {
                for (int k = 0; k < 2; ++k) span[k].End = end[k];
                break;
            }
        }
    }
    // What the scan did not find, the header tells, unless the file ends
    // before the last sample its index lists (a cut or truncated file).
    for (int k = 0; k < 2; ++k) {
        if (index[k] < 0 || span[k].End != AV_NOPTS_VALUE) continue;
        AVStream* st = format->streams[index[k]];
        if (!byteSeek && size > 0 && span[k].Start != AV_NOPTS_VALUE) {
            const int count = avformat_index_get_entries_count(st);
            const AVIndexEntry* first = count > 0 ? avformat_index_get_entry(st, 0) : nullptr;
            for (int i = 1; i < count && first; ++i) {
                const AVIndexEntry* entry = avformat_index_get_entry(st, i);
                if (entry->pos + entry->size > size) {
                    span[k].End = entry->timestamp + (span[k].Start - first->timestamp);
                    break;
                }
            }
            if (span[k].End != AV_NOPTS_VALUE) continue;
        }
        if (st->duration != AV_NOPTS_VALUE && span[k].Start != AV_NOPTS_VALUE)
            span[k].End = span[k].Start + st->duration;
        else if (format->duration != AV_NOPTS_VALUE)
            span[k].End = av_rescale_q(format->duration + (format->start_time != AV_NOPTS_VALUE ? format->start_time : 0),
                                       AV_TIME_BASE_Q, st->time_base);
    }
}

// Seconds from the origin to the end, as a whole number of units at the
// stream's rate when it is one; a stream that starts before the origin
// counts from it. A hair is taken off, so that rate times
// duration never rounds up to one unit more than the stream has.
double DurationOf(int64_t leadUnits, int64_t start, int64_t end, long double rate) {
    const long double span = end > start ? static_cast<long double>(end - start) * rate / LavfUnitsPerSecond : 0.0L;
    const long double units = std::max(0.0L, static_cast<long double>(leadUnits) + span);
    return static_cast<double>(units / rate * (1.0L - 1e-12L));
}

}  // namespace

int32_t LavfErrorResult(int code) {
    if (code == AVERROR_INVALIDDATA) return VFW_E_UNKNOWN_FILE_TYPE;
    if (code == AVERROR_STREAM_NOT_FOUND || code == AVERROR_DECODER_NOT_FOUND) return VFW_E_UNSUPPORTED_STREAM;
    if (code == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    if (code < 0 && code > -4096) return HResultFromErrno(-code);
    return E_FAIL;
}

TLavfMediaFile::TLavfMediaFile(std::string path) : FPath(std::move(path)) {
    TFormatPtr format = OpenInput(FPath);
    FFormatName = format->iformat->name ? format->iformat->name : "";
    const int index[2] = {PickStream(format.get(), AVMEDIA_TYPE_VIDEO, &UsableVideo),
                          PickStream(format.get(), AVMEDIA_TYPE_AUDIO, &UsableAudio)};
    if (index[0] < 0 && index[1] < 0) throw ELavfError(SNoMediaStream, AVERROR_STREAM_NOT_FOUND);

    TLavfStreamInfo* info[2] = {&FVideo, &FAudio};
    TSpan span[2];
    int64_t frameTicks[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        if (index[k] < 0) continue;
        const AVStream* st = format->streams[index[k]];
        const AVCodecParameters* p = st->codecpar;
        info[k]->Index = index[k];
        if (k == 0) {
            FVideo.Video = {p->width, p->height, AvgTimePerFrameOf(format.get(), format->streams[index[0]])};
            frameTicks[0] = FromUnits(FVideo.Video.AvgTimePerFrame, st->time_base);
        } else {
            FAudio.Audio = {static_cast<uint16_t>(p->ch_layout.nb_channels), static_cast<uint32_t>(p->sample_rate),
                            OutputBitsFor(p->codec_id)};
        }
        span[k].Start = st->start_time;
    }
    // The packets read while probing come first: the first decoding times.
    int64_t reorderDelay[2] = {0, 0};
    {
        int64_t firstDts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
        TPacketPtr packet = NewPacket();
        for (int n = 0; n < MaxLeadingPackets; ++n) {
            const bool missing = (index[0] >= 0 && firstDts[0] == AV_NOPTS_VALUE) || (index[1] >= 0 && firstDts[1] == AV_NOPTS_VALUE);
            if (!missing || av_read_frame(format.get(), packet.get()) < 0) break;
            for (int k = 0; k < 2; ++k)
                if (packet->stream_index == index[k] && firstDts[k] == AV_NOPTS_VALUE) firstDts[k] = packet->dts;
            av_packet_unref(packet.get());
        }
        for (int k = 0; k < 2; ++k)
            if (span[k].Start != AV_NOPTS_VALUE && firstDts[k] != AV_NOPTS_VALUE && span[k].Start > firstDts[k])
                reorderDelay[k] = span[k].Start - firstDts[k];
    }
    MeasureEnds(FPath, format, index, frameTicks, reorderDelay, span);

    // The file's time zero, the same for both streams: the earliest start, or
    // the first picture when it comes less than a frame and a half later, as
    // the video's frames make the output file and earlier audio is mostly
    // encoder delay.
    int64_t start[2] = {0, 0};
    int64_t zero = INT64_MAX;
    for (int k = 0; k < 2; ++k) {
        if (index[k] < 0) continue;
        start[k] = span[k].Start != AV_NOPTS_VALUE ? ToUnits(span[k].Start, format->streams[index[k]]->time_base) : 0;
        zero = std::min(zero, start[k]);
    }
    const int64_t framePeriod = FVideo.Video.AvgTimePerFrame > 0 ? FVideo.Video.AvgTimePerFrame : LavfUnitsPerSecond / 30;
    if (index[0] >= 0 && (start[0] - zero) * 2 < framePeriod * 3) zero = start[0];

    for (int k = 0; k < 2; ++k) {
        if (index[k] < 0) continue;
        const AVRational tb = format->streams[index[k]]->time_base;
        const int64_t end = span[k].End != AV_NOPTS_VALUE ? ToUnits(span[k].End, tb) : start[k];
        const long double rate = k == 0 ? static_cast<long double>(LavfUnitsPerSecond) / framePeriod
                                        : static_cast<long double>(FAudio.Audio.SampleRate);
        info[k]->Origin = zero;
        const int64_t lead = std::llround(static_cast<long double>(start[k] - zero) * rate / LavfUnitsPerSecond);
        info[k]->Duration = DurationOf(lead, start[k], end, rate);
    }
}

struct TLavfStreamDecoder::TImpl {
    TLavfStreamKind Kind;
    TLavfStreamInfo Info;
    std::string Path;
    TFormatPtr Format;
    AVStream* Stream = nullptr;
    TCodecPtr Codec;
    TPacketPtr Packet = NewPacket();
    TFramePtr Frame{av_frame_alloc()};

    // Demuxing and decoding.
    bool InputEnded = false;
    bool NeedKeyFrame = false;

    // Seeking: the target, how far before it the demuxer went, and whether
    // the first frame after the seek is still to be checked against it.
    int64_t Target = 0;
    int64_t Margin = 0;
    bool SeekAtStart = true;
    bool CheckFirst = false;
    bool Dropping = false;
    int64_t LastStop = 0;  // time of a frame that carries none

    // Pictures.
    TPictureConverter Converter;

    // Audio: one decoded frame converted and waiting to be delivered.
    TSwrPtr Swr;
    int SwrFormat = -1, SwrRate = 0;
    AVChannelLayout SwrLayout{};
    std::vector<uint8_t> Pending;
    size_t PendingOffset = 0;
    int64_t PendingStart = 0;  // sample number of the first waiting sample
    int64_t NextPosition = 0;
    bool HaveNextPosition = false;
    uint32_t SamplesPerUnit = 0;

    TImpl(const TLavfMediaFile& file, TLavfStreamKind kind);
    void Reopen() {
        Format = ReopenInput(Path, Kind == TLavfStreamKind::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, Info.Index);
        Stream = Format->streams[Info.Index];
    }
    ~TImpl() { av_channel_layout_uninit(&SwrLayout); }

    bool Feed();
    bool DecodeFrame();
    int64_t FrameTime() const;
    void SeekDemuxer(int64_t at);
    void Retry();
    bool MissedTarget();
    bool NextPicture(uint8_t* buffer, TLavfUnit& unit);
    void ConvertPicture(uint8_t* buffer);
    bool NextAudio(uint8_t* buffer, TLavfUnit& unit);
    bool DecodeAudio();
    size_t ConvertAudio();
    size_t PendingSamples() const { return (Pending.size() - PendingOffset) / Info.Audio.BlockAlign(); }
};

TLavfStreamDecoder::TImpl::TImpl(const TLavfMediaFile& file, TLavfStreamKind kind)
    : Kind(kind), Info(file.Stream(kind)), Path(file.Path()) {
    if (!Frame) throw std::bad_alloc();
    if (Info.Index < 0) throw ELavfError(SNoMediaStream, AVERROR_STREAM_NOT_FOUND);
    Reopen();

    const AVCodec* decoder = avcodec_find_decoder(Stream->codecpar->codec_id);
    if (!decoder) throw ELavfError(SCannotDecode, AVERROR_DECODER_NOT_FOUND);
    Codec.reset(avcodec_alloc_context3(decoder));
    if (!Codec) throw std::bad_alloc();
    int ret = avcodec_parameters_to_context(Codec.get(), Stream->codecpar);
    if (ret < 0) Fail(SCannotDecode, ret);
    Codec->pkt_timebase = Stream->time_base;
    if (kind == TLavfStreamKind::Video) {
        Codec->thread_count = ThreadsUpTo(MaxDecoderThreads);
        Codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    ret = avcodec_open2(Codec.get(), decoder, nullptr);
    if (ret < 0) Fail(SCannotDecode, ret);
    SamplesPerUnit = std::max<uint32_t>(1024, Info.Audio.SampleRate / AudioUnitsPerSecond);
}

// Hands the decoder the next packet of the stream, or the end of the input.
// False once the end has been handed over.
bool TLavfStreamDecoder::TImpl::Feed() {
    if (InputEnded) return false;
    int errors = 0;
    for (;;) {
        int ret = av_read_frame(Format.get(), Packet.get());
        if (ret < 0) {
            if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
            if (ret != AVERROR_EOF && !avio_feof(Format->pb)) {
                if (++errors > MaxReadErrors) Fail(SCannotDecode, ret);
                continue;  // a packet that cannot be read is skipped
            }
            InputEnded = true;
            avcodec_send_packet(Codec.get(), nullptr);
            return true;
        }
        errors = 0;
        const bool wanted = Packet->stream_index == Info.Index && !(NeedKeyFrame && !(Packet->flags & AV_PKT_FLAG_KEY));
        if (wanted) {
            NeedKeyFrame = false;
            ret = avcodec_send_packet(Codec.get(), Packet.get());
        }
        av_packet_unref(Packet.get());
        if (wanted && ret == AVERROR(ENOMEM)) throw std::bad_alloc();
        if (wanted && ret >= 0) return true;
        // Other streams' packets, and packets the decoder refuses, are skipped.
    }
}

// The next decoded frame in Frame; false at the end of the stream.
bool TLavfStreamDecoder::TImpl::DecodeFrame() {
    av_frame_unref(Frame.get());
    for (;;) {
        const int ret = avcodec_receive_frame(Codec.get(), Frame.get());
        if (ret >= 0) return true;
        if (ret == AVERROR_EOF) return false;
        if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
        if (ret == AVERROR(EAGAIN) && !Feed()) return false;
        // Any other failure lost one frame; decoding goes on.
    }
}

int64_t TLavfStreamDecoder::TImpl::FrameTime() const {
    int64_t ts = Frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = Frame->pts;
    if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return ToUnits(ts, Stream->time_base) - Info.Origin;
}

void TLavfStreamDecoder::TImpl::SeekDemuxer(int64_t at) {
    SeekAtStart = at <= 0;
    if (SeekAtStart) {
        Reopen();
    } else {
        const int64_t ts = FromUnits(at + Info.Origin, Stream->time_base);
        const int ret = avformat_seek_file(Format.get(), Info.Index, INT64_MIN, ts, ts, 0);
        if (ret < 0) Fail(SCannotSeek, ret);
    }
    avcodec_flush_buffers(Codec.get());
    InputEnded = false;
    NeedKeyFrame = Kind == TLavfStreamKind::Video;
    CheckFirst = true;
    Dropping = true;
    LastStop = std::max<int64_t>(at, 0);
    Pending.clear();
    PendingOffset = 0;
    HaveNextPosition = false;
    Swr.reset();  // a resampler keeps samples of before the seek
}

// The first frame after the seek lies beyond the target (the demuxer found no
// earlier key frame near it): go back further, twice as far each time.
void TLavfStreamDecoder::TImpl::Retry() {
    Margin = Margin ? Margin * 2 : LavfUnitsPerSecond;
    SeekDemuxer(Target - Margin);
}

// The stream ended before the first frame after a seek: the demuxer went past
// the last key frame; true when it has been sent further back.
bool TLavfStreamDecoder::TImpl::MissedTarget() {
    if (!CheckFirst || SeekAtStart) return false;
    Retry();
    return true;
}

bool TLavfStreamDecoder::TImpl::NextPicture(uint8_t* buffer, TLavfUnit& unit) {
    for (;;) {
        if (!DecodeFrame()) {
            if (!MissedTarget()) return false;
            continue;
        }
        const int64_t duration =
            Frame->pkt_duration > 0 ? ToUnits(Frame->pkt_duration, Stream->time_base) : Info.Video.AvgTimePerFrame;
        int64_t t = FrameTime();
        if (t == AV_NOPTS_VALUE) t = LastStop;
        LastStop = t + std::max<int64_t>(duration, 1);
        if (CheckFirst) {
            CheckFirst = false;
            if (!SeekAtStart && t - duration / 2 > Target) {
                Retry();
                continue;
            }
        }
        // A picture belongs to the frame its time rounds to; those before the
        // target's are decoded only to reach it.
        if (Dropping) {
            if (t + duration / 2 < Target) continue;
            Dropping = false;
        }
        ConvertPicture(buffer);
        unit.Start = t;
        unit.Stop = LastStop;
        unit.Length = Info.Video.PictureBytes();
        return true;
    }
}

void TLavfStreamDecoder::TImpl::ConvertPicture(uint8_t* buffer) {
    const uint32_t stride = Info.Video.RowBytes();
    const int32_t height = Info.Video.Height;
    const uint32_t used = 3u * static_cast<uint32_t>(Info.Video.Width);
    const int ret = Converter.Convert(*Frame, AV_PIX_FMT_BGR24, Info.Video.Width, height,
                                      buffer + static_cast<size_t>(height - 1) * stride, -static_cast<ptrdiff_t>(stride));
    if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
    if (ret < 0) throw ELavfError(SCannotConvert, ret);
    if (used < stride)
        for (int32_t y = 0; y < height; ++y) std::memset(buffer + static_cast<size_t>(y) * stride + used, 0, stride - used);
}

// Converts Frame into Pending as the announced interleaved PCM; the number of
// sample frames, 0 when the frame cannot be converted.
size_t TLavfStreamDecoder::TImpl::ConvertAudio() {
    const AVFrame* f = Frame.get();
    if (f->nb_samples <= 0) return 0;
    AVChannelLayout in{};
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&f->ch_layout) == 0)
        av_channel_layout_default(&in, f->ch_layout.nb_channels > 0 ? f->ch_layout.nb_channels : Info.Audio.Channels);
    else if (av_channel_layout_copy(&in, &f->ch_layout) < 0)
        throw std::bad_alloc();
    const int bits = Info.Audio.BitsPerSample;
    const AVSampleFormat outFormat = bits == 8 ? AV_SAMPLE_FMT_U8 : bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
    if (!Swr || f->format != SwrFormat || f->sample_rate != SwrRate || av_channel_layout_compare(&in, &SwrLayout) != 0) {
        AVChannelLayout out{};
        av_channel_layout_default(&out, Info.Audio.Channels);
        SwrContext* raw = nullptr;
        int ret = swr_alloc_set_opts2(&raw, &out, outFormat, static_cast<int>(Info.Audio.SampleRate), &in,
                                      static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&out);
        Swr.reset(raw);
        if (ret >= 0) ret = swr_init(raw);
        if (ret < 0) {
            Swr.reset();
            av_channel_layout_uninit(&in);
            return 0;
        }
        SwrFormat = f->format;
        SwrRate = f->sample_rate;
        av_channel_layout_uninit(&SwrLayout);
        SwrLayout = in;
    } else {
        av_channel_layout_uninit(&in);
    }
    const int maxOut = swr_get_out_samples(Swr.get(), f->nb_samples);
    if (maxOut <= 0) return 0;
    const size_t wideBytes = size_t(Info.Audio.Channels) * av_get_bytes_per_sample(outFormat);
    Pending.resize(size_t(maxOut) * wideBytes);
    PendingOffset = 0;
    uint8_t* out = Pending.data();
    const int n = swr_convert(Swr.get(), &out, maxOut, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n <= 0) {
        Pending.clear();
        return 0;
    }
    const size_t values = size_t(n) * Info.Audio.Channels;
    if (bits == 24) {
        // The top three bytes of each 32-bit value, little-endian.
        for (size_t i = 0; i < values; ++i) std::memmove(&Pending[i * 3], &Pending[i * 4 + 1], 3);
        Pending.resize(values * 3);
    } else {
        Pending.resize(values * (bits / 8));
    }
    return size_t(n);
}

// Decodes until converted audio is waiting in Pending; false at the end.
bool TLavfStreamDecoder::TImpl::DecodeAudio() {
    const int64_t rate = Info.Audio.SampleRate;
    const int64_t tolerance = std::max<int64_t>(1, rate / 100);
    const int64_t targetSample = av_rescale(Target, rate, LavfUnitsPerSecond);
    for (;;) {
        if (!DecodeFrame()) {
            if (!MissedTarget()) return false;
            continue;
        }
        const int64_t t = FrameTime();
        int64_t position = t == AV_NOPTS_VALUE ? NextPosition : av_rescale(t, rate, LavfUnitsPerSecond);
        // Timestamps that jitter around a continuous stream are taken as continuous.
        if (HaveNextPosition && std::llabs(position - NextPosition) <= tolerance) position = NextPosition;
        if (CheckFirst) {
            CheckFirst = false;
            if (!SeekAtStart && position > targetSample + tolerance) {
                Retry();
                continue;
            }
        }
        const size_t count = ConvertAudio();
        if (count == 0) continue;
        NextPosition = position + int64_t(count);
        HaveNextPosition = true;
        if (Dropping) {
            if (position + int64_t(count) <= targetSample) {
                Pending.clear();
                continue;
            }
            const int64_t skip = std::max<int64_t>(0, targetSample - position);
            PendingOffset = size_t(skip) * Info.Audio.BlockAlign();
            position += skip;
            Dropping = false;
        }
        PendingStart = position;
        return true;
    }
}

bool TLavfStreamDecoder::TImpl::NextAudio(uint8_t* buffer, TLavfUnit& unit) {
    const uint32_t block = Info.Audio.BlockAlign();
    uint32_t filled = 0;
    int64_t start = 0;
    while (filled < SamplesPerUnit) {
        if (PendingSamples() == 0) {
            if (!DecodeAudio()) break;
            continue;
        }
        // A gap or an overlap in the timestamps starts a new unit.
        if (filled > 0 && PendingStart != start + filled) break;
        if (filled == 0) start = PendingStart;
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(PendingSamples(), SamplesPerUnit - filled));
        std::memcpy(buffer + size_t(filled) * block, Pending.data() + PendingOffset, size_t(n) * block);
        PendingOffset += size_t(n) * block;
        PendingStart += n;
        filled += n;
    }
    if (filled == 0) return false;
    const int64_t rate = Info.Audio.SampleRate;
    unit.Start = av_rescale(start, LavfUnitsPerSecond, rate);
    unit.Stop = av_rescale(start + filled, LavfUnitsPerSecond, rate);
    unit.Length = filled * block;
    return true;
}

TLavfStreamDecoder::TLavfStreamDecoder(const TLavfMediaFile& file, TLavfStreamKind kind)
    : F(std::make_unique<TImpl>(file, kind)) {}

TLavfStreamDecoder::~TLavfStreamDecoder() = default;

uint32_t TLavfStreamDecoder::UnitSize() const {
    return F->Kind == TLavfStreamKind::Video ? F->Info.Video.PictureBytes()
                                             : F->SamplesPerUnit * F->Info.Audio.BlockAlign();
}

void TLavfStreamDecoder::Seek(int64_t target) {
    F->Target = std::max<int64_t>(target, 0);
    F->Margin = 0;
    F->SeekDemuxer(F->Target);
}

bool TLavfStreamDecoder::Next(uint8_t* buffer, TLavfUnit& unit) {
    return F->Kind == TLavfStreamKind::Video ? F->NextPicture(buffer, unit) : F->NextAudio(buffer, unit);
}
