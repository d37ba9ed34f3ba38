/*
 * Feeds a DirectShow graph a fixed list of samples from a thread, and wraps the real filter graph
 * so that a test can watch and steer it. Video and Audio fill in the source's format, the test
 * adds samples, and connecting settles the allocator with the downstream pin; activating commits
 * it and running starts the thread. A seek ends the thread, picks a new first sample and starts it
 * again if the graph runs. TGraphOverride registers a factory for the wrapper, which forwards
 * calls to an inner graph, notes seeks and can use a test's source.
 */
#include "support/AVIBuilder.h"
#include "support/AudioFixtures.h"
#include "support/GraphFixtures.h"
#include "support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- Scripted source ----------------------------------------------------------

class TScriptedPin final : public TImplements<TDirectShowPin, IMediaPosition> {
public:
    explicit TScriptedPin(TScriptedSource* source) : TImplements(source, PINDIR_OUTPUT, "Output"), FSource(source) {}
    // The thread uses this pin's members, and destroying a std::thread that is still joinable ends
    // the program, so it is joined first.
    ~TScriptedPin() override { StopThread(); }

    // Compares the two GUIDs alone; the format block plays no part.
    bool AcceptsType(const AM_MEDIA_TYPE& type) override {
        return type.majortype == FSource->MajorType && type.subtype == FSource->SubType;
    }
    bool ProposeType(int32_t index, AM_MEDIA_TYPE& type) override {
        // There is a single type, so any other index ends the enumeration.
        if (index != 0) return false;
        type.majortype = FSource->MajorType;
        type.subtype = FSource->SubType;
        type.formattype = FSource->FormatType;
        type.bFixedSizeSamples = 1;
        type.cbFormat = static_cast<ULONG>(FSource->Format.size());
        // Whoever frees a media type releases its format block with CoTaskMemFree, so it has to
        // come from CoTaskMemAlloc.
        type.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(FSource->Format.size()));
        std::memcpy(type.pbFormat, FSource->Format.data(), FSource->Format.size());
        return true;
    }
    // Uses the allocator offered by the downstream input: asks it for two buffers of BufferSize
    // bytes, alignment 1 and no prefix, then names it to the input as the one in use. A failed
    // step is returned, and the later ones are not tried.
    HRESULT AfterConnect() override {
        HRESULT hr = TImplements::AfterConnect();
        if (FAILED(hr)) return hr;
        FInput = ComQuery<IMemInputPin>(ConnectedPin().Get());
        if (!FInput) return E_NOINTERFACE;
        hr = FInput->GetAllocator(FAllocator.Put());
        if (FAILED(hr)) return hr;
        ALLOCATOR_PROPERTIES request{2, static_cast<LONG>(FSource->BufferSize), 1, 0}, actual{};
        hr = FAllocator->SetProperties(&request, &actual);
        if (FAILED(hr)) return hr;
        return FInput->NotifyAllocator(FAllocator.Get(), 0);
    }
    HRESULT BeforeDisconnect() override {
        // Deliver calls through FInput and FAllocator, so it must have ended before they are
        // released.
        StopThread();
        FInput.Reset();
        FAllocator.Reset();
        return TImplements::BeforeDisconnect();
    }
    void Activate() override {
        // GetBuffer fails on an allocator that is not committed, so this comes before the thread
        // starts. An unconnected pin has no allocator.
        if (FAllocator) FAllocator->Commit();
    }
    void StartRunning(REFERENCE_TIME) override {
        // Remembered so that a later seek knows whether to start the thread again.
        FRunning = true;
        StartThread();
    }
    void Deactivate() override {
        // From here on a seek moves the position without starting delivery.
        FRunning = false;
        StopThread();
        if (FAllocator) FAllocator->Decommit();
    }

    // IMediaPosition derives from IDispatch, so these four have to exist; they all refuse.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, WCHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    HRESULT get_Duration(REFTIME* length) override {
        *length = FSource->Duration;
        return S_OK;
    }
    HRESULT put_CurrentPosition(REFTIME time) override {
        // Noted before SeekResult is looked at, so a refused seek shows up in the list too.
        FSource->Seeks.push_back(time);
        if (FAILED(FSource->SeekResult)) return FSource->SeekResult;
        // The thread reads FStartTime and FIndex without a lock, so it is joined before they
        // change.
        StopThread();
        // Seconds become units of 100 ns: 0.05 s gives 500,000.
        FStartTime = std::llround(time * 1e7);
        // The search expects Samples in order of Start. With starts 0, 400,000 and 800,000, a seek
        // to 500,000 picks the third, which is then delivered with start 300,000. Past the last
        // sample the index equals the size, and a running source goes straight to the end of the
        // stream.
        FIndex = 0;
        while (FIndex < FSource->Samples.size() && FSource->Samples[FIndex].Start < FStartTime) ++FIndex;
        if (FRunning) StartThread();
        return S_OK;
    }
    // Gives the position of the last accepted seek; it does not move on as samples are delivered.
    HRESULT get_CurrentPosition(REFTIME* time) override {
        *time = double(FStartTime) / 1e7;
        return S_OK;
    }
    HRESULT get_StopTime(REFTIME* time) override { return get_Duration(time); }
    HRESULT put_StopTime(REFTIME) override { return E_NOTIMPL; }
    HRESULT get_PrerollTime(REFTIME*) override { return E_NOTIMPL; }
    HRESULT put_PrerollTime(REFTIME) override { return E_NOTIMPL; }
    HRESULT put_Rate(double) override { return E_NOTIMPL; }
    HRESULT get_Rate(double*) override { return E_NOTIMPL; }
    HRESULT CanSeekForward(LONG*) override { return E_NOTIMPL; }
    HRESULT CanSeekBackward(LONG*) override { return E_NOTIMPL; }

private:
    void StartThread() {
        // A thread that ran to its end is still joinable, and assigning over it would end the
        // program, so it is joined even then. FStop is cleared only afterwards, or the old thread
        // could miss the stop.
        StopThread();
        FStop = false;
        // The thread gets its own reference to the downstream pin for the final EndOfStream.
        FThread = std::thread(&TScriptedPin::Deliver, this, ConnectedPin());
    }
    // Deliver looks at FStop between samples and before the end of the stream, so the join waits
    // for a Receive in progress to return. It must not be called on the delivery thread, which
    // cannot join itself.
    void StopThread() {
        if (!FThread.joinable()) return;
        FStop = true;
        FThread.join();
    }
    void Deliver(TComPtr<IPin> downstream) {
        bool first = true;
        // FIndex itself is left alone, so stopping and running again without a seek repeats the
        // same samples.
        for (size_t i = FIndex; i < FSource->Samples.size() && !FStop; ++i) {
            const TScriptedSample& script = FSource->Samples[i];
            IMediaSample* raw = nullptr;
            // Without a buffer the thread ends quietly, with no end of stream.
            if (FAILED(FAllocator->GetBuffer(&raw, nullptr, nullptr, 0)) || !raw) return;
            TComPtr<IMediaSample> sample(raw);
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            FSource->LastData = data;
            // Data longer than the buffer is cut to fit.
            const size_t size = std::min<size_t>(script.Data.size(), static_cast<size_t>(sample->GetSize()));
            std::memcpy(data, script.Data.data(), size);
            sample->SetActualDataLength(static_cast<LONG>(size));
            // Times count from the last seek. A sample marked as untimed goes out with no time
            // set.
            if (script.TimeValid) {
                REFERENCE_TIME start = script.Start - FStartTime, stop = script.Stop - FStartTime;
                sample->SetTime(&start, &stop);
            }
            sample->SetDiscontinuity(first ? 1 : 0);
            first = false;
            // Raised before Receive, while Returned follows it: Offered one ahead of Returned
            // means that a sample is still inside the call.
            ++FSource->Offered;
            const HRESULT hr = FInput->Receive(sample.Get());
            // Released before Returned goes up, so a test that waits for that count finds this
            // reference gone and LastResult already set.
            sample.Reset();
            FSource->LastResult = hr;
            ++FSource->Returned;
            // Every result other than S_OK ends delivery, S_FALSE included, and no end of stream
            // follows.
            if (hr != S_OK) return;
        }
        if (!FStop && FSource->EndOfStreamAtEnd) {
            // FStop is not read again after the sleep, so a stop requested meanwhile waits for the
            // delay and for the EndOfStream call.
            std::this_thread::sleep_for(FSource->EndOfStreamDelay);
            downstream->EndOfStream();
        }
    }

    TScriptedSource* FSource;
    TComPtr<IMemInputPin> FInput;
    TComPtr<IMemAllocator> FAllocator;
    std::thread FThread;
    // Atomic because the thread that stops delivery sets it while Deliver reads it.
    std::atomic<bool> FStop{false};
    bool FRunning = false;
    REFERENCE_TIME FStartTime = 0;
    // First sample of the next run; changed by seeks alone.
    size_t FIndex = 0;
};

TScriptedSource* TScriptedSource::Video(int32_t width, int32_t height, REFERENCE_TIME avgTimePerFrame, double duration) {
    TScriptedSource* source = CreateComObject<TScriptedSource>();
    VIDEOINFOHEADER vih{};
    vih.AvgTimePerFrame = avgTimePerFrame;
    vih.bmiHeader = MakeBitmapHeader(width, height, 24);
    // A negative height marks top-down rows, so the size is taken from its absolute value.
    vih.bmiHeader.biSizeImage = uint32_t(DIBStride(width)) * uint32_t(std::abs(height));
    source->Format = RecordBytes(vih);
    source->MajorType = MEDIATYPE_Video;
    source->SubType = MEDIASUBTYPE_RGB24;
    source->FormatType = FORMAT_VideoInfo;
    source->BufferSize = vih.bmiHeader.biSizeImage;
    source->Duration = duration;
    return source;
}

TScriptedSource* TScriptedSource::Audio(uint16_t channels, uint32_t rate, uint16_t bits, double duration) {
    TScriptedSource* source = CreateComObject<TScriptedSource>();
    source->Format = PcmFormat(channels, rate, bits);
    source->MajorType = MEDIATYPE_Audio;
    source->SubType = MEDIASUBTYPE_PCM;
    source->FormatType = FORMAT_WaveFormatEx;
    // For 16-bit stereo this is 16,384 sample frames; Deliver cuts a sample that exceeds the
    // buffer it gets.
    source->BufferSize = 65536;
    source->Duration = duration;
    return source;
}

void TScriptedSource::Initialize() {
    TFilterClass::Initialize();
    FPin = new TScriptedPin(this);
}

// The pin's thread reads Samples and counts in Offered, so the pins go here, before this class's
// members are destroyed.
TScriptedSource::~TScriptedSource() { DestroyPins(); }

// Frame i shows the byte i + 1 everywhere.
void TScriptedSource::AddFrames(int count, REFERENCE_TIME first) {
    // Valid for a source made by Video, whose Format holds this header.
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(Format.data());
    // A header without a frame time gets 333,333 units of 100 ns, about 30 pictures a second.
    const REFERENCE_TIME period = vih->AvgTimePerFrame ? vih->AvgTimePerFrame : 333'333;
    for (int i = 0; i < count; ++i) {
        TScriptedSample s;
        s.Start = first + i * period;
        s.Stop = s.Start + period;
        // Counts all samples added so far, so a second call carries on the numbering although its
        // times start at its own first. The byte wraps: the 256th sample is filled with 0.
        s.Data.assign(BufferSize, static_cast<BYTE>(Samples.size() + 1));
        Samples.push_back(std::move(s));
    }
}

void TScriptedSource::AddAudio(int64_t firstSample, int64_t count, BYTE fill) {
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(Format.data());
    TScriptedSample s;
    // Both ends are worked out from positions in the stream, not from a rounded length, so
    // neighbouring blocks meet exactly. At 44,100 Hz samples 0 to 1024 stop at 232,199, and a
    // block starting at sample 1024 starts there too.
    s.Start = firstSample * 10'000'000 / wf->nSamplesPerSec;
    s.Stop = (firstSample + count) * 10'000'000 / wf->nSamplesPerSec;
    s.Data.assign(static_cast<size_t>(count) * wf->nBlockAlign, fill);
    Samples.push_back(std::move(s));
}

// ---- Graph stand-in -------------------------------------------------------------

namespace {

// Forwards to an inner TFilterGraph, except for noting or refusing seeks, replacing the source and
// rejecting the IDispatch calls.
class TTestGraph final : public TImplements<TComBase, IGraphBuilder, IMediaControl, IMediaPosition> {
public:
    explicit TTestGraph(TGraphControl& control) : TImplements(true), FControl(control) {
        FInner = CreateComObject<TFilterGraph>();
        FBuilder = ComShare<IGraphBuilder>(FInner);
        FMediaControl = ComQuery<IMediaControl>(FBuilder.Get());
        FPosition = ComQuery<IMediaPosition>(FBuilder.Get());
    }
    ~TTestGraph() override {
        // The references to the inner graph are still held in the destructor's body, so its events
        // can be read. They replace those of an earlier graph.
        std::lock_guard<std::mutex> lock(FControl.Lock);
        FControl.Events = FInner->Events();
    }

    HRESULT AddFilter(IBaseFilter* f, LPCWSTR name) override { return FBuilder->AddFilter(f, name); }
    HRESULT RemoveFilter(IBaseFilter* f) override { return FBuilder->RemoveFilter(f); }
    HRESULT EnumFilters(IEnumFilters** e) override { return FBuilder->EnumFilters(e); }
    HRESULT FindFilterByName(LPCWSTR name, IBaseFilter** f) override { return FBuilder->FindFilterByName(name, f); }
    HRESULT ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* t) override { return FBuilder->ConnectDirect(out, in, t); }
    HRESULT Reconnect(IPin* pin) override { return FBuilder->Reconnect(pin); }
    HRESULT Disconnect(IPin* pin) override { return FBuilder->Disconnect(pin); }
    HRESULT SetDefaultSyncSource() override { return FBuilder->SetDefaultSyncSource(); }
    HRESULT Connect(IPin* out, IPin* in) override { return FBuilder->Connect(out, in); }
    HRESULT Render(IPin* out) override { return FBuilder->Render(out); }
    HRESULT RenderFile(LPCWSTR file, LPCWSTR list) override { return FBuilder->RenderFile(file, list); }
    HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR name, IBaseFilter** filter) override {
        // Only this overload asks MakeSource; RenderFile and the IMediaControl form go straight to
        // the inner graph.
        if (!FControl.MakeSource) return FBuilder->AddSourceFilter(file, name, filter);
        IBaseFilter* source = FControl.MakeSource(file);
        // On success the caller receives its own reference to the source, on failure a null
        // pointer.
        const HRESULT hr = FBuilder->AddFilter(source, name);
        *filter = SUCCEEDED(hr) ? ComShare(source).Detach() : nullptr;
        return hr;
    }
    HRESULT SetLogFile(DWORD_PTR file) override { return FBuilder->SetLogFile(file); }
    HRESULT Abort() override { return FBuilder->Abort(); }
    HRESULT ShouldOperationContinue() override { return FBuilder->ShouldOperationContinue(); }

    // One set of overrides serves the IDispatch base of both IMediaControl and IMediaPosition.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, WCHAR**, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

    HRESULT Run() override { return FMediaControl->Run(); }
    HRESULT Pause() override { return FMediaControl->Pause(); }
    HRESULT Stop() override { return FMediaControl->Stop(); }
    HRESULT GetState(LONG timeout, OAFilterState* state) override { return FMediaControl->GetState(timeout, state); }
    HRESULT RenderFile(BSTR file) override { return FMediaControl->RenderFile(file); }
    HRESULT AddSourceFilter(BSTR file, IDispatch** filter) override { return FMediaControl->AddSourceFilter(file, filter); }
    HRESULT get_FilterCollection(IDispatch** c) override { return FMediaControl->get_FilterCollection(c); }
    HRESULT get_RegFilterCollection(IDispatch** c) override { return FMediaControl->get_RegFilterCollection(c); }
    HRESULT StopWhenReady() override { return FMediaControl->StopWhenReady(); }

    HRESULT get_Duration(REFTIME* length) override { return FPosition->get_Duration(length); }
    HRESULT put_CurrentPosition(REFTIME time) override {
        {
            // The lock covers just the list, so a test can call SeekCount while the seek below is
            // under way.
            std::lock_guard<std::mutex> lock(FControl.Lock);
            FControl.Seeks.push_back(time);
        }
        // A refused seek has been noted already, but never reaches the inner graph.
        return FControl.FailSeeks ? E_FAIL : FPosition->put_CurrentPosition(time);
    }
    HRESULT get_CurrentPosition(REFTIME* time) override { return FPosition->get_CurrentPosition(time); }
    HRESULT get_StopTime(REFTIME* time) override { return FPosition->get_StopTime(time); }
    HRESULT put_StopTime(REFTIME time) override { return FPosition->put_StopTime(time); }
    HRESULT get_PrerollTime(REFTIME* time) override { return FPosition->get_PrerollTime(time); }
    HRESULT put_PrerollTime(REFTIME time) override { return FPosition->put_PrerollTime(time); }
    HRESULT put_Rate(double rate) override { return FPosition->put_Rate(rate); }
    HRESULT get_Rate(double* rate) override { return FPosition->get_Rate(rate); }
    HRESULT CanSeekForward(LONG* c) override { return FPosition->CanSeekForward(c); }
    HRESULT CanSeekBackward(LONG* c) override { return FPosition->CanSeekBackward(c); }

private:
    // Belongs to the TGraphOverride, which must outlive the graph: the destructor writes the
    // events into it.
    TGraphControl& FControl;
    // A plain pointer, valid as long as FBuilder holds the graph.
    TFilterGraph* FInner;
    TComPtr<IGraphBuilder> FBuilder;
    TComPtr<IMediaControl> FMediaControl;
    TComPtr<IMediaPosition> FPosition;
};

}  // namespace

TGraphOverride::TGraphOverride() {
    // The factory keeps a pointer to this object, so the registration must not outlast it. Graphs
    // made through it share one Control.
    CoRegisterClass(CLSID_FilterGraph, [this](REFIID iid, void** object) -> HRESULT {
        // Holds the new graph during the query; if the interface is refused, the graph goes away
        // on return.
        TComPtr<IGraphBuilder> graph = ComShare<IGraphBuilder>(CreateComObject<TTestGraph>(Control));
        return graph->QueryInterface(iid, object);
    });
}

TGraphOverride::~TGraphOverride() { CoRegisterClass(CLSID_FilterGraph, &CreateFilterGraph); }
