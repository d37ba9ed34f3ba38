// The sample-grabbing sink and its graph driver, over the real graph with
// files made by ffmpeg, and over scripted sources for what a file cannot show.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "dshow/DSFilter_GetSample.h"
#include "dshow/MemAllocator.h"
#include "platform/graph/ErrorText.h"
#include "support/FFmpegOracle.h"
#include "support/GraphFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

using TRecord = TQueuedSamplePtr;

// Polls until the condition holds; the watchdog of the test ends a hang.
template <class F>
void WaitUntil(F condition) {
    while (!condition()) std::this_thread::sleep_for(2ms);
}

class DSGetSampleFiles : public TMediaSuite<DSGetSampleFiles> {
protected:
    // The file is made on the first call and its path kept in a static, so all tests of the suite
    // share one clip.
    static std::string Clip() {
        static const std::string path = MakeMedia(*Dir, "clip.mp4", TestSourceInputs(1.0) + " -c:v libx264 -g 10 -c:a aac");
        return path;
    }
};

TEST_F(DSGetSampleFiles, VideoRecordsInOrderThenTheEndUntilASeek) {
    TWatchdog watchdog(60s);
    // The last argument is how many records the queue holds before the streaming thread has to
    // wait.
    TDSGetSample driver(Clip(), TDSStreamKind::Video, 2);
    EXPECT_EQ(driver.StreamLength(), 25);
    EXPECT_DOUBLE_EQ(double(driver.StreamRate()), 25.0);
    EXPECT_FALSE(driver.RateAssumed());
    EXPECT_EQ(driver.StreamBlockAlign(), 0u);
    // Points at a BITMAPINFOHEADER for video and at a WAVEFORMATEX for audio, so the cast has to
    // match the stream kind.
    const auto* format = reinterpret_cast<const BITMAPINFOHEADER*>(driver.StreamFormat());
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->biWidth, 160);
    EXPECT_EQ(format->biHeight, 120);
    EXPECT_EQ(format->biBitCount, 24);

    for (int64_t frame = 0; frame < 25; ++frame) {
        // NextSample passes ownership of the record to the caller, hence the smart pointer.
        TRecord record(driver.NextSample());
        ASSERT_TRUE(record) << frame;
        EXPECT_EQ(record->StartPosition, frame);
        // Times are in units of 100 ns: 1/25 s is 400,000 of them.
        EXPECT_EQ(record->StreamStart, frame * 400'000);
        EXPECT_EQ(record->Units, 1);
        EXPECT_EQ(record->DataLength, 160 * 3 * 120);
        EXPECT_EQ(record->FirstAfterSeek, frame == 0);
        EXPECT_EQ(record->AtOrigin, frame == 0);
    }
    // The end persists: further requests and a peek keep giving null until a seek.
    EXPECT_EQ(driver.NextSample(), nullptr);
    EXPECT_EQ(driver.NextSample(), nullptr);
    EXPECT_EQ(driver.PeekSample(), nullptr);

    driver.Seek(0);
    // The record stays in the queue and is still owned by it, so it must not go into a TRecord.
    // The next NextSample returns this same object.
    QueuedSample* peeked = driver.PeekSample();
    ASSERT_NE(peeked, nullptr);
    TRecord first(driver.NextSample());
    EXPECT_EQ(first.get(), peeked);
    EXPECT_EQ(first->StartPosition, 0);
    EXPECT_TRUE(first->FirstAfterSeek);
    EXPECT_TRUE(first->AtOrigin);

    // Seeking into the stream gives that frame first, counted from the file's start.
    driver.Seek(17);
    TRecord seventeen(driver.NextSample());
    ASSERT_TRUE(seventeen);
    EXPECT_EQ(seventeen->StartPosition, 17);
    // Key frames come at most 10 frames apart, so decoding may begin before frame 17; those
    // earlier frames must not be delivered or shift the count.
    EXPECT_EQ(seventeen->StreamStart, 17 * 400'000);
    EXPECT_TRUE(seventeen->FirstAfterSeek);
    // FirstAfterSeek marks the first record after any seek, AtOrigin only the first one while the
    // seek position is 0.
    EXPECT_FALSE(seventeen->AtOrigin);
    TRecord eighteen(driver.NextSample());
    ASSERT_TRUE(eighteen);
    EXPECT_EQ(eighteen->StartPosition, 18);
    EXPECT_FALSE(eighteen->FirstAfterSeek);
}

TEST_F(DSGetSampleFiles, AudioRecordsCountSampleFrames) {
    TWatchdog watchdog(60s);
    TDSGetSample driver(Clip(), TDSStreamKind::Audio, 2);
    // As many as decode: AAC's last frame whole, as ffmpeg decodes it.
    EXPECT_EQ(driver.StreamLength(), int64_t(FFmpegAudio(Clip(), "s16le").size() / 2));
    EXPECT_EQ(driver.StreamBlockAlign(), 2u);
    const auto* format = reinterpret_cast<const WAVEFORMATEX*>(driver.StreamFormat());
    EXPECT_EQ(format->nSamplesPerSec, 44100u);
    EXPECT_EQ(format->wBitsPerSample, 16);
    int64_t next = 0;
    while (TRecord record{driver.NextSample()}) {
        // Each record has to begin where the previous one ended, so neither gaps nor overlaps
        // pass.
        EXPECT_EQ(record->StartPosition, next);
        EXPECT_EQ(record->Units, record->DataLength / 2);
        next = record->StartPosition + record->Units;
    }
    // The running total must agree with the length announced before anything was decoded.
    EXPECT_EQ(next, driver.StreamLength());
    // Lies inside an AAC frame of 1024 samples, as 37 x 1024 is 37888 and 38 x 1024 is 38912, so
    // the decoded block has to be cut at the target.
    driver.Seek(38588);
    TRecord record(driver.NextSample());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->StartPosition, 38588);
}

// Nothing is decoded until the first request; a long decode towards a seek
// target keeps the wait going however long it takes, and an abort ends it at once.
TEST_F(DSGetSampleFiles, AGraphDecodesOnlyWhenAskedAndWaitsAsLongAsItProgresses) {
    TWatchdog watchdog(120s);
    // One key frame: reaching frame 250 decodes all before it.
    const std::string path =
        MakeMedia(*Dir, "one-key.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=12 -c:v libx264 -g 1000");
    ASSERT_FALSE(path.empty());
    // Reference pixels from ffmpeg, all pictures in one string: frame n starts at n x 230,400
    // bytes.
    const std::string frames = FFmpegVideo(path, {.EveryPicture = true});
    const size_t frameBytes = 320 * 240 * 3;
    {
        TDSGetSample driver(path, TDSStreamKind::Video, 2);
        // 12 s at 25 fps, known without decoding, as the progress of 0 below shows.
        EXPECT_EQ(driver.StreamLength(), 300);
        EXPECT_EQ(driver.StreamRateNumerator(), 25);
        EXPECT_EQ(driver.StreamRateDenominator(), 1);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(driver.Progress(), 0u);
        // Far shorter than the decoding takes: only progress keeps the wait going.
        driver.SetWaitLimit(20);
        driver.Seek(250);
        // Reaching frame 250 means decoding the frames before it, and the progress count shows
        // that work.
        EXPECT_GT(driver.Progress(), 200u);
        for (int64_t n = 250; n < 254; ++n) {
            TRecord record(driver.NextSample());
            ASSERT_TRUE(record) << n;
            EXPECT_EQ(record->StartPosition, n);
            ASSERT_NE(record->Picture, nullptr);  // not converted: drawn where it is wanted
            std::vector<BYTE> drawn(frameBytes);
            // 960 is the row length in bytes, 320 pixels of 3 bytes.
            ASSERT_EQ(record->Picture->Draw(drawn.data(), 960), S_OK);
            EXPECT_TRUE(std::string(drawn.begin(), drawn.end()) == frames.substr(size_t(n) * frameBytes, frameBytes)) << n;
        }
    }
    TDSGetSample driver(path, TDSStreamKind::Video, 2);
    // Written by the seeking thread and read by this one.
    std::atomic<bool> failed{false};
    std::thread seeker([&] {
        try {
            driver.Seek(280);
        } catch (const EDSGetSampleError&) {
            failed = true;
        }
    });
    // Makes sure the abort arrives in the middle of the decode, with most of the 280 frames still
    // ahead.
    WaitUntil([&] { return driver.Progress() > 20; });
    const auto aborted = std::chrono::steady_clock::now();
    driver.Abort();
    // The thread uses the driver, so it has to end before the driver goes out of scope.
    seeker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - aborted, 100ms);
    EXPECT_TRUE(failed);
    // An abort is lasting: later requests throw instead of reporting the end of the stream.
    EXPECT_THROW(driver.NextSample(), EDSGetSampleError);
}

TEST_F(DSGetSampleFiles, WhatTheGraphCannotUseIsRefused) {
    TWatchdog watchdog(60s);
    const std::string videoOnly = MakeMedia(*Dir, "silent.mkv", "-f lavfi -i testsrc2=size=64x48:duration=0.2 -c:v libx264");
    ASSERT_FALSE(videoOnly.empty());
    try {
        TDSGetSample driver(videoOnly, TDSStreamKind::Audio, 2);
        // Reached only if the constructor does not throw. Catching by hand, instead of
        // EXPECT_THROW, allows the message to be compared.
        ADD_FAILURE() << "an audio driver opened a file without audio";
    } catch (const EDSGetSampleError& e) {
        EXPECT_STREQ(e.what(), SDSCannotHandleFile);
    }
    // The same file opens for video, so the refusal above came from the missing audio and not from
    // the file.
    EXPECT_NO_THROW(TDSGetSample(videoOnly, TDSStreamKind::Video, 2));
    try {
        TDSGetSample driver(Dir->File("missing.mp4"), TDSStreamKind::Video, 2);
        ADD_FAILURE() << "a missing file opened";
    } catch (const EDSGetSampleError& e) {
        // A file that cannot be opened reports the text of its own error code, not the general one
        // about unusable files.
        EXPECT_EQ(e.Message(), DSErrorText(HResultFromErrno(ENOENT)));
    }
}

TEST_F(DSGetSampleFiles, ASeekAsksTheGraphForTheFramesTimeAndThatFrameComesFirst) {
    TWatchdog watchdog(60s);
    // Declared before the driver so that the override is in place when the graph is built and goes
    // away after the driver.
    TGraphOverride graph;
    TDSGetSample driver(Clip(), TDSStreamKind::Video, 2);
    driver.Seek(20);
    ASSERT_EQ(graph.Control.SeekCount(), 1u);
    // Frame 20 at 25 fps lies at 20 / 25 = 0.8 s.
    EXPECT_DOUBLE_EQ(graph.Control.Seeks[0], 0.8);
    TRecord record(driver.NextSample());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->StartPosition, 20);
}

TEST_F(DSGetSampleFiles, AFailingSeekReadsAsTheEndUntilTheNextSeek) {
    TWatchdog watchdog(30s);
    TGraphOverride graph;
    TDSGetSample driver(Clip(), TDSStreamKind::Video, 2);
    // No wait may decide this: were the end taken from silence, the watchdog would end the test.
    driver.SetWaitLimit(INFINITE);
    graph.Control.FailSeeks = true;
    // The seek itself does not throw; its failure shows up as null from the requests that follow.
    driver.Seek(10);
    EXPECT_EQ(driver.NextSample(), nullptr);
    EXPECT_EQ(driver.PeekSample(), nullptr);
    graph.Control.FailSeeks = false;
    // The same position works once seeks succeed again, so the failure has left no lasting mark.
    driver.Seek(10);
    TRecord record(driver.NextSample());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->StartPosition, 10);
}

// ---- Scripted sources ------------------------------------------------------------------

class DSGetSampleScripted : public ::testing::Test {
protected:
    void Use(TScriptedSource* source) {
        // Takes ownership and destroys the previous source, so a driver using that one has to be
        // gone already.
        Source.reset(source);
        // The name is ignored, so the drivers below open no file. Source is read when the graph
        // asks for it, and the pointer handed out does not own.
        Graph.Control.MakeSource = [this](const std::u16string&) -> IBaseFilter* { return Source.get(); };
    }
    // The graph goes with the driver; the source after both.
    std::unique_ptr<TScriptedSource> Source;
    TGraphOverride Graph;
};

TEST_F(DSGetSampleScripted, StreamLengthIsTheCeilingOfRateTimesDuration) {
    struct Case {
        const char* Name;
        TScriptedSource* Source;
        int64_t Length;
    };
    // Worked out: 25 x 10 = 250; 44100 x 1.00001 = 44100.441, rounded up to 44101; and without a
    // frame duration 30 fps is assumed, 30 x 2 = 60.
    for (const Case& c : {Case{"25 fps, 10 s", TScriptedSource::Video(8, 4, 400'000, 10.0), 250},
                          Case{"44.1 kHz, 1.00001 s", TScriptedSource::Audio(1, 44100, 16, 1.00001), 44101},
                          Case{"no frame duration, 2 s", TScriptedSource::Video(8, 4, 0, 2.0), 60}}) {
        SCOPED_TRACE(c.Name);
        TWatchdog watchdog(20s);
        // Each source starts as a raw pointer in the table and gets its owner here.
        Use(c.Source);
        {
            TDSGetSample driver("scripted", Source->MajorType == MEDIATYPE_Audio ? TDSStreamKind::Audio
                                                                                : TDSStreamKind::Video,
                                2);
            EXPECT_EQ(driver.StreamLength(), c.Length);
        }
        // The inner scope has closed the driver by now, so nothing uses the source any more.
        Source.reset();
    }
}

TEST_F(DSGetSampleScripted, PositionsComeFromStreamTimesAtTheStreamRate) {
    TWatchdog watchdog(20s);
    // 29.97 fps: a sample stamped 10.01 s is frame 300.
    Use(TScriptedSource::Video(8, 4, 333'667, 20.0));
    // 300 x 333,667 is 100,100,100, so this stamp falls 100 units short and a plain truncating
    // division would give frame 299.
    Source->AddFrames(1, 100'100'000);
    {
        TDSGetSample driver("scripted", TDSStreamKind::Video, 2);
        TRecord record(driver.NextSample());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->StartPosition, 300);
        EXPECT_TRUE(record->AtOrigin);  // the first record while the seek position is 0
        // The source ends after one sample although the length works out to 600 frames, so the end
        // comes from the stream and not from the count.
        EXPECT_EQ(driver.NextSample(), nullptr);
    }
    // Without a frame duration the rate is taken as 30.
    Use(TScriptedSource::Video(8, 4, 0, 1.0));
    Source->AddFrames(3);
    TDSGetSample driver("scripted", TDSStreamKind::Video, 2);
    EXPECT_TRUE(driver.RateAssumed());
    EXPECT_EQ(driver.StreamLength(), 30);
    for (int64_t frame = 0; frame < 3; ++frame) {
        TRecord record(driver.NextSample());
        ASSERT_TRUE(record);
        EXPECT_EQ(record->StartPosition, frame);
    }
}

TEST_F(DSGetSampleScripted, TheQueueHoldsTheStreamingThreadAndClosingReleasesIt) {
    TWatchdog watchdog(20s);
    Use(TScriptedSource::Video(8, 4, 400'000, 1.0));
    // More frames than the queue can hold, so the source is sure to be held back.
    Source->AddFrames(10);
    {
        TDSGetSample driver("scripted", TDSStreamKind::Video, 2);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(Source->Offered, 0);  // the graph runs from the first request
        // This first request starts the graph. A peek takes nothing out, so both queue places stay
        // occupied.
        ASSERT_NE(driver.PeekSample(), nullptr);
        // Two records queued; the third waits inside Receive for room.
        WaitUntil([&] { return Source->Offered == 3; });
        // Gives a wrongly admitted fourth sample time to show up before the counts are checked.
        std::this_thread::sleep_for(50ms);
        // Offered counts samples passed to the sink and Returned those whose call has come back;
        // the difference of 1 is the waiting sample.
        EXPECT_EQ(Source->Returned, 2);
        EXPECT_EQ(Source->Offered, 3);
        // Taking one lets exactly one more in.
        TRecord first(driver.NextSample());
        WaitUntil([&] { return Source->Offered == 4; });
        EXPECT_EQ(Source->Returned, 3);
    }
    // Closing answered the waiting sample with S_OK and dropped it.
    EXPECT_EQ(Source->Returned, Source->Offered.load());
    EXPECT_EQ(Source->LastResult, S_OK);
}

TEST_F(DSGetSampleScripted, AGraphThatStopsMakingProgressFailsTheRequest) {
    TWatchdog watchdog(20s);
    Use(TScriptedSource::Video(8, 4, 400'000, 1.0));
    Source->AddFrames(3);
    // After its three frames the source falls silent without announcing an end, which the driver
    // must tell apart from a finished stream.
    Source->EndOfStreamAtEnd = false;
    TDSGetSample driver("scripted", TDSStreamKind::Video, 2);
    driver.SetWaitLimit(200);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(TRecord(driver.NextSample()));
    // Never the end of the stream: a failure with a message.
    for (int i = 0; i < 2; ++i) {
        try {
            // Asked twice, since the first failure must not turn into a null, meaning the end, on
            // the second request.
            driver.NextSample();
            ADD_FAILURE() << "a silent graph gave a record or the end";
        } catch (const EDSGetSampleError& e) {
            EXPECT_STREQ(e.what(), SDSGraphStalled);
        }
    }
    // A seek into a silent graph fails in the same way.
    EXPECT_THROW(driver.Seek(24), EDSGetSampleError);
}

// The end of the stream as it ran before a seek must not end the stream after it.
TEST_F(DSGetSampleScripted, AnEndFromBeforeASeekIsNotTheNewEnd) {
    TWatchdog watchdog(60s);
    Use(TScriptedSource::Video(8, 4, 400'000, 1.0));
    // With two frames, the target 1 is the last one, so an end of stream follows closely after
    // each record.
    Source->AddFrames(2);
    Source->EndOfStreamDelay = 20ms;  // the end comes while the next seek stops the stream
    TDSGetSample driver("scripted", TDSStreamKind::Video, 2);
    // Repeated because the outcome depends on timing: each round's late end can fall into the next
    // seek.
    for (int i = 0; i < 5; ++i) {
        driver.Seek(1);
        TRecord record(driver.NextSample());
        // A stale end taken for the new one would give null here.
        ASSERT_TRUE(record) << "seek " << i;
        EXPECT_EQ(record->StartPosition, 1);
    }
}

TEST_F(DSGetSampleScripted, ASampleWithoutTimesEndsTheStreamAndIsReported) {
    TWatchdog watchdog(20s);
    Use(TScriptedSource::Video(8, 4, 400'000, 1.0));
    Source->AddFrames(3);
    // Positions are worked out from stream times, so the second sample cannot be placed.
    Source->Samples[1].TimeValid = false;
    {
        TDSGetSample driver("scripted", TDSStreamKind::Video, 2);
        EXPECT_TRUE(TRecord(driver.NextSample()));
        EXPECT_EQ(driver.NextSample(), nullptr);
        // The driver may see the end before the streaming thread has come back from its call, so
        // the result is read only after that.
        WaitUntil([&] { return Source->Returned == 2; });
        EXPECT_EQ(Source->LastResult, E_FAIL);
    }
    // Checked after closing: exactly one error event, and shutting down has added none.
    ASSERT_EQ(Graph.Control.Events.size(), 1u);
    EXPECT_EQ(Graph.Control.Events[0].Code, EC_ERRORABORT);
    EXPECT_EQ(Graph.Control.Events[0].Param1, E_FAIL);
}

TEST_F(DSGetSampleScripted, SamplesOfTheSinksAllocatorAreTakenOverWithoutACopy) {
    TWatchdog watchdog(20s);
    // Two channels of 8 bits make 2 bytes per sample frame, so the 100 frames below fill 200
    // bytes.
    Use(TScriptedSource::Audio(2, 8000, 8, 1.0));
    Source->AddAudio(0, 100, 0x55);
    TDSGetSample driver("scripted", TDSStreamKind::Audio, 2);
    TRecord record(driver.NextSample());
    ASSERT_TRUE(record);
    // The address is the one the source wrote to, which a copied record could not have.
    EXPECT_EQ(record->Data(), Source->LastData.load());
    EXPECT_EQ(record->Units, 100);
    EXPECT_EQ(record->DataLength, 200);
    EXPECT_EQ(record->Data()[0], 0x55);
    EXPECT_EQ(record->Data()[199], 0x55);
}

// ---- The sink on its own -------------------------------------------------------------

TEST(GetSampleFilter, AcceptsRGB24VideoOrPCMAudioWithWholeFormatBlocks) {
    struct Case {
        TDSStreamKind Kind;
        GUID Major, Sub, Format;
        ULONG FormatBytes;
        bool Accepted;
    };
    // One valid block for each accepted format, then one fault at a time: a block too short, a
    // subtype or format that does not match, the wrong major type, and a kind outside the
    // enumeration, which accepts nothing.
    const Case cases[] = {
        {TDSStreamKind::Video, MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), true},
        {TDSStreamKind::Video, MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, sizeof(VIDEOINFOHEADER2), true},
        {TDSStreamKind::Video, MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER) - 1, false},
        {TDSStreamKind::Video, MEDIATYPE_Video, MEDIASUBTYPE_PCM, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), false},
        {TDSStreamKind::Video, MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_WaveFormatEx, sizeof(VIDEOINFOHEADER), false},
        {TDSStreamKind::Audio, MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEX), true},
        {TDSStreamKind::Audio, MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 8, false},
        {TDSStreamKind::Audio, MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER), false},
        {TDSStreamKind(7), MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, sizeof(WAVEFORMATEX), false},
    };
    std::vector<BYTE> block(256);
    for (const Case& c : cases) {
        std::unique_ptr<TGetSampleFilter> sink(CreateComObject<TGetSampleFilter>(c.Kind));
        AM_MEDIA_TYPE type{};
        type.majortype = c.Major;
        type.subtype = c.Sub;
        type.formattype = c.Format;
        type.cbFormat = c.FormatBytes;
        // Borrowed from the vector, which is larger than the sizes claimed. The record must not be
        // passed to ClearMediaType, as the memory is not from the COM allocator.
        type.pbFormat = block.data();
        EXPECT_EQ(sink->AcceptsType(type), c.Accepted) << int(c.Kind) << " " << c.FormatBytes;
    }
}

TEST(GetSampleFilter, TakesTheRateAndFormatOfTheConnection) {
    std::unique_ptr<TGetSampleFilter> sink(CreateComObject<TGetSampleFilter>(TDSStreamKind::Video));
    VIDEOINFOHEADER2 second{};
    // 10,000,000 / 200,000 gives 50 frames per second.
    second.AvgTimePerFrame = 200'000;
    second.bmiHeader.biSize = 40;
    second.bmiHeader.biWidth = 320;
    // A negative height means rows stored from the top down, and the sign has to survive in the
    // kept format.
    second.bmiHeader.biHeight = -240;
    second.bmiHeader.biBitCount = 24;
    AM_MEDIA_TYPE type{MEDIATYPE_Video, MEDIASUBTYPE_RGB24, 1, 0, 0, FORMAT_VideoInfo2, nullptr,
                       sizeof second, reinterpret_cast<BYTE*>(&second)};
    sink->TakeConnectionType(type);
    EXPECT_DOUBLE_EQ(double(sink->Rate()), 50.0);
    EXPECT_FALSE(sink->RateAssumed());
    EXPECT_EQ(sink->BlockAlign(), 0u);
    // Only the bitmap header is kept, not the video header around it.
    ASSERT_EQ(sink->Format().size(), sizeof(BITMAPINFOHEADER));
    const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(sink->Format().data());
    EXPECT_EQ(header->biWidth, 320);
    EXPECT_EQ(header->biHeight, -240);

    WAVEFORMATEXTENSIBLE wide{};
    // 2 channels of 16 bits make blocks of 4 bytes, and 48,000 of them a second make 192,000
    // bytes.
    wide.Format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 22};
    AM_MEDIA_TYPE audio{MEDIATYPE_Audio, MEDIASUBTYPE_PCM, 1, 0, 4, FORMAT_WaveFormatEx, nullptr,
                        sizeof wide, reinterpret_cast<BYTE*>(&wide)};
    // The sink was made for video, yet it takes over an audio type: this step goes by the type
    // given, and AcceptsType does the refusing.
    sink->TakeConnectionType(audio);
    EXPECT_DOUBLE_EQ(double(sink->Rate()), 48000.0);
    EXPECT_EQ(sink->BlockAlign(), 4u);
    EXPECT_EQ(sink->Format().size(), sizeof(WAVEFORMATEX));  // what follows the record is not kept
    sink->DropConnectionType();
    EXPECT_EQ(sink->BlockAlign(), 4u);  // rate, block align and format stay
}

TEST(GetSampleFilter, PositionRequestsGoUpstreamOnlyWhileConnected) {
    std::unique_ptr<TGetSampleFilter> sink(CreateComObject<TGetSampleFilter>(TDSStreamKind::Video));
    void* position = nullptr;
    // With no pin connected there is nobody upstream to ask, so the sink answers that it lacks the
    // interface.
    EXPECT_EQ(sink->QueryInterface(IID_IMediaPosition, &position), E_NOINTERFACE);
    EXPECT_EQ(sink->QueryInterface(IID_IMediaSeeking, &position), E_NOINTERFACE);
    void* filter = nullptr;
    // Interfaces of the filter itself are still answered while it is unconnected.
    ASSERT_EQ(sink->QueryInterface(IID_IBaseFilter, &filter), S_OK);
    static_cast<IBaseFilter*>(filter)->Release();
    CLSID id{};
    sink->GetClassID(&id);
    EXPECT_TRUE(id == MakeGUID("D05C7669-1408-48B1-8AFA-AD6935659403"));
    EXPECT_EQ(TGetSampleFilter::ClassDisplayName(), "GetSample");
    EXPECT_EQ(sink->InputPin()->Name(), "Input");
}

TEST(GetSampleFilter, TheClassIsInTheClassTable) {
    TComPtr<IBaseFilter> filter;
    // No registration comes before this call, so the class has to be in the table already.
    ASSERT_EQ(CoCreateInstance(TGetSampleFilter::ClassIdentifier(), nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(filter.Put())),
              S_OK);
    EXPECT_TRUE(filter);
}

}  // namespace
