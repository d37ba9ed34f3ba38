// The "AVI VFW compatibility Reader": AVI files opened through the AVI-file
// library instead of our own parser. Video frames come from the library's
// frame decompressor, audio is decoded to PCM by the ACM decoder, which pulls
// raw blocks from the library's audio stream.
#include "readers/VFWAVIReader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/Messages.h"
#include "base/Sync.h"
#include "media/ACMDecoder.h"
#include "platform/avifile/AVIFile.h"
#include "readers/KOMRI_Plugin.h"
#include "readers/VideoDecode.h"

namespace {

// Texts of the steps of Open (they never reach the host: every failure is E_FAIL).
inline constexpr const char* SCannotOpenAVIFile = KOMRI_TEXT("AVI ファイルを開けません");
inline constexpr const char* SNoVideoStreamInfo = KOMRI_TEXT("AVI ファイル情報を取得できません");
// The system's own text, typing error included.
inline constexpr const char* SNoVideoFormatSize = KOMRI_TEXT("AVI ファイルのフォーマットを取得でsきません");
inline constexpr const char* SNoVideoFormat = KOMRI_TEXT("AVI ファイルのフォーマットを取得できません");
inline constexpr const char* SNoVideoCodec = KOMRI_TEXT("AVI ファイルのコーデックが存在しません");
inline constexpr const char* SNoAudioStreamInfo = KOMRI_TEXT("AVI ファイルの情報を取得できません");
inline constexpr const char* SNoAudioFormat = KOMRI_TEXT("AVI ファイルの音声フォーマットを取得できません");
inline constexpr const char* SNoStreams = KOMRI_TEXT("AVI ファイルにストリームが一つもありません");

// A wave format block is read into at least this many bytes, zero-filled,
// so that a 16-byte PCM format reads as one with cbSize 0.
inline constexpr size_t MinWaveFormatBytes = sizeof(WAVEFORMATEX);

// Bytes between a packed bitmap's header and its pixels: colour table, then masks.
size_t PackedBitmapPixelOffset(const BITMAPINFOHEADER& header) {
    size_t offset = header.biSize;
    if (header.biClrUsed != 0)
        offset += size_t{4} * header.biClrUsed;
    else if (header.biBitCount <= 8)
        offset += size_t{4} << header.biBitCount;
    if (header.biCompression == BI_BITFIELDS) offset += 12;
    return offset;
}

class TKMData_AVIVFWCompatibility final : public TKMReaderData {
public:
    // Takes one use of the library; the destructor gives it back, also when Open fails.
    explicit TKMData_AVIVFWCompatibility(const char* fileName) : FileName(fileName) { AVIFileInit(); }

    // Close: in the reverse order of Open, the library's use last.
    ~TKMData_AVIVFWCompatibility() override {
        Decoder.reset();
        if (FrameGetter) AVIStreamGetFrameClose(FrameGetter);
        FrameGetter = nullptr;
        VideoStream.Reset();
        AudioStream.Reset();
        FileInterface.Reset();
        VideoFormat.clear();
        AVIFileExit();
    }

    void Open() {
        if (AVIFileOpenA(FileInterface.Put(), FileName.c_str(), OF_SHARE_DENY_WRITE, nullptr) != S_OK)
            throw ETempError(Tr(SCannotOpenAVIFile));
        // A stream that cannot be used is simply not offered.
        try {
            OpenVideo();
        } catch (const std::exception&) {
        }
        try {
            OpenAudio();
        } catch (const std::exception&) {
        }
        if (StreamFlags == 0) throw ETempError(Tr(SNoStreams));
    }

    uint32_t Streams() const override { return StreamFlags; }

    void QueryVideoInfo(VideoStreamInfoRecord& info) override {
        const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(VideoFormat.data());
        info.Length = VideoInfo.dwLength;
        info.Rate = VideoInfo.dwRate;
        info.Scale = VideoInfo.dwScale;
        info.Width = static_cast<uint32_t>(header.biWidth);
        // A top-down bitmap has a negative height; the picture has as many rows either way.
        info.Height = PictureRows(header);
        info.BitCount = 24;
    }

    void QueryAudioInfo(AudioStreamInfoRecord& info) override {
        FillAudioInfo(*Decoder, info);
    }

    uint32_t ReadVideo(VideoReadRequest& request, const ReadOptionsRecord*) override {
        if (request.FrameNumber >= VideoInfo.dwLength || !request.Buffer || request.Pitch == 0) return KM_E_FAIL;
        std::lock_guard<TCriticalSection> lock(ReadLock);
        // Rows laid out as a 24-bit bottom-up bitmap receive the frame straight from the decompressor.
        const bool straight = SetFrameTarget(request);
        auto* frame = static_cast<const BITMAPINFOHEADER*>(FrameGetter->GetFrame(static_cast<LONG>(request.FrameNumber)));
        if (!frame) return KM_E_FAIL;
        if (straight) return 0;
        const auto* bits = reinterpret_cast<const uint8_t*>(frame) + PackedBitmapPixelOffset(*frame);
        ConvertFrameToRGB24(frame, bits, request);
        return 0;
    }

    uint32_t ReadAudio(AudioReadRequest& request, const ReadOptionsRecord*) override {
        request.SamplesRead = 0;
        if (!request.Buffer || request.BufferSize == 0) return KM_E_FAIL;
        int64_t samplesRead = 0;
        const bool delivered = Decoder->Read(request.SampleCount, request.Buffer, samplesRead, request.BufferSize,
                                             static_cast<int64_t>(request.SamplePosition));
        request.SamplesRead = static_cast<uint32_t>(samplesRead);
        return delivered ? 0 : KM_E_FAIL;
    }

private:
    // Points the decompressor at the caller's rows when they are those of a
    // 24-bit bottom-up bitmap of the picture and it delivers such frames;
    // else at its own memory. Whether it took the caller's.
    bool SetFrameTarget(const VideoReadRequest& request) {
        const auto& header = *reinterpret_cast<const BITMAPINFOHEADER*>(VideoFormat.data());
        const int32_t rows = static_cast<int32_t>(PictureRows(header));
        const auto stride = static_cast<int32_t>(RowBytes(24, static_cast<uint32_t>(header.biWidth)));
        uint8_t* bottom = static_cast<uint8_t*>(request.Buffer) + static_cast<ptrdiff_t>(request.Pitch) * (rows - 1);
        void* wanted = request.Pitch == -stride ? bottom : nullptr;
        if (wanted == FrameTarget) return wanted != nullptr;
        BITMAPINFOHEADER format = MakeBitmapHeader(header.biWidth, rows, 24);
        if (wanted && FrameGetter->SetFormat(&format, wanted, 0, 0, header.biWidth, rows) != S_OK) wanted = nullptr;
        if (!wanted) FrameGetter->SetFormat(nullptr, nullptr, 0, 0, 0, 0);
        FrameTarget = wanted;
        return wanted != nullptr;
    }

    void OpenVideo() {
        if (FileInterface->GetStream(VideoStream.Put(), streamtypeVIDEO, 0) != S_OK) return;
        if (VideoStream->Info(&VideoInfo, sizeof VideoInfo) != S_OK) throw ETempError(Tr(SNoVideoStreamInfo));
        if (VideoStream->ReadFormat(0, nullptr, &VideoFormatSize) != S_OK || VideoFormatSize < 0)
            throw ETempError(Tr(SNoVideoFormatSize));
        // Never smaller than a header, so that its fields can always be read.
        VideoFormat.assign(std::max<size_t>(static_cast<size_t>(VideoFormatSize), sizeof(BITMAPINFOHEADER)), 0);
        if (VideoStream->ReadFormat(0, VideoFormat.data(), &VideoFormatSize) != S_OK) throw ETempError(Tr(SNoVideoFormat));
        FrameGetter = AVIStreamGetFrameOpen(VideoStream.Get(), nullptr);
        if (!FrameGetter) throw ETempError(Tr(SNoVideoCodec));
        StreamFlags |= KM_STREAM_VIDEO;
    }

    void OpenAudio() {
        if (FileInterface->GetStream(AudioStream.Put(), streamtypeAUDIO, 0) != S_OK) return;
        if (AudioStream->Info(&AudioInfo, sizeof AudioInfo) != S_OK) throw ETempError(Tr(SNoAudioStreamInfo));
        LONG size = 0;
        if (AudioStream->ReadFormat(0, nullptr, &size) != S_OK || size < 0) throw ETempError(Tr(SNoAudioFormat));
        std::vector<uint8_t> format(std::max<size_t>(static_cast<size_t>(size), MinWaveFormatBytes), 0);
        size = static_cast<LONG>(format.size());
        if (AudioStream->ReadFormat(0, format.data(), &size) != S_OK) throw ETempError(Tr(SNoAudioFormat));
        // Extra bytes are only those the block holds.
        auto& wave = *reinterpret_cast<WAVEFORMATEX*>(format.data());
        wave.cbSize = static_cast<uint16_t>(std::min<size_t>(wave.cbSize, format.size() - sizeof(WAVEFORMATEX)));
        if (AudioInfo.dwSampleSize == 0) {
            // Samples of their own size: each is one packet of the codec.
            Decoder = std::make_unique<TACMDecoder>(
                format.data(), static_cast<int32_t>(format.size()), int64_t{AudioInfo.dwLength},
                [this](int64_t packet, std::vector<uint8_t>& data) { return ReadAudioPacket(packet, data); });
        } else {
            // 64-bit, so that more than 4 GiB of coded audio keeps its length.
            const uint64_t codedBytes = uint64_t{AudioInfo.dwLength} * wave.nBlockAlign;
            Decoder = std::make_unique<TACMDecoder>(format.data(), static_cast<int32_t>(format.size()), codedBytes);
            Decoder->SetOnRead([this](TACMDecoder&, int32_t count, int32_t blockBytes, int64_t first, void* destination) {
                return ReadAudioBlocks(count, blockBytes, first, destination);
            });
        }
        StreamFlags |= KM_STREAM_AUDIO;
    }

    // One sample of the library's stream whole: its size first, then its bytes.
    bool ReadAudioPacket(int64_t packet, std::vector<uint8_t>& data) {
        if (packet < 0 || packet > 0x7FFFFFFF) return false;
        LONG bytes = 0, samples = 0;
        if (AudioStream->Read(static_cast<LONG>(packet), 1, nullptr, 0, &bytes, &samples) != S_OK || bytes <= 0)
            return false;
        data.resize(static_cast<size_t>(bytes));
        return AudioStream->Read(static_cast<LONG>(packet), 1, data.data(), bytes, &bytes, &samples) == S_OK &&
               samples == 1 && static_cast<size_t>(bytes) == data.size();
    }

    // The decoder's data request: count blocks from the first one, straight
    // from the library; the blocks delivered. No lock of ours: the decoder holds its own.
    int32_t ReadAudioBlocks(int32_t count, int32_t blockBytes, int64_t first, void* destination) {
        const int64_t bufferBytes = int64_t{count} * blockBytes;
        if (count <= 0 || bufferBytes > 0x7FFFFFFF) return 0;
        LONG bytes = 0, samples = 0;
        if (AudioStream->Read(static_cast<LONG>(first), count, destination, static_cast<LONG>(bufferBytes), &bytes,
                              &samples) != S_OK)
            return 0;
        return samples;
    }

    std::string FileName;
    TComPtr<IAVIFile> FileInterface;
    uint32_t StreamFlags = 0;
    TCriticalSection ReadLock;
    TComPtr<IAVIStream> VideoStream;
    std::vector<uint8_t> VideoFormat;
    LONG VideoFormatSize = 0;
    AVISTREAMINFOW VideoInfo{};
    IGetFrame* FrameGetter = nullptr;
    void* FrameTarget = nullptr;  // the caller's rows the decompressor writes into
    TComPtr<IAVIStream> AudioStream;
    AVISTREAMINFOW AudioInfo{};
    std::unique_ptr<TACMDecoder> Decoder;
};

std::unique_ptr<TKMReaderData> OpenVFWAVIFile(const char* fileName) {
    auto data = std::make_unique<TKMData_AVIVFWCompatibility>(fileName);
    data->Open();
    return data;
}

}  // namespace

const TBuiltinReaderDesc VFWAVIReaderDesc = {
    .Name = "VFWAVI",
    .Priority = -1,
    .StreamTypes = KM_STREAM_VIDEO | KM_STREAM_AUDIO,
    .Description = "AVI VFW compatibility Reader",
    .FileFilter = "AVI File(*.avi)|*.avi",
    .Open = &OpenVFWAVIFile,
    .HasFuncEx = false,
    .FuncExGivesGetPluginFunc = false,
};
