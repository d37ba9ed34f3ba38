#include "platform/graph/LavfMedia.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "base/Format.h"
#include "base/Messages.h"
#include "platform/graph/DShow.h"
#include "platform/graph/ErrorText.h"
#include "platform/FFmpegLog.h"
#include "platform/FFmpegObjects.h"
#include "platform/FrameScaler.h"

namespace {

constexpr AVRational UnitBase{1, static_cast<int>(LavfUnitsPerSecond)};
constexpr int64_t NoTime = INT64_MIN;

// A damaged header must not decide a huge allocation: pictures above this
// size and audio beyond these limits are not offered.
constexpr int64_t MaxPictureBytes = int64_t(128) << 20;
constexpr int MaxChannels = 16;
constexpr int MaxSampleRate = 768000;
// Any rate a stream declares is kept; beyond this it is damage.
constexpr double MaxFrameRate = 1e6;
// Consecutive demuxing failures after which the file counts as unreadable.
constexpr int MaxReadErrors = 32;
// The first video packets kept to find the first picture; audio packets
// decoded at each end of the stream to find where its samples begin and end.
constexpr size_t MaxLeadingPackets = 512;
constexpr size_t AudioEdgePackets = 8;
// Audio is delivered in runs of a tenth of a second.
constexpr int AudioUnitsPerSecond = 10;
// Seek points of audio in a file whose timestamps restart.
constexpr int64_t AudioSeekPointSpacing = LavfUnitsPerSecond / 2;
// Rates that differ by less than this are the same declaration.
constexpr double SameRateTolerance = 0.01;
// A raw stream that declares no rate is taken at this one, as ffmpeg does.
constexpr TRate RawStreamRate{25, 1};

constexpr const char* SCannotOpenMedia = KOMRI_TEXT("メディアファイルを開けません");
constexpr const char* SNoMediaStream = KOMRI_TEXT("扱えるストリームがありません");
constexpr const char* SCannotDecode = KOMRI_TEXT("ストリームを復号できません");
constexpr const char* SCannotSeek = KOMRI_TEXT("ストリームをシークできません");
constexpr const char* SCannotConvert = KOMRI_TEXT("画像を変換できません");
constexpr const char* SDecodingInterrupted = KOMRI_TEXT("復号が中断されました");

// Why the output rate is what it is (shown by the command line's --info).
constexpr const char* SRateDeclared = "the rate the stream declares";
constexpr const char* SRateAverage = "the stream's average rate";
constexpr const char* SRateCounted =
    "no timestamps: the stream's declared rate (25 fps where it declares none), its %lld pictures counted";
constexpr const char* SRateCountedAssumed = "no timestamps and no declared rate: 25 fps, its %lld pictures counted";
constexpr const char* SRateVariable =
    "variable timing (%lld pictures, at most %lld in one second): the lowest common rate that gives every picture "
    "a frame of its own";
constexpr const char* SRateVariableMoved =
    "variable timing (%lld pictures, at most %lld in one second): the highest common rate within 1.5 frames a "
    "picture; pictures that would share a frame are shown on the next one";
constexpr const char* SRateDeclaredDrops = "the declared %s fps would drop pictures; ";

// what: a message text of the program; the library's reason follows it.
[[noreturn]] void Fail(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    throw ELavfError(std::string(Tr(what)) + " (" + text + ")", code);
}

TPacketPtr PacketCopy(const AVPacket* packet) {
    TPacketPtr copy(av_packet_clone(packet));
    if (!copy) throw std::bad_alloc();
    return copy;
}

// interrupt: asked while the file is read; true stops the reading.
TFormatPtr OpenInput(const std::string& path, const AVIOInterruptCB* interrupt = nullptr) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw std::bad_alloc();
    if (interrupt) raw->interrupt_callback = *interrupt;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);  // frees raw on failure
    if (ret < 0) Fail(SCannotOpenMedia, ret);
    TFormatPtr format(raw);
    ret = avformat_find_stream_info(raw, nullptr);
    if (ret < 0) Fail(SCannotOpenMedia, ret);
    return format;
}

void DiscardAllBut(AVFormatContext* format, int keep, int other = -1) {
    for (unsigned i = 0; i < format->nb_streams; ++i)
        format->streams[i]->discard = int(i) == keep || int(i) == other ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

bool UsableVideo(const AVStream* st) {
    const AVCodecParameters* p = st->codecpar;
    if (p->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) return false;
    if (p->width <= 0 || p->height <= 0 || av_image_check_size(p->width, p->height, 0, nullptr) < 0) return false;
    const auto rowBytes = static_cast<int64_t>(RowBytes(24, static_cast<uint32_t>(p->width)));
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

// Linear integer PCM keeps its depth, a decoder of wide integer samples its
// own; everything else is delivered as 16 bits.
uint16_t OutputBitsFor(const AVCodecParameters* p) {
    switch (p->codec_id) {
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
        default: break;
    }
    const auto format = static_cast<AVSampleFormat>(p->format);
    if (format == AV_SAMPLE_FMT_S32 || format == AV_SAMPLE_FMT_S32P)
        return p->bits_per_raw_sample > 0 && p->bits_per_raw_sample <= 24 ? 24 : 32;
    return 16;
}

// The display matrix's turn as ffmpeg applies it by default: a multiple of 90
// degrees clockwise without a mirror; any other matrix is left alone.
int32_t RotationOf(const AVStream* st) {
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t)) return 0;
    int32_t m[9];
    std::memcpy(m, data, sizeof m);
    double theta = -std::round(av_display_rotation_get(m));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    if (std::fabs(theta - 90) < 1.0 && m[3] <= 0) return 90;
    if (std::fabs(theta - 180) < 1.0 && m[0] < 0 && m[4] < 0) return 180;
    if (std::fabs(theta - 270) < 1.0 && m[3] >= 0) return 270;
    return 0;
}

int64_t ToUnits(int64_t ts, AVRational tb) { return av_rescale_q(ts, tb, UnitBase); }
int64_t FromUnits(int64_t units, AVRational tb) { return av_rescale_q(units, UnitBase, tb); }

TRate RateOf(AVRational r) {
    if (r.num <= 0 || r.den <= 0 || av_q2d(r) > MaxFrameRate) return {};
    return Reduced({r.num, r.den});
}

bool SameRate(TRate a, TRate b) {
    return a.Valid() && b.Valid() && std::fabs(a.Value() - b.Value()) <= SameRateTolerance * b.Value();
}

// Raw elementary streams and picture files: their demuxer is told a frame
// rate, as it finds no time in the stream.
bool IsRawVideoDemuxer(AVFormatContext* format) {
    return format->priv_data && format->iformat->priv_class &&
           av_opt_find(format->priv_data, "framerate", nullptr, 0, 0) != nullptr;
}

// Sample frames a packet decodes to as far as its size or header tells, else
// its duration.
int64_t PacketSamples(const AVStream* st, const AVPacket* packet) {
    AVCodecParameters* p = st->codecpar;
    const int samples = av_get_audio_frame_duration2(p, packet->size);
    if (samples > 0) return samples;
    return packet->duration > 0 ? av_rescale_q(packet->duration, st->time_base, AVRational{1, p->sample_rate}) : 0;
}

// The packet's times moved by an offset of the continuous clock.
void ShiftPacket(AVPacket* packet, int64_t offset, AVRational tb) {
    if (offset == 0) return;
    const int64_t ticks = FromUnits(offset, tb);
    if (packet->pts != AV_NOPTS_VALUE) packet->pts += ticks;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts += ticks;
}

// A decoder for the probe: one thread, no output conversion.
TCodecPtr OpenProbeDecoder(const AVStream* st) {
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) return nullptr;
    TCodecPtr codec(avcodec_alloc_context3(decoder));
    if (!codec) throw std::bad_alloc();
    if (avcodec_parameters_to_context(codec.get(), st->codecpar) < 0) return nullptr;
    codec->pkt_timebase = st->time_base;
    codec->thread_count = 1;
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return nullptr;
    return codec;
}

int64_t FrameTicks(const AVFrame* frame) {
    return frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
}

// The first presentation time (100 ns) that decodes from packets sent from
// the stream's start; NoTime when none does.
int64_t FirstDecodedTime(const AVStream* st, const std::vector<TPacketPtr>& packets) {
    TCodecPtr codec = OpenProbeDecoder(st);
    if (!codec) return NoTime;
    TFramePtr frame = NewFrame();
    auto firstFrame = [&]() -> int64_t {
        while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
            const int64_t ticks = FrameTicks(frame.get());
            av_frame_unref(frame.get());
            if (ticks != AV_NOPTS_VALUE) return ToUnits(ticks, st->time_base);
        }
        return NoTime;
    };
    for (const TPacketPtr& packet : packets) {
        if (avcodec_send_packet(codec.get(), packet.get()) == AVERROR(ENOMEM)) throw std::bad_alloc();
        const int64_t t = firstFrame();
        if (t != NoTime) return t;
    }
    avcodec_send_packet(codec.get(), nullptr);
    return firstFrame();
}

// Where decoded audio begins and ends (100 ns), decoding the packets given.
struct TAudioSpan {
    int64_t First = NoTime;
    int64_t End = NoTime;
};
TAudioSpan DecodedAudioSpan(const AVStream* st, const std::vector<TPacketPtr>& packets) {
    TAudioSpan span;
    TCodecPtr codec = OpenProbeDecoder(st);
    if (!codec) return span;
    TFramePtr frame = NewFrame();
    // Frames that carry no time follow the last one, or start at their packet's.
    int64_t packetTime = NoTime, next = NoTime;
    auto drain = [&] {
        while (avcodec_receive_frame(codec.get(), frame.get()) >= 0) {
            const int64_t ticks = FrameTicks(frame.get());
            const int rate = frame->sample_rate > 0 ? frame->sample_rate : st->codecpar->sample_rate;
            int64_t t = ticks != AV_NOPTS_VALUE ? ToUnits(ticks, st->time_base) : next != NoTime ? next : packetTime;
            if (t != NoTime && frame->nb_samples > 0 && rate > 0) {
                if (span.First == NoTime) span.First = t;
                next = t + av_rescale(frame->nb_samples, LavfUnitsPerSecond, rate);
                span.End = std::max(span.End, next);
            }
            av_frame_unref(frame.get());
        }
    };
    for (const TPacketPtr& packet : packets) {
        const int64_t ticks = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (ticks != AV_NOPTS_VALUE) packetTime = ToUnits(ticks, st->time_base);
        if (avcodec_send_packet(codec.get(), packet.get()) == AVERROR(ENOMEM)) throw std::bad_alloc();
        drain();
    }
    avcodec_send_packet(codec.get(), nullptr);
    drain();
    return span;
}

// One video packet as the scan sees it.
struct TPictureTime {
    int64_t Time;      // 100 ns on the continuous clock
    int64_t Duration;  // 100 ns; 0 when the packet tells none
    bool FromDts;      // the packet had no presentation time: Time is its decoding time
};

// Reads the file's packets once, start to end, and gathers what the timeline needs.
class TProbeScan {
public:
    TProbeScan(TFormatPtr& format, const int (&index)[2], TLavfStreamInfo* (&info)[2], bool continuity,
               bool videoFromIndex)
        : FFormat(format), FIndex(index), FInfo(info), FContinuity(2), FUseContinuity(continuity),
          FVideoFromIndex(videoFromIndex) {}

    void Run();

    std::vector<TPictureTime> Pictures;  // in file order
    int64_t FirstVideoDts = NoTime;
    int64_t VideoStart = NoTime;  // the first picture that decodes
    int64_t PacketPictures = 0;
    std::vector<TPacketPtr> AudioFirst;
    std::deque<TPacketPtr> AudioLast;
    int64_t AudioSamples = 0;  // as the packets tell

private:
    void TakeVideo(AVPacket* packet, int64_t offset);
    void TakeAudio(AVPacket* packet, int64_t offset);
    void DecideVideoStart(bool atEnd);

    TFormatPtr& FFormat;
    const int (&FIndex)[2];
    TLavfStreamInfo* (&FInfo)[2];
    TTimestampContinuity FContinuity;
    bool FUseContinuity;
    bool FVideoFromIndex;
    int64_t FLastOffset[2] = {0, 0};
    std::vector<TPacketPtr> FLeading;  // video packets until the first picture is known
    bool FLeadingDone = false;
    int64_t FNextAudioPoint = NoTime;
};

void TProbeScan::Run() {
    AVFormatContext* format = FFormat.get();
    DiscardAllBut(format, FIndex[0], FIndex[1]);
    TPacketPtr packet = NewPacket();
    int errors = 0;
    for (;;) {
        const int ret = av_read_frame(format, packet.get());
        if (ret < 0) {
            if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
            if (ret == AVERROR_EOF || avio_feof(format->pb) || ++errors > MaxReadErrors) break;
            continue;
        }
        errors = 0;
        const int k = packet->stream_index == FIndex[0] ? 0 : packet->stream_index == FIndex[1] ? 1 : -1;
        if (k >= 0) {
            const AVStream* st = format->streams[FIndex[k]];
            int64_t offset = 0;
            if (FUseContinuity) {
                const int64_t dts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
                const int64_t duration = packet->duration > 0 ? ToUnits(packet->duration, st->time_base) : 0;
                offset = FContinuity.Place(k, dts == AV_NOPTS_VALUE ? NoTime : ToUnits(dts, st->time_base), duration);
                if (offset != FLastOffset[k]) {
                    FInfo[k]->Offsets.push_back({packet->pos, offset});
                    FLastOffset[k] = offset;
                }
                ShiftPacket(packet.get(), offset, st->time_base);
            }
            if (k == 0)
                TakeVideo(packet.get(), offset);
            else
                TakeAudio(packet.get(), offset);
        }
        av_packet_unref(packet.get());
        // A file whose index tells the pictures is read for its audio only.
        if (FVideoFromIndex && FLeadingDone && format->streams[FIndex[0]]->discard != AVDISCARD_ALL) {
            format->streams[FIndex[0]]->discard = AVDISCARD_ALL;
            if (FIndex[1] < 0) break;
        }
    }
    if (!FLeadingDone) DecideVideoStart(true);
}

void TProbeScan::TakeVideo(AVPacket* packet, int64_t offset) {
    const AVStream* st = FFormat->streams[FIndex[0]];
    const AVRational tb = st->time_base;
    if (!FLeadingDone) {
        // A new key frame after the first ends the first group of pictures.
        if (!FLeading.empty() && (packet->flags & AV_PKT_FLAG_KEY)) DecideVideoStart(false);
        if (!FLeadingDone) {
            FLeading.push_back(PacketCopy(packet));
            if (FLeading.size() >= MaxLeadingPackets) DecideVideoStart(false);
        }
    }
    if (packet->dts != AV_NOPTS_VALUE && FirstVideoDts == NoTime) FirstVideoDts = ToUnits(packet->dts, tb);
    if (packet->flags & AV_PKT_FLAG_DISCARD) return;
    ++PacketPictures;
    const int64_t duration = packet->duration > 0 ? ToUnits(packet->duration, tb) : 0;
    if (packet->pts != AV_NOPTS_VALUE)
        Pictures.push_back({ToUnits(packet->pts, tb), duration, false});
    else if (packet->dts != AV_NOPTS_VALUE)
        Pictures.push_back({ToUnits(packet->dts, tb), duration, true});
    if (FUseContinuity && (packet->flags & AV_PKT_FLAG_KEY) && !Pictures.empty())
        FInfo[0]->SeekPoints.push_back({packet->pos, Pictures.back().Time});
    (void)offset;
}

void TProbeScan::TakeAudio(AVPacket* packet, int64_t offset) {
    const AVStream* st = FFormat->streams[FIndex[1]];
    AudioSamples += PacketSamples(st, packet);
    if (AudioFirst.size() < AudioEdgePackets) {
        AudioFirst.push_back(PacketCopy(packet));
    } else {
        AudioLast.push_back(PacketCopy(packet));
        if (AudioLast.size() > AudioEdgePackets) AudioLast.pop_front();
    }
    const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (FUseContinuity && pts != AV_NOPTS_VALUE) {
        const int64_t t = ToUnits(pts, st->time_base);
        if (FNextAudioPoint == NoTime || t >= FNextAudioPoint) {
            FInfo[1]->SeekPoints.push_back({packet->pos, t});
            FNextAudioPoint = t + AudioSeekPointSpacing;
        }
    }
    (void)offset;
}

// The first picture's time: the first key frame's own when it comes first,
// carries a time and no picture of its group shows before it; otherwise what
// decoding the first packets gives.
void TProbeScan::DecideVideoStart(bool atEnd) {
    FLeadingDone = true;
    if (FLeading.empty()) return;
    const AVStream* st = FFormat->streams[FIndex[0]];
    const AVPacket* first = FLeading.front().get();
    bool clean = (first->flags & AV_PKT_FLAG_KEY) && !(first->flags & AV_PKT_FLAG_DISCARD) &&
                 first->pts != AV_NOPTS_VALUE && (FLeading.size() < MaxLeadingPackets || atEnd);
    for (size_t i = 1; clean && i < FLeading.size(); ++i) {
        const AVPacket* p = FLeading[i].get();
        clean = p->pts != AV_NOPTS_VALUE && p->pts >= first->pts && !(p->flags & AV_PKT_FLAG_DISCARD);
    }
    VideoStart = clean ? ToUnits(first->pts, st->time_base) : FirstDecodedTime(st, FLeading);
    FLeading.clear();
}

// The frame rate a stream declares: its constant rate where its demuxer's
// guess agrees with the average, the average where that is all there is.
TRate DeclaredRate(AVFormatContext* format, AVStream* st, const char*& note) {
    const TRate guess = RateOf(av_guess_frame_rate(format, st, nullptr));
    const TRate average = RateOf(st->avg_frame_rate);
    note = SRateDeclared;
    if (guess.Valid() && average.Valid()) return SameRate(guess, average) ? CommonRate(guess) : TRate{};
    if (average.Valid()) {
        note = SRateAverage;
        return CommonRate(average);
    }
    return {};
}

// The pictures' display times from the index of a file that lists every one,
// and the end of the last; the times start at the first picture that decodes.
void PicturesFromIndex(AVFormatContext* format, AVStream* st, int64_t start, std::vector<TPictureTime>& pictures) {
    const int64_t size = format->pb ? avio_size(format->pb) : -1;
    const int count = avformat_index_get_entries_count(st);
    int64_t shift = NoTime;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || (e->flags & AVINDEX_DISCARD_FRAME)) continue;
        // What the file no longer holds (a cut or truncated file) is not there.
        if (size > 0 && e->pos + e->size > size) break;
        const int64_t t = ToUnits(e->timestamp, st->time_base);
        if (shift == NoTime) shift = start != NoTime ? start - t : 0;
        pictures.push_back({t + shift, 0, false});
    }
    // The last lasts as the stream's own length says; the others until the next.
    if (!pictures.empty() && st->duration != AV_NOPTS_VALUE && st->start_time != AV_NOPTS_VALUE) {
        const int64_t end = ToUnits(st->start_time + st->duration, st->time_base);
        const int64_t last = pictures.back().Time;
        const int64_t gap = pictures.size() > 1 ? last - pictures[pictures.size() - 2].Time : 0;
        if (end > last && (gap <= 0 || end - last <= 4 * gap)) pictures.back().Duration = end - last;
    }
}

// The video's output rate, length and picture timing from the pictures' times.
void LayOutPictures(TLavfStreamInfo& info, std::vector<TPictureTime> pictures, TRate declared,
                    const char* declaredNote, int64_t reorder) {
    for (TPictureTime& p : pictures) p.Time += (p.FromDts ? reorder : 0) - info.Origin;
    std::sort(pictures.begin(), pictures.end(), [](const TPictureTime& a, const TPictureTime& b) { return a.Time < b.Time; });
    // A picture that tells no duration lasts until the next, the last as long
    // as the one before it, or a frame of the declared rate. One known only by
    // its decoding time counts for the end alone: where it shows is a guess.
    std::vector<int64_t> times;
    times.reserve(pictures.size());
    int64_t end = NoTime;
    for (size_t i = 0; i < pictures.size(); ++i) {
        int64_t d = pictures[i].Duration;
        if (d <= 0 && i + 1 < pictures.size()) d = pictures[i + 1].Time - pictures[i].Time;
        if (d <= 0 && i > 0) d = pictures[i].Time - pictures[i - 1].Time;
        if (d <= 0) d = declared.Valid() ? TimeOfPosition(1, declared) : TimeOfPosition(1, RawStreamRate);
        if (!pictures[i].FromDts) times.push_back(pictures[i].Time);
        end = std::max(end, pictures[i].Time + d);
    }
    if (times.empty()) {
        info.Video.Rate = declared.Valid() ? declared : RawStreamRate;
        info.Length = 0;
        info.RateNote = declaredNote;
        return;
    }
    if (declared.Valid() && EveryPictureHasAFrame(times, declared)) {
        info.Video.Rate = declared;
        info.Length = std::max(PositionOfTime(end, declared), PositionOfTime(times.back(), declared) + 1);
        info.RateNote = declaredNote;
        return;
    }
    const TRateChoice choice = ChooseVariableRate(times, end);
    info.Video.Rate = choice.Rate;
    info.Length = choice.Length;
    std::string note;
    if (declared.Valid()) note = Format(SRateDeclaredDrops, Format("%.6g", declared.Value()).c_str());
    note += Format(choice.PicturesMoved ? SRateVariableMoved : SRateVariable, static_cast<long long>(times.size()),
                   static_cast<long long>(choice.PeakPictures));
    info.RateNote = note;
    if (choice.PicturesMoved) {
        info.Timing = TLavfPictureTiming::Scheduled;
        info.PictureTimes = std::move(times);
        info.PicturePositions = choice.Positions;
    }
}

}  // namespace

ELavfInterrupted::ELavfInterrupted() : ELavfError(Tr(SDecodingInterrupted), AVERROR_EXIT) {}

int32_t LavfErrorResult(int code) {
    if (code == AVERROR_INVALIDDATA) return VFW_E_UNKNOWN_FILE_TYPE;
    if (code == AVERROR_STREAM_NOT_FOUND || code == AVERROR_DECODER_NOT_FOUND) return VFW_E_UNSUPPORTED_STREAM;
    if (code == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    if (code < 0 && code > -4096) return HResultFromErrno(-code);
    return E_FAIL;
}

TRate TLavfStreamInfo::UnitRate() const {
    return Audio.SampleRate > 0 ? TRate{int64_t(Audio.SampleRate), 1} : Video.Rate;
}

namespace {

// What the video stream declares before its packets are looked at.
struct TVideoDeclaration {
    TRate Rate;
    const char* Note = SRateDeclared;
    bool FromIndex = false;  // the index lists every picture: their times come from it
};

// The video stream's picture size and turn, and what it declares.
TVideoDeclaration DescribeVideo(AVFormatContext* format, int index, bool raw, bool continuity, TLavfStreamInfo& video) {
    TVideoDeclaration declared;
    AVStream* st = format->streams[index];
    const AVCodecParameters* p = st->codecpar;
    video.Index = index;
    video.Video.Rotation = RotationOf(st);
    const bool turned = video.Video.Rotation == 90 || video.Video.Rotation == 270;
    video.Video.Width = turned ? p->height : p->width;
    video.Video.Height = turned ? p->width : p->height;
    declared.Rate = raw ? CommonRate(RateOf(st->r_frame_rate)) : DeclaredRate(format, st, declared.Note);
    // Until the pictures tell more, a frame lasts as declared (or a 25th of a second).
    video.Video.Rate = declared.Rate.Valid() ? declared.Rate : RawStreamRate;
    const int entries = avformat_index_get_entries_count(st);
    declared.FromIndex = !raw && !continuity && st->nb_frames > 0 && entries >= st->nb_frames;
    return declared;
}

// Time zero: the earlier of the first picture (that of a raw stream counts
// none) and the first sample.
int64_t TimeZero(const TProbeScan& scan, bool video, int64_t audioStart) {
    int64_t zero = NoTime;
    if (video) {
        zero = scan.VideoStart;
        if (zero == NoTime)
            for (const TPictureTime& p : scan.Pictures) zero = zero == NoTime ? p.Time : std::min(zero, p.Time);
    }
    if (audioStart != NoTime) zero = zero == NoTime ? audioStart : std::min(zero, audioStart);
    return zero == NoTime ? 0 : zero;
}

// The video's rate, length and timing: a raw stream's counted pictures, else
// the pictures' times.
void TimeVideo(AVFormatContext* format, TLavfStreamInfo& video, const TVideoDeclaration& declared, bool raw,
               TProbeScan& scan) {
    if (raw) {
        video.Timing = TLavfPictureTiming::Counted;
        video.Video.Rate = declared.Rate.Valid() ? declared.Rate : RawStreamRate;
        video.Length = scan.PacketPictures;
        video.RateNote = Format(declared.Rate.Valid() ? SRateCounted : SRateCountedAssumed,
                                static_cast<long long>(scan.PacketPictures));
    } else {
        AVStream* st = format->streams[video.Index];
        std::vector<TPictureTime> pictures;
        if (declared.FromIndex)
            PicturesFromIndex(format, st, scan.VideoStart, pictures);
        else
            pictures = std::move(scan.Pictures);
        // Pictures known only by their decoding time show as late as the first did.
        const int64_t reorder = scan.VideoStart != NoTime && scan.FirstVideoDts != NoTime
                                    ? std::max<int64_t>(0, scan.VideoStart - scan.FirstVideoDts)
                                    : 0;
        LayOutPictures(video, std::move(pictures), declared.Rate, declared.Note, reorder);
    }
    video.Duration = double(video.Length) * double(video.Video.Rate.Den) / double(video.Video.Rate.Num);
}

// The audio's length: up to where the last decoded samples end; counted
// where nothing tells the time.
void TimeAudio(const AVStream* st, TLavfStreamInfo& audio, const TAudioSpan& span, int64_t samples, int64_t zero) {
    const TRate rate{int64_t(audio.Audio.SampleRate), 1};
    const int64_t lead = span.First != NoTime ? PositionOfTime(span.First - zero, rate) : 0;
    int64_t length = span.End != NoTime ? PositionOfTime(span.End - zero, rate) : lead + samples;
    // Timestamps coarser than a sample (milliseconds) round the end either
    // way: one tick more, so that no decoded sample is cut.
    const AVRational tb = st->time_base;
    if (span.End != NoTime && int64_t(tb.num) * rate.Num > tb.den) length += (int64_t(tb.num) * rate.Num + tb.den - 1) / tb.den;
    audio.Length = std::max<int64_t>(0, length);
    audio.Duration = double(audio.Length) / double(audio.Audio.SampleRate);
}

}  // namespace

TLavfMediaFile::TLavfMediaFile(std::string path) : FPath(std::move(path)) {
    TFormatPtr format = OpenInput(FPath);
    FFormatName = format->iformat->name ? format->iformat->name : "";
    const int index[2] = {PickStream(format.get(), AVMEDIA_TYPE_VIDEO, &UsableVideo),
                          PickStream(format.get(), AVMEDIA_TYPE_AUDIO, &UsableAudio)};
    if (index[0] < 0 && index[1] < 0) throw ELavfError(Tr(SNoMediaStream), AVERROR_STREAM_NOT_FOUND);
    TLavfStreamInfo* info[2] = {&FVideo, &FAudio};

    const bool raw = index[0] >= 0 && IsRawVideoDemuxer(format.get());
    const bool continuity = (format->iformat->flags & AVFMT_TS_DISCONT) != 0;
    TVideoDeclaration declared;
    if (index[0] >= 0) declared = DescribeVideo(format.get(), index[0], raw, continuity, FVideo);
    if (index[1] >= 0) {
        const AVCodecParameters* p = format->streams[index[1]]->codecpar;
        FAudio.Index = index[1];
        FAudio.Audio = {static_cast<uint16_t>(p->ch_layout.nb_channels), static_cast<uint32_t>(p->sample_rate),
                        OutputBitsFor(p)};
    }

    TProbeScan scan(format, index, info, continuity, declared.FromIndex);
    scan.Run();
    // Seek points are needed only where the clock restarts.
    for (TLavfStreamInfo* s : info)
        if (s->Offsets.empty()) s->SeekPoints.clear();

    // Where the audio's decoded samples begin and end.
    TAudioSpan audioSpan;
    if (index[1] >= 0) {
        const AVStream* st = format->streams[index[1]];
        const TAudioSpan first = DecodedAudioSpan(st, scan.AudioFirst);
        std::vector<TPacketPtr> last(std::make_move_iterator(scan.AudioLast.begin()),
                                     std::make_move_iterator(scan.AudioLast.end()));
        audioSpan = {first.First, last.empty() ? first.End : DecodedAudioSpan(st, last).End};
    }

    const int64_t zero = TimeZero(scan, index[0] >= 0 && !raw, audioSpan.First);
    FVideo.Origin = FAudio.Origin = zero;
    if (index[0] >= 0) TimeVideo(format.get(), FVideo, declared, raw, scan);
    if (index[1] >= 0) TimeAudio(format->streams[index[1]], FAudio, audioSpan, scan.AudioSamples, zero);
}

// ---- Pictures -------------------------------------------------------------------

// Turns decoded pictures into 24-bit rows: the scaler for the stream's
// format, matrix and range, and the turn of the display matrix.
class TPictureConverter {
public:
    explicit TPictureConverter(const TLavfVideoFormat& format) : FFormat(format) {}
    void Draw(const AVFrame* frame, uint8_t* top, ptrdiff_t pitch);

private:
    std::mutex FLock;
    TLavfVideoFormat FFormat;
    TFrameScaler FScaler;
    std::vector<uint8_t> FScratch;
};

void TPictureConverter::Draw(const AVFrame* f, uint8_t* top, ptrdiff_t pitch) {
    std::lock_guard<std::mutex> lock(FLock);
    const uint32_t stride = FFormat.RowBytes();
    const int32_t width = FFormat.Width, height = FFormat.Height;
    const uint32_t used = 3u * static_cast<uint32_t>(width);
    auto row = [&](int32_t y) { return top + ptrdiff_t(y) * pitch; };
    auto check = [](int ret) {
        if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
        if (ret < 0) throw ELavfError(Tr(SCannotConvert), ret);
    };
    if (FFormat.Rotation == 0) {
        check(FScaler.Convert(*f, AV_PIX_FMT_BGR24, width, height, top, pitch));
    } else {
        // A turned picture is scaled as it was coded, then turned row by row.
        const bool turned = FFormat.Rotation == 90 || FFormat.Rotation == 270;
        const int32_t sw = turned ? height : width, sh = turned ? width : height;  // before the turn
        const size_t scratchStride = 3 * size_t(sw);
        FScratch.resize(scratchStride * sh);
        check(FScaler.Convert(*f, AV_PIX_FMT_BGR24, sw, sh, FScratch.data(), ptrdiff_t(scratchStride)));
        const uint8_t* s = FScratch.data();
        auto pixel = [&](int32_t x, int32_t y) { return s + size_t(y) * scratchStride + size_t(x) * 3; };
        for (int32_t y = 0; y < height; ++y) {
            uint8_t* out = row(y);
            switch (FFormat.Rotation) {
                case 180:
                    for (int32_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, pixel(sw - 1 - x, sh - 1 - y), 3);
                    break;
                case 90:  // clockwise: the left column becomes the top row
                    for (int32_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, pixel(y, sh - 1 - x), 3);
                    break;
                default:  // 270
                    for (int32_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, pixel(sw - 1 - y, x), 3);
                    break;
            }
        }
    }
    if (used < stride)
        for (int32_t y = 0; y < height; ++y) std::memset(row(y) + used, 0, stride - used);
}

struct TLavfPicture::TImpl {
    TFramePtr Frame;
    std::shared_ptr<TPictureConverter> Converter;
};

TLavfPicture::TLavfPicture(std::unique_ptr<TImpl> impl) : F(std::move(impl)) {}
TLavfPicture::~TLavfPicture() = default;

void TLavfPicture::Draw(uint8_t* top, ptrdiff_t pitch) const { F->Converter->Draw(F->Frame.get(), top, pitch); }

// ---- Decoder -----------------------------------------------------------------------

struct TLavfStreamDecoder::TImpl {
    std::shared_ptr<const TLavfMediaFile> File;
    TLavfStreamKind Kind;
    const TLavfStreamInfo& Info;
    TFormatPtr Format;
    AVStream* Stream = nullptr;
    TCodecPtr Codec;
    TPacketPtr Packet = NewPacket();
    TFramePtr Frame = NewFrame();
    std::atomic<bool> Interrupted{false};
    std::atomic<uint64_t> Packets{0};

    // Demuxing and decoding.
    bool InputEnded = false;
    bool NeedKeyFrame = false;
    int64_t CurrentOffset = 0;  // of the continuous clock, for the packet last read
    int64_t PacketTime = NoTime;  // of the packet last read, from zero

    // Seeking: the target, how far before it the demuxer went, and whether
    // the first unit after the seek is still to be checked against it.
    int64_t Target = 0;
    int64_t Margin = 0;
    bool SeekAtStart = true;
    bool CheckFirst = false;
    bool Dropping = false;
    int64_t LastStop = 0;  // time of a frame that carries none

    // Pictures: the one decoded ahead of the one delivered (its frame says
    // where the delivered one ends), and, while seeking, the last one at or
    // before the target.
    struct TDecoded {
        TFramePtr Frame;
        int64_t Time = 0;
        int64_t Position = 0;
    };
    std::shared_ptr<TPictureConverter> Converter;
    TDecoded Ahead, Held;
    int64_t Ordinal = 0;  // counted timing: pictures decoded since the start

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

    TImpl(std::shared_ptr<const TLavfMediaFile> file, TLavfStreamKind kind)
        : File(std::move(file)), Kind(kind), Info(File->Stream(kind)) {
        if (Info.Index < 0) throw ELavfError(Tr(SNoMediaStream), AVERROR_STREAM_NOT_FOUND);
        SamplesPerUnit = std::max<uint32_t>(1024, Info.Audio.SampleRate / AudioUnitsPerSecond);
        if (kind == TLavfStreamKind::Video) Converter = std::make_shared<TPictureConverter>(Info.Video);
    }
    ~TImpl() { av_channel_layout_uninit(&SwrLayout); }

    static int InterruptCallback(void* self) { return static_cast<TImpl*>(self)->Interrupted.load() ? 1 : 0; }
    void CheckInterrupted() const {
        if (Interrupted) throw ELavfInterrupted();
    }
    void Reopen();
    void EnsureOpen() {
        if (!Codec) OpenCodec();
    }
    void OpenCodec();

    bool Feed();
    bool DecodeFrame();
    int64_t FrameTime() const;
    void SeekDemuxer(int64_t at);
    void Retry();
    bool MissedTarget();
    int64_t PicturePosition(int64_t time);
    bool DecodePicture(TDecoded& out);
    bool NextDecoded(TDecoded& current, TLavfUnit& unit);
    bool NextAudio(uint8_t* buffer, TLavfUnit& unit);
    bool DecodeAudio();
    size_t ConvertAudio();
    size_t PendingSamples() const { return (Pending.size() - PendingOffset) / Info.Audio.BlockAlign(); }
};

// The file opened again from its start with only our stream read: the one way
// back to the start that every demuxer takes (some find no packets after a
// seek to byte 0, a search by time can land past the first key frame).
void TLavfStreamDecoder::TImpl::Reopen() {
    const AVIOInterruptCB interrupt{&TImpl::InterruptCallback, this};
    Format.reset();
    try {
        Format = OpenInput(File->Path(), &interrupt);
    } catch (const ELavfError&) {
        CheckInterrupted();
        throw;
    }
    const AVMediaType type = Kind == TLavfStreamKind::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    if (unsigned(Info.Index) >= Format->nb_streams || Format->streams[Info.Index]->codecpar->codec_type != type)
        throw ELavfError(Tr(SCannotOpenMedia), AVERROR_STREAM_NOT_FOUND);
    DiscardAllBut(Format.get(), Info.Index);
    Stream = Format->streams[Info.Index];
    Ordinal = 0;
}

void TLavfStreamDecoder::TImpl::OpenCodec() {
    Reopen();
    const AVCodec* decoder = avcodec_find_decoder(Stream->codecpar->codec_id);
    if (!decoder) throw ELavfError(Tr(SCannotDecode), AVERROR_DECODER_NOT_FOUND);
    TCodecPtr codec(avcodec_alloc_context3(decoder));
    if (!codec) throw std::bad_alloc();
    int ret = avcodec_parameters_to_context(codec.get(), Stream->codecpar);
    if (ret < 0) Fail(SCannotDecode, ret);
    codec->pkt_timebase = Stream->time_base;
    if (Kind == TLavfStreamKind::Video) {
        codec->thread_count = ThreadsUpTo(MaxDecoderThreads);
        codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    ret = avcodec_open2(codec.get(), decoder, nullptr);
    if (ret < 0) Fail(SCannotDecode, ret);
    Codec = std::move(codec);
    SeekAtStart = true;
    NeedKeyFrame = Kind == TLavfStreamKind::Video;
}

// Hands the decoder the next packet of the stream, or the end of the input.
// False once the end has been handed over.
bool TLavfStreamDecoder::TImpl::Feed() {
    if (InputEnded) return false;
    int errors = 0;
    for (;;) {
        CheckInterrupted();
        int ret = av_read_frame(Format.get(), Packet.get());
        if (ret < 0) {
            CheckInterrupted();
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
            if (!Info.Offsets.empty()) {
                CurrentOffset = OffsetAt(Info.Offsets, Packet->pos);
                ShiftPacket(Packet.get(), CurrentOffset, Stream->time_base);
            }
            const int64_t ticks = Packet->pts != AV_NOPTS_VALUE ? Packet->pts : Packet->dts;
            if (ticks != AV_NOPTS_VALUE) PacketTime = ToUnits(ticks, Stream->time_base) - Info.Origin;
            ret = avcodec_send_packet(Codec.get(), Packet.get());
            ++Packets;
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
        CheckInterrupted();
        const int ret = avcodec_receive_frame(Codec.get(), Frame.get());
        if (ret >= 0) return true;
        if (ret == AVERROR_EOF) return false;
        if (ret == AVERROR(ENOMEM)) throw std::bad_alloc();
        if (ret == AVERROR(EAGAIN) && !Feed()) return false;
        // Any other failure lost one frame; decoding goes on.
    }
}

int64_t TLavfStreamDecoder::TImpl::FrameTime() const {
    const int64_t ts = FrameTicks(Frame.get());
    if (ts == AV_NOPTS_VALUE) return NoTime;
    return ToUnits(ts, Stream->time_base) - Info.Origin;
}

void TLavfStreamDecoder::TImpl::SeekDemuxer(int64_t at) {
    SeekAtStart = at <= 0 || Info.Timing == TLavfPictureTiming::Counted;
    const TLavfSeekPoint* point = nullptr;
    if (!SeekAtStart && !Info.SeekPoints.empty()) {
        // Timestamps restart: by the byte position of a point before the target.
        for (const TLavfSeekPoint& p : Info.SeekPoints)
            if (p.Time - Info.Origin <= at) point = &p;
        if (!point) SeekAtStart = true;
    }
    if (SeekAtStart) {
        Reopen();
    } else if (point) {
        const int ret = av_seek_frame(Format.get(), -1, point->Position, AVSEEK_FLAG_BYTE);
        if (ret < 0) Fail(SCannotSeek, ret);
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
    Ahead = {};
    Held = {};
    Pending.clear();
    PendingOffset = 0;
    HaveNextPosition = false;
    Swr.reset();  // a resampler keeps samples of before the seek
}

// The first unit after the seek lies beyond the target (the demuxer found no
// earlier key frame near it): go back further, twice as far each time.
void TLavfStreamDecoder::TImpl::Retry() {
    Margin = Margin ? Margin * 2 : LavfUnitsPerSecond;
    SeekDemuxer(Target - Margin);
}

// The stream ended before the first unit after a seek: the demuxer went past
// the last key frame; true when it has been sent further back.
bool TLavfStreamDecoder::TImpl::MissedTarget() {
    if (!CheckFirst || SeekAtStart) return false;
    Retry();
    return true;
}

int64_t TLavfStreamDecoder::TImpl::PicturePosition(int64_t time) {
    switch (Info.Timing) {
        case TLavfPictureTiming::Counted: return Ordinal++;
        case TLavfPictureTiming::Scheduled: {
            // The frame the rate choice gave the picture nearest this time.
            const std::vector<int64_t>& times = Info.PictureTimes;
            auto it = std::lower_bound(times.begin(), times.end(), time);
            if (it == times.end() || (it != times.begin() && time - *std::prev(it) < *it - time)) --it;
            return Info.PicturePositions[size_t(it - times.begin())];
        }
        case TLavfPictureTiming::Timestamps: break;
    }
    return PositionOfTime(time, Info.Video.Rate);
}

// The next picture that decodes, with its time and frame.
bool TLavfStreamDecoder::TImpl::DecodePicture(TDecoded& out) {
    if (!DecodeFrame()) return false;
    const int64_t period = Info.Video.FramePeriod();
    int64_t t = Info.Timing == TLavfPictureTiming::Counted ? TimeOfPosition(Ordinal, Info.Video.Rate) : FrameTime();
    if (t == NoTime) t = LastStop;
    LastStop = t + std::max<int64_t>(period, 1);
    out.Position = PicturePosition(t);
    out.Time = t;
    out.Frame = NewFrame();
    av_frame_move_ref(out.Frame.get(), Frame.get());
    return true;
}

// The next picture to deliver. After a seek: the last one whose frame lies at
// or before the target's, the same one reading in order would give.
bool TLavfStreamDecoder::TImpl::NextDecoded(TDecoded& current, TLavfUnit& unit) {
    EnsureOpen();
    const int64_t targetFrame = PositionOfTime(Target, Info.Video.Rate);
    while (Dropping) {
        TDecoded p;
        if (!DecodePicture(p)) {
            if (Held.Frame) {
                current = std::move(Held);
                Dropping = false;
                break;
            }
            if (MissedTarget()) continue;
            return false;
        }
        const bool first = CheckFirst;
        CheckFirst = false;
        if (p.Position <= targetFrame) {
            Held = std::move(p);
            continue;
        }
        if (Held.Frame) {
            current = std::move(Held);
            Ahead = std::move(p);
        } else if (SeekAtStart || !first) {
            current = std::move(p);
        } else {
            Retry();  // the picture in force lies before where the demuxer landed
            continue;
        }
        Dropping = false;
    }
    if (!current.Frame) {
        if (Ahead.Frame)
            current = std::move(Ahead);
        else if (!DecodePicture(current))
            return false;
    }
    if (!Ahead.Frame && !DecodePicture(Ahead)) Ahead = {};
    unit.Position = current.Position;
    unit.NextPosition = Ahead.Frame ? Ahead.Position : std::max(current.Position + 1, Info.Length);
    unit.Start = current.Time;
    unit.Stop = std::max(current.Time + 1, TimeOfPosition(unit.NextPosition, Info.Video.Rate));
    unit.Length = Info.Video.PictureBytes();
    return true;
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
    const TRate rate{int64_t(Info.Audio.SampleRate), 1};
    const int64_t tolerance = std::max<int64_t>(1, rate.Num / 100);
    const int64_t targetSample = PositionOfTime(Target, rate);
    for (;;) {
        if (!DecodeFrame()) {
            if (!MissedTarget()) return false;
            continue;
        }
        int64_t t = FrameTime();
        if (t == NoTime && !HaveNextPosition) t = PacketTime;
        int64_t position = t == NoTime ? NextPosition : PositionOfTime(t, rate);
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
    EnsureOpen();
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
    const TRate rate{int64_t(Info.Audio.SampleRate), 1};
    unit.Position = start;
    unit.NextPosition = start + filled;
    unit.Start = TimeOfPosition(start, rate);
    unit.Stop = TimeOfPosition(start + filled, rate);
    unit.Length = filled * block;
    return true;
}

TLavfStreamDecoder::TLavfStreamDecoder(std::shared_ptr<const TLavfMediaFile> file, TLavfStreamKind kind)
    : F(std::make_unique<TImpl>(std::move(file), kind)) {}

TLavfStreamDecoder::~TLavfStreamDecoder() = default;

uint32_t TLavfStreamDecoder::UnitSize() const {
    return F->Kind == TLavfStreamKind::Video ? F->Info.Video.PictureBytes()
                                             : F->SamplesPerUnit * F->Info.Audio.BlockAlign();
}

void TLavfStreamDecoder::Seek(int64_t target) {
    F->CheckInterrupted();
    F->EnsureOpen();
    F->Target = std::max<int64_t>(target, 0);
    F->Margin = 0;
    F->SeekDemuxer(F->Target);
}

bool TLavfStreamDecoder::Next(uint8_t* buffer, TLavfUnit& unit) {
    if (F->Kind == TLavfStreamKind::Audio) return F->NextAudio(buffer, unit);
    TImpl::TDecoded picture;
    if (!F->NextDecoded(picture, unit)) return false;
    const uint32_t stride = F->Info.Video.RowBytes();
    F->Converter->Draw(picture.Frame.get(), buffer + size_t(F->Info.Video.Height - 1) * stride, -ptrdiff_t(stride));
    return true;
}

bool TLavfStreamDecoder::NextPicture(std::shared_ptr<const TLavfPicture>& picture, TLavfUnit& unit) {
    if (F->Kind != TLavfStreamKind::Video) throw ELavfError(Tr(SCannotDecode), AVERROR(EINVAL));
    TImpl::TDecoded decoded;
    if (!F->NextDecoded(decoded, unit)) return false;
    auto impl = std::make_unique<TLavfPicture::TImpl>();
    impl->Frame = std::move(decoded.Frame);
    impl->Converter = F->Converter;
    picture.reset(new TLavfPicture(std::move(impl)));
    return true;
}

void TLavfStreamDecoder::Interrupt() { F->Interrupted = true; }
void TLavfStreamDecoder::Resume() { F->Interrupted = false; }
uint64_t TLavfStreamDecoder::Progress() const { return F->Packets.load(); }
