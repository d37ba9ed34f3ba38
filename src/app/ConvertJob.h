// The conversion of one job to an AVI file, and the batch over a list of
// jobs. Free of any user interface: the window and the command line drive it
// through TConvertJobHost.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/Messages.h"
#include "platform/avifile/AVIFile.h"
#include "platform/vcm/ReferenceFrames.h"
#include "platform/RIFF.h"

class TKMPluginList;

// A frame rate as the AVI holds it: Rate / Scale frames a second.
struct TVideoRate {
    uint32_t Rate = 0;
    uint32_t Scale = 0;
    bool Known() const { return Rate != 0 && Scale != 0; }
    bool operator==(const TVideoRate&) const = default;
};

// What players and ffmpeg assume for pictures that know no rate.
inline constexpr TVideoRate DefaultVideoRate{25, 1};

// One job of the list.
struct TConvertJobItem {
    std::string InputFile;
    std::string OutputFile;
    FileInfoRecord FileInfo{};  // streams the input had when the job was added
    bool VideoOutput = false;
    bool AudioOutput = false;
    bool ReferenceVideo = false;  // reference frames instead of uncompressed frames
    std::string Status;
    // The percentage of the part being written (video, then audio) that the
    // last progress text shows; 0 from the start of the job. For progress bars.
    double Progress = 0;
    // Set by the command line only; the window's jobs keep these defaults.
    bool ReplaceOutput = true;  // false: an existing output is refused
    TVideoRate FrameRate;       // the rate of the video; unknown: the reader's
};

// One buffer serves the reference frames and the audio blocks.
inline constexpr uint32_t ConvertWorkBufferSize = 65536;
inline constexpr uint32_t MaxReferencePathLength = ConvertWorkBufferSize - sizeof(ReferenceFrameRecord);
// The user interface is served at most this often while a job runs.
inline constexpr uint32_t ProgressInterval = 200;

// Texts of the conversion.
inline constexpr const char* SJobOpening = KOMRI_TEXT("ファイルを開いています...");
inline constexpr const char* SJobCannotCreateAVI = KOMRI_TEXT("AVI ファイルを作成できませんでした");
inline constexpr const char* SJobCannotCreateStream = KOMRI_TEXT("ストリームを作成できませんでした");
inline constexpr const char* SJobCannotWrite = KOMRI_TEXT("AVI ファイルに書き込めませんでした");
inline constexpr const char* SJobVideoProgress = KOMRI_TEXT("映像を出力中... %.2f%%");
inline constexpr const char* SJobAudioProgress = KOMRI_TEXT("音声を出力中... %.2f%%");
inline constexpr const char* SJobCompleted = KOMRI_TEXT("正常に完了しました。");
inline constexpr const char* SJobAborted = KOMRI_TEXT("中断しました。");
inline constexpr const char* SJobPathTooLong = KOMRI_TEXT("入力ファイルのパスが長すぎるため参照フレームに記録できません (%zu バイト)");
// Refusals before the old output is touched.
inline constexpr const char* SJobOutputIsInput = KOMRI_TEXT("出力ファイルが入力ファイルと同じです");
inline constexpr const char* SJobOutputIsOtherInput = KOMRI_TEXT("出力ファイルが別のジョブの入力ファイルです");
inline constexpr const char* SJobOutputIsLink = KOMRI_TEXT("出力ファイルがシンボリックリンクのため上書きしません");
inline constexpr const char* SJobOutputIsFolder = KOMRI_TEXT("出力ファイルがフォルダーです");
inline constexpr const char* SJobOutputNotRegular = KOMRI_TEXT("出力ファイルが通常のファイルではありません");
inline constexpr const char* SJobOutputReadOnly = KOMRI_TEXT("出力ファイルが読み取り専用です");
inline constexpr const char* SJobOutputExists = KOMRI_TEXT("出力ファイルがすでにあります");
inline constexpr const char* SJobOutputBusy = KOMRI_TEXT("出力ファイルは別の変換が書き込み中です");
inline constexpr const char* SJobBadPictureSize = KOMRI_TEXT("映像の大きさ %u x %u は AVI ファイルに書けません");
inline constexpr const char* SJobBadAudioFormat = KOMRI_TEXT("音声の形式 (%s Hz, %u チャンネル, %u ビット) は AVI ファイルに書けません");
// A job that wrote its file but lost part of a stream it announced.
inline constexpr const char* SJobAudioShort = KOMRI_TEXT("音声が %.2f 秒足りません (%llu / %llu サンプル)");
inline constexpr const char* SJobVideoReadsFailed = KOMRI_TEXT("映像の %lld / %lld フレームを読めませんでした");
// Both losses in one status.
inline constexpr const char* SJobLosses = KOMRI_TEXT("%s。%s");

// Audio may end this much before its announced length without a complaint:
// one second, or 5 % of a shorter stream, but never less than a tenth of a
// second (what decoders' delays and encoders' padding shift at the end).
inline constexpr uint64_t AudioShortfallMilliseconds = 1000;
inline constexpr uint64_t AudioShortfallPercent = 5;
inline constexpr uint64_t AudioShortfallFloorMilliseconds = 100;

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
    // The input is open and checked; the old output is touched next. Until
    // here a job can end at any moment without leaving anything behind.
    virtual void OutputOpening() {}

protected:
    ~TConvertJobHost() = default;
};

// PCM of the given shape; the block alignment is computed in 16 bits.
WAVEFORMATEX MakePCMFormat(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t channels);

// The streams of the AVI file a job writes, and how its video and audio are
// cut into chunks (komri-mount lays out the same file without writing it).
// The first two raise the message of a description no AVI file can hold.
void CheckVideoDescription(const VideoStreamInfoRecord& video, bool reference);
WAVEFORMATEX CheckedPCMFormat(const AudioStreamInfoRecord& audio);
AVISTREAMINFOW JobVideoStreamInfo(const VideoStreamInfoRecord& video, const TVideoRate& rate, bool reference);
BITMAPINFOHEADER JobVideoFormat(const VideoStreamInfoRecord& video, bool reference);
// Bytes of one uncompressed frame: the described picture as 24-bit rows.
uint64_t JobFrameBytes(const VideoStreamInfoRecord& video);
AVISTREAMINFOW JobAudioStreamInfo(const WAVEFORMATEX& pcm);
// The low 32 bits of the length, as a signed count: none when negative.
int32_t JobVideoFrames(const VideoStreamInfoRecord& video);
// Sample frames of one audio chunk (the last one may be shorter).
uint32_t JobAudioBlockSamples(const WAVEFORMATEX& pcm);

// The rate the job's video gets in the AVI: the job's own when it has one,
// else the reader's, else DefaultVideoRate.
TVideoRate AVIVideoRate(const VideoStreamInfoRecord& video, const TVideoRate& jobRate);

// Raises the refusal when output may not be replaced: it names input or one
// of otherInputs (by name, or as the same file through any link), or it
// exists and is not a regular file the user may write.
void CheckOutputReplaceable(const std::string& output, const std::string& input,
                            const std::vector<std::string>& otherInputs);

// Converts one job. Raises the error whose text the job shows, or EAbort when
// an abort was requested during the job. Nothing is touched before the input
// is open, its description fits an AVI file and the output may be replaced
// (otherInputs: the other inputs of the batch, which it must not be). The
// output stays on disk as far as it was written, a valid AVI file, locked
// against other writers while it is written.
void ConvertJob(TConvertJobItem& job, TConvertJobHost& host, TKMPluginList& plugins,
                const std::vector<std::string>& otherInputs = {});

// The text a job shows for an error that ended it.
std::string JobErrorText(const std::exception& error);

// Converts one job of a batch and sets its final Status: "正常に完了しました。",
// "中断しました。" or its error text.
void RunConvertJob(TConvertJobItem& job, TConvertJobHost& host, TKMPluginList& plugins,
                   const std::vector<std::string>& otherInputs);

// Converts the jobs one after another, each guarding the inputs of all the
// others. Raises EAbort after the job during which an abort was requested;
// jobs not reached keep their status.
void RunConvertBatch(const std::vector<TConvertJobItem*>& jobs, TConvertJobHost& host, TKMPluginList& plugins);
