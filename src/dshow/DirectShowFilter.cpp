/*
 * Runs a filter's life in a DirectShow graph: it owns a list of pins, drives them through stopped,
 * paused and running, and answers the graph's questions about pins, clock and name. Pins put
 * themselves on the list from their constructor and take themselves off in their destructor, so
 * the list follows their lifetime. A state change touches the connected pins first, then calls the
 * derived hook, then stores the new state, all under one hold of the filter lock.
 */
#include "dshow/DirectShowFilter.h"

#include <algorithm>
#include <cstring>

#include "base/CodePage.h"
#include "dshow/DSEnumerators.h"
#include "dshow/DirectShowPin.h"
#include "platform/graph/GraphNames.h"

namespace {

// A null name, as JoinFilterGraph may be given, becomes an empty string.
std::string NarrowName(LPCWSTR name) { return name ? Utf16ToUtf8(name) : std::string(); }

}  // namespace

TDirectShowFilter::~TDirectShowFilter() { DestroyPins(); }

void TDirectShowFilter::DestroyPins() {
    std::lock_guard<TCriticalSection> lock(FLock);
    // The loop ends because each deleted pin calls RemovePin from its destructor. An iterator over
    // the list would be invalidated by that, hence the fresh look at the back on each pass.
    while (!FPins.empty()) {
        TDirectShowPin* pin = FPins.back();
        // Disconnecting while the pin is still a whole object lets the derived BeforeDisconnect
        // run; from the base destructor the call would reach the base version.
        pin->Disconnect();
        delete pin;  // leaves the list
    }
}

void TDirectShowFilter::AddPin(TDirectShowPin* pin) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FPins.push_back(pin);
    ++FPinListVersion;
}

void TDirectShowFilter::RemovePin(TDirectShowPin* pin) {
    std::lock_guard<TCriticalSection> lock(FLock);
    ++FPinListVersion;
    // The remaining pins keep their order, which Pin and FindPin depend on. The version moves even
    // when the pin was not listed.
    FPins.erase(std::remove(FPins.begin(), FPins.end(), pin), FPins.end());
}

int TDirectShowFilter::PinCount() const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return static_cast<int>(FPins.size());
}

// An index out of range gives null. The pointer is not counted, so it is good just as long as the
// pin stays on the list.
TDirectShowPin* TDirectShowFilter::Pin(int index) const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return index >= 0 && index < static_cast<int>(FPins.size()) ? FPins[static_cast<size_t>(index)] : nullptr;
}

FILTER_STATE TDirectShowFilter::State() const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return FState;
}

uint32_t TDirectShowFilter::PinListVersion() const {
    std::lock_guard<TCriticalSection> lock(FLock);
    return FPinListVersion;
}

void TDirectShowFilter::NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2) {
    IMediaEventSink* sink;
    {
        std::lock_guard<TCriticalSection> lock(FLock);
        sink = FEventSink;
    }
    // Called without the lock: the graph may be calling into this filter.
    if (sink) sink->Notify(code, param1, param2);
}

HRESULT TDirectShowFilter::GetClassID(CLSID* classId) {
    return ComGuard([&] {
        *RequirePointer(classId) = ObjectClassIdentifier();
        return S_OK;
    });
}

// The caller holds the filter lock and uses this on leaving the stopped state, so a pin is not
// activated twice between two stops.
void TDirectShowFilter::ActivatePins() {
    for (TDirectShowPin* pin : FPins)
        if (pin->IsConnected()) pin->Activate();
}

HRESULT TDirectShowFilter::Stop() {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FLock);
        // Pins are deactivated just when there is something to stop, but OnStop runs on a repeated
        // Stop too, so a derived hook must bear being called while already stopped.
        if (FState != State_Stopped)
            for (TDirectShowPin* pin : FPins)
                if (pin->IsConnected()) pin->Deactivate();
        OnStop();
        FState = State_Stopped;
        return S_OK;
    });
}

HRESULT TDirectShowFilter::Pause() {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FLock);
        // Coming from running, the pins are already active and are left alone.
        if (FState == State_Stopped) ActivatePins();
        OnPause();
        FState = State_Paused;
        return S_OK;
    });
}

HRESULT TDirectShowFilter::Run(REFERENCE_TIME start) {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FLock);
        // Running always goes through paused. From stopped the order is Activate, OnPause,
        // StartRunning, OnRun; from paused it is StartRunning, OnRun; when already running, OnRun
        // alone gets the new start time.
        if (FState == State_Stopped) {
            ActivatePins();
            OnPause();
            FState = State_Paused;
        }
        if (FState != State_Running)
            for (TDirectShowPin* pin : FPins)
                if (pin->IsConnected()) pin->StartRunning(start);
        OnRun(start);
        FState = State_Running;
        return S_OK;
    });
}

// The timeout is ignored: a state change holds the lock until its final state is stored, so taking
// the lock is the wait.
HRESULT TDirectShowFilter::GetState(DWORD, FILTER_STATE* state) {
    return ComGuard([&] {
        RequirePointer(state);
        std::lock_guard<TCriticalSection> lock(FLock);
        *state = FState;
        return S_OK;
    });
}

HRESULT TDirectShowFilter::SetSyncSource(IReferenceClock* clock) {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FLock);
        FClock = ComShare(clock);
        return S_OK;
    });
}

HRESULT TDirectShowFilter::GetSyncSource(IReferenceClock** clock) {
    return ComGuard([&] {
        RequirePointer(clock);
        std::lock_guard<TCriticalSection> lock(FLock);
        *clock = ComShare(FClock.Get()).Detach();
        return S_OK;
    });
}

HRESULT TDirectShowFilter::EnumPins(IEnumPins** pins) {
    return ComGuard([&] {
        RequirePointer(pins);
        std::lock_guard<TCriticalSection> lock(FLock);
        *pins = NewPinEnumerator(this);
        return S_OK;
    });
}

// The identifier is the pin's name, the same text QueryId hands out. The comparison is exact and
// the first match in list order wins; the caller receives a counted reference.
HRESULT TDirectShowFilter::FindPin(LPCWSTR id, IPin** pin) {
    return ComGuard([&] {
        RequirePointer(pin);
        *pin = nullptr;
        const std::string name = Utf16ToUtf8(RequirePointer(id));
        std::lock_guard<TCriticalSection> lock(FLock);
        for (TDirectShowPin* candidate : FPins)
            if (candidate->Name() == name) {
                *pin = ComShare<IPin>(candidate).Detach();
                return S_OK;
            }
        return VFW_E_NOT_FOUND;
    });
}

HRESULT TDirectShowFilter::QueryFilterInfo(FILTER_INFO* info) {
    return ComGuard([&] {
        RequirePointer(info);
        std::lock_guard<TCriticalSection> lock(FLock);
        std::memset(info, 0, sizeof *info);
        CopyWideName(FName, info->achName);
        // The graph pointer is held uncounted here, but the one handed out carries a reference
        // that the caller must release.
        info->pGraph = ComShare(FGraph).Detach();
        return S_OK;
    });
}

HRESULT TDirectShowFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    return ComGuard([&] {
        // Converted before any field changes, so a failed conversion leaves the filter with its
        // former graph and name.
        std::string narrowed = NarrowName(name);
        std::lock_guard<TCriticalSection> lock(FLock);
        FGraph = graph;
        // The graph owns the filter: keeping a reference to it would be a cycle.
        FEventSink = ComQuery<IMediaEventSink>(graph).Get();
        FName = std::move(narrowed);
        return S_OK;
    });
}

HRESULT TDirectShowFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }
