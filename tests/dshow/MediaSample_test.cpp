/*
 * Exercises the sample pool from three sides: the allocator by itself, the properties of one
 * sample, and an input pin that receives from a connected filter. A pool is sized, committed,
 * drawn from and decommitted in that order, and steps out of order must be refused with their own
 * result codes. Samples are counted objects: the last release sends one home to its pool, and a
 * pool decommitted with samples out lasts until they return. The two fixtures supply a pool of a
 * single sample and a connected pair of pins, and the closing test streams between two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "dshow/DSTestFilters.h"

using namespace dstest;
using namespace std::chrono_literals;

namespace {

TComPtr<IMemAllocator> NewAllocator() { return ComShare<IMemAllocator>(new TMemAllocator); }

// The alignment defaults to 1, because 0 is refused.
ALLOCATOR_PROPERTIES Props(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
    return ALLOCATOR_PROPERTIES{count, size, align, prefix};
}

// For tests that care about the result code alone: what was granted is thrown away.
HRESULT Configure(IMemAllocator* allocator, ALLOCATOR_PROPERTIES request) {
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(&request, &actual);
}

// GetBuffer already returns a counted reference and the smart pointer takes it over; adding
// another would keep the sample from ever going home. With flags 0 an empty pool makes the call
// wait, so a single-threaded test must not take more samples than the pool has.
TComPtr<IMediaSample> Take(IMemAllocator* allocator, DWORD flags = 0) {
    IMediaSample* sample = nullptr;
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, flags), S_OK);
    return TComPtr<IMediaSample>(sample);
}

// Reaches the object behind the interface for counts the interface does not offer. The pointer is
// borrowed and must not be released.
TMemAllocator* Pool(IMemAllocator* allocator) { return SelfObject<TMemAllocator>(allocator); }

// A committed pool of one sample of 100 bytes, and that sample taken.
struct OneSample : ::testing::Test {
    void SetUp() override {
        // The order matters: Commit needs the sizes, and GetBuffer needs a committed pool.
        ASSERT_EQ(Configure(Allocator.Get(), Props(1, 100)), S_OK);
        ASSERT_EQ(Allocator->Commit(), S_OK);
        Sample = Take(Allocator.Get());
        // A second reference on the same sample. Both pointers have to be dropped before it
        // returns to the pool.
        ASSERT_EQ(Sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(Sample2.Put())), S_OK);
    }
    AM_SAMPLE2_PROPERTIES Properties() {
        AM_SAMPLE2_PROPERTIES p;
        EXPECT_EQ(Sample2->GetProperties(sizeof p, reinterpret_cast<BYTE*>(&p)), S_OK);
        return p;
    }
    // The byte count passed can differ from the cbData inside the block, which lets tests offer
    // blocks that are cut short.
    HRESULT SetProperties(const AM_SAMPLE2_PROPERTIES& p, DWORD size = sizeof(AM_SAMPLE2_PROPERTIES)) {
        return Sample2->SetProperties(size, reinterpret_cast<const BYTE*>(&p));
    }

    // Declared first, so the two sample pointers are released before it.
    TComPtr<IMemAllocator> Allocator = NewAllocator();
    TComPtr<IMediaSample> Sample;
    TComPtr<IMediaSample2> Sample2;
};

}  // namespace

// ---- allocator ----

TEST(MemAllocator, SetPropertiesErrors) {
    TComPtr<IMemAllocator> allocator = NewAllocator();
    EXPECT_EQ(Configure(allocator.Get(), Props(2, 100, 0)), VFW_E_BADALIGN);
    EXPECT_EQ(Configure(allocator.Get(), Props(2, 100, 1, -1)), E_INVALIDARG);
    EXPECT_EQ(allocator->SetProperties(nullptr, nullptr), E_FAIL);

    ALLOCATOR_PROPERTIES request = Props(2, 100, 4, 8), actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    // With these sizes the request is granted unchanged, so the two blocks must match byte for
    // byte.
    EXPECT_EQ(std::memcmp(&request, &actual, sizeof actual), 0);
    ASSERT_EQ(allocator->Commit(), S_OK);
    EXPECT_EQ(Configure(allocator.Get(), Props(3, 100)), VFW_E_ALREADY_COMMITTED);

    // Decommitted with a sample out: the pool still exists.
    TComPtr<IMediaSample> out = Take(allocator.Get());
    allocator->Decommit();
    EXPECT_EQ(Configure(allocator.Get(), Props(3, 100)), VFW_E_BUFFERS_OUTSTANDING);
    // The last sample coming home destroys the old pool, and from then on new sizes are accepted.
    out.Reset();
    EXPECT_EQ(Configure(allocator.Get(), Props(3, 100)), S_OK);
    ALLOCATOR_PROPERTIES now{};
    allocator->GetProperties(&now);
    EXPECT_EQ(now.cBuffers, 3);
}

TEST(MemAllocator, CommitNeedsSizes) {
    TComPtr<IMemAllocator> allocator = NewAllocator();
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);  // all 0 at creation
    // A size of 0 is accepted here and refused only at Commit, which needs both a count and a
    // size.
    ASSERT_EQ(Configure(allocator.Get(), Props(2, 0)), S_OK);
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);
    // A bogus non-null value, to show that the failing call clears the result.
    IMediaSample* sample = reinterpret_cast<IMediaSample*>(0x1);
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(sample, nullptr);
    EXPECT_EQ(Pool(allocator.Get())->SampleCount(), 0u);
}

TEST(MemAllocator, BlockLayoutFollowsAlignmentAndPrefix) {
    TComPtr<IMemAllocator> allocator = NewAllocator();
    ASSERT_EQ(Configure(allocator.Get(), Props(1, 1000, 16, 8)), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    TComPtr<IMediaSample> sample = Take(allocator.Get());
    // The prefix is not part of the reported size.
    EXPECT_EQ(sample->GetSize(), 1000);
    BYTE* data = nullptr;
    ASSERT_EQ(sample->GetPointer(&data), S_OK);
    // The alignment applies to the start of the prefix, not to the data. With 16 and 8 the data
    // itself lies 8 bytes past a multiple of 16.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data - 8) % 16, 0u);
    std::memset(data - 8, 0xAB, 1008);  // prefix and buffer lie inside the block

    TMediaSample* own = SelfObject<TMediaSample>(sample.Get());
    ASSERT_NE(own, nullptr);
    // Hands the memory over to the caller, who must free it with FreeBlock; the sample carries on
    // with another block.
    const TMediaSample::TBlock taken = own->DetachBlock();
    EXPECT_EQ(taken.Block + taken.DataOffset, data);
    // At most 15 bytes are skipped to reach a multiple of 16, then 8 for the prefix: 23 at the
    // most.
    EXPECT_LT(taken.DataOffset, 8 + 16);
    BYTE* fresh = nullptr;
    sample->GetPointer(&fresh);
    EXPECT_NE(fresh, data);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh - 8) % 16, 0u);
    EXPECT_EQ(data[999], 0xAB);  // the caller's now
    // A freed block is the next one of its size: no fresh allocation.
    TMediaSample::FreeBlock(taken.Block);
    // Detaching again makes the sample need a block while the first one lies freed, so it must
    // pick that one up.
    const TMediaSample::TBlock second = own->DetachBlock();
    EXPECT_EQ(second.Block + second.DataOffset, fresh);
    BYTE* reused = nullptr;
    sample->GetPointer(&reused);
    EXPECT_EQ(reused, data);
    // Only the second block is still the caller's. The first belongs to the sample again, and
    // freeing it here would free it twice.
    TMediaSample::FreeBlock(second.Block);
}

TEST(MemAllocator, NoWaitTimesOutAndAWaiterGetsTheReleasedSample) {
    TWatchdog watchdog(20s);
    TComPtr<IMemAllocator> allocator = NewAllocator();
    ASSERT_EQ(Configure(allocator.Get(), Props(1, 64)), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    TComPtr<IMediaSample> first = Take(allocator.Get());
    IMediaSample* second = nullptr;
    // The one sample is out, so without permission to wait the call gives up at once.
    EXPECT_EQ(allocator->GetBuffer(&second, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);

    // Kept for comparing addresses only, as the smart pointer is emptied below.
    IMediaSample* firstRaw = first.Get();
    auto waiter = std::async(std::launch::async, [&] {
        IMediaSample* got = nullptr;
        const HRESULT hr = allocator->GetBuffer(&got, nullptr, nullptr, 0);
        return std::make_pair(hr, got);
    });
    // A thread that starts late also passes this check, so a slow machine cannot make it fail; it
    // catches a GetBuffer that returns without waiting.
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    first.Reset();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    auto [hr, got] = waiter.get();
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(got, firstRaw);
    // The waiter passed its reference out as a plain pointer, so it has to be given back by hand.
    got->Release();
}

TEST(MemAllocator, DecommitWakesAWaiter) {
    TWatchdog watchdog(20s);
    TComPtr<IMemAllocator> allocator = NewAllocator();
    ASSERT_EQ(Configure(allocator.Get(), Props(1, 64)), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    // Held to the end of the test, so the waiter can be woken by Decommit but not by a returning
    // sample.
    TComPtr<IMediaSample> held = Take(allocator.Get());
    auto waiter = std::async(std::launch::async, [&] {
        IMediaSample* got = nullptr;
        return allocator->GetBuffer(&got, nullptr, nullptr, 0);
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    allocator->Decommit();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), VFW_E_NOT_COMMITTED);
}

TEST(MemAllocator, DecommitWithASampleOutDestroysThePoolWhenItReturns) {
    TComPtr<IMemAllocator> allocator = NewAllocator();
    ASSERT_EQ(Configure(allocator.Get(), Props(3, 64)), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    TComPtr<IMediaSample> out = Take(allocator.Get());
    TMemAllocator* pool = Pool(allocator.Get());
    ASSERT_EQ(allocator->Decommit(), S_OK);
    // Two of the three samples are home, yet the pool is kept or destroyed as a whole.
    EXPECT_EQ(pool->SampleCount(), 3u);
    IMediaSample* none = nullptr;
    // Free samples are not given out after Decommit, and the call fails at once although it was
    // allowed to wait.
    EXPECT_EQ(allocator->GetBuffer(&none, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    out.Reset();
    EXPECT_EQ(pool->SampleCount(), 0u);

    // Committing again makes a new pool; one with all samples home goes at once.
    ASSERT_EQ(allocator->Commit(), S_OK);
    // The sizes outlive the pool: three samples come back without another SetProperties.
    EXPECT_EQ(pool->FreeSampleCount(), 3u);
    allocator->Decommit();
    EXPECT_EQ(pool->SampleCount(), 0u);
}

TEST(MemAllocator, ASampleInUseKeepsItsAllocator) {
    TComPtr<IMemAllocator> allocator = NewAllocator();
    ASSERT_EQ(Configure(allocator.Get(), Props(1, 64)), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    TComPtr<IMediaSample> sample = Take(allocator.Get());
    // The sample in use must keep the allocator alive, or the next call would work on freed
    // memory.
    allocator.Reset();  // the last outside reference
    EXPECT_EQ(sample->SetActualDataLength(10), S_OK);
    sample.Reset();  // the allocator goes with it (the sanitizer build sees any leak)
}

TEST(MemAllocator, ReleaseBufferTakesOnlyItsOwnSamples) {
    TComPtr<IMemAllocator> one = NewAllocator(), other = NewAllocator();
    // Both pools are set up alike, so ownership is all that can tell their samples apart.
    for (IMemAllocator* a : {one.Get(), other.Get()}) {
        ASSERT_EQ(Configure(a, Props(1, 16)), S_OK);
        ASSERT_EQ(a->Commit(), S_OK);
    }
    TComPtr<IMediaSample> sample = Take(one.Get());
    EXPECT_EQ(other->ReleaseBuffer(sample.Get()), E_FAIL);
    EXPECT_EQ(one->ReleaseBuffer(nullptr), E_FAIL);

    // Sends the sample home although the smart pointer still refers to it.
    EXPECT_EQ(one->ReleaseBuffer(sample.Get()), S_OK);
    EXPECT_EQ(Pool(one.Get())->FreeSampleCount(), 1u);
    // Neither a second return nor the holder's own release puts it home twice.
    EXPECT_EQ(one->ReleaseBuffer(sample.Get()), S_OK);
    // A sample listed twice would be given to two takers at once; the count of a one-sample pool
    // must therefore stay at 1.
    EXPECT_EQ(Pool(one.Get())->FreeSampleCount(), 1u);
    sample.Reset();
    EXPECT_EQ(Pool(one.Get())->FreeSampleCount(), 1u);
}

// ---- samples ----

TEST_F(OneSample, AFreshSampleHasNoTimes) {
    REFERENCE_TIME start = 0, stop = 0;
    EXPECT_EQ(Sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    LONGLONG mediaStart = 0, mediaStop = 0;
    EXPECT_EQ(Sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
    AM_MEDIA_TYPE* type = reinterpret_cast<AM_MEDIA_TYPE*>(0x1);
    // No type attached is a normal answer: S_FALSE with a null pointer, not an error.
    EXPECT_EQ(Sample->GetMediaType(&type), S_FALSE);
    EXPECT_EQ(type, nullptr);

    start = 10, stop = 20;
    ASSERT_EQ(Sample->SetTime(&start, &stop), S_OK);
    start = stop = 0;
    ASSERT_EQ(Sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(start, 10);
    EXPECT_EQ(stop, 20);
    // One null pointer out of two is refused, whichever it is: here the start, in the next call
    // the stop.
    EXPECT_EQ(Sample->SetTime(nullptr, &stop), E_FAIL);
    EXPECT_EQ(Sample->SetMediaTime(&mediaStart, nullptr), E_FAIL);
    EXPECT_EQ(Sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);  // unchanged
}

TEST_F(OneSample, FlagsAndLength) {
    struct Flag {
        // Member pointers let one loop check the setter, the getter and the flag bit of three
        // properties.
        HRESULT (IMediaSample::*Set)(BOOL);
        HRESULT (IMediaSample::*Is)();
        DWORD Bit;
    } flags[] = {
        {&IMediaSample::SetSyncPoint, &IMediaSample::IsSyncPoint, AM_SAMPLE_SPLICEPOINT},
        {&IMediaSample::SetPreroll, &IMediaSample::IsPreroll, AM_SAMPLE_PREROLL},
        {&IMediaSample::SetDiscontinuity, &IMediaSample::IsDiscontinuity, AM_SAMPLE_DATADISCONTINUITY},
    };
    for (const Flag& f : flags) {
        IMediaSample* s = Sample.Get();
        EXPECT_EQ((s->*f.Is)(), S_FALSE);
        EXPECT_EQ((s->*f.Set)(1), S_OK);
        EXPECT_EQ((s->*f.Is)(), S_OK);
        // An exact match, not a bit test: setting one flag must leave the others off.
        EXPECT_EQ(Properties().dwSampleFlags, f.Bit);
        EXPECT_EQ((s->*f.Set)(0), S_OK);
        EXPECT_EQ((s->*f.Is)(), S_FALSE);
    }
    EXPECT_EQ(Sample->SetActualDataLength(100), S_OK);
    // One byte over the capacity of 100. This and the negative length are refused without changing
    // the stored 100, as the last check shows.
    EXPECT_EQ(Sample->SetActualDataLength(101), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(Sample->SetActualDataLength(-1), E_INVALIDARG);
    EXPECT_EQ(Sample->GetActualDataLength(), 100);
}

TEST_F(OneSample, ReuseClearsEverything) {
    REFERENCE_TIME start = 1, stop = 2;
    Sample->SetTime(&start, &stop);
    Sample->SetMediaTime(&start, &stop);
    Sample->SetSyncPoint(1);
    Sample->SetActualDataLength(50);
    AM_MEDIA_TYPE type{};
    FillVideoType(type, SubtypeA, 4);
    Sample->SetMediaType(&type);
    // The sample keeps its own copy, so the local type can be freed straight away.
    ClearMediaType(type);

    // Both references must go. Otherwise Take would wait for ever on a pool whose one sample is
    // still out.
    Sample2.Reset();
    IMediaSample* raw = Sample.Get();
    Sample.Reset();
    Sample = Take(Allocator.Get());
    // Getting the same object back shows that its state was cleared and not merely that a new
    // sample is blank.
    ASSERT_EQ(Sample.Get(), raw);  // the one sample of the pool
    Sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(Sample2.Put()));
    const AM_SAMPLE2_PROPERTIES p = Properties();
    EXPECT_EQ(p.dwSampleFlags, 0u);
    EXPECT_EQ(p.lActual, 0);
    EXPECT_EQ(p.tStart, 0);
    EXPECT_EQ(p.pMediaType, nullptr);
    EXPECT_EQ(Sample->GetMediaTime(&start, &stop), VFW_E_MEDIA_TIME_NOT_SET);
}

TEST_F(OneSample, MediaTypeIsCopiedBothWays) {
    AM_MEDIA_TYPE type{};
    FillVideoType(type, SubtypeB, 9);
    ASSERT_EQ(Sample->SetMediaType(&type), S_OK);
    // Freed before the sample is asked, so the width read below can only come from the sample's
    // own copy.
    ClearMediaType(type);
    AM_MEDIA_TYPE* got = nullptr;
    ASSERT_EQ(Sample->GetMediaType(&got), S_OK);
    EXPECT_EQ(TypeWidth(*got), 9);
    // The properties point at the type inside the sample, while GetMediaType makes a new copy.
    // Disposing of that copy leaves the sample's type intact.
    EXPECT_EQ(Properties().pMediaType->pbFormat != got->pbFormat, true);
    DisposeMediaType(got);

    // Null stores an empty type rather than removing the type, so GetMediaType answers S_OK
    // instead of S_FALSE.
    ASSERT_EQ(Sample->SetMediaType(nullptr), S_OK);  // an all-zero type
    ASSERT_EQ(Sample->GetMediaType(&got), S_OK);
    EXPECT_TRUE(got->majortype == GUID_NULL);
    DisposeMediaType(got);
}

TEST_F(OneSample, GetPropertiesCopiesOnlyWhatIsAskedAndHidesMediaTimes) {
    LONGLONG start = 5, stop = 6;
    Sample->SetMediaTime(&start, &stop);
    Sample->SetActualDataLength(42);

    // Eight spare bytes and a fill pattern show up a write past the requested or the real size.
    BYTE block[sizeof(AM_SAMPLE2_PROPERTIES) + 8];
    std::memset(block, 0xEE, sizeof block);
    // Twenty bytes take in the four leading 4-byte fields and cut the start time in half.
    ASSERT_EQ(Sample2->GetProperties(20, block), S_OK);
    AM_SAMPLE2_PROPERTIES p;
    std::memcpy(&p, block, 20);
    // cbData reports the number of bytes copied, not the size of the full structure.
    EXPECT_EQ(p.cbData, 20u);
    EXPECT_EQ(p.dwSampleFlags, 0u);  // media times valid is private
    EXPECT_EQ(p.lActual, 42);
    EXPECT_EQ(block[20], 0xEE);
    EXPECT_EQ(Sample2->GetProperties(0, nullptr), S_OK);

    // Asks for 8 bytes more than the structure has; the count comes back as the real size and the
    // spare bytes stay untouched.
    ASSERT_EQ(Sample2->GetProperties(sizeof block, block), S_OK);
    std::memcpy(&p, block, sizeof p);
    EXPECT_EQ(p.cbData, sizeof(AM_SAMPLE2_PROPERTIES));
    EXPECT_EQ(block[sizeof p], 0xEE);
    BYTE* data = nullptr;
    Sample->GetPointer(&data);
    EXPECT_EQ(p.pbBuffer, data);
    EXPECT_EQ(p.cbBuffer, 100);
}

TEST_F(OneSample, SetPropertiesRefusals) {
    BYTE* data = nullptr;
    Sample->GetPointer(&data);
    BYTE elsewhere[4];
    // Each case begins with the sample's current properties and spoils one thing, so the refusal
    // can be put down to that change.
    struct Case {
        const char* what;
        DWORD size;
        void (*change)(AM_SAMPLE2_PROPERTIES&, BYTE* elsewhere);
    } cases[] = {
        {"times valid without stop time, 12 bytes", 12,
         [](AM_SAMPLE2_PROPERTIES& p, BYTE*) { p.dwSampleFlags = AM_SAMPLE_TIMEVALID; }},
        {"unknown flag", sizeof(AM_SAMPLE2_PROPERTIES),
         [](AM_SAMPLE2_PROPERTIES& p, BYTE*) { p.dwSampleFlags = 0x20; }},
        {"another buffer", sizeof(AM_SAMPLE2_PROPERTIES), [](AM_SAMPLE2_PROPERTIES& p, BYTE* e) { p.pbBuffer = e; }},
        {"another buffer size", sizeof(AM_SAMPLE2_PROPERTIES), [](AM_SAMPLE2_PROPERTIES& p, BYTE*) { p.cbBuffer = 99; }},
        {"buffer size below length", sizeof(AM_SAMPLE2_PROPERTIES),
         [](AM_SAMPLE2_PROPERTIES& p, BYTE*) { p.cbBuffer = 0, p.lActual = 1; }},
        {"length beyond the buffer", 16, [](AM_SAMPLE2_PROPERTIES& p, BYTE*) { p.lActual = 101; }},
        {"negative length", 16, [](AM_SAMPLE2_PROPERTIES& p, BYTE*) { p.lActual = -1; }},
        {"byte count too large", sizeof(AM_SAMPLE2_PROPERTIES),
         [](AM_SAMPLE2_PROPERTIES& p, BYTE*) { p.cbData = sizeof(AM_SAMPLE2_PROPERTIES) + 1; }},
    };
    for (const Case& c : cases) {
        AM_SAMPLE2_PROPERTIES p = Properties();
        // Set before the change, so that the case about the byte count can put its own value in.
        p.cbData = c.size;
        c.change(p, elsewhere);
        EXPECT_EQ(SetProperties(p, c.size), E_INVALIDARG) << c.what;
        // A refused block must not be applied in part: flags and length are still those of a fresh
        // sample.
        const AM_SAMPLE2_PROPERTIES after = Properties();
        EXPECT_EQ(after.dwSampleFlags, 0u) << c.what;
        EXPECT_EQ(after.lActual, 0) << c.what;
    }
    AM_SAMPLE2_PROPERTIES tiny{};
    tiny.lActual = 7;
    // Three bytes do not even hold the 4-byte cbData, so the length of 7 is ignored and the call
    // still succeeds.
    EXPECT_EQ(SetProperties(tiny, 3), S_OK);  // below the byte count: nothing
    EXPECT_EQ(Sample->GetActualDataLength(), 0);
}

TEST_F(OneSample, SetPropertiesAppliesWhatTheBlockHolds) {
    // Starting from the current properties keeps the buffer pointer and size matching, which
    // SetProperties insists on.
    AM_SAMPLE2_PROPERTIES p = Properties();
    p.dwTypeSpecificFlags = 0x77;
    p.dwSampleFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID;
    p.lActual = 60;
    p.tStart = 100;
    p.tStop = 200;
    p.dwStreamId = 3;
    ASSERT_EQ(SetProperties(p), S_OK);
    REFERENCE_TIME start, stop;
    ASSERT_EQ(Sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(stop, 200);
    EXPECT_EQ(Sample->IsSyncPoint(), S_OK);
    EXPECT_EQ(Sample->GetActualDataLength(), 60);
    const AM_SAMPLE2_PROPERTIES back = Properties();
    EXPECT_EQ(back.dwTypeSpecificFlags, 0x77u);
    EXPECT_EQ(back.dwStreamId, 3u);

    // A block cut after the length changes nothing beyond it.
    p.lActual = 10;
    p.tStart = 999;
    // Sixteen bytes end right after the length. The full size is still passed as the argument, so
    // the smaller cbData decides: the length becomes 10 and the start time stays 100, not 999.
    p.cbData = 16;
    ASSERT_EQ(SetProperties(p), S_OK);
    Sample->GetTime(&start, &stop);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(Sample->GetActualDataLength(), 10);

    // The private media-time bit survives, and a round trip keeps the media type.
    LONGLONG mediaStart = 1, mediaStop = 2;
    Sample->SetMediaTime(&mediaStart, &mediaStop);
    AM_MEDIA_TYPE type{};
    FillVideoType(type, SubtypeC, 5);
    Sample->SetMediaType(&type);
    ClearMediaType(type);
    // The block carries the sample's own media type pointer and lacks the media-time flag. Neither
    // may do damage: the type must not be freed before it is copied, and the hidden flag must not
    // be cleared.
    ASSERT_EQ(SetProperties(Properties()), S_OK);
    EXPECT_EQ(Sample->GetMediaTime(&mediaStart, &mediaStop), S_OK);
    AM_MEDIA_TYPE* got = nullptr;
    ASSERT_EQ(Sample->GetMediaType(&got), S_OK);
    EXPECT_EQ(TypeWidth(*got), 5);
    DisposeMediaType(got);
}

// ---- input pin ----

namespace {

// An upstream output pin and our input pin, connected, with the input pin's
// allocator negotiated as an upstream filter does it.
struct Transport : ::testing::Test {
    void SetUp() override {
        // Connects first, then asks the input pin for its allocator, sizes it and announces it.
        // Nothing is committed yet; that comes with the filter's state.
        ASSERT_EQ(Out->Connect(In, nullptr), S_OK);
        ASSERT_EQ(In->GetAllocator(Allocator.Put()), S_OK);
        ASSERT_EQ(Configure(Allocator.Get(), Props(3, 256, 8)), S_OK);
        ASSERT_EQ(In->NotifyAllocator(Allocator.Get(), 0), S_OK);
    }
    void TearDown() override {
        // Stopping decommits the allocator, and clearing Kept lets held samples go home, so the
        // pool can be destroyed before the pins part.
        Downstream->Stop();
        In->Kept.clear();
        Out->Disconnect();
        In->Disconnect();
    }

    std::unique_ptr<TTestFilter> Upstream = NewTestFilter();
    std::unique_ptr<TTestFilter> Downstream = NewTestFilter();
    // The fixture never deletes the pins it makes. They are built on the filters above, so those
    // must be declared first.
    TTestOutputPin* Out = new TTestOutputPin(Upstream.get(), "Output", {SubtypeA});
    TTestInputPin* In = new TTestInputPin(Downstream.get(), "Input", {SubtypeA});
    // Declared last, so this reference is released before the filters are destroyed.
    TComPtr<IMemAllocator> Allocator;
};

}  // namespace

TEST_F(Transport, AllocatorFollowsTheFilterState) {
    IMemAllocator* again = nullptr;
    ASSERT_EQ(In->GetAllocator(&again), S_OK);
    EXPECT_EQ(again, Allocator.Get());  // made once
    again->Release();

    IMediaSample* sample = nullptr;
    EXPECT_EQ(Allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    Downstream->Pause();  // commits
    TComPtr<IMediaSample> taken = Take(Allocator.Get());
    // Returned before Stop, so the decommit finds the whole pool at home.
    taken.Reset();
    Downstream->Stop();  // decommits
    EXPECT_EQ(Allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);

    // Disconnecting lets the allocator go.
    const LONG held = Pool(Allocator.Get())->RefCount();
    In->Disconnect();
    EXPECT_EQ(Pool(Allocator.Get())->RefCount(), held - 1);
    EXPECT_FALSE(In->Allocator());
}

TEST_F(Transport, NotifyAllocatorReplacesTheAllocatorAndFlushingIsKept) {
    TComPtr<IMemAllocator> upstreamOwn = NewAllocator();
    // The 1 marks the buffers as read-only. The allocator agreed on in SetUp is replaced, even
    // though the pins stay connected.
    ASSERT_EQ(In->NotifyAllocator(upstreamOwn.Get(), 1), S_OK);
    EXPECT_EQ(In->Allocator().Get(), upstreamOwn.Get());
    EXPECT_TRUE(In->ReadOnly());
    // The pin states no requirements and writes nothing, so a null pointer does no harm here.
    EXPECT_EQ(In->GetAllocatorRequirements(nullptr), E_NOTIMPL);

    EXPECT_EQ(In->BeginFlush(), S_OK);
    EXPECT_TRUE(In->Flushing());
    EXPECT_EQ(In->EndFlush(), S_OK);
    EXPECT_FALSE(In->Flushing());
    // Flushing goes downstream into input pins, so an output pin refuses it.
    EXPECT_EQ(Out->BeginFlush(), E_UNEXPECTED);
    EXPECT_EQ(Out->EndOfStream(), S_FALSE);
}

TEST_F(Transport, ReceiveMultipleStopsAtTheFirstRefusal) {
    // Running commits the allocator; the three samples taken next are its entire pool.
    Downstream->Run(0);
    TComPtr<IMediaSample> samples[3] = {Take(Allocator.Get()), Take(Allocator.Get()), Take(Allocator.Get())};
    IMediaSample* raw[3] = {samples[0].Get(), samples[1].Get(), samples[2].Get()};
    // Numbers start at 0, so the second sample is the one refused.
    In->Refuse = {1};
    LONG processed = -1;
    EXPECT_EQ(In->ReceiveMultiple(raw, 3, &processed), VFW_E_SAMPLE_REJECTED);
    // Counts the samples accepted before the refusal, not the refused one; the pin itself has seen
    // two.
    EXPECT_EQ(processed, 1);
    EXPECT_EQ(In->Received, 2);  // the third was never offered

    // An empty batch succeeds and still writes the count.
    EXPECT_EQ(In->ReceiveMultiple(raw, 0, &processed), S_OK);
    EXPECT_EQ(processed, 0);
    EXPECT_EQ(In->ReceiveMultiple(raw, 1, nullptr), E_FAIL);
}

TEST_F(Transport, ReceiveCanBlockAsksTheConnectedOutputPins) {
    class TNonBlockingPin : public TTestInputPin {
    public:
        using TTestInputPin::TTestInputPin;
        // S_FALSE says that receiving never blocks. The answer of In changes to it once its
        // filter's connected output leads here.
        HRESULT ReceiveCanBlock() override { return S_FALSE; }
    };
    auto third = NewTestFilter();
    auto* far = new TNonBlockingPin(third.get(), "Far", {SubtypeC});
    auto* relay = new TTestOutputPin(Downstream.get(), "Relay", {SubtypeC});
    EXPECT_EQ(In->ReceiveCanBlock(), S_OK);  // an unconnected output pin is not asked
    ASSERT_EQ(relay->Connect(far, nullptr), S_OK);
    EXPECT_EQ(In->ReceiveCanBlock(), S_FALSE);
    // The third filter is destroyed at the end of this test, before the fixture's filters, so the
    // link to it must be cut first.
    relay->Disconnect();
    far->Disconnect();
}

// One thread takes buffers and delivers them; another releases them.
TEST_F(Transport, SamplesFlowBetweenThreads) {
    TWatchdog watchdog(30s);
    constexpr int Count = 300;

    struct Queue {
        std::mutex Mutex;
        std::condition_variable Cond;
        std::deque<IMediaSample*> Items;
    } queue;
    class TQueuePin : public TDirectShowInputPin {
    public:
        TQueuePin(TDirectShowFilter* filter, Queue& queue) : TDirectShowInputPin(filter, "Queue"), FQueue(queue) {}
        bool AcceptsType(const AM_MEDIA_TYPE&) override { return true; }
        HRESULT ReceiveSample(IMediaSample* sample) override {
            // The producer releases its reference as soon as Receive returns. Without one for the
            // queue the sample could go home and be refilled before the consumer reads it.
            sample->AddRef();
            {
                std::lock_guard<std::mutex> lock(FQueue.Mutex);
                FQueue.Items.push_back(sample);
            }
            // Notified after unlocking, so the consumer does not wake only to wait for the mutex.
            FQueue.Cond.notify_one();
            return S_OK;
        }

    private:
        // The queue is a local of the test, so no sample may arrive after the test body ends.
        Queue& FQueue;
    };
    TQueuePin* pin = new TQueuePin(Downstream.get(), queue);
    TTestOutputPin* source = new TTestOutputPin(Upstream.get(), "Source", {SubtypeB});
    ASSERT_EQ(source->Connect(pin, nullptr), S_OK);
    TComPtr<IMemAllocator> allocator;
    ASSERT_EQ(pin->GetAllocator(allocator.Put()), S_OK);
    // Two buffers for 300 samples: the producer must keep waiting for the consumer, and a buffer
    // is reused about 150 times on average.
    ASSERT_EQ(Configure(allocator.Get(), Props(2, 64)), S_OK);
    ASSERT_EQ(pin->NotifyAllocator(allocator.Get(), 0), S_OK);
    ASSERT_EQ(Downstream->Run(0), S_OK);

    // Atomic because both threads count into it.
    std::atomic<int> failures{0};
    std::thread producer([&] {
        for (int i = 0; i < Count; ++i) {
            IMediaSample* sample = nullptr;
            if (allocator->GetBuffer(&sample, nullptr, nullptr, 0) != S_OK) {
                ++failures;
                // The consumer would then wait for samples that do not come, and the watchdog ends
                // the test.
                return;
            }
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            // Marks the buffer with the low byte of the number: sample 3 is filled with 3, sample
            // 256 with 0 again. The start time, 100 per sample, tells such repeats apart.
            std::memset(data, i & 0xFF, 64);
            sample->SetActualDataLength(64);
            REFERENCE_TIME start = i * 100, stop = start + 100;
            sample->SetTime(&start, &stop);
            if (pin->Receive(sample) != S_OK) ++failures;
            sample->Release();
        }
    });
    std::thread consumer([&] {
        for (int i = 0; i < Count; ++i) {
            IMediaSample* sample;
            {
                std::unique_lock<std::mutex> lock(queue.Mutex);
                // The condition is tested before waiting, so a sample queued earlier is not
                // missed.
                queue.Cond.wait(lock, [&] { return !queue.Items.empty(); });
                sample = queue.Items.front();
                queue.Items.pop_front();
            }
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            REFERENCE_TIME start = -1, stop = -1;
            sample->GetTime(&start, &stop);
            // The i-th sample taken must carry the i-th pattern and time. A lost or swapped
            // sample, or a buffer refilled while in use, shows up here.
            if (data[63] != (i & 0xFF) || start != i * 100 || sample->GetActualDataLength() != 64) ++failures;
            // Gives up the queue's reference; once the producer has dropped its own too, the
            // buffer goes home and can end a wait in GetBuffer.
            sample->Release();
        }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(failures.load(), 0);
    // Both threads are done, so a count below 2 would mean a leaked reference.
    EXPECT_EQ(Pool(allocator.Get())->FreeSampleCount(), 2u);

    Downstream->Stop();
    // With both samples home, the decommit on Stop destroys the pool at once.
    EXPECT_EQ(Pool(allocator.Get())->SampleCount(), 0u);
    source->Disconnect();
    pin->Disconnect();
}
