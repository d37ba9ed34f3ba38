/*
 * Turns a probed media file into graph pins that decode and push samples downstream.
 * ProbeMediaFile hands out one shared probe per unchanged file, and the filter builds a pin for
 * each stream kind the file has. Connect settles the media type, then the decoder, then the
 * allocator. Leaving the stopped state commits each connected pin's allocator and starts its
 * thread, which loops through GetBuffer, Decode and Receive. A seek or stop interrupts the decoder
 * and joins that thread before touching anything it reads, since the thread itself takes no lock.
 */
#include "platform/graph/FileSource.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <map>

#include "base/CodePage.h"
#include "base/System.h"
#include "platform/graph/GraphNames.h"
#include "platform/graph/ListEnumerator.h"

namespace {

using TLock = std::lock_guard<TCriticalSection>;

// Converters may write a little past the last row; samples leave room for it.
constexpr uint32_t BufferSlack = 64;
// One sample is enough: the sink is done with it when Receive returns.
constexpr LONG SampleBuffers = 1;
constexpr LONG SampleAlignment = 16;

// Each name is both the pin's display name in QueryPinInfo and its id in QueryId, which FindPin
// compares exactly, so a change here changes what callers must pass.
constexpr const char* VideoPinName = "Video";
constexpr const char* AudioPinName = "Audio";

// The items of the file source's lists: the filter's pins, a pin's one type.
size_t ItemCount(const TLavfSourceFilter& filter) { return filter.PinCount(); }
// The item carries a reference of its own for whoever receives it; FreeItem gives back that same
// reference.
IPin* NewItem(const TLavfSourceFilter& filter, size_t index) { return ComShare<IPin>(filter.Pin(index)).Detach(); }
void FreeItem(IPin* pin) { pin->Release(); }

size_t ItemCount(const TLavfOutputPin&) { return 1; }
// The index is ignored because a pin has a single type, and Give has already refused any position
// but 0.
AM_MEDIA_TYPE* NewItem(const TLavfOutputPin& pin, size_t) { return pin.NewMediaType(); }
// The format block is a separate allocation whose only pointer sits in the record, so it has to be
// freed first.
void FreeItem(AM_MEDIA_TYPE* type) {
    CoTaskMemFree(type->pbFormat);
    CoTaskMemFree(type);
}

// A list of the file source, fixed once the file is loaded; the enumerator
// keeps the filter alive through Keep.
template <class TOwner, class TKeep, class TInterface, class TItem>
struct TSourceList : TFixedList {
    using Interface = TInterface;
    using Item = TItem;
    // For the type list this is the pin itself, whose count is the filter's, so either list holds
    // the whole filter.
    TComPtr<TKeep> Keep;
    // Not counted; valid for as long as Keep is held.
    const TOwner* Owner;

    // False marks the end of the list. A negative position becomes a huge size_t and so also
    // counts as past the end.
    bool Give(int32_t position, Item& item) const {
        if (static_cast<size_t>(position) >= ItemCount(*Owner)) return false;
        item = NewItem(*Owner, static_cast<size_t>(position));
        return true;
    }
    static void TakeBack(Item item) { FreeItem(item); }
    // Skipping to just past the last item still succeeds.
    HRESULT SkipResult(int32_t position) const {
        // With two pins, position 2 is still S_OK and position 3 is S_FALSE.
        return static_cast<size_t>(position) <= ItemCount(*Owner) ? S_OK : S_FALSE;
    }
};

using TSourcePinList = TSourceList<TLavfSourceFilter, IBaseFilter, IEnumPins, IPin*>;
using TSourceTypeList = TSourceList<TLavfOutputPin, IPin, IEnumMediaTypes, AM_MEDIA_TYPE*>;

// A decoded picture handed to the sink unconverted.
class TDeferredPicture final : public TImplements<TComBase, IDeferredPicture> {
public:
    // Sharing ownership keeps the picture valid for a later Draw, even when the decoder has moved
    // on.
    explicit TDeferredPicture(std::shared_ptr<const TLavfPicture> picture) : FPicture(std::move(picture)) {}
    HRESULT Draw(BYTE* top, LONG_PTR pitch) override {
        return ComGuard([&] {
            FPicture->Draw(RequirePointer(top), pitch);
            return S_OK;
        });
    }

private:
    std::shared_ptr<const TLavfPicture> FPicture;
};

// Copies the record's raw bytes, so T must be a plain structure without pointers or owned members.
template <class T>
void AppendBytes(std::vector<BYTE>& out, const T& record) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&record);
    out.insert(out.end(), p, p + sizeof record);
}

}  // namespace

// ---- Output pin -------------------------------------------------------------

TLavfOutputPin::TLavfOutputPin(TLavfSourceFilter* filter, TLavfStreamKind kind)
    : FFilter(filter), FKind(kind), FName(kind == TLavfStreamKind::Video ? VideoPinName : AudioPinName) {
    // Reads the filter's file, so the filter must have set FFile before it creates its pins.
    const TLavfStreamInfo& info = filter->File().Stream(kind);
    if (kind == TLavfStreamKind::Video) {
        // Zeroing matters beyond tidiness: Offers compares the stored bytes with memcmp, so fields
        // not set below must have a fixed value.
        VIDEOINFOHEADER vih{};
        vih.rcSource = {0, 0, info.Video.Width, info.Video.Height};
        vih.rcTarget = vih.rcSource;
        vih.AvgTimePerFrame = info.Video.FramePeriod();
        vih.bmiHeader = MakeBitmapHeader(info.Video.Width, info.Video.Height, 24);  // positive height: bottom-up
        vih.bmiHeader.biSizeImage = info.Video.PictureBytes();
        // The product needs 64 bits: a picture of 230400 bytes with a period of 400000 units (25 a
        // second) gives 46080000 bits per second, but passes through about 1.8e13 on the way.
        // Rates above INT32_MAX are capped, and a period of zero leaves the rate at 0 instead of
        // dividing by it.
        if (vih.AvgTimePerFrame > 0)
            vih.dwBitRate = static_cast<DWORD>(std::min<int64_t>(
                INT32_MAX, int64_t(vih.bmiHeader.biSizeImage) * 8 * LavfUnitsPerSecond / vih.AvgTimePerFrame));
        AppendBytes(FFormat, vih);
        FSubtype = MEDIASUBTYPE_RGB24;
        FFormatType = FORMAT_VideoInfo;
        FSampleSize = vih.bmiHeader.biSizeImage;
    } else {
        WAVEFORMATEX wf{};
        wf.wFormatTag = WAVE_FORMAT_PCM;
        wf.nChannels = info.Audio.Channels;
        wf.nSamplesPerSec = info.Audio.SampleRate;
        wf.nBlockAlign = info.Audio.BlockAlign();
        // For example, 44100 samples a second in blocks of 4 bytes make 176400 bytes a second.
        wf.nAvgBytesPerSec = wf.nSamplesPerSec * wf.nBlockAlign;
        wf.wBitsPerSample = info.Audio.BitsPerSample;
        AppendBytes(FFormat, wf);
        FSubtype = MEDIASUBTYPE_PCM;
        FFormatType = FORMAT_WaveFormatEx;
        // For audio the media type's sample size is one block, not the size of a delivered buffer,
        // which BufferSize takes from the decoder's unit.
        FSampleSize = wf.nBlockAlign;
    }
}

// Destroying a std::thread that is still joinable ends the program, so the thread is joined here
// at the latest. StopStreaming expects its caller to hold FControl.
TLavfOutputPin::~TLavfOutputPin() {
    std::lock_guard<std::mutex> control(FControl);
    StopStreaming();
}

// The pin has several COM bases, so each answer casts to the base that was asked for. IUnknown
// always comes from the IPin base, which gives the pin one identity pointer, as COM requires.
HRESULT TLavfOutputPin::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IPin)
        *object = static_cast<IPin*>(this);
    else if (iid == IID_IQualityControl)
        *object = static_cast<IQualityControl*>(this);
    else if (iid == IID_IMediaPosition || iid == IID_IDispatch)
        *object = static_cast<IMediaPosition*>(this);
    else if (iid == IID_IStreamTimeline)
        *object = static_cast<IStreamTimeline*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The reference handed out is counted on the filter, like every reference to a pin.
    AddRef();
    return S_OK;
}

ULONG TLavfOutputPin::AddRef() { return FFilter->AddRef(); }
// The last release can destroy the filter and with it this pin, so nothing may touch the pin
// afterwards.
ULONG TLavfOutputPin::Release() { return FFilter->Release(); }

// The caller owns the pbFormat block afterwards and must free it with CoTaskMemFree; the record
// itself stays the caller's own.
void TLavfOutputPin::FillMediaType(AM_MEDIA_TYPE& type) const {
    std::memset(&type, 0, sizeof type);
    type.majortype = FKind == TLavfStreamKind::Video ? MEDIATYPE_Video : MEDIATYPE_Audio;
    type.subtype = FSubtype;
    type.bFixedSizeSamples = 1;
    type.bTemporalCompression = 0;
    type.lSampleSize = FSampleSize;
    type.formattype = FFormatType;
    // Allocated before cbFormat and pbFormat are set, so a failure leaves both at zero and no
    // dangling pointer in the record.
    void* block = CoTaskMemAlloc(FFormat.size());
    if (!block) throw std::bad_alloc();
    std::memcpy(block, FFormat.data(), FFormat.size());
    type.cbFormat = static_cast<ULONG>(FFormat.size());
    type.pbFormat = static_cast<BYTE*>(block);
}

AM_MEDIA_TYPE* TLavfOutputPin::NewMediaType() const {
    auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!type) throw std::bad_alloc();
    // Until FillMediaType succeeds nobody else knows the record, so it must be freed here when the
    // format block cannot be allocated.
    try {
        FillMediaType(*type);
    } catch (...) {
        CoTaskMemFree(type);
        throw;
    }
    return type;
}

// The fields a caller names must be ours; GUID_NULL leaves one open.
bool TLavfOutputPin::Offers(const AM_MEDIA_TYPE& type) const {
    const GUID major = FKind == TLavfStreamKind::Video ? MEDIATYPE_Video : MEDIATYPE_Audio;
    if (!(type.majortype == GUID_NULL || type.majortype == major)) return false;
    if (!(type.subtype == GUID_NULL || type.subtype == FSubtype)) return false;
    if (!(type.formattype == GUID_NULL || type.formattype == FFormatType)) return false;
    // The format block is compared only when the caller names the format type and supplies a
    // block; then size and every byte must match.
    return type.formattype == GUID_NULL || !type.pbFormat ||
           (type.cbFormat == FFormat.size() && std::memcmp(type.pbFormat, FFormat.data(), FFormat.size()) == 0);
}

// Needs FDecoder, which is why Connect creates the decoder before it negotiates the allocator.
uint32_t TLavfOutputPin::BufferSize() const { return FDecoder->UnitSize() + BufferSlack; }

const TLavfStreamInfo& TLavfOutputPin::Info() const { return FFilter->File().Stream(FKind); }

bool TLavfOutputPin::IsConnected() const {
    TLock lock(FFilter->Lock());
    return static_cast<bool>(FConnected);
}

// Runs entirely under the filter lock, so neither the state nor the connection can change midway.
// FConnected is set last, and every failure leaves it empty.
HRESULT TLavfOutputPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) {
    return ComGuard([&] {
        RequirePointer(receivePin);
        TLock lock(FFilter->Lock());
        if (FConnected) return VFW_E_ALREADY_CONNECTED;
        if (FFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
        PIN_DIRECTION direction;
        if (FAILED(receivePin->QueryDirection(&direction)) || direction != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
        if (type && !Offers(*type)) return VFW_E_TYPE_NOT_ACCEPTED;
        AM_MEDIA_TYPE ours;
        FillMediaType(ours);
        // From here on the downstream pin may regard itself as connected, so each later failure
        // has to call its Disconnect.
        HRESULT hr = receivePin->ReceiveConnection(this, &ours);
        CoTaskMemFree(ours.pbFormat);
        // A success code other than S_OK is also a refusal; it becomes an error so that the caller
        // does not take it for a connection.
        if (hr != S_OK) return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
        // Only a connected pin decodes; its decoder opens the file when it starts.
        try {
            // FControl is held only for this block: DropConnection below locks it again, and a
            // std::mutex must not be locked twice by one thread.
            std::lock_guard<std::mutex> control(FControl);
            FDecoder = std::make_unique<TLavfStreamDecoder>(FFilter->SharedFile(), FKind);
            FSegmentStart = 0;
            FSegmentPosition = 0;
            FDiscontinuity = true;
        } catch (...) {
            receivePin->Disconnect();
            throw;
        }
        hr = NegotiateAllocator(receivePin);
        if (FAILED(hr)) {
            receivePin->Disconnect();
            DropConnection();
            return hr;
        }
        FConnected = ComShare(receivePin);
        return S_OK;
    });
}

// Uses the allocator the downstream pin provides. FInput and FAllocator are stored only after
// every step has succeeded, so a failure leaves both as they were.
HRESULT TLavfOutputPin::NegotiateAllocator(IPin* receivePin) {
    TComPtr<IMemInputPin> input = ComQuery<IMemInputPin>(receivePin);
    if (!input) return E_NOINTERFACE;
    TComPtr<IMemAllocator> allocator;
    HRESULT hr = input->GetAllocator(allocator.Put());
    if (FAILED(hr)) return hr;
    if (!allocator) return VFW_E_NO_ALLOCATOR;
    // A unit of 230400 bytes asks for a buffer of 230464, the slack included.
    ALLOCATOR_PROPERTIES request{SampleBuffers, static_cast<LONG>(BufferSize()), SampleAlignment, 0};
    ALLOCATOR_PROPERTIES actual{};
    hr = allocator->SetProperties(&request, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties can succeed with other values than requested. More or larger buffers are fine,
    // but a smaller one could not hold a unit and its slack.
    if (actual.cBuffers < 1 || actual.cbBuffer < request.cbBuffer) return VFW_E_SIZENOTSET;
    hr = input->NotifyAllocator(allocator.Get(), 0);
    if (FAILED(hr)) return hr;
    FInput = input;
    FAllocator = allocator;
    return S_OK;
}

// The caller holds the filter lock. The streaming thread uses the decoder and all three interfaces
// without a lock, so it must be joined before any of them is released.
void TLavfOutputPin::DropConnection() {
    {
        std::lock_guard<std::mutex> control(FControl);
        StopStreaming();
        FDecoder.reset();
    }
    FAllocator.Reset();
    FInput.Reset();
    FConnected.Reset();
}

// An output pin starts connections through Connect and does not receive them.
HRESULT TLavfOutputPin::ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) { return E_UNEXPECTED; }

// Drops this side only; the downstream pin is not told here. A pin without a connection answers
// S_FALSE, which is not an error.
HRESULT TLavfOutputPin::Disconnect() {
    return ComGuard([&] {
        TLock lock(FFilter->Lock());
        if (!FConnected) return S_FALSE;
        if (FFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
        DropConnection();
        return S_OK;
    });
}

// The caller gets a counted reference to release, or null together with VFW_E_NOT_CONNECTED.
HRESULT TLavfOutputPin::ConnectedTo(IPin** pin) {
    return ComGuard([&] {
        RequirePointer(pin);
        TLock lock(FFilter->Lock());
        *pin = ComShare(FConnected.Get()).Detach();
        return *pin ? S_OK : VFW_E_NOT_CONNECTED;
    });
}

// On success the caller must free pbFormat; without a connection the record is zeroed, so there is
// nothing to free.
HRESULT TLavfOutputPin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    return ComGuard([&] {
        RequirePointer(type);
        TLock lock(FFilter->Lock());
        if (!FConnected) {
            std::memset(type, 0, sizeof *type);
            return VFW_E_NOT_CONNECTED;
        }
        FillMediaType(*type);
        return S_OK;
    });
}

HRESULT TLavfOutputPin::QueryPinInfo(PIN_INFO* info) {
    return ComGuard([&] {
        RequirePointer(info);
        std::memset(info, 0, sizeof *info);
        // This reference is the caller's to release.
        info->pFilter = ComShare<IBaseFilter>(FFilter).Detach();
        info->dir = PINDIR_OUTPUT;
        CopyWideName(FName, info->achName);
        return S_OK;
    });
}

HRESULT TLavfOutputPin::QueryDirection(PIN_DIRECTION* direction) {
    return ComGuard([&] {
        *RequirePointer(direction) = PINDIR_OUTPUT;
        return S_OK;
    });
}

HRESULT TLavfOutputPin::QueryId(LPWSTR* id) {
    return ComGuard([&] {
        *RequirePointer(id) = NewTaskMemWideName(FName);
        return S_OK;
    });
}

HRESULT TLavfOutputPin::QueryAccept(const AM_MEDIA_TYPE* type) {
    return ComGuard([&] { return Offers(*RequirePointer(type)) ? S_OK : S_FALSE; });
}

HRESULT TLavfOutputPin::EnumMediaTypes(IEnumMediaTypes** types) {
    return ComGuard([&] {
        *RequirePointer(types) =
            MakeComObject<TListEnumerator<TSourceTypeList>>(TSourceTypeList{{}, ComShare<IPin>(this), this}).Detach();
        return S_OK;
    });
}

HRESULT TLavfOutputPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }
// Stream control comes down from upstream; an output pin has none above it.
HRESULT TLavfOutputPin::EndOfStream() { return E_UNEXPECTED; }
HRESULT TLavfOutputPin::BeginFlush() { return E_UNEXPECTED; }
HRESULT TLavfOutputPin::EndFlush() { return E_UNEXPECTED; }
HRESULT TLavfOutputPin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return E_UNEXPECTED; }

HRESULT TLavfOutputPin::Notify(IBaseFilter*, Quality) { return S_OK; }
HRESULT TLavfOutputPin::SetSink(IQualityControl*) { return S_OK; }

HRESULT TLavfOutputPin::get_Duration(REFTIME* length) {
    return ComGuard([&] {
        *RequirePointer(length) = Info().Duration;
        return S_OK;
    });
}

HRESULT TLavfOutputPin::put_CurrentPosition(REFTIME time) {
    return ComGuard([&] {
        // Rounding NaN or an infinity to an integer has no defined result, so these are refused
        // before the stream is disturbed.
        if (!std::isfinite(time)) return E_INVALIDARG;
        // The filter lock is held just long enough to take a counted reference, not while waiting
        // for the thread. A disconnect may slip in between the two locks, which is why FDecoder is
        // checked again under FControl.
        TComPtr<IPin> downstream;
        {
            TLock lock(FFilter->Lock());
            downstream = FConnected;
        }
        std::lock_guard<std::mutex> control(FControl);
        if (!FDecoder || !downstream) return VFW_E_NOT_CONNECTED;
        // Flush: the thread finishes the sample it has and stops.
        if (FThread.joinable()) {
            // BeginFlush comes before the join so that a downstream pin holding up Receive lets go
            // of the thread. EndFlush comes after it, so no sample from the old position can
            // arrive once the flush is over. A thread that ended by itself is still joinable, so a
            // seek after the stream's end flushes too.
            downstream->BeginFlush();
            StopStreaming();
            downstream->EndFlush();
        }
        // Seconds become 100-nanosecond units: 2.5 gives 25000000. Negative times become 0.
        const REFERENCE_TIME target = std::max<REFERENCE_TIME>(0, std::llround(time * LavfUnitsPerSecond));
        FDecoder->Seek(target);
        FSegmentStart = target;
        // The same point counted in frames or samples: 2 seconds at 25 frames a second is position
        // 50. Stream subtracts it from each unit's position.
        FSegmentPosition = PositionOfTime(target, Info().UnitRate());
        FDiscontinuity = true;
        const REFERENCE_TIME end = std::llround(Info().Duration * LavfUnitsPerSecond);
        // Sent while no thread runs, so the downstream pin knows the new segment before its first
        // sample.
        downstream->NewSegment(target, end, 1.0);
        // On a stopped filter the seek only sets the position; Activate later starts streaming
        // from it.
        if (FActive) StartStreaming();
        return S_OK;
    });
}

// Answers the start of the current segment, that is the last seek target or 0 after connecting,
// not the point that streaming has reached.
HRESULT TLavfOutputPin::get_CurrentPosition(REFTIME* time) {
    return ComGuard([&] {
        RequirePointer(time);
        std::lock_guard<std::mutex> control(FControl);
        *time = double(FSegmentStart) / LavfUnitsPerSecond;
        return S_OK;
    });
}

HRESULT TLavfOutputPin::CanSeekForward(LONG* canSeek) {
    if (!canSeek) return E_POINTER;
    *canSeek = OATRUE;
    return S_OK;
}

HRESULT TLavfOutputPin::GetRate(LONGLONG* numerator, LONGLONG* denominator) {
    if (!numerator || !denominator) return E_POINTER;
    const TRate rate = Info().UnitRate();
    *numerator = rate.Num;
    *denominator = rate.Den;
    return S_OK;
}

HRESULT TLavfOutputPin::GetLength(LONGLONG* units) {
    if (!units) return E_POINTER;
    *units = Info().Length;
    return S_OK;
}

// Read by the graph's driver while this pin streams: the decoder's count is atomic.
HRESULT TLavfOutputPin::GetProgress(uint64_t* packets) {
    if (!packets) return E_POINTER;
    // Read without FControl, so callers must not overlap this with Connect or Disconnect, which
    // replace or destroy the decoder. A pin without a decoder reports 0.
    TLavfStreamDecoder* decoder = FDecoder.get();
    *packets = decoder ? decoder->Progress() : 0;
    return S_OK;
}

HRESULT TLavfOutputPin::GetRateNote(const char** text) {
    if (!text) return E_POINTER;
    *text = Info().RateNote.c_str();
    return S_OK;
}

// Called by Pause with the filter lock held, which keeps FConnected and FAllocator steady.
HRESULT TLavfOutputPin::Activate() {
    if (!FConnected) return S_OK;  // an unconnected pin costs nothing
    // An allocator hands out buffers only once committed, so this must precede the thread's first
    // GetBuffer.
    const HRESULT hr = FAllocator->Commit();
    if (FAILED(hr)) return hr;
    std::lock_guard<std::mutex> control(FControl);
    FActive = true;
    StartStreaming();
    return S_OK;
}

// Also runs on pins that never started or are not connected, so it must tolerate a missing thread
// and a missing allocator. FActive is cleared so that a later seek does not restart streaming.
void TLavfOutputPin::Deactivate() {
    {
        std::lock_guard<std::mutex> control(FControl);
        FActive = false;
        StopStreaming();
    }
    if (FAllocator) FAllocator->Decommit();
}

void TLavfOutputPin::StartStreaming() {
    // Assigning to a joinable std::thread ends the program, and a thread that has run to its end
    // stays joinable until joined.
    StopStreaming();
    // Must be cleared before the new thread starts, or its loop would end at once.
    FStopRequested = false;
    FThread = std::thread(&TLavfOutputPin::Stream, this);
}

// The decoding in progress is interrupted, so that the thread ends at once.
void TLavfOutputPin::StopStreaming() {
    // An unconnected pin has no decoder, and this return keeps the lines below from using it.
    if (!FThread.joinable()) return;
    // The flag catches a thread between two units, the interrupt one inside the decoder. Resume
    // waits for the join, so the old thread cannot go on decoding.
    FStopRequested = true;
    FDecoder->Interrupt();
    FThread.join();
    FDecoder->Resume();
}

// The next unit into the sample, or as a deferred picture when it carries one.
bool TLavfOutputPin::Decode(IMediaSample* sample, TLavfUnit& unit) {
    // Returns false at the stream's end; decoder failures leave as exceptions, which Stream sorts
    // out. Only video samples are asked whether they can carry a picture.
    if (FKind == TLavfStreamKind::Video)
        if (TComPtr<IPictureCarrier> carrier = ComQuery<IPictureCarrier>(sample)) {
            std::shared_ptr<const TLavfPicture> picture;
            if (!FDecoder->NextPicture(picture, unit)) return false;
            TComPtr<IDeferredPicture> deferred = MakeComObject<TDeferredPicture>(std::move(picture));
            return SUCCEEDED(carrier->SetPicture(deferred.Get()));
        }
    BYTE* data = nullptr;
    // The decoder writes a whole unit at data, so a sample that is too small has to be refused
    // before Next runs.
    if (FAILED(sample->GetPointer(&data)) || sample->GetSize() < static_cast<LONG>(FDecoder->UnitSize()))
        throw ELavfError("sample too small", 0);
    return FDecoder->Next(data, unit);
}

// The streaming thread: decode into a sample, stamp it, deliver it, until the
// stream ends, fails, the downstream pin refuses, or the pin stops.
void TLavfOutputPin::Stream() {
    while (!FStopRequested) {
        IMediaSample* raw = nullptr;
        // A refused buffer ends the thread quietly, with neither an end of stream nor an event.
        if (FAILED(FAllocator->GetBuffer(&raw, nullptr, nullptr, 0)) || !raw) return;
        TComPtr<IMediaSample> sample(raw);
        TLavfUnit unit;
        bool more = false;
        HRESULT failure = S_OK;
        try {
            more = Decode(sample.Get(), unit);
        } catch (const ELavfInterrupted&) {
            return;  // stopped or seeking: nothing ends
        } catch (const std::bad_alloc&) {
            failure = E_OUTOFMEMORY;
        } catch (const std::exception& e) {
            DebugTrace("stream ended by an error: %s", e.what());
            failure = E_FAIL;
        }
        if (failure != S_OK || !more) {
            // The sample goes back to the allocator before the downstream pin learns that the
            // stream has ended.
            sample.Reset();
            FConnected->EndOfStream();
            // An error ends the stream downstream like a normal end, and additionally tells the
            // graph why.
            if (failure != S_OK) FFilter->NotifyEvent(EC_ERRORABORT, failure, 0);
            return;
        }
        // Times restart at each segment: after a seek to 20000000, a unit from 20400000 to
        // 20800000 is stamped 400000 to 800000.
        REFERENCE_TIME start = unit.Start - FSegmentStart;
        REFERENCE_TIME stop = unit.Stop - FSegmentStart;
        sample->SetTime(&start, &stop);
        // With a segment position of 50, the unit from 51 to 52 gets media times 1 to 2.
        LONGLONG mediaStart = unit.Position - FSegmentPosition;
        LONGLONG mediaStop = unit.NextPosition - FSegmentPosition;
        sample->SetMediaTime(&mediaStart, &mediaStop);
        sample->SetActualDataLength(static_cast<LONG>(unit.Length));
        sample->SetSyncPoint(1);
        // Set on the first sample after connecting or seeking and cleared for those that follow.
        sample->SetDiscontinuity(FDiscontinuity ? 1 : 0);
        FDiscontinuity = false;
        const HRESULT hr = FInput->Receive(sample.Get());
        // The allocator is asked for a single buffer, so this one must be free again before the
        // next GetBuffer.
        sample.Reset();
        // S_FALSE counts as a refusal too, although it is a success code.
        if (hr != S_OK) return;  // the downstream pin wants no more
    }
}

// ---- Source filter ------------------------------------------------------------

TLavfSourceFilter::TLavfSourceFilter(std::shared_ptr<const TLavfMediaFile> file)
    : TImplements(true), FFile(std::move(file)) {
    // Video comes first, so it is pin 0 whenever the file has it. The pins get a filter still
    // under construction, but their constructors read only FFile, which is already set.
    for (TLavfStreamKind kind : {TLavfStreamKind::Video, TLavfStreamKind::Audio})
        if (FFile->Has(kind)) FPins.push_back(std::make_unique<TLavfOutputPin>(this, kind));
}

TLavfSourceFilter::~TLavfSourceFilter() {
    // Members are destroyed in reverse order, so FEventSink would go before the pins do. The
    // threads that may still use it must therefore end here.
    for (auto& pin : FPins) pin->Deactivate();
}

HRESULT TLavfSourceFilter::GetClassID(CLSID* classId) {
    return ComGuard([&] {
        *RequirePointer(classId) = CLSID_LavfFileSource;
        return S_OK;
    });
}

// Holds the filter lock while it joins the streaming threads, so code on those threads must never
// take that lock.
HRESULT TLavfSourceFilter::Stop() {
    return ComGuard([&] {
        TLock lock(FLock);
        if (FState != State_Stopped)
            for (auto& pin : FPins) pin->Deactivate();
        FState = State_Stopped;
        return S_OK;
    });
}

// Only the step out of the stopped state starts threads; from running to paused they simply carry
// on.
HRESULT TLavfSourceFilter::Pause() {
    return ComGuard([&] {
        TLock lock(FLock);
        if (FState == State_Stopped) {
            for (auto& pin : FPins) {
                const HRESULT hr = pin->Activate();
                if (FAILED(hr)) {
                    // Undoes the pins already started; for the others Deactivate does nothing
                    // harmful. FState is still stopped at this point.
                    for (auto& other : FPins) other->Deactivate();
                    return hr;
                }
            }
        }
        FState = State_Paused;
        return S_OK;
    });
}

HRESULT TLavfSourceFilter::Run(REFERENCE_TIME) {
    return ComGuard([&] {
        TLock lock(FLock);
        if (FState == State_Stopped) {
            // Pause takes FLock again while it is held here, so this lock must allow re-entry by
            // its own thread.
            const HRESULT hr = Pause();
            if (FAILED(hr)) return hr;
        }
        FState = State_Running;
        return S_OK;
    });
}

// The timeout is not needed: Pause and Run start the threads before they return, and Stop waits
// for them. The atomic read does not wait for a change in progress.
HRESULT TLavfSourceFilter::GetState(DWORD, FILTER_STATE* state) {
    return ComGuard([&] {
        *RequirePointer(state) = FState;
        return S_OK;
    });
}

HRESULT TLavfSourceFilter::SetSyncSource(IReferenceClock* clock) {
    return ComGuard([&] {
        TLock lock(FLock);
        // The clock is only kept for GetSyncSource; the streaming threads do not pace themselves
        // by it.
        FClock = ComShare(clock);
        return S_OK;
    });
}

HRESULT TLavfSourceFilter::GetSyncSource(IReferenceClock** clock) {
    return ComGuard([&] {
        RequirePointer(clock);
        TLock lock(FLock);
        *clock = ComShare(FClock.Get()).Detach();
        return S_OK;
    });
}

HRESULT TLavfSourceFilter::EnumPins(IEnumPins** pins) {
    return ComGuard([&] {
        *RequirePointer(pins) =
            MakeComObject<TListEnumerator<TSourcePinList>>(TSourcePinList{{}, ComShare<IBaseFilter>(this), this}).Detach();
        return S_OK;
    });
}

// The output is cleared first, so an unknown id leaves null behind. The comparison is
// case-sensitive.
HRESULT TLavfSourceFilter::FindPin(LPCWSTR id, IPin** pin) {
    return ComGuard([&] {
        RequirePointer(pin);
        *pin = nullptr;
        const std::string name = Utf16ToUtf8(RequirePointer(id));
        for (auto& candidate : FPins)
            if (candidate->Name() == name) {
                *pin = ComShare<IPin>(candidate.get()).Detach();
                return S_OK;
            }
        return VFW_E_NOT_FOUND;
    });
}

HRESULT TLavfSourceFilter::QueryFilterInfo(FILTER_INFO* info) {
    return ComGuard([&] {
        RequirePointer(info);
        TLock lock(FLock);
        std::memset(info, 0, sizeof *info);
        CopyWideName(FName, info->achName);
        // FGraph itself is not counted, but the caller receives a counted reference, or null
        // outside a graph.
        info->pGraph = ComShare(FGraph).Detach();
        return S_OK;
    });
}

HRESULT TLavfSourceFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    return ComGuard([&] {
        TLock lock(FLock);
        FGraph = graph;
        // The reference from the query is released at the end of this statement, leaving a bare
        // pointer. A counted one would tie graph and filter together in a cycle. A null graph,
        // passed on leaving, clears it.
        FEventSink = ComQuery<IMediaEventSink>(graph).Get();
        FName = name ? std::u16string(name) : std::u16string();
        return S_OK;
    });
}

HRESULT TLavfSourceFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

// On a streaming thread, which must not wait for the filter lock: a stopping
// filter holds it while it waits for that thread.
void TLavfSourceFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
    // Loaded once, so the pointer tested is the pointer called.
    if (IMediaEventSink* sink = FEventSink.load()) sink->Notify(code, param1, param2);
}

// ---- Probes shared between graphs ----------------------------------------------

std::shared_ptr<const TLavfMediaFile> ProbeMediaFile(const std::string& path) {
    struct stat st{};
    // Without file details there is no key, so this probe is neither looked up nor shared.
    if (::stat(path.c_str(), &st) != 0) return std::make_shared<const TLavfMediaFile>(path);
    // Device and inode notice a file replaced under the same path; size and modification time
    // notice one rewritten in place. Either gives a new key, while graphs already open keep the
    // old probe.
    const std::string key = path + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
                            std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
                            std::to_string(st.st_mtim.tv_nsec);
    static std::mutex lock;
    // Weak references let a probe go with its last user instead of keeping it for the life of the
    // process.
    static std::map<std::string, std::weak_ptr<const TLavfMediaFile>> probes;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Removes dead entries on each call, so the map does not grow with every file ever opened.
        for (auto it = probes.begin(); it != probes.end();) it = it->second.expired() ? probes.erase(it) : std::next(it);
        // The last owner may let go between the sweep and lock(), so an entry found can still turn
        // out empty; the file is then probed again.
        if (auto found = probes.find(key); found != probes.end())
            if (std::shared_ptr<const TLavfMediaFile> probe = found->second.lock()) return probe;
    }
    // Probed outside the lock: another file's probe need not wait for this one.
    auto probe = std::make_shared<const TLavfMediaFile>(path);
    std::lock_guard<std::mutex> guard(lock);
    // Another thread may have probed the same file meanwhile. The first stored probe wins and ours
    // is dropped, so that all callers share one.
    auto& slot = probes[key];
    if (std::shared_ptr<const TLavfMediaFile> other = slot.lock()) return other;
    slot = probe;
    return probe;
}
