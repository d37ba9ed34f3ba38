/*
 * Builds the COM enumerators for a filter's pins and a pin's media types. One list enumerator
 * template serves both, and each list type here supplies the lock, the sync check, the item at a
 * position and the way to give an item back. Both keep plain pointers and lock through the owning
 * filter.
 */
#include "dshow/DSEnumerators.h"

#include <cstdint>
#include <mutex>

#include "dshow/DirectShowFilter.h"
#include "dshow/DirectShowPin.h"
#include "platform/graph/ListEnumerator.h"

namespace {

using TFilterGuard = std::unique_lock<TCriticalSection>;

// The filter's pins, as they stood when the enumerator began.
struct TPinList {
    using Interface = IEnumPins;
    using Item = IPin*;
    TDirectShowFilter* Filter;
    // The pin list version last seen; Restart takes the current one, which brings the enumerator
    // back in step.
    uint32_t Version;

    TFilterGuard Lock() const { return TFilterGuard(Filter->FilterLock()); }
    bool InSync() const { return Version == Filter->PinListVersion(); }
    void Restart() { Version = Filter->PinListVersion(); }
    bool Give(int32_t position, Item& item) const {
        if (position >= Filter->PinCount()) return false;
        // The item leaves with a reference of its own, which TakeBack releases.
        item = ComShare<IPin>(Filter->Pin(position)).Detach();
        return true;
    }
    static void TakeBack(Item item) { item->Release(); }
    // With 3 pins, position 2 gives S_OK and position 3 S_FALSE.
    HRESULT SkipResult(int32_t position) const { return position < Filter->PinCount() ? S_OK : S_FALSE; }
};

// The types the pin proposes, in its order.
struct TMediaTypeList {
    using Interface = IEnumMediaTypes;
    using Item = AM_MEDIA_TYPE*;
    TDirectShowPin* Pin;

    TFilterGuard Lock() const { return TFilterGuard(Pin->Filter()->FilterLock()); }
    // Types carry no version, so a change in what the pin proposes goes unnoticed.
    static bool InSync() { return true; }
    static void Restart() {}
    bool Give(int32_t position, Item& item) const {
        TMediaTypePtr type = MakeMediaType();
        if (!Pin->ProposeType(position, *type)) {
            item = nullptr;
            return false;
        }
        // The enumerated copies carry no object of their own.
        if (type->pUnk) {
            type->pUnk->Release();
            // Without this, DisposeMediaType would release the same object a second time.
            type->pUnk = nullptr;
        }
        // Ownership passes to the receiver, who frees it as TakeBack does.
        item = type.release();
        return true;
    }
    static void TakeBack(Item item) { DisposeMediaType(item); }
    HRESULT SkipResult(int32_t position) const {
        // The number of types is not known in advance, so a scratch type is proposed just to see
        // whether the position exists.
        TMediaTypePtr probe = MakeMediaType();
        return Pin->ProposeType(position, *probe) ? S_OK : S_FALSE;
    }
};

}  // namespace

IEnumPins* NewPinEnumerator(TDirectShowFilter* filter) {
    RequirePointer(filter);
    return MakeComObject<TListEnumerator<TPinList, TInterfacedObject2>>(TPinList{filter, filter->PinListVersion()})
        .Detach();
}

IEnumMediaTypes* NewMediaTypeEnumerator(TDirectShowPin* pin) {
    return MakeComObject<TListEnumerator<TMediaTypeList, TInterfacedObject2>>(TMediaTypeList{RequirePointer(pin)})
        .Detach();
}
