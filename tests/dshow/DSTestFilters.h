// Small filters and pins of the tests' own on the filter framework, a graph
// stand-in that records events, and a watchdog for the threaded tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/DSEnumerators.h"
#include "dshow/DSFilter.h"
#include "dshow/DirectShowFilter.h"
#include "dshow/DirectShowInputPin.h"
#include "dshow/DirectShowPin.h"
#include "dshow/MediaSample.h"
#include "dshow/MemAllocator.h"
#include "support/Watchdog.h"

namespace dstest {

// The three values differ only in their first group, so types built from them are told apart by
// subtype alone.
inline constexpr GUID SubtypeA = MakeGUID("11111111-0000-0010-8000-00AA00389B71");
inline constexpr GUID SubtypeB = MakeGUID("22222222-0000-0010-8000-00AA00389B71");
inline constexpr GUID SubtypeC = MakeGUID("33333333-0000-0010-8000-00AA00389B71");

// Receives the graph's events; also serves as a counted object to hang on
// media types.
class TEventRecorder : public TImplements<TInterfacedObject2, IMediaEventSink> {
public:
    HRESULT Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override {
        // Both parameters are stored as plain numbers; no reference is taken on anything they may
        // point to.
        Events.push_back({code, param1, param2});
        return S_OK;
    }
    struct TEvent {
        LONG Code;
        LONG_PTR Param1, Param2;
    };
    std::vector<TEvent> Events;
};

// A graph that does nothing but hear events.
class TFakeGraph : public TImplements<TInterfacedObject2, IFilterGraph, IMediaEventSink> {
public:
    HRESULT AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    HRESULT EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
    HRESULT FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    HRESULT ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT Reconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT Disconnect(IPin*) override { return E_NOTIMPL; }
    HRESULT SetDefaultSyncSource() override { return E_NOTIMPL; }
    HRESULT Notify(LONG code, LONG_PTR, LONG_PTR) override {
        Codes.push_back(code);
        return S_OK;
    }
    std::vector<LONG> Codes;
};

class TTestFilter : public TFilterClass<TTestFilter> {
public:
    static CLSID ClassIdentifier() { return MakeGUID("6B1D0D5E-3C41-4C9B-9E0C-5A1F6C2D7E01"); }
    static std::string ClassDisplayName() { return "TestFilter"; }

    void OnStop() override { Log.push_back("OnStop"); }
    void OnPause() override { Log.push_back("OnPause"); }
    void OnRun(REFERENCE_TIME start) override { Log.push_back("OnRun " + std::to_string(start)); }

    std::vector<std::string> Log;
};

// The smart pointer deletes the filter itself, whatever its reference count, so counted pointers
// to it must be gone before the owner is.
inline std::unique_ptr<TTestFilter> NewTestFilter() { return std::unique_ptr<TTestFilter>(CreateComObject<TTestFilter>()); }

// Video types with a VIDEOINFOHEADER whose width tells the index.
inline void FillVideoType(AM_MEDIA_TYPE& type, const GUID& subtype, int32_t width, IUnknown* unknown = nullptr) {
    type.majortype = MEDIATYPE_Video;
    type.subtype = subtype;
    type.formattype = FORMAT_VideoInfo;
    type.bFixedSizeSamples = 1;
    type.lSampleSize = static_cast<ULONG>(width * 3);
    type.cbFormat = sizeof(VIDEOINFOHEADER);
    type.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(VIDEOINFOHEADER)));
    // CoTaskMemAlloc does not clear its memory; without this the header fields other than the
    // width would hold chance values.
    std::memset(type.pbFormat, 0, sizeof(VIDEOINFOHEADER));
    reinterpret_cast<VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader.biWidth = width;
    type.pUnk = unknown;
    if (unknown) unknown->AddRef();
}

// Returns -1 for a type without a format block. It does not look at formattype or cbFormat, so use
// it on types made by FillVideoType.
inline int32_t TypeWidth(const AM_MEDIA_TYPE& type) {
    return type.pbFormat ? reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat)->bmiHeader.biWidth : -1;
}

// Logs its hooks into the filter's log, proposes Proposed (in order) and
// accepts Accepted.
template <class TBasePin>
class TLoggingPin : public TBasePin {
public:
    using TBasePin::TBasePin;

    // A failure of the base class wins; otherwise AfterConnectResult lets a test break a
    // connection that the base has already accepted.
    HRESULT AfterConnect() override {
        const HRESULT hr = TBasePin::AfterConnect();
        return FAILED(hr) ? hr : AfterConnectResult;
    }
    void Activate() override {
        // The base goes first, so the log line appears once its work is done.
        TBasePin::Activate();
        Log("Activate " + this->Name());
    }
    void Deactivate() override {
        TBasePin::Deactivate();
        Log("Deactivate " + this->Name());
    }
    void StartRunning(REFERENCE_TIME start) override { Log("StartRunning " + this->Name() + " " + std::to_string(start)); }
    bool AcceptsType(const AM_MEDIA_TYPE& type) override {
        // Compares the subtype and nothing else; an empty list refuses everything.
        for (const GUID& g : Accepted)
            if (type.subtype == g) return true;
        return false;
    }
    bool ProposeType(int32_t index, AM_MEDIA_TYPE& type) override {
        if (index < 0 || index >= static_cast<int32_t>(Proposed.size())) return false;
        // The width is the index plus one, so index 0 gives width 1 and a width of 0 never comes
        // from a proposal. A set TypeObject gains one reference per proposed type.
        FillVideoType(type, Proposed[static_cast<size_t>(index)], index + 1, TypeObject);
        return true;
    }
    // What a connected pin currently holds as its connection type.
    GUID ConnectedSubtype() {
        // The subtype is copied out under the filter lock, so a thread changing the connection
        // under that lock is not seen halfway.
        std::lock_guard<TCriticalSection> lock(this->Filter()->FilterLock());
        return this->ConnectionType().subtype;
    }

    std::vector<GUID> Proposed;
    std::vector<GUID> Accepted;
    // Not counted by the pin: the test keeps the object alive for as long as types may be
    // proposed.
    IUnknown* TypeObject = nullptr;
    HRESULT AfterConnectResult = S_OK;

private:
    void Log(const std::string& line) {
        // On a filter of another class the line is dropped. The log has no lock of its own.
        if (auto* filter = dynamic_cast<TTestFilter*>(this->Filter())) filter->Log.push_back(line);
    }
};

class TTestOutputPin : public TLoggingPin<TDirectShowPin> {
public:
    TTestOutputPin(TDirectShowFilter* filter, std::string name, std::vector<GUID> types)
        : TLoggingPin(filter, PINDIR_OUTPUT, std::move(name)) {
        // Copy first, move second: the other way round Proposed would be filled from an emptied
        // vector.
        Proposed = types;
        Accepted = std::move(types);
    }
};

// Keeps what it receives; refuses the samples whose number is in Refuse.
class TTestInputPin : public TLoggingPin<TDirectShowInputPin> {
public:
    TTestInputPin(TDirectShowFilter* filter, std::string name, std::vector<GUID> accepted)
        : TLoggingPin(filter, std::move(name)) {
        Accepted = std::move(accepted);
    }
    HRESULT ReceiveSample(IMediaSample* sample) override {
        // Refused samples use up a number too. With Refuse = {1}, sample 0 is kept, sample 1
        // refused, and Received then stands at 2.
        const int number = Received++;
        for (int r : Refuse)
            if (r == number) return VFW_E_SAMPLE_REJECTED;
        // Keeping a reference holds the buffer out of its pool, so a test must clear Kept before
        // the pool can empty.
        Kept.push_back(ComShare(sample));
        return S_OK;
    }

    std::vector<int> Refuse;
    int Received = 0;
    std::vector<TComPtr<IMediaSample>> Kept;
};

inline std::u16string Wide(const char* text) {
    std::u16string s;
    while (*text) s.push_back(static_cast<char16_t>(*text++));
    return s;
}

using ::TWatchdog;

}  // namespace dstest
