/*
 * Receives samples from an upstream pin and looks after the allocator they come from. During
 * connection the upstream pin asks for an allocator or names its own; the filter's state changes
 * then commit and decommit it, and disconnecting drops it. Samples go straight through Receive to
 * the derived pin, while the other state is read and written under the filter's lock.
 */
#include "dshow/DirectShowInputPin.h"

#include <mutex>

#include "dshow/DirectShowFilter.h"
#include "dshow/MemAllocator.h"

namespace {
using TLock = std::lock_guard<TCriticalSection>;
}  // namespace

TDirectShowInputPin::TDirectShowInputPin(TDirectShowFilter* filter, std::string name)
    : TImplements(filter, PINDIR_INPUT, std::move(name)) {}

bool TDirectShowInputPin::Flushing() {
    TLock lock(Filter()->FilterLock());
    return FFlushing;
}

bool TDirectShowInputPin::ReadOnly() {
    TLock lock(Filter()->FilterLock());
    return FReadOnly;
}

TComPtr<IMemAllocator> TDirectShowInputPin::Allocator() {
    TLock lock(Filter()->FilterLock());
    return FAllocator;
}

// The allocator is made on first request and kept, so repeated calls return the same one until
// NotifyAllocator replaces it or the pin disconnects.
HRESULT TDirectShowInputPin::GetAllocator(IMemAllocator** allocator) {
    return ComGuard([&] {
        RequirePointer(allocator);
        TLock lock(Filter()->FilterLock());
        if (!FAllocator) FAllocator = MakeComObject<TMemAllocator>();
        *allocator = ComShare(FAllocator.Get()).Detach();
        return S_OK;
    });
}

// The upstream pin's final choice, which may differ from what GetAllocator offered. Activate and
// Deactivate act on this one from then on.
HRESULT TDirectShowInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) {
    return ComGuard([&] {
        TLock lock(Filter()->FilterLock());
        FAllocator = ComShare(allocator);
        FReadOnly = readOnly != 0;
        return S_OK;
    });
}

HRESULT TDirectShowInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT TDirectShowInputPin::Receive(IMediaSample* sample) {
    // Streaming thread: no lock, and neither flushing nor the state is looked at.
    return ComGuard([&] { return ReceiveSample(sample); });
}

HRESULT TDirectShowInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
    return ComGuard([&] {
        RequirePointer(processed);
        *processed = 0;
        // With a count of zero or less the array is not looked at and may be null; the result is
        // S_OK with nothing processed.
        if (count > 0) RequirePointer(samples);
        HRESULT hr = S_OK;
        for (LONG i = 0; i < count; ++i) {
            hr = Receive(samples[i]);
            // Anything but S_OK ends the batch, S_FALSE included, and the sample that gave it is
            // not counted. With three samples where the second returns S_FALSE, processed is 1 and
            // S_FALSE is returned.
            if (hr != S_OK) break;
            ++*processed;
        }
        return hr;
    });
}

HRESULT TDirectShowInputPin::ReceiveCanBlock() {
    return ComGuard([&] {
        TLock lock(Filter()->FilterLock());
        for (int i = 0; i < Filter()->PinCount(); ++i) {
            TDirectShowPin* pin = Filter()->Pin(i);
            if (pin->Direction() != PINDIR_OUTPUT) continue;
            const TComPtr<IMemInputPin> downstream = ComQuery<IMemInputPin>(pin->ConnectedPin().Get());
            if (!downstream) continue;
            const HRESULT hr = downstream->ReceiveCanBlock();
            if (hr != S_OK) return hr;
        }
        return S_OK;
    });
}

HRESULT TDirectShowInputPin::AfterConnect() {
    const HRESULT hr = TDirectShowPin::AfterConnect();
    if (FAILED(hr)) return hr;
    TLock lock(Filter()->FilterLock());
    // The peer is already stored when this hook runs, so ConnectedPin can be queried here. An
    // error returned from here makes CompleteConnection disconnect the pin.
    const TComPtr<IQualityControl> sink = ComQuery<IQualityControl>(ConnectedPin().Get());
    if (!sink) return E_NOINTERFACE;
    return SetSink(sink.Get());
}

HRESULT TDirectShowInputPin::BeforeDisconnect() {
    {
        TLock lock(Filter()->FilterLock());
        // The next connection negotiates afresh instead of inheriting an allocator agreed with
        // another peer.
        FAllocator.Reset();
    }
    return TDirectShowPin::BeforeDisconnect();
}

void TDirectShowInputPin::Activate() {
    TLock lock(Filter()->FilterLock());
    // An allocator hands out buffers just while committed, so this has to come before samples
    // flow. A pin that negotiated none has nothing to commit.
    if (FAllocator) FAllocator->Commit();
}

void TDirectShowInputPin::Deactivate() {
    TLock lock(Filter()->FilterLock());
    if (FAllocator) FAllocator->Decommit();
}

HRESULT TDirectShowInputPin::BeginFlush() {
    TLock lock(Filter()->FilterLock());
    // The flag stops nothing by itself: a derived pin that must drop samples during a flush has to
    // ask Flushing in its ReceiveSample.
    FFlushing = true;
    return S_OK;
}

HRESULT TDirectShowInputPin::EndFlush() {
    TLock lock(Filter()->FilterLock());
    FFlushing = false;
    return S_OK;
}

HRESULT TDirectShowInputPin::Notify(IBaseFilter*, Quality) { return S_OK; }

HRESULT TDirectShowInputPin::ReceiveSample(IMediaSample*) { return E_FAIL; }
