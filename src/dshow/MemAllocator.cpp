/*
 * Runs the pool behind a DirectShow allocator. SetProperties fixes the layout, Commit builds the
 * samples and queues them as free, GetBuffer takes from the front of that queue, and ReturnSample
 * puts them at its back and wakes a waiter. After Decommit the pool lasts until its last sample is
 * home, so a sample in use keeps its memory. The public methods and ReturnSample take FLock; the
 * list helpers rely on their caller for it, and the wait itself happens outside it.
 */
#include "dshow/MemAllocator.h"

#include <mutex>

namespace {
using TLock = std::lock_guard<TCriticalSection>;
}  // namespace

TMemAllocator::~TMemAllocator() { DestroySamples(); }

size_t TMemAllocator::SampleCount() {
    TLock lock(FLock);
    return FAllSamples.size();
}

size_t TMemAllocator::FreeSampleCount() {
    TLock lock(FLock);
    return FFreeCount;
}

void TMemAllocator::PushFree(TMediaSample* sample) {
    sample->FIsFree = true;
    sample->FNextFree = nullptr;
    if (FFreeTail)
        FFreeTail->FNextFree = sample;
    else
        FFreeHead = sample;
    FFreeTail = sample;
    ++FFreeCount;
}

TMediaSample* TMemAllocator::PopFree() {
    TMediaSample* sample = FFreeHead;
    if (!sample) return nullptr;
    FFreeHead = sample->FNextFree;
    // Without this reset the next PushFree would link its sample behind one already handed out,
    // and the free list would lose it.
    if (!FFreeHead) FFreeTail = nullptr;
    sample->FNextFree = nullptr;
    sample->FIsFree = false;
    --FFreeCount;
    return sample;
}

void TMemAllocator::DestroySamples() {
    // The list holds plain pointers into FAllSamples, so it is emptied together with the samples
    // that the vector owns.
    FFreeHead = FFreeTail = nullptr;
    FFreeCount = 0;
    FAllSamples.clear();
}

HRESULT TMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
    return ComGuard([&] {
        RequirePointer(request);
        RequirePointer(actual);
        TLock lock(FLock);
        if (request->cbAlign < 1) return VFW_E_BADALIGN;
        if (FCommitted) return VFW_E_ALREADY_COMMITTED;
        // Samples still out after a decommit keep the old layout, so new properties must wait
        // until the last one has returned.
        if (!FAllSamples.empty()) return VFW_E_BUFFERS_OUTSTANDING;
        // A negative prefix would put the data before the block.
        if (request->cbPrefix < 0) return E_INVALIDARG;
        FProperties = *request;
        *actual = FProperties;
        return S_OK;
    });
}

HRESULT TMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* properties) {
    return ComGuard([&] {
        RequirePointer(properties);
        TLock lock(FLock);
        *properties = FProperties;
        return S_OK;
    });
}

HRESULT TMemAllocator::Commit() {
    return ComGuard([&] {
        TLock lock(FLock);
        if (FProperties.cBuffers <= 0 || FProperties.cbBuffer <= 0 || FProperties.cbAlign <= 0)
            return VFW_E_SIZENOTSET;
        FCommitted = true;
        // A commit while samples are still out takes up the old pool again; its properties cannot
        // have changed meanwhile.
        if (!FAllSamples.empty()) return S_OK;
        try {
            FAllSamples.reserve(static_cast<size_t>(FProperties.cBuffers));
            for (LONG i = 0; i < FProperties.cBuffers; ++i) {
                FAllSamples.push_back(std::make_unique<TMediaSample>(this, FProperties));
                FAllSamples.back()->AllocateBlock();
                PushFree(FAllSamples.back().get());
            }
            // The count starts at 0 although every sample is free: GetBuffer looks at the list
            // first and waits only when it is empty.
            FFreeSampleSemaphore = std::make_shared<TSemaphore>(0, 0x7FFFFFFF);
        } catch (...) {
            FCommitted = false;
            DestroySamples();
            return E_FAIL;
        }
        return S_OK;
    });
}

HRESULT TMemAllocator::Decommit() {
    return ComGuard([&] {
        TLock lock(FLock);
        FCommitted = false;
        if (FFreeCount == FAllSamples.size()) DestroySamples();
        // Whoever waits in GetBuffer learns that nothing will come.
        if (FWaiters > 0 && FFreeSampleSemaphore) FFreeSampleSemaphore->Release(FWaiters);
        return S_OK;
    });
}

HRESULT TMemAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) {
    return ComGuard([&] {
        RequirePointer(sample);
        *sample = nullptr;
        bool waited = false;
        for (;;) {
            std::shared_ptr<TSemaphore> semaphore;
            {
                TLock lock(FLock);
                // A permit is only a hint to look again, as returns add permits even when nobody
                // waits; a woken caller may find no sample and loop.
                if (waited) --FWaiters;
                if (!FCommitted) return VFW_E_NOT_COMMITTED;
                if (TMediaSample* free = PopFree()) {
                    free->ClearForReuse();
                    free->FSampleRefCount = 1;
                    AddRef();  // given back when the sample comes home
                    *sample = free;
                    return S_OK;
                }
                if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
                semaphore = FFreeSampleSemaphore;
                ++FWaiters;
            }
            semaphore->WaitFor(INFINITE);
            waited = true;
        }
    });
}

HRESULT TMemAllocator::ReleaseBuffer(IMediaSample* sample) {
    return ComGuard([&] {
        TMediaSample* ours = SelfObject<TMediaSample>(sample);
        if (!ours || ours->FAllocator != this) return E_FAIL;
        ReturnSample(ours);
        return S_OK;
    });
}

void TMemAllocator::ReturnSample(TMediaSample* sample) {
    {
        TLock lock(FLock);
        // Home already: a second return must not hand it out twice.
        if (sample->FIsFree) return;
        sample->FSampleRefCount = 0;
        PushFree(sample);
        // With 3 samples after a decommit, the second return gives 2 < 3 and keeps the pool; the
        // third gives 3 and destroys it.
        if (FCommitted || FFreeCount < FAllSamples.size()) {
            if (FFreeSampleSemaphore) FFreeSampleSemaphore->Release(1);
        } else {
            DestroySamples();
        }
    }
    // Called after the lock's scope has closed, since destroying the allocator destroys FLock too.
    Release();  // the reference the sample held while out; may destroy this allocator
}
