#include "app/ConvertJob.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Format.h"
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

void Check(HRESULT result, const char* text) {
    if (result != S_OK) throw EConvertJobError(text);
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
        FJob.Status = part == Video ? Format(SJobVideoProgress, value) : Format(SJobAudioProgress, value);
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

AVISTREAMINFOW VideoStreamInfo(const VideoStreamInfoRecord& video, bool reference) {
    AVISTREAMINFOW info{};
    info.fccType = streamtypeVIDEO;
    info.rcFrame = {0, 0, static_cast<int32_t>(video.Width), static_cast<int32_t>(video.Height)};
    info.dwRate = video.Rate;
    info.dwScale = video.Scale;
    if (reference) {
        info.fccHandler = ReferenceHandler;
        info.dwSuggestedBufferSize = 1024;
    } else {
        info.fccHandler = 0;
        info.dwSuggestedBufferSize = video.Height * ((video.Width * 3 + 3) & ~3u);
    }
    return info;
}

BITMAPINFOHEADER VideoFormat(const VideoStreamInfoRecord& video, bool reference) {
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof bi;
    bi.biWidth = static_cast<int32_t>(video.Width);
    bi.biHeight = static_cast<int32_t>(video.Height);
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    bi.biCompression = reference ? ReferenceCompression : BI_RGB;
    return bi;
}

}  // namespace

void ConvertJob(TConvertJobItem& job, TConvertJobHost& host, TKMPluginList& plugins) {
    // A reader's call that takes long keeps the user interface served, and an
    // abort gives it up (closing the input included).
    TKMCallWaiterScope waiting(plugins, [&host] {
        host.ProcessMessages();
        return host.AbortRequested();
    });
    // Declared in the reverse of the release order: video stream, audio
    // stream, bitmap, AVI file, input.
    std::shared_ptr<TKMFile> input;
    TComPtr<IAVIFile> avi;
    TDIB bitmap;
    TComPtr<IAVIStream> audioStream;
    TComPtr<IAVIStream> videoStream;
    std::unique_ptr<uint8_t[]> work(new uint8_t[ConvertWorkBufferSize]);

    job.Status = SJobOpening;
    host.RefreshJobRow(job);

    // A failed read is the reader's answer, unless the reader itself failed
    // (crashed, hung) or was given up: then the job ends here.
    auto checkReader = [&] {
        if (host.AbortRequested()) throw EAbort();
        input->CheckReader();
    };

    input = plugins.OpenFile(job.InputFile, StreamMaskBoth);
    const VideoStreamInfoRecord video = input->VideoInfo();
    const AudioStreamInfoRecord audio = input->AudioInfo();
    const bool reference = job.ReferenceVideo;
    const std::string& path = input->FileName();
    // The path must fit the work buffer after the record's head; refused
    // before the old output is deleted.
    if (job.VideoOutput && reference && path.size() > MaxReferencePathLength)
        throw EConvertJobError(Format(SJobPathTooLong, path.size()));

    DeleteFile(job.OutputFile);
    Check(AVIFileOpenA(avi.Put(), job.OutputFile.c_str(), OF_WRITE | OF_CREATE, nullptr), SJobCannotCreateAVI);

    if (job.VideoOutput) {
        if (!reference) {
            if (video.Width > INT32_MAX || video.Height > INT32_MAX)
                throw EInvalidGraphicOperation(Format(SDIBTooLarge, static_cast<int>(std::min<uint32_t>(video.Width, INT32_MAX)),
                                                      static_cast<int>(std::min<uint32_t>(video.Height, INT32_MAX)), 24));
            bitmap.Allocate(static_cast<int32_t>(video.Width), static_cast<int32_t>(video.Height), 24);
        }
        AVISTREAMINFOW info = VideoStreamInfo(video, reference);
        Check(avi->CreateStream(videoStream.Put(), &info), SJobCannotCreateStream);
        BITMAPINFOHEADER format = VideoFormat(video, reference);
        Check(videoStream->SetFormat(0, &format, sizeof format), SJobCannotWrite);
    }

    WAVEFORMATEX pcm{};
    if (job.AudioOutput) {
        pcm = MakePCMFormat(CheckedDiv(audio.Rate, audio.Scale), audio.BitsPerSample, audio.Channels);
        AVISTREAMINFOW info{};
        info.fccType = streamtypeAUDIO;
        info.fccHandler = 0;
        info.dwScale = pcm.nBlockAlign;
        info.dwRate = pcm.nBlockAlign * pcm.nSamplesPerSec;
        Check(avi->CreateStream(audioStream.Put(), &info), SJobCannotCreateStream);
        Check(audioStream->SetFormat(0, &pcm, sizeof pcm), SJobCannotWrite);
    }

    host.ProcessMessages();

    TProgress progress(job, host);
    if (videoStream) {
        // The low 32 bits of the length, as a signed count.
        const int32_t frames = static_cast<int32_t>(static_cast<uint32_t>(video.Length));
        const double length = static_cast<double>(video.Length);
        uint8_t* const topRow = reference ? nullptr : bitmap.TopRow();
        const uint8_t* const bits = reference ? nullptr : bitmap.Bits();
        // What the last frame was written from: a frame the reader fails to deliver is written as that stands.
        const uint8_t* standing = bits;
        ReferenceFrameRecord head{0, static_cast<uint16_t>(path.size())};
        if (reference) std::memcpy(work.get() + sizeof head, path.data(), path.size());
        const LONG referenceSize = static_cast<LONG>(sizeof head + path.size());
        for (int32_t i = 0; i < frames; ++i) {
            if (reference) {
                head.FrameNumber = i;
                std::memcpy(work.get(), &head, sizeof head);
                Check(videoStream->Write(i, 1, work.get(), referenceSize, AVIIF_KEYFRAME, nullptr, nullptr), SJobCannotWrite);
            } else {
                // Into the bitmap, or left where a reader in its host put it (no copy).
                const uint8_t* image = bits;
                if (input->ReadFrameInPlace(static_cast<uint64_t>(i), topRow, bitmap.RowStep(), image) != 0) {
                    checkReader();
                    image = standing;
                }
                standing = image;
                Check(videoStream->Write(i, 1, image, bitmap.ImageSize(), AVIIF_KEYFRAME, nullptr, nullptr), SJobCannotWrite);
            }
            progress.Step(TProgress::Video, i / length * 100);
        }
    }

    if (audioStream) {
        progress.Restart();
        const uint64_t length = audio.Length;
        uint64_t position = 0;
        while (position < length) {
            AudioReadRequest request{};
            request.Size = sizeof request;
            request.SamplePosition = position;
            request.SampleCount = static_cast<uint32_t>(
                std::min<uint64_t>(CheckedDiv<uint32_t>(ConvertWorkBufferSize, pcm.nBlockAlign), length - position));
            request.SamplesRead = 0;
            request.BufferSize = ConvertWorkBufferSize;
            request.Buffer = work.get();
            // A failed or empty read ends the audio early; the job still completes.
            if (input->ReadData(KM_STREAM_AUDIO, &request, nullptr) != 0) {
                checkReader();
                break;
            }
            if (request.SamplesRead == 0) break;
            // A reader claiming more than asked for must not make us write past the buffer.
            const uint32_t samples = std::min(request.SamplesRead, request.SampleCount);
            Check(audioStream->Write(static_cast<LONG>(static_cast<uint32_t>(position)), static_cast<LONG>(samples),
                                     work.get(), static_cast<LONG>(samples * pcm.nBlockAlign), 0, nullptr, nullptr),
                  SJobCannotWrite);
            position += samples;
            progress.Step(TProgress::Audio, static_cast<double>(position) / static_cast<double>(length) * 100);
        }
    }

    // Release completes the file too, but cannot report a failing disk.
    Check(AVIFileComplete(avi.Get()), SJobCannotWrite);
}

std::string JobErrorText(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Exception*>(&error)) return e->Message();
    if (dynamic_cast<const std::bad_alloc*>(&error)) return SOutOfMemory;
    return error.what();
}

void RunConvertBatch(const std::vector<TConvertJobItem*>& jobs, TConvertJobHost& host, TKMPluginList& plugins) {
    const size_t count = jobs.size();
    for (size_t i = 0; i < count; ++i) {
        TConvertJobItem& job = *jobs[i];
        try {
            ConvertJob(job, host, plugins);
            try {
                job.Status = SJobCompleted;
                host.RefreshJobRow(job);
            } catch (...) {
            }
        } catch (const EAbort&) {
            job.Status = SJobAborted;
            host.RefreshJobRow(job);
        } catch (const std::exception& e) {
            job.Status = JobErrorText(e);
            host.RefreshJobRow(job);
        }
        if (host.AbortRequested()) throw EAbort();
    }
}
