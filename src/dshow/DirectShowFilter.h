// The filter base: state changes over the pins, pin lookup and enumeration,
// the graph it joins, and the registration of a filter class.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/Sync.h"
#include "base/System.h"
#include "dshow/DSFilter.h"

class TDirectShowPin;

// Created uncounted: its creator destroys it (after the graph has let go).
// The filter lock guards the filter, its pins and its enumerators, and may be
// taken again on the same thread.
class TDirectShowFilter : public TImplements<TComBase, IBaseFilter> {
public:
    ~TDirectShowFilter() override;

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

    // The class identifier of the object's class (see TFilterClass).
    virtual CLSID ObjectClassIdentifier() const = 0;
    // Hooks at the end of the state changes.
    virtual void OnStop() {}
    virtual void OnPause() {}
    virtual void OnRun(REFERENCE_TIME) {}

    int PinCount() const;
    TDirectShowPin* Pin(int index) const;
    // Tells the graph's event sink, when the filter has one.
    void NotifyEvent(LONG code, LONG_PTR param1, LONG_PTR param2);

    TCriticalSection& FilterLock() const { return FLock; }
    FILTER_STATE State() const;
    uint32_t PinListVersion() const;
    const std::string& Name() const { return FName; }

protected:
    TDirectShowFilter() : TImplements(false) {}
    // Disconnects and destroys the pins, the last first. A derived filter whose
    // pins call back into it calls this first in its own destructor.
    void DestroyPins();

private:
    friend class TDirectShowPin;
    void AddPin(TDirectShowPin* pin);
    void RemovePin(TDirectShowPin* pin);
    void ActivatePins();

    // Every field is under the filter lock.
    mutable TCriticalSection FLock;
    TComPtr<IReferenceClock> FClock;
    IFilterGraph* FGraph = nullptr;  // the graph owns the filter: not counted
    std::string FName;
    IMediaEventSink* FEventSink = nullptr;  // the graph's, not counted
    FILTER_STATE FState = State_Stopped;
    std::vector<TDirectShowPin*> FPins;  // owned: DestroyPins deletes them
    uint32_t FPinListVersion = 0;
};

// A concrete filter class T answers its class identifier and display name as
// static members, without an instance: T::ClassIdentifier(), T::ClassDisplayName().
template <class T, class TBase = TDirectShowFilter>
class TFilterClass : public TBase {
public:
    CLSID ObjectClassIdentifier() const override { return T::ClassIdentifier(); }

protected:
    using TBase::TBase;
};

// Enters a filter class in the COM class table: CoCreateInstance makes a
// counted filter, which goes with its last reference.
template <class T>
void RegisterFilterClass() {
    CoRegisterClass(T::ClassIdentifier(), [](REFIID iid, void** object) -> HRESULT {
        const TComPtr<T> filter = MakeComObject<T>();
        filter->MakeCounted();
        return filter->QueryInterface(iid, object);
    });
    DebugTrace("filter class registered: %s", std::string(T::ClassDisplayName()).c_str());
}
