// The conversion of one job to an AVI file, and the batch over a list of
// jobs. Free of any user interface: the window and the command line drive it
// through TConvertJobHost.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/avifile/AVIFile.h"
#include "platform/vcm/ReferenceFrames.h"
#include "platform/wintypes.h"

class TKMPluginList;

// One job of the list.
struct TConvertJobItem {
    std::string InputFile;
    std::string OutputFile;
    FileInfoRecord FileInfo{};  // streams the input had when the job was added
    bool VideoOutput = false;
    bool AudioOutput = false;
    bool ReferenceVideo = false;  // reference frames instead of uncompressed frames
    std::string Status;
};

// One buffer serves the reference frames and the audio blocks.
inline constexpr uint32_t ConvertWorkBufferSize = 65536;
inline constexpr uint32_t MaxReferencePathLength = ConvertWorkBufferSize - sizeof(ReferenceFrameRecord);
// The user interface is served at most this often while a job runs.
inline constexpr uint32_t ProgressInterval = 200;

// Texts of the conversion.
inline constexpr const char* SJobOpening = "ファイルを開いています...";
inline constexpr const char* SJobCannotCreateAVI = "AVI ファイルを作成できませんでした";
inline constexpr const char* SJobCannotCreateStream = "ストリームを作成できませんでした";
inline constexpr const char* SJobCannotWrite = "AVI ファイルに書き込めませんでした";
inline constexpr const char* SJobVideoProgress = "映像を出力中... %.2f%%";
inline constexpr const char* SJobAudioProgress = "音声を出力中... %.2f%%";
inline constexpr const char* SJobCompleted = "正常に完了しました。";
inline constexpr const char* SJobAborted = "中断しました。";
inline constexpr const char* SJobPathTooLong = "入力ファイルのパスが長すぎるため参照フレームに記録できません (%zu バイト)";

// What a conversion needs from whoever runs it.
class TConvertJobHost {
public:
    // Shows the job (output, input, status) in its row, at once.
    virtual void RefreshJobRow(TConvertJobItem& job) = 0;
    // Lets the user interface handle what is pending (this is where an abort is asked).
    virtual void ProcessMessages() = 0;
    // The user confirmed an abort.
    virtual bool AbortRequested() = 0;
    // Milliseconds, wrapping at 2^32.
    virtual uint32_t TickCount();

protected:
    ~TConvertJobHost() = default;
};

// PCM of the given shape; the block alignment is computed in 16 bits.
WAVEFORMATEX MakePCMFormat(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t channels);

// The streams of the AVI file a job writes, and how its video and audio are
// cut into chunks (komri-mount lays out the same file without writing it).
AVISTREAMINFOW JobVideoStreamInfo(const VideoStreamInfoRecord& video, bool reference);
BITMAPINFOHEADER JobVideoFormat(const VideoStreamInfoRecord& video, bool reference);
AVISTREAMINFOW JobAudioStreamInfo(const WAVEFORMATEX& pcm);
// The low 32 bits of the length, as a signed count: none when negative.
int32_t JobVideoFrames(const VideoStreamInfoRecord& video);
// Sample frames of one audio chunk (the last one may be shorter).
uint32_t JobAudioBlockSamples(const WAVEFORMATEX& pcm);

// Converts one job. Raises the error whose text the job shows, or EAbort when
// an abort was requested during the job. The output stays on disk as far as
// it was written, a valid AVI file.
void ConvertJob(TConvertJobItem& job, TConvertJobHost& host, TKMPluginList& plugins);

// The text a job shows for an error that ended it.
std::string JobErrorText(const std::exception& error);

// Converts the jobs one after another; each ends with "正常に完了しました。",
// "中断しました。" or its error text in Status. Raises EAbort after the job
// during which an abort was requested; jobs not reached keep their status.
void RunConvertBatch(const std::vector<TConvertJobItem*>& jobs, TConvertJobHost& host, TKMPluginList& plugins);
