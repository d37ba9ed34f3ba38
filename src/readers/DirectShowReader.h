// The "DSHOW" built-in reader: any file the playback graph decodes, as at
// most one RGB24 video stream and one PCM audio stream, through two graph
// drivers (one per stream) whose queues it walks, skips and seeks.
#pragma once

#include <memory>
#include <string>

#include "base/Messages.h"
#include "base/Sync.h"
#include "dshow/DSFilter_GetSample.h"
#include "readers/KOMRI_Plugin.h"

inline constexpr const char* SNoStreamInFile = KOMRI_TEXT("ファイルにストリームが一つもありません");

class TKMData_DirectShow : public TKMReaderData {
public:
    explicit TKMData_DirectShow(const char* fileName);
    ~TKMData_DirectShow() override;

    uint32_t Streams() const override { return FStreams; }
    void QueryVideoInfo(VideoStreamInfoRecord& info) override;
    void QueryAudioInfo(AudioStreamInfoRecord& info) override;
    uint32_t ReadVideo(VideoReadRequest& request, const ReadOptionsRecord* options) override;
    uint32_t ReadAudio(AudioReadRequest& request, const ReadOptionsRecord* options) override;

    // The drivers' queues are not looked further ahead than this: a video
    // frame more than this many frames past the next record is sought.
    static constexpr int64_t VideoLookAheadFrames = 10;

private:
    bool Seeks(const QueuedSample* current, const QueuedSample* next, int64_t target, int64_t lastTarget,
               int64_t lookAhead) const;
    void CopyPicture(const QueuedSample* record, VideoReadRequest& request) const;

    // Set by the constructor, read-only after.
    std::string FFileName;
    uint32_t FStreams = 0;
    std::unique_ptr<TDSGetSample> FVideoDriver;
    const BITMAPINFOHEADER* FVideoFormat = nullptr;  // the video driver's
    std::unique_ptr<TDSGetSample> FAudioDriver;
    const WAVEFORMATEX* FAudioFormat = nullptr;  // the audio driver's
    uint8_t FSilence = 0;

    // One read at a time: FHandleLock guards the records in hand, the seek
    // targets and every request to the drivers. The destructor aborts the
    // drivers without it, then waits for it: a read in progress fails and leaves.
    TCriticalSection FHandleLock;
    TQueuedSamplePtr FVideoRecord;
    int64_t FLastVideoSeekTarget = 0;
    TQueuedSamplePtr FAudioRecord;
    int64_t FLastAudioSeekTarget = 0;
};

extern const TBuiltinReaderDesc DirectShowReaderDesc;

// How the video rate of a file this reader has open was chosen, in a line (the
// plug-in records have no field for it); empty when none of its open files
// has that name or the source does not say.
std::string DirectShowRateNote(const std::string& fileName);
