// The "Wave File Reader": a RIFF WAVE file as one PCM audio stream. The file
// is read through a wave stream; the decoder turns any format it handles
// into PCM, pulling the data chunk's raw blocks back through this reader.
#include "readers/WaveReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "base/Messages.h"
#include "base/Sync.h"
#include "media/ACMDecoder.h"
#include "media/Wave.h"

namespace {

constexpr const char* SWaveNoFormat = KOMRI_TEXT("Wave ファイルに fmt チャンクがありません");

class TKMData_Wave : public TKMReaderData {
public:
    explicit TKMData_Wave(const char* fileName);
    ~TKMData_Wave() override;

    uint32_t Streams() const override { return WaveFile ? KM_STREAM_AUDIO : 0; }
    void QueryAudioInfo(AudioStreamInfoRecord& info) override;
    uint32_t ReadAudio(AudioReadRequest& request, const ReadOptionsRecord* options) override;

private:
    std::unique_ptr<TWaveFileStream> WaveFile;
    std::unique_ptr<TCriticalSection> ReadLock;
    std::unique_ptr<TACMDecoder> Decoder;

    int32_t ReadBlocks(int32_t blockCount, int32_t blockSize, int64_t firstBlock, void* destination);
    uint64_t DataBytesInFile();
};

TKMData_Wave::TKMData_Wave(const char* fileName) {
    WaveFile = std::make_unique<TWaveFileStream>(fileName, fmShareDenyWrite);
    WaveFile->OpenWave(false);
    int32_t length = WaveFile->FormatLength();
    if (length <= 0 || !WaveFile->FormatRecord()) throw ETempError(Tr(SWaveNoFormat));
    // The decoder completes a short block (16-byte PCM) to a whole WAVEFORMATEX
    // with zeros itself; its real length tells it when the sample size is missing.
    Decoder = std::make_unique<TACMDecoder>(WaveFile->FormatRecord(), length, DataBytesInFile());
    Decoder->SetOnRead([this](TACMDecoder&, int32_t blockCount, int32_t blockSize, int64_t firstBlock, void* dest) {
        return ReadBlocks(blockCount, blockSize, firstBlock, dest);
    });
    ReadLock = std::make_unique<TCriticalSection>();
}

TKMData_Wave::~TKMData_Wave() {
    Decoder.reset();
    WaveFile.reset();
    ReadLock.reset();
}

// The data chunk's size as far as the file really holds it.
uint64_t TKMData_Wave::DataBytesInFile() {
    int64_t inFile = std::max<int64_t>(0, WaveFile->Source().GetSize() - WaveFile->DataOffset());
    int64_t claimed = WaveFile->WaveSize();
    return static_cast<uint64_t>(claimed < 0 ? inFile : std::min(claimed, inFile));
}

int32_t TKMData_Wave::ReadBlocks(int32_t blockCount, int32_t blockSize, int64_t firstBlock, void* destination) {
    if (blockCount <= 0 || blockSize <= 0 || firstBlock < 0) return 0;
    std::lock_guard<TCriticalSection> lock(*ReadLock);
    // The wave stream clamps the position to its data.
    if (firstBlock > std::numeric_limits<int64_t>::max() / blockSize) return 0;
    WaveFile->SetPosition(firstBlock * blockSize);
    int64_t bytes = static_cast<int64_t>(blockCount) * blockSize;
    int32_t got = WaveFile->Read(destination, static_cast<int32_t>(std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max())));
    return got / blockSize;
}

void TKMData_Wave::QueryAudioInfo(AudioStreamInfoRecord& info) {
    FillAudioInfo(*Decoder, info);
}

uint32_t TKMData_Wave::ReadAudio(AudioReadRequest& request, const ReadOptionsRecord* options) {
    // The options have no meaning for this reader; they are taken as the interface passes them.
    ReadOptionsRecord settings{};
    settings.Size = sizeof settings;
    if (options) std::memcpy(&settings, options, std::min<size_t>(sizeof settings, options->Size));
    request.SamplesRead = 0;
    if (!request.Buffer || request.BufferSize == 0) return KM_E_FAIL;
    const uint64_t position = request.SamplePosition;  // a packed field: copied, not referenced
    int64_t samplesRead = 0;
    bool ok = Decoder->Read(request.SampleCount, request.Buffer, samplesRead, request.BufferSize,
                            static_cast<int64_t>(std::min<uint64_t>(position, std::numeric_limits<int64_t>::max())));
    request.SamplesRead = static_cast<uint32_t>(samplesRead);
    return ok ? 0 : KM_E_FAIL;
}

std::unique_ptr<TKMReaderData> OpenWave(const char* fileName) { return std::make_unique<TKMData_Wave>(fileName); }

}  // namespace

const TBuiltinReaderDesc WaveReaderDesc = {
    .Name = "WAVE",
    .Priority = 0,
    .StreamTypes = KM_STREAM_AUDIO,
    .Description = "Wave File Reader",
    .FileFilter = "Wave File(*.wav)|*.wav",
    .Open = &OpenWave,
    .HasFuncEx = true,
    .FuncExGivesGetPluginFunc = false,
};
