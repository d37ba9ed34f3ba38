/*
 * Holds one media sample: an aligned data block plus the times, flags and media type that travel
 * with it. The blocks come from a process-wide pool that keeps a few freed ones for requests of
 * equal size. A sample whose count reaches zero goes back to its allocator, and ClearForReuse
 * wipes its description but keeps its block. DetachBlock lets a consumer keep the data without
 * copying, by giving the sample a new block. A sample's lock guards its description and block, and
 * is taken again in nested calls.
 */
#include "dshow/MediaSample.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "dshow/MemAllocator.h"

namespace {
using TLock = std::lock_guard<TCriticalSection>;

// Blocks are handed out with their size in front of them, so that a freed one
// can wait for the next request of its size: a sample's block taken by the
// sink comes back when the record is done with, and the next sample reuses it
// instead of the allocation (and the kernel's zeroing) of a fresh one.
constexpr size_t BlockHeader = alignof(std::max_align_t);
// Both limits apply to waiting blocks, and sizes are counted without their headers. The byte limit
// is 67,108,864: of blocks of 10,000,000 bytes six are kept, and a seventh would make 70,000,000,
// so it is freed.
constexpr size_t KeptBlocks = 8;
constexpr size_t KeptBytes = size_t(64) << 20;

// FBytes equals the summed sizes of the blocks in FFree, so the two must change together under the
// lock. Blocks in use are not tracked; allocating and freeing happen outside the lock.
class TBlockPool {
public:
    // The contents are unspecified: a reused block still holds its former bytes. Just an exact
    // size matches, so a larger waiting block is passed over.
    void* Take(size_t size) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            for (auto it = FFree.begin(); it != FFree.end(); ++it)
                if (SizeOf(*it) == size) {
                    void* block = *it;
                    FFree.erase(it);
                    FBytes -= size;
                    return block;
                }
        }
        auto* raw = static_cast<BYTE*>(std::malloc(BlockHeader + size));
        if (!raw) throw std::bad_alloc();
        std::memcpy(raw, &size, sizeof size);
        // The header is as long as the strictest fundamental alignment, so the address handed out
        // is aligned as well as the one malloc returned.
        return raw + BlockHeader;
    }
    void Give(void* block) {
        if (!block) return;
        // The size is read from just in front of the block, so this accepts nothing but a pointer
        // that came from Take.
        const size_t size = SizeOf(block);
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FFree.size() < KeptBlocks && FBytes + size <= KeptBytes) {
                FFree.push_back(block);
                FBytes += size;
                return;
            }
        }
        std::free(static_cast<BYTE*>(block) - BlockHeader);
    }
    ~TBlockPool() {
        for (void* block : FFree) std::free(static_cast<BYTE*>(block) - BlockHeader);
    }

private:
    static size_t SizeOf(const void* block) {
        size_t size;
        // Copied bytewise because the header is raw memory, not a size_t object.
        std::memcpy(&size, static_cast<const BYTE*>(block) - BlockHeader, sizeof size);
        return size;
    }
    std::mutex FLock;
    std::vector<void*> FFree;
    size_t FBytes = 0;
};

TBlockPool& Blocks() {
    // Built on first use, and the language makes that initialization thread-safe.
    static TBlockPool pool;
    return pool;
}

}  // namespace

// Whether the first `size` bytes of an AM_SAMPLE2_PROPERTIES image hold a field.
#define SAMPLE_PROPERTY_CONTAINED(size, field) \
    ((size) >= offsetof(AM_SAMPLE2_PROPERTIES, field) + sizeof(AM_SAMPLE2_PROPERTIES::field))

// Records the layout only; the data block comes with AllocateBlock.
TMediaSample::TMediaSample(TMemAllocator* allocator, const ALLOCATOR_PROPERTIES& properties)
    : FAllocator(allocator), FBufferSize(properties.cbBuffer), FProperties(properties) {}

TMediaSample::~TMediaSample() {
    ClearMediaType(FMediaType);
    FreeBlock(FBlock);
}

ULONG TMediaSample::AddRef() { return static_cast<ULONG>(++FSampleRefCount); }

// Reaching zero does not delete the sample but hands it back to its allocator. The count is kept
// in a local so that the return value does not touch the sample afterwards.
ULONG TMediaSample::Release() {
    const LONG n = --FSampleRefCount;
    // The allocator may destroy this sample (and itself) on the way.
    if (n == 0) FAllocator->ReturnSample(this);
    return static_cast<ULONG>(n);
}

// A request for zero bytes becomes one byte. What is obtained here must go back through FreeBlock,
// because the real allocation starts before the returned address.
BYTE* TMediaSample::NewBlock(size_t size) { return static_cast<BYTE*>(Blocks().Take(std::max<size_t>(size, 1))); }

void TMediaSample::FreeBlock(void* block) { Blocks().Give(block); }

// Lays the block out as gap, prefix, data, with the prefix starting on an aligned address. With
// alignment 16, prefix 8 and 100 data bytes, 124 bytes are requested; if the block's address is 4
// past a multiple of 16, the gap is 12 and the data starts at offset 20.
void TMediaSample::AllocateBlock() {
    TLock lock(FLock);
    const int64_t alignment = FProperties.cbAlign;
    const int64_t prefix = FProperties.cbPrefix;
    // An alignment of zero would divide by zero in the remainder below.
    if (alignment < 1 || prefix < 0 || FProperties.cbBuffer < 0) throw std::invalid_argument("sample layout");
    // The gap is below the alignment, so the offset fits when this does.
    if (alignment - 1 + prefix > std::numeric_limits<LONG>::max()) throw std::length_error("sample layout");
    // The sum is formed in 64 bits, since prefix and alignment are int64_t, so three large LONG
    // values do not overflow it.
    const size_t size = static_cast<size_t>(FProperties.cbBuffer + prefix + alignment);
    BYTE* block = NewBlock(size);
    const int64_t misalignment = static_cast<int64_t>(reinterpret_cast<uintptr_t>(block) % static_cast<uintptr_t>(alignment));
    // The old block goes only after the new one has been obtained, so a failed allocation leaves
    // the sample as it was.
    FreeBlock(FBlock);
    FBlock = block;
    FDataOffset = static_cast<LONG>((misalignment ? alignment - misalignment : 0) + prefix);
    FData = FBlock + FDataOffset;
}

// The caller becomes owner of the returned block and gives it back with FreeBlock; its data begins
// at the returned offset.
TMediaSample::TBlock TMediaSample::DetachBlock() {
    TLock lock(FLock);
    const TBlock taken{FBlock, FDataOffset};
    // Cleared so that AllocateBlock does not return the taken block to the pool while the caller
    // holds it.
    FBlock = nullptr;
    try {
        AllocateBlock();
    } catch (...) {
        // Restoring the pointer is enough: AllocateBlock changes the offset and data pointer only
        // once it has a new block.
        FBlock = taken.Block;
        throw;
    }
    return taken;
}

void TMediaSample::ClearForReuse() {
    TLock lock(FLock);
    // Clears the validity bits along with the values, so the zero times below read as not set
    // rather than as time zero.
    FFlags = 0;
    FTypeSpecificFlags = 0;
    FStreamId = 0;
    FStreamStart = FStreamStop = 0;
    FMediaStart = FMediaStop = 0;
    FActualLength = 0;
    ClearMediaType(FMediaType);
    FPicture.Reset();
}

HRESULT TMediaSample::SetPicture(IDeferredPicture* picture) {
    TLock lock(FLock);
    FPicture = ComShare(picture);
    return S_OK;
}

// Hands over the sample's own reference and leaves the sample empty, so a second call gives
// S_FALSE and null.
HRESULT TMediaSample::TakePicture(IDeferredPicture** picture) {
    if (!picture) return E_POINTER;
    TLock lock(FLock);
    *picture = FPicture.Detach();
    return *picture ? S_OK : S_FALSE;
}

HRESULT TMediaSample::SetFlag(DWORD flag, BOOL on) {
    TLock lock(FLock);
    FFlags = on ? (FFlags | flag) : (FFlags & ~flag);
    return S_OK;
}

HRESULT TMediaSample::TestFlag(DWORD flag) {
    TLock lock(FLock);
    return (FFlags & flag) ? S_OK : S_FALSE;
}

// The address holds until the block is replaced, as DetachBlock does.
HRESULT TMediaSample::GetPointer(BYTE** buffer) {
    return ComGuard([&] {
        RequirePointer(buffer);
        TLock lock(FLock);
        *buffer = FData;
        return S_OK;
    });
}

LONG TMediaSample::GetSize() { return FBufferSize; }

// The fields come in by reference so that they are read here, under the lock; passed by value they
// would be read before it was taken. When the valid bit is missing, notSet is returned and the
// outputs stay untouched.
HRESULT TMediaSample::GetTimes(const int64_t& first, const int64_t& last, DWORD valid, HRESULT notSet, int64_t* start,
                               int64_t* stop) {
    return ComGuard([&] {
        RequirePointer(start);
        RequirePointer(stop);
        TLock lock(FLock);
        if (!(FFlags & valid)) return notSet;
        *start = first;
        *stop = last;
        return S_OK;
    });
}

// The counterpart of GetTimes: the references name the fields to write, and both values and their
// valid bit change under one lock.
HRESULT TMediaSample::SetTimes(int64_t& first, int64_t& last, DWORD valid, const int64_t* start, const int64_t* stop) {
    return ComGuard([&] {
        RequirePointer(start);
        RequirePointer(stop);
        TLock lock(FLock);
        first = *start;
        last = *stop;
        FFlags |= valid;
        return S_OK;
    });
}

HRESULT TMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
    return GetTimes(FStreamStart, FStreamStop, AM_SAMPLE_TIMEVALID, VFW_E_SAMPLE_TIME_NOT_SET, start, stop);
}

HRESULT TMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
    return SetTimes(FStreamStart, FStreamStop, AM_SAMPLE_TIMEVALID, start, stop);
}

HRESULT TMediaSample::IsSyncPoint() { return TestFlag(AM_SAMPLE_SPLICEPOINT); }
HRESULT TMediaSample::SetSyncPoint(BOOL syncPoint) { return SetFlag(AM_SAMPLE_SPLICEPOINT, syncPoint); }
HRESULT TMediaSample::IsPreroll() { return TestFlag(AM_SAMPLE_PREROLL); }
HRESULT TMediaSample::SetPreroll(BOOL preroll) { return SetFlag(AM_SAMPLE_PREROLL, preroll); }
HRESULT TMediaSample::IsDiscontinuity() { return TestFlag(AM_SAMPLE_DATADISCONTINUITY); }
HRESULT TMediaSample::SetDiscontinuity(BOOL discontinuity) {
    return SetFlag(AM_SAMPLE_DATADISCONTINUITY, discontinuity);
}

LONG TMediaSample::GetActualDataLength() {
    TLock lock(FLock);
    return FActualLength;
}

HRESULT TMediaSample::SetActualDataLength(LONG length) {
    TLock lock(FLock);
    // Keeps the length between 0 and the buffer size, so a reader that trusts it stays inside the
    // data.
    if (length > FBufferSize) return VFW_E_BUFFER_OVERFLOW;
    if (length < 0) return E_INVALIDARG;
    FActualLength = length;
    return S_OK;
}

HRESULT TMediaSample::GetMediaType(AM_MEDIA_TYPE** type) {
    return ComGuard([&] {
        RequirePointer(type);
        *type = nullptr;
        TLock lock(FLock);
        // The stored type counts only while this flag is set; without it the caller gets S_FALSE
        // and null.
        if (!(FFlags & AM_SAMPLE_TYPECHANGED)) return S_FALSE;
        // The smart pointer frees the new type if duplicating throws; release then passes
        // ownership to the caller.
        TMediaTypePtr copy = MakeMediaType();
        DuplicateMediaType(&FMediaType, *copy);
        *type = copy.release();
        return S_OK;
    });
}

HRESULT TMediaSample::SetMediaType(AM_MEDIA_TYPE* type) {
    return ComGuard([&] {
        TLock lock(FLock);
        AssignMediaType(type, FMediaType);
        // Set after the assignment, so a throwing one does not announce a type change.
        FFlags |= AM_SAMPLE_TYPECHANGED;
        return S_OK;
    });
}

HRESULT TMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* stop) {
    return GetTimes(FMediaStart, FMediaStop, SAMPLE_MEDIATIMEVALID, VFW_E_MEDIA_TIME_NOT_SET, start, stop);
}

HRESULT TMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* stop) {
    return SetTimes(FMediaStart, FMediaStop, SAMPLE_MEDIATIMEVALID, start, stop);
}

// Builds the whole structure and copies as much as the caller has room for. A size of 8 yields
// cbData, set to 8, and the type-specific flags; bytes beyond the structure are left alone.
HRESULT TMediaSample::GetProperties(DWORD size, BYTE* properties) {
    return ComGuard([&] {
        if (size == 0) return S_OK;
        RequirePointer(properties);
        AM_SAMPLE2_PROPERTIES image;
        std::memset(&image, 0, sizeof image);
        const DWORD count = std::min<DWORD>(size, sizeof image);
        TLock lock(FLock);
        image.cbData = count;
        image.dwTypeSpecificFlags = FTypeSpecificFlags;
        image.dwSampleFlags = FFlags & SAMPLE_REPORTED_FLAGS;
        image.lActual = FActualLength;
        image.tStart = FStreamStart;
        image.tStop = FStreamStop;
        image.dwStreamId = FStreamId;
        // Points into the sample instead of at a copy, so the caller must not free it, nor use it
        // after letting go of the sample.
        image.pMediaType = (FFlags & AM_SAMPLE_TYPECHANGED) ? &FMediaType : nullptr;
        image.pbBuffer = FData;
        image.cbBuffer = FBufferSize;
        std::memcpy(properties, &image, count);
        return S_OK;
    });
}

// Works in two stages: every check comes before the first field is written, so a refused call
// leaves the sample unchanged. Fields not contained in the given bytes keep their value.
HRESULT TMediaSample::SetProperties(DWORD size, const BYTE* properties) {
    return ComGuard([&] {
        if (size < sizeof(DWORD)) return S_OK;
        RequirePointer(properties);
        AM_SAMPLE2_PROPERTIES given;
        std::memset(&given, 0, sizeof given);
        DWORD declared;
        std::memcpy(&declared, properties, sizeof declared);
        // The smaller of the two sizes decides which fields exist. With size 48 and a declared 12,
        // the flags, which end at byte 12, are taken and lActual, which ends at 16, is not.
        const size_t effective = std::min<DWORD>(size, declared);
        if (effective > sizeof given || declared > sizeof given) return E_INVALIDARG;
        std::memcpy(&given, properties, effective);

        const bool hasTypeFlags = SAMPLE_PROPERTY_CONTAINED(effective, dwTypeSpecificFlags);
        const bool hasFlags = SAMPLE_PROPERTY_CONTAINED(effective, dwSampleFlags);
        const bool hasActual = SAMPLE_PROPERTY_CONTAINED(effective, lActual);
        const bool hasStart = SAMPLE_PROPERTY_CONTAINED(effective, tStart);
        const bool hasStop = SAMPLE_PROPERTY_CONTAINED(effective, tStop);
        const bool hasStreamId = SAMPLE_PROPERTY_CONTAINED(effective, dwStreamId);
        const bool hasMediaType = SAMPLE_PROPERTY_CONTAINED(effective, pMediaType);
        const bool hasPointer = SAMPLE_PROPERTY_CONTAINED(effective, pbBuffer);
        const bool hasBufferSize = SAMPLE_PROPERTY_CONTAINED(effective, cbBuffer);

        TLock lock(FLock);
        if (hasFlags) {
            if (given.dwSampleFlags & ~SAMPLE_REPORTED_FLAGS) return E_INVALIDARG;
            // Turning the stream time on requires a stop time in the same call; otherwise a stale
            // stop would become valid. Since tStop lies behind tStart, having it implies having
            // both.
            if ((given.dwSampleFlags & AM_SAMPLE_TIMEVALID) && !(FFlags & AM_SAMPLE_TIMEVALID) && !hasStop)
                return E_INVALIDARG;
        }
        // The buffer cannot be exchanged this way: null or the current address is accepted, and
        // neither changes anything.
        if (hasPointer && given.pbBuffer && given.pbBuffer != FData) return E_INVALIDARG;
        if (hasBufferSize) {
            if (given.cbBuffer != 0 && given.cbBuffer != FBufferSize) return E_INVALIDARG;
            if (given.cbBuffer < given.lActual) return E_INVALIDARG;
        }
        // A length beyond the buffer would make readers run past it.
        if (hasActual && (given.lActual < 0 || given.lActual > FBufferSize)) return E_INVALIDARG;

        if (hasStreamId) FStreamId = given.dwStreamId;
        if (hasTypeFlags) FTypeSpecificFlags = given.dwTypeSpecificFlags;
        // Bits outside the reported set are not shown by GetProperties, so they are carried over
        // instead of being cleared by a caller who could not know of them.
        if (hasFlags) FFlags = given.dwSampleFlags | (FFlags & ~SAMPLE_REPORTED_FLAGS);
        if (hasActual) FActualLength = given.lActual;
        if (hasStop) FStreamStop = given.tStop;
        if (hasStart) FStreamStart = given.tStart;
        // The pointer is looked at only when the caller also sets the type-changed flag. Clearing
        // that flag leaves the old type stored, but GetMediaType no longer returns it.
        if (hasMediaType && (given.dwSampleFlags & AM_SAMPLE_TYPECHANGED)) AssignMediaType(given.pMediaType, FMediaType);
        return S_OK;
    });
}

#undef SAMPLE_PROPERTY_CONTAINED
