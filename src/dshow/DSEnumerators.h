// The enumerators a filter hands out: its pins, and a pin's preferred media
// types. Neither holds a reference to its owner; both work under the owner
// filter's lock and must not outlive the filter.
#pragma once

#include <cstdint>

#include "dshow/DSFilter.h"

class TDirectShowFilter;
class TDirectShowPin;

class TEnumPins final : public TImplements<TInterfacedObject2, IEnumPins> {
public:
    // Takes the filter's current pin-list version.
    explicit TEnumPins(TDirectShowFilter* filter, int32_t position = 0);

    HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumPins** clone) override;

private:
    bool OutOfSync();

    TDirectShowFilter* FFilter;
    int32_t FPosition = 0;
    uint32_t FVersion;
};

class TEnumMediaTypes final : public TImplements<TInterfacedObject2, IEnumMediaTypes> {
public:
    explicit TEnumMediaTypes(TDirectShowPin* pin, int32_t position = 0);

    HRESULT Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
    HRESULT Skip(ULONG count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumMediaTypes** clone) override;

private:
    TDirectShowPin* FPin;
    int32_t FPosition;
};

// New enumerators, handed out with one reference.
IEnumPins* NewPinEnumerator(TDirectShowFilter* filter);
IEnumMediaTypes* NewMediaTypeEnumerator(TDirectShowPin* pin);
