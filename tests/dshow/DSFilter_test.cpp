/*
 * Exercises the COM-style filter, pin, enumerator and media-type layer through small test filters,
 * judging it by result codes, reference counts and logged calls rather than by streamed data.
 * Connection tests share the PinPair fixture, in which B is the one subtype that both pins know.
 * Interface pointers handed out by a call carry a reference that the test gives back with Release,
 * and media types go back through DisposeMediaType or ClearMediaType. Filters held by unique_ptr
 * live outside the count, while one made through CoCreateInstance lives and dies by it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/System.h"
#include "dshow/DSTestFilters.h"
#include "platform/graph/ErrorText.h"

using namespace dstest;

namespace {

// A filter with one output pin proposing A, B and one input pin accepting B, C.
struct PinPair : ::testing::Test {
    std::unique_ptr<TTestFilter> Upstream = NewTestFilter();
    std::unique_ptr<TTestFilter> Downstream = NewTestFilter();
    // A pin enters the list of the filter passed to its constructor, where Pin(0) finds it, so
    // these raw pointers are for access and do not own.
    TTestOutputPin* Out = new TTestOutputPin(Upstream.get(), "Output", {SubtypeA, SubtypeB});
    TTestInputPin* In = new TTestInputPin(Downstream.get(), "Input", {SubtypeB, SubtypeC});

    // As the graph does before it lets filters go: a pin must not outlive its peer.
    void TearDown() override {
        // Stopping comes first because Disconnect is refused with VFW_E_NOT_STOPPED while the
        // pin's filter runs, which would leave the pins holding each other.
        Upstream->Stop();
        Downstream->Stop();
        Out->Disconnect();
        In->Disconnect();
    }
};

TComPtr<IEnumMediaTypes> TypesOf(IPin* pin) {
    TComPtr<IEnumMediaTypes> types;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so works only in
    // functions returning void.
    EXPECT_EQ(pin->EnumMediaTypes(types.Put()), S_OK);
    return types;
}

TComPtr<IEnumPins> PinsOf(IBaseFilter* filter) {
    TComPtr<IEnumPins> pins;
    EXPECT_EQ(filter->EnumPins(pins.Put()), S_OK);
    return pins;
}

// Names of the pins the enumerator gives one at a time until it stops.
std::vector<std::string> DrainPins(IEnumPins* pins) {
    std::vector<std::string> names;
    IPin* pin = nullptr;
    // Any result but S_OK ends the loop, so an enumerator that is out of sync reads as an empty
    // list here. Reset it before draining.
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        // SelfObject adds no reference, so the one Release below balances the one Next handed out.
        names.push_back(SelfObject<TDirectShowPin>(pin)->Name());
        pin->Release();
    }
    return names;
}

}  // namespace

// ---- media-type records ----

TEST(MediaType, DuplicateGivesAnIndependentCopyAndCountsTheObject) {
    TComPtr<TEventRecorder> object(ComShare(new TEventRecorder));
    AM_MEDIA_TYPE source{};
    FillVideoType(source, SubtypeA, 7, object.Get());
    // One reference belongs to the TComPtr and one to the record's pUnk.
    ASSERT_EQ(object->RefCount(), 2);

    AM_MEDIA_TYPE copy{};
    DuplicateMediaType(&source, copy);
    EXPECT_EQ(object->RefCount(), 3);
    EXPECT_TRUE(copy.subtype == SubtypeA);
    EXPECT_NE(copy.pbFormat, source.pbFormat);
    EXPECT_EQ(TypeWidth(copy), 7);

    // Clearing frees the record's format block and drops its object reference, so 3 becomes 2: the
    // TComPtr and the copy.
    ClearMediaType(source);
    EXPECT_EQ(object->RefCount(), 2);
    EXPECT_EQ(TypeWidth(copy), 7);  // still its own block
    AM_MEDIA_TYPE zero{};
    // Compares the whole record bytewise, so every field has to be zeroed and not just the two
    // pointers.
    EXPECT_EQ(std::memcmp(&source, &zero, sizeof zero), 0);

    AM_MEDIA_TYPE* owned = NewMediaType();
    AssignMediaType(&copy, *owned);
    // Freeing the target before copying would destroy the source here, because both are the same
    // record.
    AssignMediaType(owned, *owned);  // to itself: unchanged
    EXPECT_EQ(TypeWidth(*owned), 7);
    EXPECT_EQ(object->RefCount(), 3);
    // Takes the pointer by reference, frees both contents and record, and sets the pointer to
    // null.
    DisposeMediaType(owned);
    EXPECT_EQ(owned, nullptr);
    ClearMediaType(copy);
    EXPECT_EQ(object->RefCount(), 1);
}

TEST(MediaType, NullSourceAndDisagreeingFormatFields) {
    AM_MEDIA_TYPE target{};
    FillVideoType(target, SubtypeB, 3);
    AssignMediaType(nullptr, target);  // frees the old block, leaves zeros
    EXPECT_EQ(target.pbFormat, nullptr);
    EXPECT_TRUE(target.subtype == GUID_NULL);

    // A block with a size of 0 is neither shared nor leaked.
    AM_MEDIA_TYPE odd{};
    odd.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(16));
    odd.cbFormat = 0;
    AM_MEDIA_TYPE copy{};
    DuplicateMediaType(&odd, copy);
    EXPECT_EQ(copy.pbFormat, nullptr);
    EXPECT_EQ(copy.cbFormat, 0u);
    // Had the copy shared the block, these two calls would free it twice.
    ClearMediaType(odd);
    ClearMediaType(copy);

    AM_MEDIA_TYPE* none = nullptr;
    // A null pointer has to be accepted as nothing to do.
    DisposeMediaType(none);
}

// ---- media-type enumerator ----

TEST_F(PinPair, MediaTypeEnumeratorNextRules) {
    TComPtr<TEventRecorder> object(ComShare(new TEventRecorder));
    Out->TypeObject = object.Get();
    TComPtr<IEnumMediaTypes> types = TypesOf(Out);
    AM_MEDIA_TYPE* slots[3] = {};

    // Without a fetched count the caller could not learn how many of several types arrived, so
    // more than one is refused. The position stays put: the next call still gives the first type,
    // whose width is 1.
    EXPECT_EQ(types->Next(2, slots, nullptr), E_INVALIDARG);
    EXPECT_EQ(types->Next(1, slots, nullptr), S_OK);  // one without fetched is fine
    EXPECT_EQ(TypeWidth(*slots[0]), 1);
    EXPECT_EQ(slots[0]->pUnk, nullptr);  // the proposal's object is let go
    // The 1 is the TComPtr's own reference, so neither the pin's TypeObject nor the enumerator
    // keeps one after the call.
    EXPECT_EQ(object->RefCount(), 1);
    DisposeMediaType(slots[0]);

    ULONG fetched = 99;
    // A junk value, so that the null expected below can only have been written by Next.
    slots[1] = reinterpret_cast<AM_MEDIA_TYPE*>(0x1);
    // One of two types has been taken, so asking for three gives the remaining one, B, and
    // S_FALSE.
    EXPECT_EQ(types->Next(3, slots, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_TRUE(slots[0]->subtype == SubtypeB);
    EXPECT_EQ(slots[1], nullptr);
    DisposeMediaType(slots[0]);

    // Asking for nothing succeeds even at the end and with a null array; the same null array with
    // a count of 1 is an error.
    EXPECT_EQ(types->Next(0, nullptr, &fetched), S_OK);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(types->Next(1, nullptr, &fetched), E_FAIL);
}

TEST_F(PinPair, RefusingProposeTypeGivesNothing) {
    TComPtr<IEnumMediaTypes> types = TypesOf(In);  // the input pin proposes nothing
    AM_MEDIA_TYPE* slot = reinterpret_cast<AM_MEDIA_TYPE*>(0x1);
    ULONG fetched = 99;
    EXPECT_EQ(types->Next(1, &slot, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(slot, nullptr);
}

TEST_F(PinPair, MediaTypeSkipResetAndClone) {
    TComPtr<IEnumMediaTypes> types = TypesOf(Out);
    // Skip answers whether a type exists at the new position: 0 + 1 reaches B and gives S_OK, and
    // another step reaches 2, past the last type, and gives S_FALSE.
    EXPECT_EQ(types->Skip(1), S_OK);  // a type at 1
    TComPtr<IEnumMediaTypes> clone;
    ASSERT_EQ(types->Clone(clone.Put()), S_OK);
    EXPECT_EQ(types->Skip(1), S_FALSE);  // none at 2
    // A position summed in 32 bits would wrap, 2 + 0xFFFFFFFF giving 1, and wrongly land on an
    // existing type.
    EXPECT_EQ(types->Skip(0xFFFFFFFFu), S_FALSE);

    AM_MEDIA_TYPE* type = nullptr;
    // The clone copied the position when it was made, so the later skips on the original have not
    // moved it.
    ASSERT_EQ(clone->Next(1, &type, nullptr), S_OK);  // continues at 1
    EXPECT_TRUE(type->subtype == SubtypeB);
    DisposeMediaType(type);

    EXPECT_EQ(types->Reset(), S_OK);
    ASSERT_EQ(types->Next(1, &type, nullptr), S_OK);
    EXPECT_TRUE(type->subtype == SubtypeA);
    DisposeMediaType(type);
}

// ---- pin enumerator ----

TEST(PinEnumerator, OutOfSyncUntilResetAfterThePinListChanges) {
    auto filter = NewTestFilter();
    new TTestOutputPin(filter.get(), "One", {});
    TComPtr<IEnumPins> pins = PinsOf(filter.get());
    // The enumerator was made for a list of one pin, so this addition puts it out of date.
    new TTestOutputPin(filter.get(), "Two", {});

    IPin* pin = nullptr;
    TComPtr<IEnumPins> clone;
    EXPECT_EQ(pins->Next(1, &pin, nullptr), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pins->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(pins->Clone(clone.Put()), VFW_E_ENUM_OUT_OF_SYNC);
    // Reset adopts the current pin list and starts over, which is why both pins follow.
    EXPECT_EQ(pins->Reset(), S_OK);
    EXPECT_EQ(DrainPins(pins.Get()), (std::vector<std::string>{"One", "Two"}));

    // Destroying a pin changes the list too.
    delete filter->Pin(0);
    // Skipping zero pins moves nothing, yet it still has to report the changed list.
    EXPECT_EQ(pins->Skip(0), VFW_E_ENUM_OUT_OF_SYNC);
    pins->Reset();
    EXPECT_EQ(DrainPins(pins.Get()), (std::vector<std::string>{"Two"}));
}

TEST(PinEnumerator, SkipNextAndClone) {
    auto filter = NewTestFilter();
    new TTestOutputPin(filter.get(), "One", {});
    TComPtr<IEnumPins> pins = PinsOf(filter.get());
    EXPECT_EQ(pins->Skip(2), S_FALSE);  // one pin
    new TTestOutputPin(filter.get(), "Two", {});
    pins->Reset();
    EXPECT_EQ(pins->Skip(1), S_OK);  // two pins
    pins->Reset();

    IPin* got[2] = {};
    // The refused request must not advance the position, as the next call still has to give the
    // first pin.
    EXPECT_EQ(pins->Next(2, got, nullptr), E_INVALIDARG);
    ASSERT_EQ(pins->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(SelfObject<TDirectShowPin>(got[0])->Name(), "One");
    got[0]->Release();
    TComPtr<IEnumPins> clone;
    ASSERT_EQ(pins->Clone(clone.Put()), S_OK);
    // The clone was taken after "One" had been read, so it starts at the second pin.
    EXPECT_EQ(DrainPins(clone.Get()), (std::vector<std::string>{"Two"}));

    ULONG fetched = 0;
    pins->Reset();
    EXPECT_EQ(pins->Next(2, got, &fetched), S_OK);
    EXPECT_EQ(fetched, 2u);
    // At the end this enumerator has to leave the array alone, since the loop below releases the
    // two pins of the previous call through it.
    EXPECT_EQ(pins->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    for (IPin* p : got) p->Release();
}

// ---- connection ----

TEST_F(PinPair, ConnectNegotiatesAndBothSidesAgree) {
    // In proposes nothing by default, so Out's own list decides: In refuses A, then accepts B.
    ASSERT_EQ(Out->Connect(In, nullptr), S_OK);
    // A is ours only; B is the first both accept.
    EXPECT_TRUE(Out->ConnectedSubtype() == SubtypeB);
    EXPECT_TRUE(In->ConnectedSubtype() == SubtypeB);
    EXPECT_TRUE(Out->IsConnected());

    IPin* peer = nullptr;
    ASSERT_EQ(In->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer, static_cast<IPin*>(Out));
    // ConnectedTo hands out a counted reference to the peer.
    peer->Release();
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(Out->ConnectionMediaType(&type), S_OK);
    // Width 2 marks the second proposal. The record is the caller's own copy and has to be
    // cleared.
    EXPECT_EQ(TypeWidth(type), 2);
    ClearMediaType(type);

    EXPECT_EQ(Out->Connect(In, nullptr), VFW_E_ALREADY_CONNECTED);
    // The type is empty by now, so the existing connection must be noticed before the type is
    // judged.
    EXPECT_EQ(In->ReceiveConnection(Out, &type), VFW_E_ALREADY_CONNECTED);
    // Each end is disconnected by its own call, as a graph does it.
    EXPECT_EQ(In->Disconnect(), S_OK);
    EXPECT_EQ(Out->Disconnect(), S_OK);
    EXPECT_EQ(Out->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    // The variable still held the released peer, so this shows that a failing call overwrites it
    // with null.
    EXPECT_EQ(peer, nullptr);
    EXPECT_EQ(Out->ConnectionMediaType(&type), VFW_E_NOT_CONNECTED);
}

TEST_F(PinPair, TheReceivingPinsTypesAreTriedFirst) {
    // Both C and B would suit both pins. In's order gives C, whereas starting from Out's proposals
    // A and B would have settled on B.
    In->Proposed = {SubtypeC, SubtypeB};
    Out->Accepted = {SubtypeA, SubtypeB, SubtypeC};
    ASSERT_EQ(Out->Connect(In, nullptr), S_OK);
    EXPECT_TRUE(Out->ConnectedSubtype() == SubtypeC);
}

TEST_F(PinPair, RefusedConnections) {
    // Running: nothing changes.
    ASSERT_EQ(Upstream->Run(0), S_OK);
    EXPECT_EQ(Out->Connect(In, nullptr), VFW_E_NOT_STOPPED);
    EXPECT_FALSE(Out->IsConnected());
    EXPECT_FALSE(In->IsConnected());
    // Otherwise the refusals below would all be hidden behind VFW_E_NOT_STOPPED.
    Upstream->Stop();

    TTestOutputPin* sameWay = new TTestOutputPin(Downstream.get(), "Other", {SubtypeB});
    EXPECT_EQ(Out->Connect(sameWay, nullptr), VFW_E_INVALID_DIRECTION);

    // Out proposes A and B and In now takes only C, so the list runs out without a match.
    In->Accepted = {SubtypeC};
    EXPECT_EQ(Out->Connect(In, nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
    EXPECT_EQ(In->ReceiveConnection(Out, nullptr), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_EQ(Out->Connect(nullptr, nullptr), E_FAIL);

    EXPECT_EQ(In->Disconnect(), S_OK);  // not connected, stopped
}

TEST_F(PinPair, FailedAfterConnectUndoesBothSides) {
    // Out's hook runs after In has already accepted, so its failure has to disconnect In as well.
    // The hook's own code reaches the caller.
    Out->AfterConnectResult = E_UNEXPECTED;
    EXPECT_EQ(Out->Connect(In, nullptr), E_UNEXPECTED);
    EXPECT_FALSE(Out->IsConnected());
    EXPECT_FALSE(In->IsConnected());

    // A refusal on the receiving side leaves it unconnected, and no type is agreed.
    Out->AfterConnectResult = S_OK;
    In->AfterConnectResult = VFW_E_NO_SINK;
    // In's failure comes back to Out as a refusal of that type. Out goes on to its next one and
    // ends with the general code, not VFW_E_NO_SINK.
    EXPECT_EQ(Out->Connect(In, nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
    EXPECT_FALSE(In->IsConnected());
}

TEST_F(PinPair, DisconnectWhileRunningIsRefused) {
    ASSERT_EQ(Out->Connect(In, nullptr), S_OK);
    // Only the pin's own filter has to be running for the refusal; Upstream is stopped here.
    Downstream->Run(0);
    EXPECT_EQ(In->Disconnect(), VFW_E_NOT_STOPPED);
    EXPECT_TRUE(In->IsConnected());
    Downstream->Stop();
    EXPECT_EQ(In->Disconnect(), S_OK);
}

TEST_F(PinPair, ConnectionReferencesAreDroppedOnDisconnect) {
    ASSERT_EQ(Out->Connect(In, nullptr), S_OK);
    // Its own, the peer's connection and the peer's quality sink.
    EXPECT_EQ(Out->RefCount(), 3);
    // Its own and the connection held by Out. Nothing is added for a quality sink, since quality
    // messages travel upstream.
    EXPECT_EQ(In->RefCount(), 2);
    In->Disconnect();
    Out->Disconnect();
    EXPECT_EQ(Out->RefCount(), 1);
    EXPECT_EQ(In->RefCount(), 1);
}

// ---- pin and filter information ----

TEST_F(PinPair, PinInformation) {
    PIN_INFO info;
    ASSERT_EQ(In->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(Downstream.get()));
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    EXPECT_EQ(std::u16string(info.achName), u"Input");
    // This count includes the reference held in the record, so the Release below must lower it by
    // exactly one.
    const LONG before = Downstream->RefCount();
    info.pFilter->Release();
    EXPECT_EQ(Downstream->RefCount(), before - 1);

    LPWSTR id = nullptr;
    ASSERT_EQ(In->QueryId(&id), S_OK);
    EXPECT_EQ(std::u16string(id), u"Input");
    // The identifier is allocated for the caller, who frees it with the COM task allocator.
    CoTaskMemFree(id);

    PIN_DIRECTION direction;
    EXPECT_EQ(Out->QueryDirection(&direction), S_OK);
    EXPECT_EQ(direction, PINDIR_OUTPUT);
    EXPECT_EQ(Out->QueryDirection(nullptr), E_FAIL);
    EXPECT_EQ(Out->QueryInternalConnections(nullptr, nullptr), E_NOTIMPL);

    AM_MEDIA_TYPE type{};
    FillVideoType(type, SubtypeC, 1);
    EXPECT_EQ(In->QueryAccept(&type), S_OK);
    // A refused type is S_FALSE, which counts as success to SUCCEEDED, so callers have to compare
    // with S_OK.
    EXPECT_EQ(Out->QueryAccept(&type), S_FALSE);
    ClearMediaType(type);
}

TEST(Filter, LongNamesAreCutToTheRecordField) {
    auto filter = NewTestFilter();
    const std::string longName(300, 'p');
    new TTestOutputPin(filter.get(), longName, {});
    PIN_INFO info;
    ASSERT_EQ(filter->Pin(0)->QueryPinInfo(&info), S_OK);
    // The field holds 128 UTF-16 units, the last of them the terminator.
    EXPECT_EQ(std::u16string(info.achName).size(), 127u);
    info.pFilter->Release();

    ASSERT_EQ(filter->JoinFilterGraph(nullptr, std::u16string(200, u'名').c_str()), S_OK);
    // The filter keeps the full name, 200 characters of 3 bytes each; only the record below is
    // cut.
    EXPECT_EQ(filter->Name().size(), 600u);  // narrowed to UTF-8
    FILTER_INFO filterInfo;
    ASSERT_EQ(filter->QueryFilterInfo(&filterInfo), S_OK);
    // The cut counts UTF-16 units. Cutting the UTF-8 text at 127 bytes would leave just 42 whole
    // characters.
    EXPECT_EQ(std::u16string(filterInfo.achName), std::u16string(127, u'名'));
    EXPECT_EQ(filterInfo.pGraph, nullptr);
}

TEST(Filter, FindPinIsCaseSensitive) {
    auto filter = NewTestFilter();
    new TTestInputPin(filter.get(), "Input", {});
    // Junk again, to prove that a failed search writes null.
    IPin* pin = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(filter->FindPin(u"input", &pin), VFW_E_NOT_FOUND);
    EXPECT_EQ(pin, nullptr);
    ASSERT_EQ(filter->FindPin(u"Input", &pin), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(filter->Pin(0)));
    pin->Release();
    EXPECT_EQ(filter->FindPin(nullptr, &pin), E_FAIL);
}

TEST(Filter, JoinsAGraphAndTellsItsEventSink) {
    auto filter = NewTestFilter();
    TComPtr<TFakeGraph> graph(ComShare(new TFakeGraph));
    filter->NotifyEvent(EC_COMPLETE, 0, 0);  // no graph: nothing happens

    ASSERT_EQ(filter->JoinFilterGraph(graph.Get(), u"Sink"), S_OK);
    // The graph holds its filters, so a counted pointer back to it would form a cycle that keeps
    // both alive.
    EXPECT_EQ(graph->RefCount(), 1);  // held without a reference
    EXPECT_EQ(filter->Name(), "Sink");
    filter->NotifyEvent(EC_ERRORABORT, E_FAIL, 0);
    EXPECT_EQ(graph->Codes, std::vector<LONG>{EC_ERRORABORT});

    FILTER_INFO info;
    ASSERT_EQ(filter->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(graph.Get()));
    EXPECT_EQ(std::u16string(info.achName), u"Sink");
    // Unlike the filter's own pointer, the one in the record is counted.
    info.pGraph->Release();

    // Leaving has to come before the graph is destroyed, as the filter's uncounted pointer would
    // dangle otherwise.
    ASSERT_EQ(filter->JoinFilterGraph(nullptr, nullptr), S_OK);
    filter->NotifyEvent(EC_COMPLETE, 0, 0);
    EXPECT_EQ(graph->Codes.size(), 1u);
    EXPECT_EQ(filter->QueryVendorInfo(nullptr), E_NOTIMPL);
}

TEST(Filter, ClockAndInterfaces) {
    auto filter = NewTestFilter();
    IReferenceClock* clock = reinterpret_cast<IReferenceClock*>(0x1);
    // Having no clock is a success with a null result.
    EXPECT_EQ(filter->GetSyncSource(&clock), S_OK);
    EXPECT_EQ(clock, nullptr);

    void* unknown = nullptr;
    for (const IID& iid : {IID_IBaseFilter, IID_IMediaFilter, IID_IPersist, IID_IUnknown}) {
        ASSERT_EQ(filter->QueryInterface(iid, &unknown), S_OK);
        // These interfaces form one inheritance chain, so a single pointer serves all four
        // identifiers.
        EXPECT_EQ(unknown, static_cast<IBaseFilter*>(filter.get()));
        // Takes the count back to 0 each time without destroying the filter, which belongs to the
        // unique_ptr.
        filter->Release();
    }
    EXPECT_EQ(filter->QueryInterface(IID_IPin, &unknown), E_NOINTERFACE);
    EXPECT_EQ(filter->RefCount(), 0);  // uncounted: still here

    CLSID id{};
    ASSERT_EQ(filter->GetClassID(&id), S_OK);
    EXPECT_TRUE(id == TTestFilter::ClassIdentifier());
}

TEST_F(PinPair, OneIdentityAndTheSelfObject) {
    void* viaPin = nullptr;
    void* viaQuality = nullptr;
    ASSERT_EQ(static_cast<IPin*>(In)->QueryInterface(IID_IUnknown, &viaPin), S_OK);
    ASSERT_EQ(static_cast<IQualityControl*>(In)->QueryInterface(IID_IUnknown, &viaQuality), S_OK);
    // COM compares objects by their IUnknown pointer. The pin has several interface bases, so both
    // routes must lead to the same one.
    EXPECT_EQ(viaPin, viaQuality);
    static_cast<IUnknown*>(viaPin)->Release();
    static_cast<IUnknown*>(viaQuality)->Release();

    const LONG before = In->RefCount();
    EXPECT_EQ(SelfObject<TTestInputPin>(static_cast<IMemInputPin*>(In)), In);
    EXPECT_EQ(In->RefCount(), before);  // no reference added
    // The pin is not a media sample, so asking for another class gives null instead of a miscast
    // pointer.
    EXPECT_EQ(SelfObject<TMediaSample>(static_cast<IPin*>(In)), nullptr);
}

namespace {

// A filter whose query hook hands some requests on, as a sink hands position
// requests upstream.
class TForwardingFilter : public TFilterClass<TForwardingFilter> {
public:
    static CLSID ClassIdentifier() { return MakeGUID("6B1D0D5E-3C41-4C9B-9E0C-5A1F6C2D7E03"); }
    static std::string ClassDisplayName() { return "Forwarding"; }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        const HRESULT hr = TFilterClass::QueryInterface(iid, object);
        // Hands on only what the base class did not know, and only this one interface. The
        // reference returned belongs to Target, not to this filter.
        if (hr == E_NOINTERFACE && iid == IID_IMediaEventSink) return Target->QueryInterface(iid, object);
        return hr;
    }
    // Not counted, and it has to be set before IMediaEventSink is requested, because
    // QueryInterface calls through it.
    IUnknown* Target = nullptr;
};

}  // namespace

TEST(Filter, TheQueryHookSeesEveryInterfacesRequests) {
    auto filter = std::unique_ptr<TForwardingFilter>(CreateComObject<TForwardingFilter>());
    TComPtr<TEventRecorder> target(ComShare(new TEventRecorder));
    filter->Target = static_cast<IMediaEventSink*>(target.Get());
    // Asking through the interface pointer shows that the override is reached from there too, not
    // just by calls on the class.
    IBaseFilter* asFilter = filter.get();
    TComPtr<IMediaEventSink> sink = ComQuery<IMediaEventSink>(asFilter);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink.Get(), static_cast<IMediaEventSink*>(target.Get()));
}

// ---- state changes ----

TEST_F(PinPair, StateChangesVisitConnectedPinsOnce) {
    // Its name appears in none of the logs below, as unconnected pins are passed over.
    new TTestOutputPin(Upstream.get(), "Idle", {SubtypeA});  // never connected
    ASSERT_EQ(Out->Connect(In, nullptr), S_OK);

    // Run from stopped passes through pause first: pins are activated, then started with the start
    // time 5.
    Upstream->Run(5);
    EXPECT_EQ(Upstream->Log,
              (std::vector<std::string>{"Activate Output", "OnPause", "StartRunning Output 5", "OnRun 5"}));
    Upstream->Log.clear();
    Upstream->Pause();  // from running: no new activation
    EXPECT_EQ(Upstream->Log, std::vector<std::string>{"OnPause"});
    Upstream->Log.clear();
    Upstream->Run(9);
    EXPECT_EQ(Upstream->Log, (std::vector<std::string>{"StartRunning Output 9", "OnRun 9"}));
    Upstream->Log.clear();
    Upstream->Stop();
    // A second Stop calls OnStop again but does not deactivate the pins a second time.
    Upstream->Stop();
    EXPECT_EQ(Upstream->Log, (std::vector<std::string>{"Deactivate Output", "OnStop", "OnStop"}));

    FILTER_STATE state;
    ASSERT_EQ(Upstream->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    Upstream->Pause();
    Upstream->GetState(0, &state);
    EXPECT_EQ(state, State_Paused);
}

// ---- class table ----

namespace {

// Outside the class, so that it can still be read once the filter is gone.
bool RegisteredFilterDestroyed = false;

class TRegisteredFilter : public TFilterClass<TRegisteredFilter> {
public:
    static CLSID ClassIdentifier() { return MakeGUID("6B1D0D5E-3C41-4C9B-9E0C-5A1F6C2D7E02"); }
    static std::string ClassDisplayName() { return "Registered"; }
    void Initialize() override {
        // The base class is set up first, then the pin is added to the filter.
        TFilterClass::Initialize();
        new TTestInputPin(this, "Input", {});
    }
    ~TRegisteredFilter() override { RegisteredFilterDestroyed = true; }
};

}  // namespace

TEST(Filter, RegisteredClassesAreCreatedCountedThroughTheClassTable) {
    RegisterFilterClass<TRegisteredFilter>();
    IBaseFilter* filter = nullptr;
    ASSERT_EQ(CoCreateInstance(TRegisteredFilter::ClassIdentifier(), nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&filter)),
              S_OK);
    CLSID id{};
    filter->GetClassID(&id);
    EXPECT_TRUE(id == TRegisteredFilter::ClassIdentifier());
    IPin* pin = nullptr;
    ASSERT_EQ(filter->FindPin(u"Input", &pin), S_OK);  // made by the initialisation hook
    pin->Release();

    // Cleared right before the Release, so that only this call can set it. The count is down to
    // the creator's reference, and dropping it destroys the filter.
    RegisteredFilterDestroyed = false;
    filter->Release();
    EXPECT_TRUE(RegisteredFilterDestroyed);

    void* none = nullptr;
    EXPECT_EQ(CoCreateInstance(TRegisteredFilter::ClassIdentifier(), nullptr, CLSCTX_INPROC_SERVER, IID_IPin, &none),
              E_NOINTERFACE);
    // The class table is shared by the whole process, so the entry is taken out again for later
    // tests.
    CoUnregisterClass(TRegisteredFilter::ClassIdentifier());
}

// ---- error texts ----

TEST(DSErrorText, SuccessUnknownAndKnownCodes) {
    EXPECT_EQ(DSErrorText(S_OK), "");
    // S_FALSE is a success code as well, so it has no text.
    EXPECT_EQ(DSErrorText(S_FALSE), "");
    EXPECT_EQ(DSErrorText(MakeHResult(0x8004FFFFu)), "不明なエラー (8004FFFF)");
    EXPECT_EQ(DSErrorText(VFW_E_NOT_CONNECTED), "ピンが接続されていません。");
    EXPECT_EQ(DSErrorText(E_OUTOFMEMORY), "メモリが不足しています");
}

TEST(DSErrorText, SystemTextsLoseTheirLineBreak) {
    char raw[256];
    ASSERT_NE(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(HRESULT_FROM_WIN32(2)), 0x400,
                             raw, sizeof raw, nullptr),
              0u);
    // Confirms the premise: were there no line break in the system text, the comparison below
    // would prove nothing.
    ASSERT_TRUE(std::string(raw).ends_with("\r\n"));
    EXPECT_EQ(DSErrorText(HRESULT_FROM_WIN32(2)) + "\r\n", raw);
    // Win32 error 2 and ENOENT both mean a file that was not found, so both routes must give the
    // same text.
    EXPECT_EQ(DSErrorText(HRESULT_FROM_WIN32(2)), SystemErrorText(ENOENT));
}
