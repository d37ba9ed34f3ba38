// The memory allocator: a pool of media samples made at commit, handed out by
// GetBuffer (waiting for a free one unless told not to) and taken back when
// their count drops to 0. A sample that is out holds a reference to the
// allocator, so the allocator outlives every sample in use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/Sync.h"
#include "dshow/DSFilter.h"
#include "dshow/MediaSample.h"

class TMemAllocator final : public TImplements<TInterfacedObject2, IMemAllocator> {
public:
    TMemAllocator() = default;
    ~TMemAllocator() override;

    HRESULT SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
    HRESULT GetProperties(ALLOCATOR_PROPERTIES* properties) override;
    HRESULT Commit() override;
    HRESULT Decommit() override;
    HRESULT GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) override;
    HRESULT ReleaseBuffer(IMediaSample* sample) override;

    // For inspection: samples in the pool, and of those the free ones.
    size_t SampleCount();
    size_t FreeSampleCount();

private:
    friend class TMediaSample;
    // Its count reached 0 (or ReleaseBuffer): back to the free list.
    void ReturnSample(TMediaSample* sample);
    void PushFree(TMediaSample* sample);
    TMediaSample* PopFree();
    void DestroySamples();

    ALLOCATOR_PROPERTIES FProperties{};
    TCriticalSection FLock;
    bool FCommitted = false;
    std::vector<std::unique_ptr<TMediaSample>> FAllSamples;
    // Free samples, taken from the front and returned to the back.
    TMediaSample* FFreeHead = nullptr;
    TMediaSample* FFreeTail = nullptr;
    size_t FFreeCount = 0;
    // Waiters hold their own reference: a commit may replace it while they wait.
    std::shared_ptr<TSemaphore> FFreeSampleSemaphore;
    int32_t FWaiters = 0;
};
