// The pin base: connection with media-type negotiation, the hooks a derived
// pin fills in, and the quality-control sink.
#pragma once

#include <cstdint>
#include <string>

#include "base/Sync.h"
#include "dshow/DSFilter.h"

class TDirectShowFilter;

class TDirectShowPin : public TImplements<TInterfacedObject2, IQualityControl, IPin> {
public:
    // Joins the filter's pin list and holds a reference to itself: only the
    // filter destroys its pins.
    TDirectShowPin(TDirectShowFilter* filter, PIN_DIRECTION direction, std::string name);
    ~TDirectShowPin() override;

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

    // IQualityControl
    HRESULT Notify(IBaseFilter* sender, Quality quality) override;
    HRESULT SetSink(IQualityControl* sink) override;

    // Hooks; the base's do nothing, accept nothing and propose nothing.
    // A failure of AfterConnect undoes the connection.
    virtual HRESULT AfterConnect();
    virtual HRESULT BeforeDisconnect();
    virtual void Activate();
    virtual void Deactivate();
    virtual void StartRunning(REFERENCE_TIME start);
    virtual bool AcceptsType(const AM_MEDIA_TYPE& type);
    // Fills the zero-filled type with the index-th preferred type.
    virtual bool ProposeType(int32_t index, AM_MEDIA_TYPE& type);

    bool IsConnected() const;
    // A counted reference to the connected pin, or null.
    TComPtr<IPin> ConnectedPin() const;
    TDirectShowFilter* Filter() const { return FFilter; }
    PIN_DIRECTION Direction() const { return FDirection; }
    const std::string& Name() const { return FName; }

protected:
    // Read under the filter lock.
    const AM_MEDIA_TYPE& ConnectionType() const { return FConnectionMediaType; }
    REFERENCE_TIME SegmentStart() const { return FSegmentStart; }
    REFERENCE_TIME SegmentStop() const { return FSegmentStop; }
    double SegmentRate() const { return FSegmentRate; }

private:
    TCriticalSection& FilterLock() const;
    // Under the filter lock: S_OK when a connection with the other pin may begin.
    HRESULT CheckCanConnect(IPin* other) const;
    bool NegotiateWith(IPin* receivePin, IEnumMediaTypes* types);
    HRESULT CompleteConnection();

    // Set by the constructor, read-only after.
    PIN_DIRECTION FDirection;
    TDirectShowFilter* FFilter;
    std::string FName;

    // Under the filter lock.
    TComPtr<IPin> FConnectedPin;
    REFERENCE_TIME FSegmentStart = 0;
    REFERENCE_TIME FSegmentStop = 0;
    double FSegmentRate = 1.0;
    TComPtr<IQualityControl> FQualitySink;
    AM_MEDIA_TYPE FConnectionMediaType{};
};
