#include "dshow/DSEnumerators.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

#include "dshow/DirectShowFilter.h"
#include "dshow/DirectShowPin.h"

namespace {

// Skipping far ahead stays at the last position instead of wrapping.
int32_t Advance(int32_t position, ULONG count) {
    const int64_t moved = static_cast<int64_t>(position) + count;
    return static_cast<int32_t>(std::min<int64_t>(moved, std::numeric_limits<int32_t>::max()));
}

// Both enumerators: count above 1 needs somewhere to say how many were given.
HRESULT CheckNextArguments(ULONG count, const void* items, ULONG* fetched) {
    if (!fetched && count > 1) return E_INVALIDARG;
    if (fetched) *fetched = 0;
    if (count > 0) RequirePointer(items);
    return S_OK;
}

}  // namespace

IEnumPins* NewPinEnumerator(TDirectShowFilter* filter) { return MakeComObject<TEnumPins>(filter).Detach(); }

IEnumMediaTypes* NewMediaTypeEnumerator(TDirectShowPin* pin) {
    return MakeComObject<TEnumMediaTypes>(pin).Detach();
}

// ---- TEnumPins ----

TEnumPins::TEnumPins(TDirectShowFilter* filter, int32_t position)
    : FFilter(RequirePointer(filter)), FPosition(position), FVersion(filter->PinListVersion()) {}

bool TEnumPins::OutOfSync() { return FVersion != FFilter->PinListVersion(); }

HRESULT TEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
    return ComGuard([&] {
        if (const HRESULT hr = CheckNextArguments(count, pins, fetched); hr != S_OK) return hr;
        std::lock_guard<TCriticalSection> lock(FFilter->FilterLock());
        if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        ULONG given = 0;
        while (given < count && FPosition < FFilter->PinCount())
            pins[given++] = ComShare<IPin>(FFilter->Pin(FPosition++)).Detach();
        if (fetched) *fetched = given;
        return given == count ? S_OK : S_FALSE;
    });
}

HRESULT TEnumPins::Skip(ULONG count) {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FFilter->FilterLock());
        if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        FPosition = Advance(FPosition, count);
        return FPosition < FFilter->PinCount() ? S_OK : S_FALSE;
    });
}

HRESULT TEnumPins::Reset() {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FFilter->FilterLock());
        FPosition = 0;
        FVersion = FFilter->PinListVersion();
        return S_OK;
    });
}

HRESULT TEnumPins::Clone(IEnumPins** clone) {
    return ComGuard([&] {
        RequirePointer(clone);
        std::lock_guard<TCriticalSection> lock(FFilter->FilterLock());
        if (OutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
        *clone = MakeComObject<TEnumPins>(FFilter, FPosition).Detach();
        return S_OK;
    });
}

// ---- TEnumMediaTypes ----

TEnumMediaTypes::TEnumMediaTypes(TDirectShowPin* pin, int32_t position) : FPin(RequirePointer(pin)), FPosition(position) {}

HRESULT TEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
    return ComGuard([&] {
        if (const HRESULT hr = CheckNextArguments(count, types, fetched); hr != S_OK) return hr;
        std::lock_guard<TCriticalSection> lock(FPin->Filter()->FilterLock());
        ULONG given = 0;
        try {
            while (given < count) {
                TMediaTypePtr type = MakeMediaType();
                if (!FPin->ProposeType(FPosition, *type)) {
                    types[given] = nullptr;
                    break;
                }
                // The enumerated copies carry no object of their own.
                if (type->pUnk) {
                    type->pUnk->Release();
                    type->pUnk = nullptr;
                }
                types[given++] = type.release();
                ++FPosition;
            }
        } catch (...) {
            // A failed call hands out nothing.
            for (ULONG i = 0; i < given; ++i) DisposeMediaType(types[i]);
            FPosition -= static_cast<int32_t>(given);
            throw;
        }
        if (fetched) *fetched = given;
        return given == count ? S_OK : S_FALSE;
    });
}

HRESULT TEnumMediaTypes::Skip(ULONG count) {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FPin->Filter()->FilterLock());
        FPosition = Advance(FPosition, count);
        TMediaTypePtr probe = MakeMediaType();
        return FPin->ProposeType(FPosition, *probe) ? S_OK : S_FALSE;
    });
}

HRESULT TEnumMediaTypes::Reset() {
    return ComGuard([&] {
        std::lock_guard<TCriticalSection> lock(FPin->Filter()->FilterLock());
        FPosition = 0;
        return S_OK;
    });
}

HRESULT TEnumMediaTypes::Clone(IEnumMediaTypes** clone) {
    return ComGuard([&] {
        RequirePointer(clone);
        std::lock_guard<TCriticalSection> lock(FPin->Filter()->FilterLock());
        *clone = MakeComObject<TEnumMediaTypes>(FPin, FPosition).Detach();
        return S_OK;
    });
}
