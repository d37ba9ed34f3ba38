// The sample-grabbing sink and its graph driver. TDSGetSample builds a
// playback graph for one stream of a file that ends in TGetSampleFilter, which
// accepts only RGB24 video or PCM audio, runs it, and queues the decoded
// samples that arrive on the graph's streaming thread; its caller takes them
// one at a time, looks at the next one, and seeks. The graph runs from the
// first request on, so that a stream nobody reads is never decoded.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/Messages.h"
#include "base/Sync.h"
#include "dshow/DirectShowFilter.h"
#include "dshow/DirectShowInputPin.h"

enum class TDSStreamKind : uint8_t { Video = 0, Audio = 1 };

// One decoded sample taken out of the graph. Owned by the queue until taken,
// then by the taker (TQueuedSamplePtr).
struct QueuedSample {
    BYTE* Block = nullptr;  // owned
    int32_t DataOffset = 0;
    int32_t DataLength = 0;
    int32_t Units = 0;  // frames (1) or sample frames
    int64_t StreamStart = 0;  // 100 ns from the start of the file
    int64_t StreamStop = 0;
    int64_t StartPosition = 0;  // frame or sample number
    int64_t StopPosition = 0;
    bool FirstAfterSeek = false;
    bool AtOrigin = false;
    // A picture the source left unconverted (owned reference), in place of a block.
    IDeferredPicture* Picture = nullptr;
    const BYTE* Data() const { return Block + DataOffset; }
};

// Frees the block (or the picture), then the record.
struct TQueuedSampleDisposer {
    void operator()(QueuedSample* sample) const;
};
using TQueuedSamplePtr = std::unique_ptr<QueuedSample, TQueuedSampleDisposer>;

using TSampleCallback = HRESULT (*)(void* context, IMediaSample* sample);
using TEndOfStreamCallback = HRESULT (*)(void* context);
using TNewSegmentCallback = HRESULT (*)(void* context);

class TGetSampleFilter;

class TGetSampleInputPin : public TDirectShowInputPin {
public:
    explicit TGetSampleInputPin(TGetSampleFilter* filter);

    bool AcceptsType(const AM_MEDIA_TYPE& type) override;
    HRESULT AfterConnect() override;
    HRESULT BeforeDisconnect() override;
    HRESULT ReceiveSample(IMediaSample* sample) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

private:
    TGetSampleFilter* FOwner;
};

class TGetSampleFilter : public TFilterClass<TGetSampleFilter> {
public:
    static CLSID ClassIdentifier() { return MakeGUID("D05C7669-1408-48B1-8AFA-AD6935659403"); }
    static std::string ClassDisplayName() { return "GetSample"; }

    explicit TGetSampleFilter(TDSStreamKind kind = TDSStreamKind::Video) : FStreamKind(kind) {}
    ~TGetSampleFilter() override;
    void Initialize() override;

    // The graph manager's position and seeking requests go on to the
    // upstream filter through the connected input pin.
    HRESULT QueryInterface(REFIID iid, void** object) override;

    virtual bool AcceptsType(const AM_MEDIA_TYPE& type);
    virtual void TakeConnectionType(const AM_MEDIA_TYPE& type);
    virtual void DropConnectionType();

    void SetSampleCallback(TSampleCallback callback, void* context);
    void SetEndOfStreamCallback(TEndOfStreamCallback callback, void* context);
    // Told when the upstream pin starts a new segment (after a seek).
    void SetNewSegmentCallback(TNewSegmentCallback callback, void* context);
    HRESULT CallSampleCallback(IMediaSample* sample);
    HRESULT CallEndOfStreamCallback();
    HRESULT CallNewSegmentCallback();

    TDSStreamKind StreamKind() const { return FStreamKind; }
    TGetSampleInputPin* InputPin() const { return FInputPin; }
    long double Rate() const { return FRate; }
    bool RateAssumed() const { return FRateAssumed; }
    // A BITMAPINFOHEADER (video) or WAVEFORMATEX (audio); empty before a connection.
    const std::vector<BYTE>& Format() const { return FFormat; }
    uint32_t BlockAlign() const { return FBlockAlign; }

private:
    TDSStreamKind FStreamKind;
    TSampleCallback FOnSample = nullptr;
    void* FOnSampleContext = nullptr;
    TEndOfStreamCallback FOnEndOfStream = nullptr;
    void* FOnEndOfStreamContext = nullptr;
    TNewSegmentCallback FOnNewSegment = nullptr;
    void* FOnNewSegmentContext = nullptr;
    TGetSampleInputPin* FInputPin = nullptr;
    AM_MEDIA_TYPE FConnectionType{};
    long double FRate = 0;
    bool FRateAssumed = false;
    std::vector<BYTE> FFormat;
    uint32_t FBlockAlign = 0;
};

class TDSGetSample {
public:
    // Builds and runs the graph; raises EDSGetSampleError (or EIntfCastError)
    // and leaves nothing behind when it cannot.
    TDSGetSample(const std::string& fileName, TDSStreamKind kind, int32_t queueSize);
    ~TDSGetSample();
    TDSGetSample(const TDSGetSample&) = delete;
    TDSGetSample& operator=(const TDSGetSample&) = delete;

    // The next record, or null at the end of the stream.
    TQueuedSamplePtr NextSample();
    // The first record still queued (left there, owned by the queue until the
    // next NextSample, Seek or ClearQueue), or null at the end.
    QueuedSample* PeekSample();
    // position: a frame or sample number.
    void Seek(int64_t position);
    void ClearQueue();

    int64_t StreamLength() const { return FStreamLength; }
    long double StreamRate() const { return FStreamRate; }
    // The rate as an exact fraction: the source's own when it tells one.
    int64_t StreamRateNumerator() const { return FRateNumerator; }
    int64_t StreamRateDenominator() const { return FRateDenominator; }
    // How the source chose the rate; empty when it does not say.
    const std::string& RateNote() const { return FRateNote; }
    bool RateAssumed() const { return FRateAssumed; }
    const BYTE* StreamFormat() const { return FStreamFormat; }
    uint32_t StreamBlockAlign() const { return FStreamBlockAlign; }

    // How long NextSample, PeekSample and Seek wait for a graph that makes no
    // progress (decodes no packet, delivers no sample) before they fail.
    static constexpr uint32_t DefaultWaitLimitMs = 10'000;
    void SetWaitLimit(uint32_t milliseconds) { FWaitLimitMs = milliseconds; }
    // The limit drivers made from now on start with (tests shorten it).
    static void SetDefaultWaitLimit(uint32_t milliseconds);
    // From any thread: every wait of the driver, and every later request,
    // fails at once (the file is being closed).
    void Abort();
    // What the graph has done so far (packets decoded, samples delivered):
    // grows while it makes progress, stays 0 until the first request.
    uint64_t Progress() const;

    // The sink's callbacks, on the graph's streaming thread.
    static HRESULT SampleArrived(void* context, IMediaSample* sample);
    static HRESULT StreamEnded(void* context);
    static HRESULT SegmentStarted(void* context);

private:
    HRESULT OnSample(IMediaSample* sample);
    HRESULT OnEndOfStream();
    HRESULT OnNewSegment();
    bool AdmitSample(IMediaSample* sample, bool& wasSeeking);
    void TakeSampleData(QueuedSample& record, IMediaSample* sample) const;
    bool StampPositions(QueuedSample& record, IMediaSample* sample) const;
    // The first record once there is one: left in the queue, or moved to taken.
    QueuedSample* AwaitFirst(TQueuedSamplePtr* taken);
    void BuildGraph(const std::string& fileName, TDSStreamKind kind);
    void EnsureRunning();
    void Shutdown();

    // Two threads meet here: the caller's (NextSample, PeekSample, Seek: one
    // at a time, as the reader's handle lock has them) and the graph's
    // streaming thread (the callbacks). FLock guards what both touch; the
    // streaming thread waits for room on FDeliverEvent, the caller for
    // records on FDataEvent, both without the lock.
    mutable TCriticalSection FLock;
    TAutoResetEvent FDeliverEvent;
    TAutoResetEvent FDataEvent;

    // Under FLock.
    std::deque<TQueuedSamplePtr> FQueue;  // null: the end of the stream
    long double FSeekPosition = 0;  // seconds; stream times count from here
    bool FEndReached = false;
    bool FSeeking = false;
    bool FDiscontinuitySeen = false;
    bool FNewSegmentSeen = false;  // since the seek began
    bool FFirstAfterSeek = true;
    int64_t FOrigin = 0;
    bool FClosing = false;
    uint64_t FArrived = 0;  // samples the sink was handed

    // Set while the graph is built, read-only after (by both threads).
    uint32_t FCapacity;
    TComPtr<IGraphBuilder> FGraph;
    TComPtr<IMediaControl> FMediaControl;
    TComPtr<IMediaPosition> FMediaPosition;
    TGetSampleFilter* FSink = nullptr;  // owned: one reference held, deleted by Shutdown
    TComPtr<IStreamTimeline> FTimeline;  // the source pin's, when it has one
    const BYTE* FStreamFormat = nullptr;
    int64_t FStreamLength = 0;
    double FDuration = 0;
    long double FStreamRate = 0;
    int64_t FRateNumerator = 0;
    int64_t FRateDenominator = 1;
    std::string FRateNote;
    bool FRateAssumed = false;
    uint32_t FStreamBlockAlign = 0;

    // The caller's thread only.
    bool FRunning = false;
    uint32_t FWaitLimitMs;
};

// Texts of the driver's failures.
inline constexpr const char* SDSCannotHandleFile = KOMRI_TEXT("このファイルは扱えません");
inline constexpr const char* SDSErrorOccurred = KOMRI_TEXT("エラーが発生しました");
inline constexpr const char* SDSGraphStalled = KOMRI_TEXT("デコードが進まなくなりました");
