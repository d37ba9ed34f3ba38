#include "readers/DirectShowReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/Messages.h"
#include "base/Sync.h"
#include "base/System.h"
#include "dshow/DSFilter_GetSample.h"

namespace {

constexpr const char* SNoStreamInFile = KOMRI_TEXT("ファイルにストリームが一つもありません");

class TKMData_DirectShow : public TKMReaderData {
public:
    explicit TKMData_DirectShow(const char* fileName);
    ~TKMData_DirectShow() override;

    uint32_t Streams() const override { return FStreams; }
    void QueryVideoInfo(VideoStreamInfoRecord& info) override;
    void QueryAudioInfo(AudioStreamInfoRecord& info) override;
    uint32_t ReadVideo(VideoReadRequest& request, const ReadOptionsRecord* options) override;
    uint32_t ReadAudio(AudioReadRequest& request, const ReadOptionsRecord* options) override;

    // The drivers' queues are not looked further ahead than this: a video
    // frame more than this many frames past the next record is sought.
    static constexpr int64_t VideoLookAheadFrames = 10;

private:
    bool Seeks(const QueuedSample* current, const QueuedSample* next, int64_t target, int64_t lastTarget,
               int64_t lookAhead) const;
    void CopyPicture(const QueuedSample* record, VideoReadRequest& request) const;

    // Set by the constructor, read-only after.
    std::string FFileName;
    uint32_t FStreams = 0;
    std::unique_ptr<TDSGetSample> FVideoDriver;
    const BITMAPINFOHEADER* FVideoFormat = nullptr;  // the video driver's
    std::unique_ptr<TDSGetSample> FAudioDriver;
    const WAVEFORMATEX* FAudioFormat = nullptr;  // the audio driver's
    uint8_t FSilence = 0;

    // One read at a time: FHandleLock guards the records in hand, the seek
    // targets and every request to the drivers. The destructor aborts the
    // drivers without it, then waits for it: a read in progress fails and leaves.
    TCriticalSection FHandleLock;
    TQueuedSamplePtr FVideoRecord;
    int64_t FLastVideoSeekTarget = 0;
    TQueuedSamplePtr FAudioRecord;
    int64_t FLastAudioSeekTarget = 0;
};

using TLock = std::lock_guard<TCriticalSection>;

constexpr int32_t DriverQueueSize = 2;
constexpr uint32_t VideoRateScale = 1'000'000;

// A driver for the stream, or none when the file has no such stream the graph can use.
std::unique_ptr<TDSGetSample> TryDriver(const char* fileName, TDSStreamKind kind) {
    try {
        return std::make_unique<TDSGetSample>(fileName, kind, DriverQueueSize);
    } catch (const std::exception& e) {
        DebugTrace("no %s stream: %s", kind == TDSStreamKind::Video ? "video" : "audio", e.what());
        return nullptr;
    }
}

std::unique_ptr<TKMReaderData> OpenDirectShow(const char* fileName) {
    return std::make_unique<TKMData_DirectShow>(fileName);
}

// The rate notes of the open files, by name, with the count of handles on each.
struct TRateNote {
    std::string Text;
    int Handles = 0;
};
std::mutex& RateNoteLock() {
    static std::mutex lock;
    return lock;
}
std::map<std::string, TRateNote>& RateNotes() {
    static std::map<std::string, TRateNote> notes;
    return notes;
}

}  // namespace

std::string DirectShowRateNote(const std::string& fileName) {
    std::lock_guard<std::mutex> lock(RateNoteLock());
    auto found = RateNotes().find(fileName);
    return found == RateNotes().end() ? std::string() : found->second.Text;
}

TKMData_DirectShow::TKMData_DirectShow(const char* fileName) : FFileName(fileName) {
    FVideoDriver = TryDriver(fileName, TDSStreamKind::Video);
    if (FVideoDriver) {
        FVideoFormat = reinterpret_cast<const BITMAPINFOHEADER*>(FVideoDriver->StreamFormat());
        FStreams |= KM_STREAM_VIDEO;
        std::lock_guard<std::mutex> lock(RateNoteLock());
        TRateNote& note = RateNotes()[FFileName];
        note.Text = FVideoDriver->RateNote();
        ++note.Handles;
    }
    FAudioDriver = TryDriver(fileName, TDSStreamKind::Audio);
    if (FAudioDriver) {
        FAudioFormat = reinterpret_cast<const WAVEFORMATEX*>(FAudioDriver->StreamFormat());
        FSilence = FAudioFormat->wBitsPerSample > 8 ? 0 : 128;
        FStreams |= KM_STREAM_AUDIO;
    }
    if (FStreams == 0) throw ETempError(Tr(SNoStreamInFile));
}

TKMData_DirectShow::~TKMData_DirectShow() {
    if (FVideoDriver) {
        std::lock_guard<std::mutex> lock(RateNoteLock());
        auto found = RateNotes().find(FFileName);
        if (found != RateNotes().end() && --found->second.Handles <= 0) RateNotes().erase(found);
    }
    // A read still waiting in a driver fails at once; the state goes once it has left.
    if (FVideoDriver) FVideoDriver->Abort();
    if (FAudioDriver) FAudioDriver->Abort();
    { TLock lock(FHandleLock); }
    FVideoRecord.reset();
    FVideoDriver.reset();
    FAudioRecord.reset();
    FAudioDriver.reset();
}

void TKMData_DirectShow::QueryVideoInfo(VideoStreamInfoRecord& info) {
    // The exact fraction when it fits the record, else frames per million seconds.
    const int64_t numerator = FVideoDriver->StreamRateNumerator(), denominator = FVideoDriver->StreamRateDenominator();
    info.Length = static_cast<uint64_t>(FVideoDriver->StreamLength());
    if (numerator > 0 && denominator > 0 && numerator <= UINT32_MAX && denominator <= UINT32_MAX) {
        info.Rate = static_cast<uint32_t>(numerator);
        info.Scale = static_cast<uint32_t>(denominator);
    } else {
        const long double rate = FVideoDriver->StreamRate() * VideoRateScale;
        if (!(rate >= 0) || rate >= static_cast<long double>(std::numeric_limits<int64_t>::max()))
            throw ETempError(Tr(SNoStreamInFile));
        info.Rate = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(rate)));
        info.Scale = VideoRateScale;
    }
    info.Width = static_cast<uint32_t>(FVideoFormat->biWidth);
    info.Height = PictureRows(*FVideoFormat);
    info.BitCount = 24;
}

void TKMData_DirectShow::QueryAudioInfo(AudioStreamInfoRecord& info) {
    info.Length = static_cast<uint64_t>(FAudioDriver->StreamLength());
    info.Rate = FAudioFormat->nSamplesPerSec;
    info.Scale = 1;
    info.Channels = FAudioFormat->nChannels;
    info.BitsPerSample = FAudioFormat->wBitsPerSample;
    info.BlockAlign = FAudioFormat->nBlockAlign;
}

// Whether the record in hand cannot lead to the target: it lies after it (and
// is neither the stream's first nor the first after a seek at or before it),
// or the target lies well beyond the next record.
bool TKMData_DirectShow::Seeks(const QueuedSample* current, const QueuedSample* next, int64_t target,
                               int64_t lastTarget, int64_t lookAhead) const {
    if (!current) return true;
    const bool startingPoint = target >= current->StartPosition || current->AtOrigin ||
                               (current->FirstAfterSeek && target >= lastTarget);
    if (!startingPoint) return true;
    return next && next->StartPosition + lookAhead < target;
}

uint32_t TKMData_DirectShow::ReadVideo(VideoReadRequest& request, const ReadOptionsRecord*) {
    const int64_t target = static_cast<int64_t>(request.FrameNumber);
    if (target < 0 || target >= FVideoDriver->StreamLength()) return KM_E_FAIL;
    if (!request.Buffer || request.Pitch == 0) return KM_E_FAIL;

    TLock lock(FHandleLock);
    TDSGetSample& driver = *FVideoDriver;
    if (!FVideoRecord) FVideoRecord = driver.NextSample();
    if (Seeks(FVideoRecord.get(), driver.PeekSample(), target, FLastVideoSeekTarget, VideoLookAheadFrames)) {
        FVideoRecord.reset();
        FLastVideoSeekTarget = target;
        driver.Seek(target);
    }
    // The record that shows the frame: the last one starting at or before it.
    const QueuedSample* chosen = nullptr;
    for (;;) {
        if (!FVideoRecord) FVideoRecord = driver.NextSample();
        if (!FVideoRecord) break;  // the end: a black frame
        const QueuedSample* next = driver.PeekSample();
        if (!next || ((FVideoRecord->FirstAfterSeek || target >= FVideoRecord->StartPosition) &&
                      target < next->StartPosition)) {
            chosen = FVideoRecord.get();
            break;
        }
        FVideoRecord.reset();
    }
    CopyPicture(chosen, request);
    return 0;
}

// Rows from the top of the picture, each with the full source stride; a
// bottom-up source is read from its last row. Without a record, black. A
// picture the graph left unconverted is converted straight into the rows.
void TKMData_DirectShow::CopyPicture(const QueuedSample* record, VideoReadRequest& request) const {
    if (record && record->Picture) {
        if (FAILED(record->Picture->Draw(static_cast<BYTE*>(request.Buffer), request.Pitch)))
            throw ETempError(Tr(SNoStreamInFile));
        return;
    }
    const int32_t h = FVideoFormat->biHeight;
    const size_t stride = RowBytes(*FVideoFormat);
    const int64_t rows = PictureRows(h);
    auto* buffer = static_cast<uint8_t*>(request.Buffer);
    const size_t available = record ? static_cast<size_t>(std::max(record->DataLength, 0)) : 0;
    for (int64_t r = 0; r < rows; ++r) {
        uint8_t* row = buffer + static_cast<ptrdiff_t>(r) * request.Pitch;
        const size_t from = static_cast<size_t>(h > 0 ? h - 1 - r : r) * stride;
        // A record shorter than its picture gives black where it ends.
        const size_t n = from < available ? std::min(stride, available - from) : 0;
        if (n > 0) std::memcpy(row, record->Data() + from, n);
        if (n < stride) std::memset(row + n, 0, stride - n);
    }
}

uint32_t TKMData_DirectShow::ReadAudio(AudioReadRequest& request, const ReadOptionsRecord*) {
    if (!request.Buffer || request.BufferSize == 0) return KM_E_FAIL;
    request.SamplesRead = 0;
    const int64_t length = FAudioDriver->StreamLength();
    const int64_t target = static_cast<int64_t>(request.SamplePosition);
    const int64_t wanted = static_cast<int32_t>(request.SampleCount);
    if (target < 0 || target >= length || wanted <= 0) return 0;

    TLock lock(FHandleLock);
    TDSGetSample& driver = *FAudioDriver;
    const int64_t rate = FAudioFormat->nSamplesPerSec;
    const int64_t block = FAudioFormat->nBlockAlign;
    if (block <= 0) return KM_E_FAIL;
    if (!FAudioRecord) FAudioRecord = driver.NextSample();
    if (Seeks(FAudioRecord.get(), driver.PeekSample(), target, FLastAudioSeekTarget, rate / 4)) {
        FAudioRecord.reset();
        // An eighth of a second early, so that the target is surely reached.
        const int64_t seekTarget = std::max<int64_t>(0, target - rate / 8);
        FLastAudioSeekTarget = seekTarget;
        driver.Seek(seekTarget);
    }

    auto* buffer = static_cast<uint8_t*>(request.Buffer);
    int64_t position = target;
    int64_t written = 0;
    int64_t samplesRead = 0;
    while (samplesRead < wanted && written < request.BufferSize) {
        int64_t available = 0;
        const BYTE* source = nullptr;  // null: silence
        if (!FAudioRecord) FAudioRecord = driver.NextSample();
        if (FAudioRecord) {
            const int64_t start = FAudioRecord->StartPosition;
            const int64_t units = FAudioRecord->Units;
            if (position < start) {
                available = start - position;  // a gap before the record
            } else if (position < start + units) {
                available = start + units - position;
                source = FAudioRecord->Data() + (position - start) * block;
            } else if (!driver.PeekSample()) {
                available = length - position;  // after the last record
            } else {
                FAudioRecord.reset();
                continue;
            }
        }
        int64_t n = std::min(length - position, available);
        n = std::min((static_cast<int64_t>(request.BufferSize) - written) / block, n);
        // Never more than asked for, though the buffer may hold more.
        n = std::min(wanted - samplesRead, n);
        if (n <= 0) break;
        if (source)
            std::memcpy(buffer + written, source, static_cast<size_t>(n * block));
        else
            std::memset(buffer + written, FSilence, static_cast<size_t>(n * block));
        samplesRead += n;
        position += n;
        written += n * block;
    }
    request.SamplesRead = static_cast<uint32_t>(samplesRead);
    return 0;
}

const TBuiltinReaderDesc DirectShowReaderDesc = {
    .Name = "DSHOW",
    .Priority = -2,
    .StreamTypes = KM_STREAM_VIDEO | KM_STREAM_AUDIO,
    .Description = "DirectShow Multimedia File Reader",
    .FileFilter = "Compatible types(*.avi;*.mpg;*.mpeg;*.qt;*.mov;*.asf)|*.avi;*.mpg;*.mpeg;*.qt;*.mov;*.asf",
    .Open = &OpenDirectShow,
    .HasFuncEx = false,
    .FuncExGivesGetPluginFunc = false,
};
