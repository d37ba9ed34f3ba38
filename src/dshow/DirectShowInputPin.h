// The input-pin base with its sample transport: the upstream pin negotiates an
// allocator here and delivers samples to Receive, which hands them to
// ReceiveSample of the derived pin.
#pragma once

#include <string>

#include "dshow/DirectShowPin.h"

class TDirectShowInputPin : public TImplements<TDirectShowPin, IMemInputPin> {
public:
    TDirectShowInputPin(TDirectShowFilter* filter, std::string name);

    // IMemInputPin
    HRESULT GetAllocator(IMemAllocator** allocator) override;
    HRESULT NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    HRESULT GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) override;
    HRESULT Receive(IMediaSample* sample) override;
    HRESULT ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
    HRESULT ReceiveCanBlock() override;

    // The connected pin's quality control becomes the sink; without one the
    // connection fails.
    HRESULT AfterConnect() override;
    HRESULT BeforeDisconnect() override;
    // Commit and decommit of the allocator with the filter's state.
    void Activate() override;
    void Deactivate() override;
    HRESULT BeginFlush() override;
    HRESULT EndFlush() override;
    HRESULT Notify(IBaseFilter* sender, Quality quality) override;

    // One delivered sample, on the upstream streaming thread; the base refuses.
    virtual HRESULT ReceiveSample(IMediaSample* sample);

    bool Flushing();
    bool ReadOnly();
    TComPtr<IMemAllocator> Allocator();

private:
    bool FReadOnly = false;
    bool FFlushing = false;
    TComPtr<IMemAllocator> FAllocator;
};
