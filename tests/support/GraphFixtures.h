// Test fixtures around the playback graph: a source filter that delivers a script of samples, and a stand-in for the
// graph manager's class that wraps the real graph, counts and can refuse
// seeks, and can put a scripted source in place of the file source.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dshow/DirectShowFilter.h"
#include "dshow/DirectShowPin.h"
#include "platform/graph/FilterGraph.h"
#include "support/Watchdog.h"

struct TScriptedSample {
    REFERENCE_TIME Start = 0;  // from the start of the stream
    REFERENCE_TIME Stop = 0;
    std::vector<BYTE> Data;
    bool TimeValid = true;
};

class TScriptedPin;

// One output pin offering Type; when running it delivers Samples in order
// (after a seek from the first that starts at or after the position, with
// times counted from it and the first marked as a discontinuity), then ends
// the stream unless EndOfStreamAtEnd is false. Created uncounted: the test
// destroys it after the graph that holds it.
class TScriptedSource : public TFilterClass<TScriptedSource> {
public:
    static CLSID ClassIdentifier() { return MakeGUID("3C7A2E10-5B6D-4F8E-9A1B-2C3D4E5F6071"); }
    static std::string ClassDisplayName() { return "ScriptedSource"; }

    // A video type: the header as given (negative height for top-down rows).
    static TScriptedSource* Video(int32_t width, int32_t height, REFERENCE_TIME avgTimePerFrame, double duration);
    // A PCM type.
    static TScriptedSource* Audio(uint16_t channels, uint32_t rate, uint16_t bits, double duration);
    ~TScriptedSource() override;
    void Initialize() override;

    // Adds samples of one frame or of count sample frames each.
    void AddFrames(int count, REFERENCE_TIME first = 0);
    void AddAudio(int64_t firstSample, int64_t count, BYTE fill);

    std::vector<BYTE> Format;
    GUID MajorType{}, SubType{}, FormatType{};
    size_t BufferSize = 0;
    double Duration = 0;
    std::vector<TScriptedSample> Samples;
    bool EndOfStreamAtEnd = true;
    // How long after its last check for a stop the end of the stream is sent.
    std::chrono::milliseconds EndOfStreamDelay{0};
    HRESULT SeekResult = S_OK;

    // What happened, for the test to look at.
    std::atomic<int> Offered{0};    // handed to Receive
    std::atomic<int> Returned{0};   // Receive came back
    std::atomic<HRESULT> LastResult{S_OK};
    std::atomic<const BYTE*> LastData{nullptr};  // where the last sample's data was written
    std::vector<double> Seeks;

private:
    TScriptedPin* FPin = nullptr;
};

// What a test sets for the graphs made while a TGraphOverride lives, and
// what they report.
struct TGraphControl {
    // Makes the source instead of the file source (the graph does not own it).
    std::function<IBaseFilter*(const std::u16string& fileName)> MakeSource;
    bool FailSeeks = false;
    std::mutex Lock;
    std::vector<double> Seeks;  // positions asked of the graph, in seconds
    std::vector<TGraphEvent> Events;  // reported to the last graph, when it went
    size_t SeekCount() {
        std::lock_guard<std::mutex> lock(Lock);
        return Seeks.size();
    }
};

// Puts the stand-in in the COM class table under CLSID_FilterGraph; the real
// graph manager's class comes back when it goes.
class TGraphOverride {
public:
    TGraphOverride();
    ~TGraphOverride();
    TGraphControl Control;
};
