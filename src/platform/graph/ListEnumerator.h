// The one enumerator of the graph's lists (pins, media types), for the file
// source and for the filter framework alike: a position over a list that its
// owner keeps. TList says what the list is:
//   Interface, Item          the enumerator interface and what Next hands out
//   Lock()                   a guard held for every call (the owner's lock, or none)
//   InSync()                 false once the list changed under the enumerator
//   Restart()                Reset's new start: in step with the list again
//   Give(position, item)     the item at the position (with its reference, or
//                            a record the caller frees); false past the last
//   TakeBack(item)           undoes a Give, so that a failed Next hands out nothing
//   SkipResult(position)     what Skip answers once it stands at the position
// A list is copied for Clone, and may keep its owner alive.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/com/Com.h"
#include "platform/graph/DShow.h"

template <class TList, class TBase = TComBase>
class TListEnumerator final : public TImplements<TBase, typename TList::Interface> {
    using TInterface = typename TList::Interface;
    using TItem = typename TList::Item;

public:
    explicit TListEnumerator(TList list, int32_t position = 0) : FList(std::move(list)), FPosition(position) {}

    HRESULT Next(ULONG count, TItem* items, ULONG* fetched) override {
        return ComGuard([&] {
            // More than one needs somewhere to say how many were given.
            if (!fetched && count > 1) return E_INVALIDARG;
            if (fetched) *fetched = 0;
            if (count > 0) RequirePointer(items);
            [[maybe_unused]] const auto guard = FList.Lock();
            if (!FList.InSync()) return VFW_E_ENUM_OUT_OF_SYNC;
            ULONG given = 0;
            try {
                while (given < count && FList.Give(FPosition, items[given])) {
                    ++given;
                    ++FPosition;
                }
            } catch (...) {
                for (ULONG i = 0; i < given; ++i) FList.TakeBack(items[i]);
                FPosition -= static_cast<int32_t>(given);
                throw;
            }
            if (fetched) *fetched = given;
            return given == count ? S_OK : S_FALSE;
        });
    }

    HRESULT Skip(ULONG count) override {
        return ComGuard([&] {
            [[maybe_unused]] const auto guard = FList.Lock();
            if (!FList.InSync()) return VFW_E_ENUM_OUT_OF_SYNC;
            // Skipping far ahead stays at the last position instead of wrapping.
            const int64_t moved = static_cast<int64_t>(FPosition) + count;
            FPosition = static_cast<int32_t>(std::min<int64_t>(moved, std::numeric_limits<int32_t>::max()));
            return FList.SkipResult(FPosition);
        });
    }

    HRESULT Reset() override {
        return ComGuard([&] {
            [[maybe_unused]] const auto guard = FList.Lock();
            FPosition = 0;
            FList.Restart();
            return S_OK;
        });
    }

    HRESULT Clone(TInterface** clone) override {
        return ComGuard([&] {
            RequirePointer(clone);
            [[maybe_unused]] const auto guard = FList.Lock();
            if (!FList.InSync()) return VFW_E_ENUM_OUT_OF_SYNC;
            *clone = MakeComObject<TListEnumerator>(FList, FPosition).Detach();
            return S_OK;
        });
    }

private:
    TList FList;
    int32_t FPosition;
};

// What a list without a lock of its own, that never changes, leaves out.
struct TFixedList {
    struct TNoGuard {};
    TNoGuard Lock() const { return {}; }
    bool InSync() const { return true; }
    void Restart() {}
};
