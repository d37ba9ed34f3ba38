// The built-in "AVI" reader: AVI and OpenDML files through the program's own
// parser, video through the installed codecs (or the frame decompressor),
// audio through the ACM decoder.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "avi/AVIFileReader.h"
#include "avi/VFWAVIStream.h"
#include "base/Messages.h"
#include "base/Sync.h"
#include "media/ACMDecoder.h"
#include "readers/AVIReader.h"
#include "readers/KOMRI_Plugin.h"
#include "readers/VideoDecode.h"

namespace {

const char* const SNoStreams = KOMRI_TEXT("AVI ファイルにストリームが一つもありません");

// AVIFileInit for the lifetime of one opened file.
struct TAVIFileLibraryUse {
    // The calls are made through the constructor and destructor so that a throw while the reader
    // is being built still balances AVIFileInit with AVIFileExit.
    TAVIFileLibraryUse() { AVIFileInit(); }
    ~TAVIFileLibraryUse() { AVIFileExit(); }
};

// Gives 0 when the file cannot be examined, so callers cannot tell that case from an empty file.
int64_t SizeOfFile(const std::string& name) {
    struct stat st;
    return stat(name.c_str(), &st) == 0 ? int64_t(st.st_size) : 0;
}

// One open file. The decode state pulls its compressed frames back through the privately inherited
// TVideoFrameSource, while the audio decoder pulls its data through lambdas; both end in
// FContainer.
class TKMData_AVI : public TKMReaderData, private TVideoFrameSource {
public:
    explicit TKMData_AVI(const char* fileName)
        : FFileName(fileName), FContainer(std::make_unique<TAVIFileReader>(FFileName)) {
        FFileSize = SizeOfFile(FFileName);
        OpenVideo();
        OpenAudio();
        // OpenVideo and OpenAudio swallow their own failures, so FStreams is the only sign that
        // nothing opened. A throw here skips the destructor body, but the video state was then
        // never prepared or has already been reset.
        if (FStreams == 0) throw ETempError(Tr(SNoStreams));
    }
    // The body runs before the members are destroyed, so the container is still there while the
    // decoder is being reset.
    ~TKMData_AVI() override { ResetDecoder(FDecode, false); }

    uint32_t Streams() const override { return FStreams; }

    void QueryVideoInfo(VideoStreamInfoRecord& info) override {
        info.Length = FVideoFrames;
        // Rate over Scale is the frame rate, as in the AVI stream header: 30000 over 1001 is about
        // 29.97.
        info.Rate = FVideoHeader.dwRate;
        info.Scale = FVideoHeader.dwScale;
        info.Width = uint32_t(FDecode.Format().biWidth);
        // Frames are delivered upright: a top-down source reports its row count too.
        info.Height = PictureRows(FDecode.Format());
        info.BitCount = 24;
    }

    void QueryAudioInfo(AudioStreamInfoRecord& info) override {
        // The entry functions let the call through only when FStreams has the audio bit, and that
        // is set after FDecoder was built.
        FillAudioInfo(*FDecoder, info);
    }

    uint32_t ReadAudio(AudioReadRequest& request, const ReadOptionsRecord*) override {
        request.SamplesRead = 0;
        if (!request.Buffer || request.BufferSize == 0) return KM_E_FAIL;
        int64_t read = 0;
        bool ok = FDecoder->Read(request.SampleCount, request.Buffer, read, request.BufferSize,
                                 int64_t(request.SamplePosition));
        // Stored before the result is looked at, so a failed read still reports the samples it
        // delivered.
        request.SamplesRead = uint32_t(read);
        return ok ? 0 : KM_E_FAIL;
    }

    uint32_t ReadVideo(VideoReadRequest& request, const ReadOptionsRecord* options) override {
        TAVIReadOptions effective = OptionsOf(options);
        if (request.FrameNumber >= FVideoFrames || !request.Buffer || request.Pitch == 0) return KM_E_FAIL;
        // All video reads share the one FDecode, so they take turns. FVideoFrames needs no lock,
        // since it does not change after construction.
        std::lock_guard<TCriticalSection> lock(FLock);
        return DecodeVideoFrame(FDecode, request, effective);
    }

    // Defaults, then at most 16 bytes of the caller's record; the fourth field stays 0.
    static TAVIReadOptions OptionsOf(const ReadOptionsRecord* options) {
        TAVIReadOptions o;
        // A caller with a shorter record keeps the defaults for the rest: a Size of 8 replaces
        // only the first 8 bytes.
        if (options) std::memcpy(static_cast<void*>(&o), options, std::min<size_t>(sizeof o, options->Size));
        o.Reserved = 0;
        return o;
    }

private:
    // Any failure here only means the file is offered without video.
    void OpenVideo() {
        FVideoIndex = FContainer->IndexOf(int32_t(streamtypeVIDEO));
        if (FVideoIndex < 0) return;
        try {
            const AVIStreamRecord& r = FContainer->StreamRecordAt(FVideoIndex);
            FVideoHeader = r.Header;
            // Set before the preparation, so that the decode state can already reach the file's
            // chunks through this object.
            FDecode.Source = this;
            FDecode.FileName = FFileName;
            PrepareVideoDecoding(FDecode, r.Format.data(), r.Format.size());
            // Only pictures of up to 8 bits a pixel look their colours up in a palette.
            if (FDecode.Format().biBitCount <= 8) SetPaletteChanges(FDecode, FContainer->PaletteChanges(FVideoIndex));
            FVideoFrames = FramesInFile();
            // Set last, so that a throw in any earlier step leaves the stream unannounced.
            FStreams |= KM_STREAM_VIDEO;
        } catch (...) {
            ResetDecoder(FDecode, false);
            FVideoIndex = -1;
        }
    }

    // The frames the file's index (or chunks) holds, at most dwLength: a
    // header claiming more would have a conversion write every frame claimed.
    uint64_t FramesInFile() {
        // A binary search that takes the frames present to be an unbroken run from frame 0. With 8
        // claimed and 5 present, frame 7 fails, then frame 3 is found (low 4), frame 5 fails (high
        // 5), frame 4 is found (low 5), and the result is 5.
        int64_t bytes = 0;
        const int64_t claimed = FVideoHeader.dwLength;
        // Trying the last claimed frame first settles a complete file with one lookup; a claim of
        // 0 must not look up frame -1.
        if (claimed == 0 || ChunkSize(claimed - 1, bytes)) return uint64_t(claimed);
        // Frames 0 .. low - 1 are in the file, frame high is not.
        int64_t low = 0, high = claimed - 1;
        while (low < high) {
            // Rounded up so that the range shrinks each time: with low 4 and high 5, rounding down
            // would give 4 again and loop for ever.
            const int64_t middle = low + (high - low + 1) / 2;
            if (ChunkSize(middle - 1, bytes))
                low = middle;
            else
                high = middle - 1;
        }
        return uint64_t(low);
    }

    // Any failure here only means the file is offered without audio.
    void OpenAudio() {
        FAudioIndex = FContainer->IndexOf(int32_t(streamtypeAUDIO));
        if (FAudioIndex < 0) return;
        try {
            const AVIStreamRecord& r = FContainer->StreamRecordAt(FAudioIndex);
            // A shorter format has no complete nBlockAlign to read below; the audio bit stays
            // clear.
            if (r.Format.size() < sizeof(WAVEFORMAT)) return;
            const int32_t formatSize = int32_t(r.Format.size());
            if (AudioChunksArePackets(r.Format.data(), r.Format.size(), r.StoredSampleSize,
                                      [&] { return FContainer->SummarizeAudioChunks(FAudioIndex).WholeBlocks; })) {
                // A frame a chunk: each chunk is one packet for the decoder.
                FContainer->CountChunksAsPositions(FAudioIndex);
                // Copied only after the switch to chunk positions, so that dwLength is taken as it
                // stands then; the decoder gets it as its number of packets.
                FAudioHeader = r.Header;
                FDecoder = std::make_unique<TACMDecoder>(
                    r.Format.data(), formatSize, int64_t(FAudioHeader.dwLength),
                    [this](int64_t packet, std::vector<uint8_t>& data) { return ReadAudioPacket(packet, data); });
            } else {
                FAudioHeader = r.Header;
                WAVEFORMAT wave;
                std::memcpy(&wave, r.Format.data(), sizeof wave);
                // Widened before multiplying: 2,000,000,000 blocks of 4 bytes make 8,000,000,000,
                // too many for 32 bits.
                uint64_t sourceLength = uint64_t(FAudioHeader.dwLength) * wave.nBlockAlign;
                FDecoder = std::make_unique<TACMDecoder>(r.Format.data(), formatSize, sourceLength);
                FDecoder->SetOnRead([this](TACMDecoder&, int32_t count, int32_t size, int64_t first, void* destination) {
                    int64_t bytes = 0, samples = 0;
                    // The product is formed in 64 bits and capped, since ReadSamples takes a
                    // 32-bit size: 1,000,000 units of 4,000 bytes become 2,147,483,647.
                    int64_t room = std::min<int64_t>(int64_t(count) * size, INT32_MAX);
                    FContainer->ReadSamples(FAudioIndex, destination, first, count, int32_t(room), bytes, samples);
                    return int32_t(samples);
                });
            }
            FStreams |= KM_STREAM_AUDIO;
        } catch (...) {
            FDecoder.reset();
            FAudioIndex = -1;
            return;
        }
    }

    // One audio chunk whole; the decoder holds its own lock around this.
    bool ReadAudioPacket(int64_t packet, std::vector<uint8_t>& data) {
        // The first call passes no buffer and learns the chunk's size, the second fetches it. An
        // empty chunk, or a second size that differs from the first, fails the packet.
        int64_t bytes = 0, samples = 0;
        if (!FContainer->ReadSamples(FAudioIndex, nullptr, packet, 1, 0, bytes, samples) || bytes <= 0 ||
            bytes > INT32_MAX)
            return false;
        data.resize(size_t(bytes));
        return FContainer->ReadSamples(FAudioIndex, data.data(), packet, 1, int32_t(bytes), bytes, samples) &&
               size_t(bytes) == data.size();
    }

    int64_t Length() override { return int64_t(FVideoFrames); }
    bool FindNearest(int kind, int64_t& position) override {
        return FContainer->FindNearest(FVideoIndex, kind, position);
    }
    // Without a buffer only the size is asked for. FramesInFile also takes the result as the test
    // of whether the frame exists.
    bool ChunkSize(int64_t frame, int64_t& bytes) override {
        int64_t samples = 0;
        return FContainer->ReadSamples(FVideoIndex, nullptr, frame, 1, 0, bytes, samples);
    }
    bool ReadChunk(int64_t frame, void* buffer, int32_t size, int64_t& bytes) override {
        int64_t samples = 0;
        return FContainer->ReadSamples(FVideoIndex, buffer, frame, 1, size, bytes, samples);
    }
    int64_t FileSize() override { return FFileSize; }
    IAVIStream* CreateStreamInterface() override { return ::CreateStreamInterface(*FContainer, FVideoIndex); }

    // Declared first, so that AVIFileInit runs before the other members are built and AVIFileExit
    // after they are gone. FFileName must likewise stay ahead of FContainer, whose initializer
    // reads it.
    TAVIFileLibraryUse FLibrary;
    std::string FFileName;
    std::unique_ptr<TAVIFileReader> FContainer;
    int64_t FFileSize = 0;
    uint32_t FStreams = 0;
    TCriticalSection FLock;
    int32_t FVideoIndex = -1;
    TVideoDecodeState FDecode;
    AVIStreamHeader FVideoHeader{};
    // Can be lower than the header's dwLength; this is the limit that ReadVideo and Length go by.
    uint64_t FVideoFrames = 0;
    int32_t FAudioIndex = -1;
    AVIStreamHeader FAudioHeader{};
    // Declared after FContainer so that it is destroyed first, as its callbacks read through the
    // container.
    std::unique_ptr<TACMDecoder> FDecoder;
};

std::unique_ptr<TKMReaderData> OpenAVI(const char* fileName) { return std::make_unique<TKMData_AVI>(fileName); }

}  // namespace

const TBuiltinReaderDesc AVIReaderDesc = {
    .Name = "AVI",
    .Priority = 0,
    .StreamTypes = KM_STREAM_VIDEO | KM_STREAM_AUDIO,
    .Description = "AVI2(OpenDML) File Reader",
    .FileFilter = "AVI Movie(*.avi)|*.avi",
    .Open = &OpenAVI,
    .HasFuncEx = true,
    .FuncExGivesGetPluginFunc = true,
};
