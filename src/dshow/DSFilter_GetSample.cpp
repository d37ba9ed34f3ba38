#include "dshow/DSFilter_GetSample.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/CodePage.h"
#include "base/Exceptions.h"
#include "base/Messages.h"
#include "base/System.h"
#include "dshow/MediaSample.h"
#include "platform/graph/MediaTimeline.h"

namespace {

using TLock = std::lock_guard<TCriticalSection>;

constexpr long double UnitsPerSecond = 10'000'000.0L;  // REFERENCE_TIME units
constexpr long double AssumedFrameRate = 30.0L;
// How often a wait looks at whether the graph still makes progress.
constexpr uint32_t ProgressCheckMs = 50;
std::atomic<uint32_t> InitialWaitLimitMs{TDSGetSample::DefaultWaitLimitMs};

// Filter class registered with the COM class table from start-up on.
const bool GetSampleClassRegistered = [] {
    RegisterFilterClass<TGetSampleFilter>();
    return true;
}();

template <class T>
T ReadRecord(const AM_MEDIA_TYPE& type) {
    T record{};
    std::memcpy(&record, type.pbFormat, std::min<size_t>(sizeof record, type.cbFormat));
    return record;
}

// trunc(x + 0.49999): a time in units of the rate rounded to a frame or sample number.
int64_t RoundedPosition(long double units) { return static_cast<int64_t>(std::trunc(units + 0.49999L)); }

}  // namespace

void TQueuedSampleDisposer::operator()(QueuedSample* sample) const {
    TMediaSample::FreeBlock(sample->Block);
    if (sample->Picture) sample->Picture->Release();
    delete sample;
}

// ---- Sink pin -----------------------------------------------------------------

TGetSampleInputPin::TGetSampleInputPin(TGetSampleFilter* filter) : TDirectShowInputPin(filter, "Input"), FOwner(filter) {}

bool TGetSampleInputPin::AcceptsType(const AM_MEDIA_TYPE& type) { return FOwner->AcceptsType(type); }

HRESULT TGetSampleInputPin::AfterConnect() {
    const HRESULT hr = TDirectShowInputPin::AfterConnect();
    if (FAILED(hr)) return hr;
    std::lock_guard<TCriticalSection> lock(Filter()->FilterLock());
    FOwner->TakeConnectionType(ConnectionType());
    return S_OK;
}

HRESULT TGetSampleInputPin::BeforeDisconnect() {
    FOwner->DropConnectionType();
    return TDirectShowInputPin::BeforeDisconnect();
}

HRESULT TGetSampleInputPin::ReceiveSample(IMediaSample* sample) {
    HRESULT hr;
    try {
        hr = FOwner->CallSampleCallback(sample);
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        EndOfStream();
        FOwner->NotifyEvent(EC_ERRORABORT, hr, 0);
    }
    return hr;
}

HRESULT TGetSampleInputPin::EndOfStream() {
    try {
        return FOwner->CallEndOfStreamCallback();
    } catch (...) {
        return E_FAIL;
    }
}

// The driver follows positions through its own seeks, not through these; a
// new segment only tells it that what ends from now on is the new segment.
HRESULT TGetSampleInputPin::BeginFlush() { return S_OK; }
HRESULT TGetSampleInputPin::EndFlush() { return S_OK; }
HRESULT TGetSampleInputPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) {
    try {
        return FOwner->CallNewSegmentCallback();
    } catch (...) {
        return E_FAIL;
    }
}

// ---- Sink filter ----------------------------------------------------------------

void TGetSampleFilter::Initialize() {
    TFilterClass::Initialize();
    FInputPin = new TGetSampleInputPin(this);
}

TGetSampleFilter::~TGetSampleFilter() {
    // The pin calls back into this filter: it goes first.
    DestroyPins();
    OutputDebugStringA("Quit");
    FFormat.clear();
    ClearMediaType(FConnectionType);
}

HRESULT TGetSampleFilter::QueryInterface(REFIID iid, void** object) {
    const HRESULT hr = TFilterClass::QueryInterface(iid, object);
    if (hr != E_NOINTERFACE || !(iid == IID_IMediaPosition || iid == IID_IMediaSeeking) || !FInputPin) return hr;
    const TComPtr<IPin> upstream = FInputPin->ConnectedPin();
    return upstream ? upstream->QueryInterface(iid, object) : hr;
}

// The upstream pin proposes, the sink only judges. A format block shorter than
// its header is refused: nothing would say what the samples hold.
bool TGetSampleFilter::AcceptsType(const AM_MEDIA_TYPE& type) {
    switch (FStreamKind) {
        case TDSStreamKind::Video:
            if (!(type.majortype == MEDIATYPE_Video && type.subtype == MEDIASUBTYPE_RGB24)) return false;
            if (type.formattype == FORMAT_VideoInfo) return type.pbFormat && type.cbFormat >= sizeof(VIDEOINFOHEADER);
            if (type.formattype == FORMAT_VideoInfo2) return type.pbFormat && type.cbFormat >= sizeof(VIDEOINFOHEADER2);
            return false;
        case TDSStreamKind::Audio:
            return type.majortype == MEDIATYPE_Audio && type.subtype == MEDIASUBTYPE_PCM &&
                   type.formattype == FORMAT_WaveFormatEx && type.pbFormat && type.cbFormat >= sizeof(PCMWAVEFORMAT);
    }
    return false;
}

void TGetSampleFilter::TakeConnectionType(const AM_MEDIA_TYPE& type) {
    AssignMediaType(&type, FConnectionType);
    if (type.majortype == MEDIATYPE_Video) {
        VIDEOINFOHEADER header;
        if (type.formattype == FORMAT_VideoInfo2) {
            const VIDEOINFOHEADER2 second = ReadRecord<VIDEOINFOHEADER2>(type);
            header.rcSource = second.rcSource;
            header.rcTarget = second.rcTarget;
            header.dwBitRate = second.dwBitRate;
            header.dwBitErrorRate = second.dwBitErrorRate;
            header.AvgTimePerFrame = second.AvgTimePerFrame;
            header.bmiHeader = second.bmiHeader;
        } else {
            header = ReadRecord<VIDEOINFOHEADER>(type);
        }
        if (header.AvgTimePerFrame == 0) {
            FRate = AssumedFrameRate;
            FRateAssumed = true;
        } else {
            FRate = UnitsPerSecond / static_cast<long double>(header.AvgTimePerFrame);
            FRateAssumed = false;
        }
        FBlockAlign = 0;
        FFormat.assign(reinterpret_cast<const BYTE*>(&header.bmiHeader),
                       reinterpret_cast<const BYTE*>(&header.bmiHeader) + sizeof(BITMAPINFOHEADER));
    } else if (type.majortype == MEDIATYPE_Audio) {
        const WAVEFORMATEX format = ReadRecord<WAVEFORMATEX>(type);
        FRate = format.nSamplesPerSec;
        FBlockAlign = format.nBlockAlign;
        FFormat.assign(reinterpret_cast<const BYTE*>(&format), reinterpret_cast<const BYTE*>(&format) + sizeof format);
    }
}

void TGetSampleFilter::DropConnectionType() { ClearMediaType(FConnectionType); }

void TGetSampleFilter::SetSampleCallback(TSampleCallback callback, void* context) {
    TLock lock(FilterLock());
    FOnSample = callback;
    FOnSampleContext = context;
}

void TGetSampleFilter::SetEndOfStreamCallback(TEndOfStreamCallback callback, void* context) {
    TLock lock(FilterLock());
    FOnEndOfStream = callback;
    FOnEndOfStreamContext = context;
}

// A sink without a driver takes its samples and keeps nothing.
HRESULT TGetSampleFilter::CallSampleCallback(IMediaSample* sample) {
    return FOnSample ? FOnSample(FOnSampleContext, sample) : S_OK;
}

HRESULT TGetSampleFilter::CallEndOfStreamCallback() {
    return FOnEndOfStream ? FOnEndOfStream(FOnEndOfStreamContext) : S_OK;
}

void TGetSampleFilter::SetNewSegmentCallback(TNewSegmentCallback callback, void* context) {
    TLock lock(FilterLock());
    FOnNewSegment = callback;
    FOnNewSegmentContext = context;
}

HRESULT TGetSampleFilter::CallNewSegmentCallback() {
    return FOnNewSegment ? FOnNewSegment(FOnNewSegmentContext) : S_OK;
}

// ---- Graph driver ------------------------------------------------------------------

void TDSGetSample::SetDefaultWaitLimit(uint32_t milliseconds) { InitialWaitLimitMs = milliseconds; }

TDSGetSample::TDSGetSample(const std::string& fileName, TDSStreamKind kind, int32_t queueSize)
    : FCapacity(static_cast<uint32_t>(std::max<int32_t>(queueSize, 2))), FWaitLimitMs(InitialWaitLimitMs) {
    CoInitialize(nullptr);
    FDeliverEvent.SetEvent();
    try {
        BuildGraph(fileName, kind);
    } catch (...) {
        Shutdown();
        throw;
    }
}

TDSGetSample::~TDSGetSample() { Shutdown(); }

void TDSGetSample::BuildGraph(const std::string& fileName, TDSStreamKind kind) {
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                  reinterpret_cast<void**>(FGraph.Put()));
    if (FAILED(hr)) throw EDSGetSampleError(DSErrorText(hr));
    FMediaControl = ComQuery<IMediaControl>(FGraph.Get());
    FMediaPosition = ComQuery<IMediaPosition>(FGraph.Get());
    if (!FMediaControl || !FMediaPosition) throw EIntfCastError(Tr(SIntfNotSupported));

    const std::u16string wideName = Utf8ToUtf16(fileName);
    TComPtr<IBaseFilter> source;
    hr = FGraph->AddSourceFilter(wideName.c_str(), wideName.c_str(), source.Put());
    if (FAILED(hr)) throw EDSGetSampleError(DSErrorText(hr));

    // Counted by this driver's reference, deleted by it: the filter is uncounted.
    FSink = MakeComObject<TGetSampleFilter>(kind).Detach();
    FSink->SetSampleCallback(&TDSGetSample::SampleArrived, this);
    FSink->SetEndOfStreamCallback(&TDSGetSample::StreamEnded, this);
    FSink->SetNewSegmentCallback(&TDSGetSample::SegmentStarted, this);
    hr = FGraph->AddFilter(FSink, u"GetSample");
    if (FAILED(hr)) throw EDSGetSampleError(DSErrorText(hr));

    // The first source pin that the graph manager can connect to the sink.
    TComPtr<IEnumPins> pins;
    if (source && SUCCEEDED(source->EnumPins(pins.Put())) && pins) {
        IPin* pin = nullptr;
        while (pins->Next(1, &pin, nullptr) == S_OK && pin) {
            TComPtr<IPin> held(pin);
            if (SUCCEEDED(FGraph->Connect(held.Get(), FSink->InputPin()))) break;
        }
    }
    if (!FSink->InputPin()->IsConnected()) throw EDSGetSampleError(Tr(SDSCannotHandleFile));

    FMediaPosition->get_Duration(&FDuration);
    FStreamRate = FSink->Rate();
    FRateAssumed = FSink->RateAssumed();
    FStreamBlockAlign = FSink->BlockAlign();
    FStreamFormat = FSink->Format().empty() ? nullptr : FSink->Format().data();

    // The rate as a fraction: the frame period's, or the sample rate.
    TRate rate = kind == TDSStreamKind::Audio ? TRate{int64_t(std::llround(FStreamRate)), 1} : TRate{};
    if (kind == TDSStreamKind::Video && !FRateAssumed && FStreamRate > 0)
        rate = RateOfFramePeriod(std::llround(UnitsPerSecond / FStreamRate));
    // The ceiling of rate times duration, in 64 bits: a count in 32 bits would
    // turn streams of more than 2^31 units negative.
    const long double product = FStreamRate * static_cast<long double>(FDuration);
    if (product >= 0 && product < static_cast<long double>(std::numeric_limits<int64_t>::max())) {
        FStreamLength = static_cast<int64_t>(product);
        if (static_cast<long double>(FStreamLength) != product) ++FStreamLength;
    }
    // A source that knows its timeline exactly tells rate and length itself.
    if (const TComPtr<IPin> upstream = FSink->InputPin()->ConnectedPin())
        FTimeline = ComQuery<IStreamTimeline>(upstream.Get());
    LONGLONG numerator = 0, denominator = 0, length = 0;
    if (FTimeline && SUCCEEDED(FTimeline->GetRate(&numerator, &denominator)) && numerator > 0 && denominator > 0) {
        rate = Reduced({numerator, denominator});
        FStreamRate = static_cast<long double>(numerator) / static_cast<long double>(denominator);
        if (SUCCEEDED(FTimeline->GetLength(&length))) FStreamLength = length;
        const char* note = nullptr;
        if (SUCCEEDED(FTimeline->GetRateNote(&note)) && note) FRateNote = note;
    }
    if (rate.Valid()) {
        FRateNumerator = rate.Num;
        FRateDenominator = rate.Den;
    } else {
        // As the Part's reader tells a rate it only knows as a real number.
        FRateNumerator = static_cast<int64_t>(std::trunc(FStreamRate * 1'000'000.0L));
        FRateDenominator = 1'000'000;
    }
    if (FStreamRate == 0 || FStreamLength <= 0 || !FStreamFormat) throw EDSGetSampleError(Tr(SDSCannotHandleFile));
}

// The graph starts on the first request: until then nothing is decoded.
void TDSGetSample::EnsureRunning() {
    if (FRunning) return;
    if (FAILED(FMediaControl->Run())) throw EDSGetSampleError(Tr(SDSCannotHandleFile));
    FRunning = true;
}

// What the graph has done so far: the source's packets, and samples arrived.
uint64_t TDSGetSample::Progress() const {
    uint64_t packets = 0;
    if (FTimeline) FTimeline->GetProgress(&packets);
    TLock lock(FLock);
    return packets + FArrived;
}

void TDSGetSample::Abort() {
    TLock lock(FLock);
    FClosing = true;
    FDataEvent.SetEvent();
    FDeliverEvent.SetEvent();
}

void TDSGetSample::Shutdown() {
    {
        TLock lock(FLock);
        // A streaming thread waiting to deliver wakes, sees closing and leaves.
        FDeliverEvent.SetEvent();
        FClosing = true;
    }
    if (FMediaControl) {
        FMediaControl->Stop();
        FMediaControl->StopWhenReady();
        OAFilterState state = State_Stopped;
        while (FMediaControl->GetState(static_cast<LONG>(INFINITE), &state) == S_OK && state != State_Stopped) {
            FMediaControl->Stop();
            FMediaControl->StopWhenReady();
        }
    }
    FMediaControl.Reset();
    FMediaPosition.Reset();
    FGraph.Reset();
    if (FSink) {
        FSink->Release();
        delete FSink;  // created uncounted: its owner destroys it
        FSink = nullptr;
        FStreamFormat = nullptr;
    }
    ClearQueue();
    CoUninitialize();
}

void TDSGetSample::ClearQueue() {
    TLock lock(FLock);
    FQueue.clear();
}

HRESULT TDSGetSample::SampleArrived(void* context, IMediaSample* sample) {
    return static_cast<TDSGetSample*>(context)->OnSample(sample);
}

HRESULT TDSGetSample::StreamEnded(void* context) { return static_cast<TDSGetSample*>(context)->OnEndOfStream(); }

HRESULT TDSGetSample::SegmentStarted(void* context) { return static_cast<TDSGetSample*>(context)->OnNewSegment(); }

HRESULT TDSGetSample::OnNewSegment() {
    TLock lock(FLock);
    if (FSeeking) FNewSegmentSeen = true;
    return S_OK;
}

HRESULT TDSGetSample::OnSample(IMediaSample* sample) {
    // The streaming thread waits here until the consumer has room; closing,
    // a seek and every record taken let it go.
    if (FDeliverEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled) return E_FAIL;
    bool wasSeeking = false;
    if (!AdmitSample(sample, wasSeeking)) return S_OK;
    TQueuedSamplePtr record(new QueuedSample);
    TakeSampleData(*record, sample);
    if (!StampPositions(*record, sample)) return E_FAIL;

    TLock lock(FLock);
    if (FSeeking && !wasSeeking) {
        // Begun before the seek, finished after it.
        FDeliverEvent.SetEvent();
        return S_OK;
    }
    record->FirstAfterSeek = FFirstAfterSeek;
    FFirstAfterSeek = false;
    if (FSeekPosition == 0 && record->FirstAfterSeek) FOrigin = record->StartPosition;
    record->AtOrigin = record->StartPosition == FOrigin;
    FQueue.push_back(std::move(record));
    FDataEvent.SetEvent();
    if (FQueue.size() < FCapacity || FSeeking) FDeliverEvent.SetEvent();
    return S_OK;
}

// Whether the sample is wanted: not while closing, nor from before a seek
// (until the discontinuity that starts the new segment). A sample not wanted
// lets the next one come.
bool TDSGetSample::AdmitSample(IMediaSample* sample, bool& wasSeeking) {
    TLock lock(FLock);
    ++FArrived;
    if (FClosing) {
        FDeliverEvent.SetEvent();
        return false;
    }
    wasSeeking = FSeeking;
    if (FSeeking) {
        if (sample->IsDiscontinuity() == S_OK) {
            FDiscontinuitySeen = true;
        } else if (!FDiscontinuitySeen) {
            FDeliverEvent.SetEvent();
            return false;
        }
    }
    return true;
}

// The sample's data into the record: its deferred picture, the block of our
// own allocator's sample, or a copy.
void TDSGetSample::TakeSampleData(QueuedSample& record, IMediaSample* sample) const {
    const LONG size = sample->GetSize();
    LONG length = sample->GetActualDataLength();
    if (length == 0) length = size;
    length = std::clamp<LONG>(length, 0, std::max<LONG>(size, 0));
    record.DataLength = length;
    record.Units = FStreamBlockAlign ? length / static_cast<int32_t>(FStreamBlockAlign) : 1;
    IDeferredPicture* picture = nullptr;
    if (TComPtr<IPictureCarrier> carrier = ComQuery<IPictureCarrier>(sample))
        if (carrier->TakePicture(&picture) != S_OK) picture = nullptr;
    if (picture) {
        record.Picture = picture;  // the sample's block stays with it: nothing was written there
    } else if (TMediaSample* own = SelfObject<TMediaSample>(sample)) {
        const TMediaSample::TBlock block = own->DetachBlock();
        record.Block = block.Block;
        record.DataOffset = block.DataOffset;
    } else {
        BYTE* data = nullptr;
        if (FAILED(sample->GetPointer(&data)) || (!data && length > 0)) throw std::invalid_argument("sample without data");
        record.Block = TMediaSample::NewBlock(size_t(length));
        if (length > 0) std::memcpy(record.Block, data, size_t(length));
    }
}

// Stream times from the start of the file, and frame or sample numbers; false
// for a sample without times.
bool TDSGetSample::StampPositions(QueuedSample& record, IMediaSample* sample) const {
    REFERENCE_TIME start = 0, stop = 0;
    if (FAILED(sample->GetTime(&start, &stop))) return false;
    const long double seekPosition = [&] {
        TLock lock(FLock);
        return FSeekPosition;
    }();
    const int64_t offset = static_cast<int64_t>(seekPosition * UnitsPerSecond);
    record.StreamStart = start + offset;
    record.StreamStop = stop + offset;

    LONGLONG mediaStart = 0, mediaStop = 0;
    if (!FRateAssumed && sample->GetMediaTime(&mediaStart, &mediaStop) == S_OK) {
        // Media times count frames or samples from the segment's start.
        const int64_t segment = RoundedPosition(seekPosition * FStreamRate);
        record.StartPosition = mediaStart + segment;
        record.StopPosition = mediaStop + segment;
    } else {
        const long double unit = UnitsPerSecond / FStreamRate;
        record.StartPosition = RoundedPosition(static_cast<long double>(record.StreamStart) / unit);
        record.StopPosition = RoundedPosition(static_cast<long double>(record.StreamStop) / unit);
    }
    return true;
}

HRESULT TDSGetSample::OnEndOfStream() {
    TLock lock(FLock);
    // The end of the stream as it ran before a seek, arriving after the queue
    // was cleared: it would end the new segment before it begins.
    if (FSeeking && !FDiscontinuitySeen && !FNewSegmentSeen) return S_OK;
    FQueue.push_back(TQueuedSamplePtr());
    FDataEvent.SetEvent();
    return S_OK;
}

QueuedSample* TDSGetSample::AwaitFirst(TQueuedSamplePtr* taken) {
    EnsureRunning();
    // The wait lasts as long as the graph makes progress, however long that
    // takes; a graph that makes none for the wait limit fails the request.
    uint64_t seen = Progress();
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
        {
            TLock lock(FLock);
            if (FClosing) throw EDSGetSampleError(Tr(SDSErrorOccurred));
            if (FEndReached) return nullptr;
        }
        const uint32_t slice = FWaitLimitMs == INFINITE ? INFINITE : std::min(FWaitLimitMs, ProgressCheckMs);
        if (FDataEvent.WaitFor(slice) != TWaitResult::wrSignaled) {
            const uint64_t now = Progress();
            if (now != seen) {
                seen = now;
                lastProgress = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastProgress >= std::chrono::milliseconds(FWaitLimitMs)) {
                DebugTrace("no progress for %u ms", FWaitLimitMs);
                throw EDSGetSampleError(Tr(SDSGraphStalled));
            }
            continue;
        }
        TLock lock(FLock);
        if (FClosing) {
            FDataEvent.SetEvent();  // every waiter learns it
            throw EDSGetSampleError(Tr(SDSErrorOccurred));
        }
        if (FQueue.empty()) continue;  // emptied by a seek since the signal
        QueuedSample* first = FQueue.front().get();
        if (!taken) {
            FDataEvent.SetEvent();
            return first;
        }
        *taken = std::move(FQueue.front());
        FQueue.pop_front();
        if (first) {
            FDeliverEvent.SetEvent();
            if (!FQueue.empty()) FDataEvent.SetEvent();
        } else {
            FEndReached = true;
        }
        return first;
    }
}

TQueuedSamplePtr TDSGetSample::NextSample() {
    TQueuedSamplePtr taken;
    AwaitFirst(&taken);
    return taken;
}

QueuedSample* TDSGetSample::PeekSample() { return AwaitFirst(nullptr); }

void TDSGetSample::Seek(int64_t position) {
    EnsureRunning();
    long double seconds;
    {
        TLock lock(FLock);
        FSeeking = true;
        FDiscontinuitySeen = false;
        FNewSegmentSeen = false;
        FQueue.clear();
        FDeliverEvent.SetEvent();
        FDataEvent.ResetEvent();
        FEndReached = false;
        FFirstAfterSeek = true;
        FSeekPosition = static_cast<long double>(position) / FStreamRate;
        seconds = FSeekPosition;
    }
    if (FAILED(FMediaPosition->put_CurrentPosition(static_cast<double>(seconds)))) {
        TLock lock(FLock);
        FEndReached = true;
        return;
    }
    {
        TLock lock(FLock);
        FSeeking = false;
    }
    // Seek returns once the first record after it (or the end) is queued.
    PeekSample();
}
