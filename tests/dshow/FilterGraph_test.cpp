// The graph manager and its file source as the filter framework meets them:
// why a file cannot be used, what the source's pins offer, the connection with
// the sink's allocator, streaming, seeking through the sink, and stopping.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <random>

#include "dshow/DSFilter_GetSample.h"
#include "platform/graph/ErrorText.h"
#include "platform/graph/FilterGraph.h"
#include "support/FFmpegOracle.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"
#include "support/Watchdog.h"

using namespace std::chrono_literals;

namespace {

// What reaches a sink whose callbacks record instead of queueing.
struct TDelivery {
    // Guards Samples and Ends, which the callbacks write while the test waits or reads.
    std::mutex Lock;
    std::condition_variable Changed;
    struct TSample {
        REFERENCE_TIME Start, Stop;
        bool Discontinuity;
        LONG Length;
    };
    std::vector<TSample> Samples;
    int Ends = 0;

    // The context is the TDelivery given to SetSampleCallback. Only figures are copied and no
    // reference is kept, so recording never holds a buffer back from the allocator.
    static HRESULT OnSample(void* context, IMediaSample* sample) {
        auto* self = static_cast<TDelivery*>(context);
        TSample s{};
        sample->GetTime(&s.Start, &s.Stop);
        // S_FALSE is a success code as well, so the answer has to be compared with S_OK rather
        // than tested for success.
        s.Discontinuity = sample->IsDiscontinuity() == S_OK;
        s.Length = sample->GetActualDataLength();
        std::lock_guard<std::mutex> lock(self->Lock);
        self->Samples.push_back(s);
        self->Changed.notify_all();
        return S_OK;
    }
    static HRESULT OnEnd(void* context) {
        auto* self = static_cast<TDelivery*>(context);
        std::lock_guard<std::mutex> lock(self->Lock);
        // Counts over the whole life of the object and is not reset by a seek, so the second
        // segment is awaited with WaitForEnds(2).
        ++self->Ends;
        self->Changed.notify_all();
        return S_OK;
    }
    // Has no time limit of its own; a test that calls it needs a watchdog. An end that came before
    // the call is seen at once, because the count is tested before waiting.
    void WaitForEnds(int ends) {
        std::unique_lock<std::mutex> lock(Lock);
        Changed.wait(lock, [&] { return Ends >= ends; });
    }
};

// Widens byte by byte, which gives the right UTF-16 for ASCII paths only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class FilterGraph : public TMediaSuite<FilterGraph> {
protected:
    void SetUp() override {
        TMediaSuite::SetUp();
        // A skip in the base class returns from the base SetUp alone; without this check the
        // set-up would go on in a skipped test.
        if (IsSkipped()) return;
        ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(Graph.Put())),
                  S_OK);
        // Control and Position are further references to the graph object itself, so it lives
        // until these and Graph have been let go.
        Control = ComQuery<IMediaControl>(Graph.Get());
        Position = ComQuery<IMediaPosition>(Graph.Get());
        ASSERT_TRUE(Control && Position);
    }
    static const std::string& Clip() {
        // A function-local static: the clip is encoded at the first call and shared by later ones,
        // so tests must not alter the file.
        static const std::string path = MakeMedia(*Dir, "clip.mp4", TestSourceInputs(1.0) + " -c:v libx264 -c:a aac");
        return path;
    }
    TComPtr<IBaseFilter> AddSource(const std::string& path) {
        TComPtr<IBaseFilter> source;
        // EXPECT instead of ASSERT, since ASSERT can only return from a void function. After a
        // failure the caller gets a null pointer.
        EXPECT_EQ(Graph->AddSourceFilter(Wide(path).c_str(), u"source", source.Put()), S_OK);
        return source;
    }
    static TComPtr<IPin> PinOf(IBaseFilter* filter, const char16_t* name) {
        TComPtr<IPin> pin;
        EXPECT_EQ(filter->FindPin(name, pin.Put()), S_OK);
        return pin;
    }
    TComPtr<IGraphBuilder> Graph;
    TComPtr<IMediaControl> Control;
    TComPtr<IMediaPosition> Position;
};

// Walks through three stages of failure: the file cannot be opened, its content is not recognised,
// and its content is recognised but holds just a subtitle stream.
TEST_F(FilterGraph, AFileThatCannotBeUsedSaysWhy) {
    std::vector<uint8_t> noise(20'000);
    // The fixed seed gives the same bytes in each run, so the verdict on the noise cannot vary.
    std::mt19937 random(2);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
    WriteFileBytes(Dir->File("noise.mpg"), noise);
    WriteFileText(Dir->File("words.srt"), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    struct Case {
        std::string Path;
        HRESULT Result;
    };
    for (const Case& c : {Case{Dir->File("missing.mp4"), HResultFromErrno(ENOENT)},
                          Case{Dir->File("noise.mpg"), VFW_E_UNKNOWN_FILE_TYPE},
                          Case{Dir->File("words.srt"), VFW_E_UNSUPPORTED_STREAM}}) {
        SCOPED_TRACE(c.Path);
        // Starts as a bogus non-null value, so the null check below proves that the failing call
        // cleared it.
        IBaseFilter* source = reinterpret_cast<IBaseFilter*>(1);
        EXPECT_EQ(Graph->AddSourceFilter(Wide(c.Path).c_str(), nullptr, &source), c.Result);
        EXPECT_EQ(source, nullptr);
    }
}

TEST_F(FilterGraph, TheSourceOffersItsStreamsDecoded) {
    TComPtr<IBaseFilter> source = AddSource(Clip());
    TComPtr<IPin> video = PinOf(source.Get(), u"Video");
    TComPtr<IPin> audio = PinOf(source.Get(), u"Audio");
    ASSERT_TRUE(video && audio);
    // Starts as the opposite of the expected value, so a call that writes nothing is noticed.
    PIN_DIRECTION direction = PINDIR_INPUT;
    video->QueryDirection(&direction);
    EXPECT_EQ(direction, PINDIR_OUTPUT);

    TComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(video->EnumMediaTypes(types.Put()), S_OK);
    AM_MEDIA_TYPE* type[2] = {};
    ULONG fetched = 0;
    // Asks for two to show that there is just one: S_FALSE reports the shortfall and fetched gives
    // the real number.
    EXPECT_EQ(types->Next(2, type, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_TRUE(type[0]->majortype == MEDIATYPE_Video && type[0]->subtype == MEDIASUBTYPE_RGB24 &&
                type[0]->formattype == FORMAT_VideoInfo);
    ASSERT_EQ(type[0]->cbFormat, sizeof(VIDEOINFOHEADER));
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(type[0]->pbFormat);
    // In units of 100 ns: 400,000 is 40 ms, or 25 frames per second.
    EXPECT_EQ(vih->AvgTimePerFrame, 400'000);
    EXPECT_EQ(vih->bmiHeader.biWidth, 160);
    EXPECT_EQ(vih->bmiHeader.biHeight, 120);  // bottom-up
    EXPECT_EQ(vih->bmiHeader.biBitCount, 24);
    // 57,600 bytes. A row takes 160 * 3 = 480 bytes, already a multiple of 4, so no row padding is
    // added.
    EXPECT_EQ(vih->bmiHeader.biSizeImage, 160u * 120 * 3);
    EXPECT_EQ(video->QueryAccept(type[0]), S_OK);
    // A type that does not fit is answered with S_FALSE, which is not a failure code.
    EXPECT_EQ(audio->QueryAccept(type[0]), S_FALSE);
    // The enumerator hands the type over to the caller. It must be freed before type[0] is used
    // again below.
    DisposeMediaType(type[0]);

    ASSERT_EQ(audio->EnumMediaTypes(types.Put()), S_OK);
    ASSERT_EQ(types->Next(1, type, nullptr), S_OK);
    const auto* wf = reinterpret_cast<const WAVEFORMATEX*>(type[0]->pbFormat);
    EXPECT_TRUE(type[0]->subtype == MEDIASUBTYPE_PCM && type[0]->formattype == FORMAT_WaveFormatEx);
    EXPECT_EQ(wf->nSamplesPerSec, 44100u);
    EXPECT_EQ(wf->nChannels, 1);
    EXPECT_EQ(wf->wBitsPerSample, 16);
    // One channel of 16 bits makes 2 bytes per sample frame.
    EXPECT_EQ(wf->nBlockAlign, 2);
    DisposeMediaType(type[0]);
}

// The source's enumerators: Skip may stand just past the last item, Clone
// goes on from where it stands, Reset starts over; the filter outlives its
// releases while an enumerator is held.
TEST_F(FilterGraph, TheSourcesEnumeratorsSkipCloneAndReset) {
    TComPtr<IBaseFilter> source = AddSource(Clip());
    TComPtr<IEnumPins> pins;
    ASSERT_EQ(source->EnumPins(pins.Put()), S_OK);
    TComPtr<IPin> video = PinOf(source.Get(), u"Video");
    ASSERT_EQ(Graph->RemoveFilter(source.Get()), S_OK);
    // From here on the filter lives through what the enumerator and the video pin hold, no longer
    // through the graph or this test.
    source.Reset();

    // Moves from Video to Audio; the clone made next starts there with one pin left.
    EXPECT_EQ(pins->Skip(1), S_OK);
    TComPtr<IEnumPins> clone;
    ASSERT_EQ(pins->Clone(clone.Put()), S_OK);
    IPin* given[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(clone->Next(2, given, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    PIN_INFO info{};
    ASSERT_EQ(given[0]->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Audio");
    // QueryPinInfo returns a counted filter pointer, which would keep the filter alive if it were
    // not released.
    info.pFilter->Release();
    given[0]->Release();
    // The clone's Next did not move the original, which still stood at the second pin.
    EXPECT_EQ(pins->Skip(1), S_OK);   // just past the last pin
    EXPECT_EQ(pins->Skip(1), S_FALSE);
    // The count may be left out only when one item is asked for, as a short result could not be
    // reported otherwise.
    EXPECT_EQ(pins->Next(2, given, nullptr), E_INVALIDARG);
    ASSERT_EQ(pins->Reset(), S_OK);
    EXPECT_EQ(pins->Next(2, given, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    for (IPin* pin : given) pin->Release();

    TComPtr<IEnumMediaTypes> types;
    ASSERT_EQ(video->EnumMediaTypes(types.Put()), S_OK);
    EXPECT_EQ(types->Skip(1), S_OK);
    AM_MEDIA_TYPE* type = nullptr;
    EXPECT_EQ(types->Next(1, &type, &fetched), S_FALSE);
    // At the end the count is still written, replacing the 2 left from the pins.
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(types->Skip(1), S_FALSE);
    ASSERT_EQ(types->Reset(), S_OK);
    ASSERT_EQ(types->Next(1, &type, nullptr), S_OK);
    EXPECT_TRUE(type->majortype == MEDIATYPE_Video);
    DisposeMediaType(type);
}

// Follows one clip from connection to disconnection: the allocator is agreed on, the clip plays to
// its end, a seek plays the rest again, and stopping makes the pins free to part.
TEST_F(FilterGraph, TheConnectedPinStreamsIntoTheSinksAllocatorAndSeeksThroughTheSink) {
    TWatchdog watchdog(60s);
    TComPtr<IBaseFilter> source = AddSource(Clip());
    std::unique_ptr<TGetSampleFilter> sink(CreateComObject<TGetSampleFilter>(TDSStreamKind::Video));
    // Locals go in reverse order: release drops the graph, then delivery goes, and the sink last.
    // The callbacks hold a bare pointer to delivery, so it must not go before the graph does.
    TDelivery delivery;
    sink->SetSampleCallback(&TDelivery::OnSample, &delivery);
    sink->SetEndOfStreamCallback(&TDelivery::OnEnd, &delivery);
    // The graph lets go of the sink before its owner destroys it, however the test ends.
    struct TRelease {
        std::function<void()> Run;
        ~TRelease() { Run(); }
    } release{[this] {
        // Each of the three holds the graph, so leaving one set would keep it alive. As fixture
        // members they would otherwise outlast the sink, which is a local of the test.
        Control.Reset();
        Position.Reset();
        Graph.Reset();
    }};
    ASSERT_EQ(Graph->AddFilter(sink.get(), u"GetSample"), S_OK);
    {
        REFTIME duration = 0;
        EXPECT_EQ(Position->get_Duration(&duration), E_NOTIMPL);  // nothing connected yet

        // The pin pointers belong to this inner block and are released before the graph is let go.
        TComPtr<IPin> audio = PinOf(source.Get(), u"Audio");
        // The sink was made for video. The refused attempt must leave its input free for the next
        // connection.
        EXPECT_EQ(Graph->Connect(audio.Get(), sink->InputPin()), VFW_E_TYPE_NOT_ACCEPTED);
        TComPtr<IPin> video = PinOf(source.Get(), u"Video");
        ASSERT_EQ(Graph->Connect(video.Get(), sink->InputPin()), S_OK);
        EXPECT_EQ(Graph->Connect(video.Get(), sink->InputPin()), VFW_E_ALREADY_CONNECTED);
        ALLOCATOR_PROPERTIES properties{};
        ASSERT_TRUE(sink->InputPin()->Allocator());
        sink->InputPin()->Allocator()->GetProperties(&properties);
        // A lower bound, because an allocator may grant more than one frame of 57,600 bytes.
        EXPECT_GE(properties.cbBuffer, LONG(160 * 120 * 3));
        EXPECT_GE(properties.cBuffers, 1);
        EXPECT_EQ(Position->get_Duration(&duration), S_OK);
        EXPECT_NEAR(duration, 1.0, 1e-9);
        // The tolerance above allows an error either way, but a duration slightly over 1.0 could
        // round up to a 26th frame.
        EXPECT_LE(duration * 25, 25.0);  // never a hair more than the frames it has

        ASSERT_EQ(Control->Run(), S_OK);
        OAFilterState state = State_Stopped;
        EXPECT_EQ(Control->GetState(0, &state), S_OK);
        EXPECT_EQ(state, State_Running);
        EXPECT_EQ(Graph->Disconnect(video.Get()), VFW_E_NOT_STOPPED);
        // The end comes after the last sample, so the list is complete once this returns.
        delivery.WaitForEnds(1);
        {
            std::lock_guard<std::mutex> lock(delivery.Lock);
            ASSERT_EQ(delivery.Samples.size(), 25u);
            for (size_t i = 0; i < 25; ++i) {
                // Sample 1 runs from 400,000 to 800,000: each starts where the one before stopped.
                EXPECT_EQ(delivery.Samples[i].Start, REFERENCE_TIME(i) * 400'000);
                EXPECT_EQ(delivery.Samples[i].Stop, REFERENCE_TIME(i + 1) * 400'000);
                EXPECT_EQ(delivery.Samples[i].Discontinuity, i == 0);
                EXPECT_EQ(delivery.Samples[i].Length, 160 * 120 * 3);
            }
            // Emptied before the seek, so the next count covers the new segment alone.
            delivery.Samples.clear();
        }
        // A seek reaches the source through the sink: a new segment, counted from the position.
        ASSERT_EQ(Position->put_CurrentPosition(0.6), S_OK);
        delivery.WaitForEnds(2);
        {
            std::lock_guard<std::mutex> lock(delivery.Lock);
            // 0.6 s at 25 frames per second is frame 15, which leaves frames 15 to 24. Their times
            // start again at 0.
            ASSERT_EQ(delivery.Samples.size(), 10u);
            EXPECT_EQ(delivery.Samples[0].Start, 0);
            EXPECT_TRUE(delivery.Samples[0].Discontinuity);
            EXPECT_EQ(delivery.Samples[9].Start, 9 * 400'000);
            EXPECT_FALSE(delivery.Samples[9].Discontinuity);
        }
        // The stream has already ended, so the graph is expected to be stopped on return, as
        // Disconnect below requires.
        EXPECT_EQ(Control->StopWhenReady(), S_OK);
        EXPECT_EQ(Control->GetState(0, &state), S_OK);
        EXPECT_EQ(state, State_Stopped);
        EXPECT_EQ(Graph->Disconnect(video.Get()), S_OK);
    }
}

TEST_F(FilterGraph, OneObjectAnswersEveryInterfaceAndKeepsTheEvents) {
    TComPtr<IMediaEventSink> events = ComQuery<IMediaEventSink>(Graph.Get());
    ASSERT_TRUE(events);
    void* a = nullptr;
    void* b = nullptr;
    // COM identity: asking for IUnknown through different interfaces of one object must yield the
    // same pointer, so the raw addresses can be compared.
    ASSERT_EQ(Control->QueryInterface(IID_IUnknown, &a), S_OK);
    ASSERT_EQ(Position->QueryInterface(IID_IUnknown, &b), S_OK);
    EXPECT_EQ(a, b);
    static_cast<IUnknown*>(a)->Release();
    static_cast<IUnknown*>(b)->Release();
    // Sends more events than the graph keeps, numbered in the first parameter. The list must stay
    // below 300 and still end with number 299, so the newest is not the one dropped.
    for (LONG i = 0; i < 300; ++i) events->Notify(EC_ERRORABORT, i, 0);
    // Correct only because SetUp obtained the graph from CoCreateInstance as this class; the cast
    // checks nothing.
    auto* graph = static_cast<TFilterGraph*>(Graph.Get());
    const std::vector<TGraphEvent> kept = graph->Events();
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), 300u);
    EXPECT_EQ(kept.back().Param1, 299);
}

}  // namespace
