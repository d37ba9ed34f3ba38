/*
 * Connects two pins and keeps what they agreed on. Connect offers media types one at a time to the
 * other pin's ReceiveConnection; the first type both accept settles the matter, and each side then
 * runs its AfterConnect hook through CompleteConnection. Disconnect undoes one side, and both
 * connecting and disconnecting need a stopped filter. The connection state is guarded by the
 * owning filter's lock, which is taken again in nested calls.
 */
#include "dshow/DirectShowPin.h"

#include <cstring>
#include <mutex>

#include "dshow/DSEnumerators.h"
#include "dshow/DirectShowFilter.h"
#include "platform/graph/GraphNames.h"

TDirectShowPin::TDirectShowPin(TDirectShowFilter* filter, PIN_DIRECTION direction, std::string name)
    : FDirection(direction), FFilter(RequirePointer(filter)), FName(std::move(name)) {
    // This reference has no matching Release, so outside callers that balance their own references
    // cannot bring the count to zero.
    AddRef();
    FFilter->AddPin(this);
}

TDirectShowPin::~TDirectShowPin() {
    std::lock_guard<TCriticalSection> lock(FilterLock());
    Disconnect();
    FFilter->RemovePin(this);
    // Repeated here because Disconnect returns early when the filter is not stopped, and the type
    // would then still be held.
    ClearMediaType(FConnectionMediaType);
}

TCriticalSection& TDirectShowPin::FilterLock() const { return FFilter->FilterLock(); }

bool TDirectShowPin::IsConnected() const {
    std::lock_guard<TCriticalSection> lock(FilterLock());
    return static_cast<bool>(FConnectedPin);
}

TComPtr<IPin> TDirectShowPin::ConnectedPin() const {
    std::lock_guard<TCriticalSection> lock(FilterLock());
    return FConnectedPin;
}

// The caller holds the filter lock. An existing connection is reported before a wrong state, and
// the other pin is asked for its direction last.
HRESULT TDirectShowPin::CheckCanConnect(IPin* other) const {
    if (FConnectedPin) return VFW_E_ALREADY_CONNECTED;
    if (FFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
    // Preset to this pin's own direction, so a peer that reports success without writing an answer
    // is refused as having the same direction.
    PIN_DIRECTION direction = FDirection;
    const HRESULT asked = other->QueryDirection(&direction);
    if (FAILED(asked)) return asked;
    return direction == FDirection ? VFW_E_INVALID_DIRECTION : S_OK;
}

bool TDirectShowPin::NegotiateWith(IPin* receivePin, IEnumMediaTypes* types) {
    // The enumerator may have been advanced by an earlier user.
    types->Reset();
    for (;;) {
        AM_MEDIA_TYPE* fetched = nullptr;
        if (types->Next(1, &fetched, nullptr) != S_OK) {
            DisposeMediaType(fetched);
            return false;
        }
        TMediaTypePtr type(fetched);
        // This pin's own check comes first, because an S_OK from ReceiveConnection means the other
        // side is already connected. The peer's AfterConnect has therefore run before this pin
        // records the connection.
        if (type && AcceptsType(*type) && receivePin->ReceiveConnection(this, type.get()) == S_OK) {
            AssignMediaType(type.get(), FConnectionMediaType);
            return true;
        }
    }
}

// Any success code of the hook comes back as plain S_OK. That matters to NegotiateWith, which
// compares with S_OK: a hook returning S_FALSE would otherwise look like a refusal of the type.
HRESULT TDirectShowPin::CompleteConnection() {
    const HRESULT hr = ComGuard([&] { return AfterConnect(); });
    if (FAILED(hr)) {
        // BeforeDisconnect runs here as well, so a derived hook must cope with an AfterConnect
        // that got only part of the way.
        Disconnect();
        return hr;
    }
    return S_OK;
}

// The type suggested by the caller is not used. The receiving pin's types are tried first, then
// this pin's own, and VFW_E_NO_ACCEPTABLE_TYPES is the answer when neither list yields agreement.
HRESULT TDirectShowPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE*) {
    return ComGuard([&] {
        RequirePointer(receivePin);
        std::lock_guard<TCriticalSection> lock(FilterLock());
        if (const HRESULT hr = CheckCanConnect(receivePin); hr != S_OK) return hr;

        bool agreed = false;
        TComPtr<IEnumMediaTypes> theirs;
        if (SUCCEEDED(receivePin->EnumMediaTypes(theirs.Put())) && theirs) agreed = NegotiateWith(receivePin, theirs.Get());
        if (!agreed) {
            TComPtr<IEnumMediaTypes> ours(NewMediaTypeEnumerator(this));
            agreed = NegotiateWith(receivePin, ours.Get());
        }
        if (!agreed) return VFW_E_NO_ACCEPTABLE_TYPES;

        // Stored before the hook runs, since AfterConnect may look at the connected pin.
        FConnectedPin = ComShare(receivePin);
        const HRESULT hr = CompleteConnection();
        // The receiving side took the connection; it must not keep half of it.
        if (FAILED(hr)) receivePin->Disconnect();
        return hr;
    });
}

HRESULT TDirectShowPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
    return ComGuard([&] {
        RequirePointer(connector);
        std::lock_guard<TCriticalSection> lock(FilterLock());
        if (const HRESULT hr = CheckCanConnect(connector); hr != S_OK) return hr;
        // Checked before anything is stored, so a refused type leaves the pin unconnected and
        // ready for the connector's next offer. A null type counts as refused.
        if (!type || !AcceptsType(*type)) return VFW_E_TYPE_NOT_ACCEPTED;
        FConnectedPin = ComShare(connector);
        AssignMediaType(type, FConnectionMediaType);
        return CompleteConnection();
    });
}

// Undoes this side alone; the peer keeps its half until it is disconnected itself.
HRESULT TDirectShowPin::Disconnect() {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FilterLock());
        if (FFilter->State() != State_Stopped) return VFW_E_NOT_STOPPED;
        // The hook runs while the peer and the media type are still available. Its result is
        // dropped on purpose of the flow: a failing hook does not keep the pin connected.
        ComGuard([&] { return BeforeDisconnect(); });
        ClearMediaType(FConnectionMediaType);
        FConnectedPin.Reset();
        FQualitySink.Reset();
        return S_OK;
    });
}

HRESULT TDirectShowPin::ConnectedTo(IPin** pin) {
    return ComGuard([&] {
        RequirePointer(pin);
        std::lock_guard<TCriticalSection> lock(FilterLock());
        *pin = ComShare(FConnectedPin.Get()).Detach();
        return *pin ? S_OK : VFW_E_NOT_CONNECTED;
    });
}

HRESULT TDirectShowPin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    return ComGuard([&] {
        RequirePointer(type);
        std::lock_guard<TCriticalSection> lock(FilterLock());
        if (!FConnectedPin) return VFW_E_NOT_CONNECTED;
        DuplicateMediaType(&FConnectionMediaType, *type);
        return S_OK;
    });
}

HRESULT TDirectShowPin::QueryPinInfo(PIN_INFO* info) {
    return ComGuard([&] {
        RequirePointer(info);
        std::memset(info, 0, sizeof *info);
        // Counted for the caller, who must release it.
        info->pFilter = ComShare<IBaseFilter>(FFilter).Detach();
        info->dir = FDirection;
        CopyWideName(FName, info->achName);
        return S_OK;
    });
}

HRESULT TDirectShowPin::QueryDirection(PIN_DIRECTION* direction) {
    return ComGuard([&] {
        *RequirePointer(direction) = FDirection;
        return S_OK;
    });
}

// The name serves as identifier, which is what FindPin compares against. The caller frees the
// string as COM task memory.
HRESULT TDirectShowPin::QueryId(LPWSTR* id) {
    return ComGuard([&] {
        *RequirePointer(id) = NewTaskMemWideName(FName);
        return S_OK;
    });
}

HRESULT TDirectShowPin::QueryAccept(const AM_MEDIA_TYPE* type) {
    return ComGuard([&] {
        RequirePointer(type);
        std::lock_guard<TCriticalSection> lock(FilterLock());
        // S_FALSE is a success code, so a caller has to compare with S_OK and not merely test for
        // failure.
        return AcceptsType(*type) ? S_OK : S_FALSE;
    });
}

HRESULT TDirectShowPin::EnumMediaTypes(IEnumMediaTypes** types) {
    return ComGuard([&] {
        *RequirePointer(types) = NewMediaTypeEnumerator(this);
        return S_OK;
    });
}

HRESULT TDirectShowPin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT TDirectShowPin::EndOfStream() { return S_FALSE; }

// Flushing is refused at this level; the input pin overrides both calls.
HRESULT TDirectShowPin::BeginFlush() { return E_UNEXPECTED; }

HRESULT TDirectShowPin::EndFlush() { return E_UNEXPECTED; }

HRESULT TDirectShowPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FilterLock());
        // The three values change under one lock, so a reader holding it sees a consistent
        // segment.
        FSegmentStart = start;
        FSegmentStop = stop;
        FSegmentRate = rate;
        return S_OK;
    });
}

HRESULT TDirectShowPin::Notify(IBaseFilter*, Quality) { return E_FAIL; }

HRESULT TDirectShowPin::SetSink(IQualityControl* sink) {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FilterLock());
        FQualitySink = ComShare(sink);
        return S_OK;
    });
}

HRESULT TDirectShowPin::AfterConnect() { return S_OK; }

HRESULT TDirectShowPin::BeforeDisconnect() { return S_OK; }

void TDirectShowPin::Activate() {}

void TDirectShowPin::Deactivate() {}

void TDirectShowPin::StartRunning(REFERENCE_TIME) {}

// Both Connect and ReceiveConnection ask this, so a pin that does not override it cannot be
// connected.
bool TDirectShowPin::AcceptsType(const AM_MEDIA_TYPE&) { return false; }

bool TDirectShowPin::ProposeType(int32_t, AM_MEDIA_TYPE&) { return false; }
