// A media sample of the memory allocator's pool: a buffer with its flags,
// times, length and media type. Its count is its own; at 0 it goes home to the
// allocator's free list, and only the allocator destroys it.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/Sync.h"
#include "dshow/DSFilter.h"

class TMemAllocator;

// Sample flags: the AM_SAMPLE2_PROPERTIES bits, and one private bit.
inline constexpr DWORD SAMPLE_MEDIATIMEVALID = 0x20;
inline constexpr DWORD SAMPLE_REPORTED_FLAGS = 0x1DF;

class TMediaSample final : public TImplements<TInterfacedObject2, IMediaSample2, IPictureCarrier> {
public:
    // properties: the pool's, fixed while the sample lives.
    TMediaSample(TMemAllocator* allocator, const ALLOCATOR_PROPERTIES& properties);
    ~TMediaSample() override;

    ULONG AddRef() override;
    ULONG Release() override;

    // IMediaSample
    HRESULT GetPointer(BYTE** buffer) override;
    LONG GetSize() override;
    HRESULT GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
    HRESULT SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
    HRESULT IsSyncPoint() override;
    HRESULT SetSyncPoint(BOOL syncPoint) override;
    HRESULT IsPreroll() override;
    HRESULT SetPreroll(BOOL preroll) override;
    LONG GetActualDataLength() override;
    HRESULT SetActualDataLength(LONG length) override;
    HRESULT GetMediaType(AM_MEDIA_TYPE** type) override;
    HRESULT SetMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT IsDiscontinuity() override;
    HRESULT SetDiscontinuity(BOOL discontinuity) override;
    HRESULT GetMediaTime(LONGLONG* start, LONGLONG* stop) override;
    HRESULT SetMediaTime(LONGLONG* start, LONGLONG* stop) override;
    // IMediaSample2
    HRESULT GetProperties(DWORD size, BYTE* properties) override;
    HRESULT SetProperties(DWORD size, const BYTE* properties) override;
    // IPictureCarrier: a picture the source left for the sink to convert.
    HRESULT SetPicture(IDeferredPicture* picture) override;
    HRESULT TakePicture(IDeferredPicture** picture) override;

    // No flags, times, length, media type or picture.
    void ClearForReuse();
    // A fresh block of buffer size + prefix + alignment bytes, the data
    // pointer past the alignment gap and the prefix.
    void AllocateBlock();

    struct TBlock {
        BYTE* Block;  // free with FreeBlock
        LONG DataOffset;
    };
    // Hands the filled block to the caller and gives the sample a fresh one.
    TBlock DetachBlock();
    // Blocks of the samples' heap: a freed one is kept for the next of its size.
    static BYTE* NewBlock(size_t size);
    static void FreeBlock(void* block);

    TMemAllocator* Allocator() const { return FAllocator; }

private:
    friend class TMemAllocator;
    HRESULT SetFlag(DWORD flag, BOOL on);
    HRESULT TestFlag(DWORD flag);
    // A pair of times (stream or media) and the flag that says it is set.
    HRESULT GetTimes(const int64_t& first, const int64_t& last, DWORD valid, HRESULT notSet, int64_t* start,
                     int64_t* stop);
    HRESULT SetTimes(int64_t& first, int64_t& last, DWORD valid, const int64_t* start, const int64_t* stop);

    std::atomic<LONG> FSampleRefCount{0};
    TCriticalSection FLock;
    TMemAllocator* FAllocator;
    DWORD FFlags = 0;
    DWORD FTypeSpecificFlags = 0;
    DWORD FStreamId = 0;
    BYTE* FBlock = nullptr;
    BYTE* FData = nullptr;
    LONG FDataOffset = 0;
    const LONG FBufferSize;
    REFERENCE_TIME FStreamStart = 0;
    REFERENCE_TIME FStreamStop = 0;
    LONGLONG FMediaStart = 0;
    LONGLONG FMediaStop = 0;
    LONG FActualLength = 0;
    AM_MEDIA_TYPE FMediaType{};
    TComPtr<IDeferredPicture> FPicture;

    // The pool's bookkeeping, under the allocator lock.
    const ALLOCATOR_PROPERTIES FProperties;
    bool FIsFree = false;
    TMediaSample* FNextFree = nullptr;
};
