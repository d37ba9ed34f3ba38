// The conversion of one job to an AVI file, and the batch over a list of
// jobs. Free of any user interface: the window and the command line drive it
// through TConvertJobHost.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/wintypes.h"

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

// The head of one reference frame; the input's path follows it, without a
// terminator, PathLength bytes.
#pragma pack(push, 1)
struct ReferenceFrameRecord {
    int64_t FrameNumber;  // also the number of the AVI frame that holds it
    uint16_t PathLength;
};
#pragma pack(pop)
static_assert(sizeof(ReferenceFrameRecord) == 10);

inline constexpr FOURCC ReferenceHandler = MakeFourCC("KOMR");
inline constexpr FOURCC ReferenceCompression = MakeFourCC("komr");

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
// Refusals before the old output is touched.
inline constexpr const char* SJobOutputIsInput = "出力ファイルが入力ファイルと同じです";
inline constexpr const char* SJobOutputIsOtherInput = "出力ファイルが別のジョブの入力ファイルです";
inline constexpr const char* SJobOutputIsLink = "出力ファイルがシンボリックリンクのため上書きしません";
inline constexpr const char* SJobOutputIsFolder = "出力ファイルがフォルダーです";
inline constexpr const char* SJobOutputNotRegular = "出力ファイルが通常のファイルではありません";
inline constexpr const char* SJobOutputReadOnly = "出力ファイルが読み取り専用です";
inline constexpr const char* SJobOutputExists = "出力ファイルがすでにあります";
inline constexpr const char* SJobOutputBusy = "出力ファイルは別の変換が書き込み中です";
inline constexpr const char* SJobBadPictureSize = "映像の大きさ %u x %u は AVI ファイルに書けません";
inline constexpr const char* SJobBadAudioFormat = "音声の形式 (%s Hz, %u チャンネル, %u ビット) は AVI ファイルに書けません";
// A job that wrote its file but lost part of a stream it announced.
inline constexpr const char* SJobAudioShort = "音声が %.2f 秒足りません (%llu / %llu サンプル)";
inline constexpr const char* SJobVideoReadsFailed = "映像の %lld / %lld フレームを読めませんでした";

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
