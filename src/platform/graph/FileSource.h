// The graph's file source: a filter with an output pin for the file's best
// video stream and one for its best audio stream. The pins are splitter,
// decoder and colour converter in one: a connected pin decodes its stream on a
// streaming thread of its own, straight into the samples of the allocator its
// downstream pin negotiated, as bottom-up RGB24 or interleaved PCM. A sample
// that can carry a deferred picture gets the decoded picture instead, and
// whoever takes it converts it where the rows are wanted. Samples carry media
// times: their frame or sample numbers counted from the segment's start.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Sync.h"
#include "platform/graph/DShow.h"
#include "platform/graph/LavfMedia.h"
#include "platform/graph/MediaPosition.h"

class TLavfSourceFilter;

class TLavfOutputPin final : public IPin, public IQualityControl, public TPlainMediaPosition, public IStreamTimeline {
public:
    TLavfOutputPin(TLavfSourceFilter* filter, TLavfStreamKind kind);
    ~TLavfOutputPin();

    // IUnknown: the pin lives as long as its filter and shares its count.
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IPin
    HRESULT Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
    HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pin) override;
    HRESULT ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT QueryPinInfo(PIN_INFO* info) override;
    HRESULT QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT QueryId(LPWSTR* id) override;
    HRESULT QueryAccept(const AM_MEDIA_TYPE* type) override;
    HRESULT EnumMediaTypes(IEnumMediaTypes** types) override;
    HRESULT QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT EndOfStream() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

    // IQualityControl: quality messages are heard and ignored.
    HRESULT Notify(IBaseFilter* sender, Quality quality) override;
    HRESULT SetSink(IQualityControl* sink) override;

    // IMediaPosition: the stream's duration and seeking.
    HRESULT get_Duration(REFTIME* length) override;
    HRESULT put_CurrentPosition(REFTIME time) override;
    HRESULT get_CurrentPosition(REFTIME* time) override;
    HRESULT CanSeekForward(LONG* canSeek) override;

    // IStreamTimeline
    HRESULT GetRate(LONGLONG* numerator, LONGLONG* denominator) override;
    HRESULT GetLength(LONGLONG* units) override;
    HRESULT GetProgress(uint64_t* packets) override;
    HRESULT GetRateNote(const char** text) override;

    // The filter's state changes: streaming starts when the filter leaves the
    // stopped state and ends when it stops.
    HRESULT Activate();
    void Deactivate();

    // The one media type the pin offers, as a new record the caller frees.
    AM_MEDIA_TYPE* NewMediaType() const;
    bool IsConnected() const;
    const std::string& Name() const { return FName; }

private:
    void FillMediaType(AM_MEDIA_TYPE& type) const;
    bool Offers(const AM_MEDIA_TYPE& type) const;
    HRESULT NegotiateAllocator(IPin* receivePin);
    void DropConnection();
    void StartStreaming();
    void StopStreaming();
    void Stream();
    bool Decode(IMediaSample* sample, TLavfUnit& unit);
    uint32_t BufferSize() const;
    const TLavfStreamInfo& Info() const;

    // Set by the constructor, read-only after.
    TLavfSourceFilter* FFilter;
    TLavfStreamKind FKind;
    std::string FName;
    GUID FSubtype{};
    GUID FFormatType{};
    std::vector<BYTE> FFormat;
    uint32_t FSampleSize = 0;

    // The connection, under the filter lock; changed only while the filter
    // is stopped, so the streaming thread reads it without the lock.
    TComPtr<IPin> FConnected;
    TComPtr<IMemInputPin> FInput;
    TComPtr<IMemAllocator> FAllocator;

    // Streaming, under the control lock (taken after the filter lock, never
    // before it). The streaming thread takes neither lock, so stopping and
    // seeking can wait for it: what it reads is written only while it is
    // stopped.
    std::mutex FControl;
    std::unique_ptr<TLavfStreamDecoder> FDecoder;  // also read by GetProgress, whose count is atomic
    std::thread FThread;
    std::atomic<bool> FStopRequested{false};
    bool FActive = false;
    REFERENCE_TIME FSegmentStart = 0;  // stream times count from here
    int64_t FSegmentPosition = 0;      // and media times from this frame or sample
    bool FDiscontinuity = true;        // the streaming thread's own while it runs
};

class TLavfSourceFilter final : public TImplements<TComBase, IBaseFilter> {
public:
    // Over a probed file; raises ELavfError when it has nothing to offer.
    explicit TLavfSourceFilter(std::shared_ptr<const TLavfMediaFile> file);
    ~TLavfSourceFilter() override;

    // IPersist, IMediaFilter, IBaseFilter
    HRESULT GetClassID(CLSID* classId) override;
    HRESULT Stop() override;
    HRESULT Pause() override;
    HRESULT Run(REFERENCE_TIME start) override;
    HRESULT GetState(DWORD timeoutMs, FILTER_STATE* state) override;
    HRESULT SetSyncSource(IReferenceClock* clock) override;
    HRESULT GetSyncSource(IReferenceClock** clock) override;
    HRESULT EnumPins(IEnumPins** pins) override;
    HRESULT FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT QueryVendorInfo(LPWSTR* vendorInfo) override;

    const TLavfMediaFile& File() const { return *FFile; }
    const std::shared_ptr<const TLavfMediaFile>& SharedFile() const { return FFile; }
    TCriticalSection& Lock() const { return FLock; }
    FILTER_STATE State() const { return FState.load(); }
    size_t PinCount() const { return FPins.size(); }
    TLavfOutputPin* Pin(size_t index) const { return index < FPins.size() ? FPins[index].get() : nullptr; }
    // Tells the graph's event sink, when the filter is in a graph.
    void NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);

private:
    // Set by the constructor, read-only after.
    std::shared_ptr<const TLavfMediaFile> FFile;
    std::vector<std::unique_ptr<TLavfOutputPin>> FPins;

    // The filter lock guards the state changes, the graph, the name, the
    // clock and the pins' connections.
    mutable TCriticalSection FLock;
    std::atomic<FILTER_STATE> FState{State_Stopped};  // read without the lock
    IFilterGraph* FGraph = nullptr;           // the graph owns the filter: not counted
    std::atomic<IMediaEventSink*> FEventSink{nullptr};  // the graph's, not counted; read by streaming threads
    std::u16string FName;
    TComPtr<IReferenceClock> FClock;
};

// The class identifier the file source answers.
inline constexpr CLSID CLSID_LavfFileSource = MakeGUID("6E1C1B5A-6C1F-4E3B-9A53-3F1E0B2C7D41");

// The probe of a file, shared by the graphs that have it open (the reader's
// video and audio graphs probe a file once); a file changed since is probed again.
std::shared_ptr<const TLavfMediaFile> ProbeMediaFile(const std::string& path);
