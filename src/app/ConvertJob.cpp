#include "app/ConvertJob.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/System.h"
#include "media/DIB.h"
#include "platform/avifile/AVIFile.h"
#include "platform/avifile/AVIFileWriter.h"
#include "plugin/KOMRI_Manager.h"

uint32_t TConvertJobHost::TickCount() { return GetTickCount(); }

WAVEFORMATEX MakePCMFormat(uint32_t samplesPerSec, uint32_t bitsPerSample, uint32_t channels) {
    WAVEFORMATEX wf{};
    wf.wFormatTag = WAVE_FORMAT_PCM;
    wf.nChannels = static_cast<uint16_t>(channels);
    wf.wBitsPerSample = static_cast<uint16_t>(bitsPerSample);
    wf.nSamplesPerSec = samplesPerSec;
    wf.nBlockAlign = static_cast<uint16_t>(wf.nChannels * (wf.wBitsPerSample / 8));
    wf.nAvgBytesPerSec = wf.nBlockAlign * wf.nSamplesPerSec;
    wf.cbSize = 0;
    return wf;
}

namespace {

constexpr uint32_t StreamMaskBoth = KM_STREAM_VIDEO | KM_STREAM_AUDIO;

// A failed writer call raises the message text, with the system's reason when a system call failed.
void Check(HRESULT result, const char* text, IAVIFile* file) {
    if (result != S_OK) throw EConvertJobError(WithSystemReason(Tr(text), AVIFileSystemError(file)));
}

void CheckCreated(HRESULT result) {
    if (result == S_OK) return;
    const int error = AVIWriterOpenError();
    if (error == EWOULDBLOCK) throw EConvertJobError(Tr(SJobOutputBusy));
    throw EConvertJobError(WithSystemReason(Tr(SJobCannotCreateAVI), error));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The old output goes only when no other writer holds it; it stays when the
// folder forbids removing it, and the writer then writes over it.
void RemoveOldOutput(const std::string& path) {
    const int handle = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) {
        if (errno == ENOENT) return;
        throw EConvertJobError(WithSystemReason(Tr(SJobCannotCreateAVI), errno));
    }
    struct stat st;
    int error = 0;
    if (flock(handle, LOCK_EX | LOCK_NB) != 0 || fstat(handle, &st) != 0) error = errno;
    else if (!S_ISREG(st.st_mode)) error = -1;
    else unlink(path.c_str());
    close(handle);
    if (error == EWOULDBLOCK) throw EConvertJobError(Tr(SJobOutputBusy));
    if (error == -1) throw EConvertJobError(Tr(SJobOutputNotRegular));
    if (error != 0) throw EConvertJobError(WithSystemReason(Tr(SJobCannotCreateAVI), error));
}

// The bits of a PCM container: the bit count rounded up to whole bytes.
uint32_t ContainerBits(uint32_t bits) { return bits > UINT32_MAX - 7 ? 0 : (bits + 7) / 8 * 8; }

constexpr uint32_t MaxPictureSide = 32767;
// More channels than libavcodec's decoders take would leave a file no player opens.
constexpr uint32_t MaxAudioChannels = 512;
constexpr uint64_t MaxFrameBytes = INT32_MAX;  // one chunk; the index keeps bit 31 for its flag

// What a job that wrote its file lost of what the reader announced; "" when nothing.
std::string LossText(int64_t frames, int64_t failedFrames, uint64_t audioLength, uint64_t audioDelivered,
                     uint32_t samplesPerSec) {
    std::string text;
    if (frames > 0 && failedFrames * 2 > frames)
        text = Format(Tr(SJobVideoReadsFailed), static_cast<long long>(failedFrames), static_cast<long long>(frames));
    const uint64_t missing = audioLength > audioDelivered ? audioLength - audioDelivered : 0;
    auto samplesIn = [&](uint64_t ms) { return uint64_t(samplesPerSec) * ms / 1000; };
    const uint64_t share = audioLength / 100 * AudioShortfallPercent + audioLength % 100 * AudioShortfallPercent / 100;
    const uint64_t allowed = std::min(samplesIn(AudioShortfallMilliseconds),
                                      std::max(share, samplesIn(AudioShortfallFloorMilliseconds)));
    if (missing > allowed) {
        const std::string audioText = Format(Tr(SJobAudioShort), static_cast<double>(missing) / samplesPerSec,
                                             static_cast<unsigned long long>(audioDelivered),
                                             static_cast<unsigned long long>(audioLength));
        text = text.empty() ? audioText : Format(Tr(SJobLosses), text.c_str(), audioText.c_str());
    }
    return text;
}

// The status update after every written frame or block, at most every
// ProgressInterval ms; the first one of a part comes at once.
class TProgress {
public:
    TProgress(TConvertJobItem& job, TConvertJobHost& host) : FJob(job), FHost(host) {}

    enum TPart { Video, Audio };

    void Restart() { FUpdated = false; }

    void Step(TPart part, double value) {
        uint32_t now = FHost.TickCount();
        int64_t elapsed = static_cast<int32_t>(now - FLast);
        if (FUpdated && (elapsed < 0 ? -elapsed : elapsed) <= ProgressInterval) return;
        FJob.Status = part == Video ? Format(Tr(SJobVideoProgress), value) : Format(Tr(SJobAudioProgress), value);
        FJob.Progress = value;
        FLast = FHost.TickCount();
        FUpdated = true;
        FHost.RefreshJobRow(FJob);
        FHost.ProcessMessages();
        if (FHost.AbortRequested()) throw EAbort();
    }

private:
    TConvertJobItem& FJob;
    TConvertJobHost& FHost;
    uint32_t FLast = 0;
    bool FUpdated = false;
};

}  // namespace

void CheckVideoDescription(const VideoStreamInfoRecord& video, bool reference) {
    const bool sides = video.Width >= 1 && video.Width <= MaxPictureSide && video.Height >= 1 && video.Height <= MaxPictureSide;
    if (!sides || (!reference && JobFrameBytes(video) > MaxFrameBytes))
        throw EConvertJobError(Format(Tr(SJobBadPictureSize), video.Width, video.Height));
}

WAVEFORMATEX CheckedPCMFormat(const AudioStreamInfoRecord& audio) {
    const uint32_t bits = ContainerBits(audio.BitsPerSample);
    const uint32_t rate = audio.Scale ? audio.Rate / audio.Scale : 0;
    const uint64_t blockAlign = uint64_t(audio.Channels) * (bits / 8);
    const bool fits = rate >= 1 && rate <= INT32_MAX && audio.Channels >= 1 && audio.Channels <= MaxAudioChannels && bits >= 8 &&
                      bits <= 32 && blockAlign <= UINT16_MAX && blockAlign * rate <= UINT32_MAX;
    if (!fits) {
        const std::string rateText = audio.Scale == 1 ? std::to_string(audio.Rate)
                                                      : std::to_string(audio.Rate) + "/" + std::to_string(audio.Scale);
        throw EConvertJobError(Format(Tr(SJobBadAudioFormat), rateText.c_str(), audio.Channels, audio.BitsPerSample));
    }
    return MakePCMFormat(rate, bits, audio.Channels);
}

AVISTREAMINFOW JobVideoStreamInfo(const VideoStreamInfoRecord& video, const TVideoRate& rate, bool reference) {
    AVISTREAMINFOW info{};
    info.fccType = streamtypeVIDEO;
    info.rcFrame = {0, 0, static_cast<int32_t>(video.Width), static_cast<int32_t>(video.Height)};
    info.dwRate = rate.Rate;
    info.dwScale = rate.Scale;
    if (reference) {
        info.fccHandler = ReferenceHandler;
        info.dwSuggestedBufferSize = 1024;
    } else {
        info.fccHandler = 0;
        info.dwSuggestedBufferSize = static_cast<uint32_t>(JobFrameBytes(video));
    }
    return info;
}

BITMAPINFOHEADER JobVideoFormat(const VideoStreamInfoRecord& video, bool reference) {
    return MakeBitmapHeader(static_cast<int32_t>(video.Width), static_cast<int32_t>(video.Height), 24,
                            reference ? ReferenceCompression : BI_RGB);
}

uint64_t JobFrameBytes(const VideoStreamInfoRecord& video) { return video.Height * RowBytes(24, video.Width); }

AVISTREAMINFOW JobAudioStreamInfo(const WAVEFORMATEX& pcm) {
    AVISTREAMINFOW info{};
    info.fccType = streamtypeAUDIO;
    info.fccHandler = 0;
    info.dwScale = pcm.nBlockAlign;
    info.dwRate = pcm.nBlockAlign * pcm.nSamplesPerSec;
    return info;
}

int32_t JobVideoFrames(const VideoStreamInfoRecord& video) {
    return static_cast<int32_t>(static_cast<uint32_t>(video.Length));
}

uint32_t JobAudioBlockSamples(const WAVEFORMATEX& pcm) { return CheckedDiv<uint32_t>(ConvertWorkBufferSize, pcm.nBlockAlign); }

TVideoRate AVIVideoRate(const VideoStreamInfoRecord& video, const TVideoRate& jobRate) {
    if (jobRate.Known()) return jobRate;
    const TVideoRate reader{video.Rate, video.Scale};
    return reader.Known() ? reader : DefaultVideoRate;
}

void CheckOutputReplaceable(const std::string& output, const std::string& input,
                            const std::vector<std::string>& otherInputs) {
    struct stat target;
    const bool named = stat(output.c_str(), &target) == 0;
    auto isOutput = [&](const std::string& path) {
        struct stat st;
        return SameFileName(output, path) || (named && stat(path.c_str(), &st) == 0 && SameFile(st, target));
    };
    if (isOutput(input)) throw EConvertJobError(Tr(SJobOutputIsInput));
    for (const std::string& other : otherInputs)
        if (isOutput(other)) throw EConvertJobError(Tr(SJobOutputIsOtherInput));

    struct stat st;
    if (lstat(output.c_str(), &st) != 0) return;  // nothing there; creating it tells what is wrong
    if (S_ISLNK(st.st_mode)) throw EConvertJobError(Tr(SJobOutputIsLink));
    if (S_ISDIR(st.st_mode)) throw EConvertJobError(Tr(SJobOutputIsFolder));
    if (!S_ISREG(st.st_mode)) throw EConvertJobError(Tr(SJobOutputNotRegular));
    // A file nobody may write is read-only for root too.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw EConvertJobError(Tr(SJobOutputReadOnly));
    if (faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) != 0)
        throw EConvertJobError(WithSystemReason(Tr(SJobOutputReadOnly), errno));
}

namespace {

// What a job holds while it runs, declared in the reverse of the release
// order: video stream, audio stream, bitmap, AVI file, input.
struct TJobFiles {
    std::shared_ptr<TKMFile> Input;
    TComPtr<IAVIFile> AVI;
    TDIB Bitmap;
    TComPtr<IAVIStream> AudioStream;
    TComPtr<IAVIStream> VideoStream;
    std::unique_ptr<uint8_t[]> Work{new uint8_t[ConvertWorkBufferSize]};
};

// A failed read is the reader's answer, unless the reader itself failed
// (crashed, hung) or was given up: then the job ends here.
void CheckReader(TConvertJobHost& host, const TKMFile& input) {
    if (host.AbortRequested()) throw EAbort();
    input.CheckReader();
}

// Everything that can refuse the job, before the old output is touched; the
// audio format the job writes.
WAVEFORMATEX CheckJob(const TConvertJobItem& job, const TKMFile& input, const std::vector<std::string>& otherInputs) {
    const std::string& path = input.FileName();
    // The path must fit the work buffer after the record's head.
    if (job.VideoOutput && job.ReferenceVideo && path.size() > MaxReferencePathLength)
        throw EConvertJobError(Format(Tr(SJobPathTooLong), path.size()));
    if (job.VideoOutput) CheckVideoDescription(input.VideoInfo(), job.ReferenceVideo);
    const WAVEFORMATEX pcm = job.AudioOutput ? CheckedPCMFormat(input.AudioInfo()) : WAVEFORMATEX{};
    std::vector<std::string> guarded = otherInputs;
    guarded.push_back(path);
    CheckOutputReplaceable(job.OutputFile, job.InputFile, guarded);
    struct stat existing;
    if (!job.ReplaceOutput && lstat(job.OutputFile.c_str(), &existing) == 0) throw EConvertJobError(Tr(SJobOutputExists));
    return pcm;
}

// The new AVI file in place of the old output, with the job's streams.
void CreateOutput(const TConvertJobItem& job, TConvertJobHost& host, TJobFiles& files, const WAVEFORMATEX& pcm) {
    host.OutputOpening();
    RemoveOldOutput(job.OutputFile);
    CheckCreated(AVIFileOpenA(files.AVI.Put(), job.OutputFile.c_str(), OF_WRITE | OF_CREATE, nullptr));
    IAVIFile* const file = files.AVI.Get();
    if (job.VideoOutput) {
        const VideoStreamInfoRecord video = files.Input->VideoInfo();
        if (!job.ReferenceVideo)
            files.Bitmap.Allocate(static_cast<int32_t>(video.Width), static_cast<int32_t>(video.Height), 24);
        AVISTREAMINFOW info = JobVideoStreamInfo(video, AVIVideoRate(video, job.FrameRate), job.ReferenceVideo);
        Check(file->CreateStream(files.VideoStream.Put(), &info), SJobCannotCreateStream, file);
        BITMAPINFOHEADER format = JobVideoFormat(video, job.ReferenceVideo);
        Check(files.VideoStream->SetFormat(0, &format, sizeof format), SJobCannotWrite, file);
    }
    if (job.AudioOutput) {
        AVISTREAMINFOW info = JobAudioStreamInfo(pcm);
        Check(file->CreateStream(files.AudioStream.Put(), &info), SJobCannotCreateStream, file);
        Check(files.AudioStream->SetFormat(0, &pcm, sizeof pcm), SJobCannotWrite, file);
    }
}

// Every frame as a reference record naming the input and the frame.
void WriteReferenceFrames(TJobFiles& files, int32_t frames, TProgress& progress) {
    IAVIFile* const file = files.AVI.Get();
    const std::string& path = files.Input->FileName();
    const double length = static_cast<double>(files.Input->VideoInfo().Length);
    ReferenceFrameRecord head{0, static_cast<uint16_t>(path.size())};
    std::memcpy(files.Work.get() + sizeof head, path.data(), path.size());
    const LONG size = static_cast<LONG>(sizeof head + path.size());
    for (int32_t i = 0; i < frames; ++i) {
        head.FrameNumber = i;
        std::memcpy(files.Work.get(), &head, sizeof head);
        Check(files.VideoStream->Write(i, 1, files.Work.get(), size, AVIIF_KEYFRAME, nullptr, nullptr), SJobCannotWrite,
              file);
        progress.Step(TProgress::Video, i / length * 100);
    }
}

// Every frame's picture; the frames the reader failed to deliver, counted.
int32_t WritePictures(TJobFiles& files, TConvertJobHost& host, int32_t frames, TProgress& progress) {
    IAVIFile* const file = files.AVI.Get();
    TKMFile& input = *files.Input;
    const double length = static_cast<double>(input.VideoInfo().Length);
    uint8_t* const topRow = files.Bitmap.TopRow();
    const uint8_t* const bits = files.Bitmap.Bits();
    // What the last frame was written from: a frame the reader fails to deliver is written as that stands.
    const uint8_t* standing = bits;
    int32_t failed = 0;
    for (int32_t i = 0; i < frames; ++i) {
        // Into the bitmap, or left where a reader in its host put it (no copy).
        const uint8_t* image = bits;
        if (input.ReadFrameInPlace(static_cast<uint64_t>(i), topRow, files.Bitmap.RowStep(), image) != 0) {
            CheckReader(host, input);
            ++failed;
            image = standing;
        }
        standing = image;
        Check(files.VideoStream->Write(i, 1, image, files.Bitmap.ImageSize(), AVIIF_KEYFRAME, nullptr, nullptr),
              SJobCannotWrite, file);
        progress.Step(TProgress::Video, i / length * 100);
    }
    return failed;
}

// The audio in blocks of the work buffer; the sample frames written. A failed
// or empty read ends the audio early; what it lost is told at the end.
uint64_t WriteAudio(TJobFiles& files, TConvertJobHost& host, const WAVEFORMATEX& pcm, TProgress& progress) {
    IAVIFile* const file = files.AVI.Get();
    TKMFile& input = *files.Input;
    const uint64_t length = input.AudioInfo().Length;
    uint64_t position = 0;
    while (position < length) {
        AudioReadRequest request{};
        request.Size = sizeof request;
        request.SamplePosition = position;
        request.SampleCount = static_cast<uint32_t>(std::min<uint64_t>(JobAudioBlockSamples(pcm), length - position));
        request.SamplesRead = 0;
        request.BufferSize = ConvertWorkBufferSize;
        request.Buffer = files.Work.get();
        if (input.ReadData(KM_STREAM_AUDIO, &request, nullptr) != 0) {
            CheckReader(host, input);
            break;
        }
        if (request.SamplesRead == 0) break;
        // A reader claiming more than asked for must not make us write past the buffer.
        const uint32_t samples = std::min(request.SamplesRead, request.SampleCount);
        Check(files.AudioStream->Write(static_cast<LONG>(static_cast<uint32_t>(position)), static_cast<LONG>(samples),
                                       files.Work.get(), static_cast<LONG>(samples * pcm.nBlockAlign), 0, nullptr, nullptr),
              SJobCannotWrite, file);
        position += samples;
        progress.Step(TProgress::Audio, static_cast<double>(position) / static_cast<double>(length) * 100);
    }
    return position;
}

}  // namespace

void ConvertJob(TConvertJobItem& job, TConvertJobHost& host, TKMPluginList& plugins,
                const std::vector<std::string>& otherInputs) {
    // A reader's call that takes long keeps the user interface served, and an
    // abort gives it up (closing the input included).
    TKMCallWaiterScope waiting(plugins, [&host] {
        host.ProcessMessages();
        return host.AbortRequested();
    });
    TJobFiles files;

    job.Status = Tr(SJobOpening);
    job.Progress = 0;
    host.RefreshJobRow(job);

    files.Input = plugins.OpenFile(job.InputFile, StreamMaskBoth);
    const WAVEFORMATEX pcm = CheckJob(job, *files.Input, otherInputs);
    CreateOutput(job, host, files, pcm);
    host.ProcessMessages();

    TProgress progress(job, host);
    int32_t frames = 0, failedFrames = 0;
    if (files.VideoStream) {
        frames = JobVideoFrames(files.Input->VideoInfo());
        if (job.ReferenceVideo)
            WriteReferenceFrames(files, frames, progress);
        else
            failedFrames = WritePictures(files, host, frames, progress);
    }
    uint64_t delivered = 0;
    if (files.AudioStream) {
        progress.Restart();
        delivered = WriteAudio(files, host, pcm, progress);
    }

    // Release completes the file too, but cannot report a failing disk.
    Check(AVIFileComplete(files.AVI.Get()), SJobCannotWrite, files.AVI.Get());

    const uint64_t audioLength = files.AudioStream ? files.Input->AudioInfo().Length : 0;
    const std::string lost = LossText(frames, failedFrames, audioLength, delivered, pcm.nSamplesPerSec);
    if (!lost.empty()) throw EConvertJobError(lost);
}

std::string JobErrorText(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Exception*>(&error)) return e->Message();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return Tr(SOutOfMemory);
    return error.what();
}

void RunConvertJob(TConvertJobItem& job, TConvertJobHost& host, TKMPluginList& plugins,
                   const std::vector<std::string>& otherInputs) {
    try {
        ConvertJob(job, host, plugins, otherInputs);
        try {
            job.Status = Tr(SJobCompleted);
            host.RefreshJobRow(job);
        } catch (...) {
        }
    } catch (const EAbort&) {
        job.Status = Tr(SJobAborted);
        host.RefreshJobRow(job);
    } catch (const std::exception& e) {
        job.Status = JobErrorText(e);
        host.RefreshJobRow(job);
    }
}

void RunConvertBatch(const std::vector<TConvertJobItem*>& jobs, TConvertJobHost& host, TKMPluginList& plugins) {
    const size_t count = jobs.size();
    for (size_t i = 0; i < count; ++i) {
        // Every other input of the batch: a later job still reads its own, and
        // an earlier job's reference frames point at theirs.
        std::vector<std::string> otherInputs;
        for (size_t k = 0; k < count; ++k)
            if (k != i) otherInputs.push_back(jobs[k]->InputFile);
        RunConvertJob(*jobs[i], host, plugins, otherInputs);
        if (host.AbortRequested()) throw EAbort();
    }
}
