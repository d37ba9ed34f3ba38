/*
 * Turns AVI files into frame data and key flags, gets reference pictures from ffmpeg to compare
 * decoders with, and installs a driver that counts and can refuse decompressions. MakeMPEG4Clip
 * encodes a file, then reads it back twice: through ReadAVIVideoFixture for the chunks and through
 * ffmpeg for the pictures. FramesOfChunks lines such pictures up with the chunks. The counting
 * driver shares its counter and failure flag with the TCountingCodec that installed it.
 */
#include "support/VideoFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/vcm/VCM.h"
#include "support/AVIWalk.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

TAVIVideoFixture ReadAVIVideoFixture(const std::string& path) {
    const TAVIWalk walk = WalkAVI(path);
    if (walk.Parts.empty() || walk.Parts[0].FormType != MakeFourCC("AVI "))
        throw std::runtime_error("not an AVI fixture: " + path);
    const auto video = std::find_if(walk.Streams.begin(), walk.Streams.end(),
                                    [](const TWalkStream& s) { return s.Type == streamtypeVIDEO; });
    if (video == walk.Streams.end() || video->Format.empty()) throw std::runtime_error("no video stream in " + path);
    TAVIVideoFixture out;
    out.Format = video->Format;
    out.Handler = video->Handler;
    out.Rate = video->Rate;
    out.Scale = video->Scale;
    const std::vector<uint8_t> file = ReadFileBytes(path);
    // Chunks of later RIFF parts are left out, and offsets count from the start of the file.
    for (const TWalkChunk& c : video->Chunks)
        if (c.Part == 0) out.Frames.emplace_back(file.begin() + ptrdiff_t(c.Offset), file.begin() + ptrdiff_t(c.Offset + c.Size));
    // Key-frame flags from idx1 when it lists every frame: entries of the stream's number, palette changes aside.
    const uint32_t number = uint32_t(video - walk.Streams.begin());
    // The two ASCII digits that open a chunk id, first digit in the low byte: stream 1 gives 0x30
    // | 0x31 << 8 = 0x3130, to match the low half of an index id.
    const uint32_t digits = uint32_t('0' + number / 10) | uint32_t('0' + number % 10) << 8;
    const uint32_t paletteChange = MakeFourCC("00pc") >> 16;
    for (const TWalkIndexEntry& e : walk.Idx1)
        if ((e.Id & 0xFFFF) == digits && (e.Id >> 16) != paletteChange) out.Keys.push_back((e.Flags & AVIIF_KEYFRAME) != 0);
    // Flags pair with frames by position, so a count that differs makes them all unusable and
    // every frame is marked key.
    if (walk.Idx1.empty() || out.Keys.size() != out.Frames.size()) out.Keys.assign(out.Frames.size(), true);
    return out;
}

TMPEG4Clip MakeMPEG4Clip(const std::string& path) {
    TMPEG4Clip clip;
    if (!MakeWithFFmpeg("-f lavfi -i testsrc=size=64x48:rate=25 -frames:v 24 -c:v mpeg4 -vtag XVID -g 8 -bf 0 " +
                        ShellQuote(path)))
        return clip;
    clip.Fixture = ReadAVIVideoFixture(path);
    clip.Pictures = FFmpegPictures(path, size_t(TMPEG4Clip::Width) * 3 * TMPEG4Clip::Height);
    return clip;
}

std::vector<std::vector<uint8_t>> EncodedPictures(int width, int height, int frames, const std::string& pixelFormat) {
    // The format filter converts to the encoder's pixel format before bgr24, so the pictures
    // already carry that conversion's loss.
    const std::string raw = FFmpegOutput("testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25",
                                         "-frames:v " + std::to_string(frames) + " -vf format=" + pixelFormat +
                                             " -f rawvideo -pix_fmt bgr24",
                                         "-f lavfi");
    return SplitPictures(raw, size_t(width) * 3 * size_t(height));
}

std::vector<std::vector<uint8_t>> FramesOfChunks(const TAVIVideoFixture& fixture,
                                                 const std::vector<std::vector<uint8_t>>& pictures) {
    std::vector<std::vector<uint8_t>> frames;
    size_t next = 0;
    for (const auto& chunk : fixture.Frames) {
        // Chunks with data, empty, with data give pictures 0, 0, 1. Once the pictures run out, the
        // last one repeats.
        if (!chunk.empty() && next < pictures.size()) ++next;
        frames.push_back(next ? pictures[next - 1] : std::vector<uint8_t>());
    }
    return frames;
}

size_t NearestPicture(const std::vector<uint8_t>& picture, const std::vector<std::vector<uint8_t>>& pictures) {
    size_t best = 0;
    // Starts below zero so that a PSNR of 0 still counts; ties keep the earlier index. With no
    // picture of equal size the result is 0, the same as a match at the first.
    double bestPSNR = -1;
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (pictures[i].size() != picture.size()) continue;
        double p = PSNR(picture.data(), pictures[i].data(), picture.size());
        if (p > bestPSNR) {
            bestPSNR = p;
            best = i;
        }
    }
    return best;
}

std::vector<uint8_t> FlipRows(const std::vector<uint8_t>& picture, size_t rowBytes) {
    std::vector<uint8_t> out(picture.size());
    // rowBytes must not be zero. Bytes beyond the last whole row stay zero in the result.
    size_t rows = picture.size() / rowBytes;
    for (size_t y = 0; y < rows; ++y)
        std::memcpy(out.data() + y * rowBytes, picture.data() + (rows - 1 - y) * rowBytes, rowBytes);
    return out;
}

namespace {
class TForwardingDriver : public TICDriver {
public:
    TForwardingDriver(FOURCC real, std::shared_ptr<int> count, std::shared_ptr<bool> fail, bool only32)
        : FReal(ICOpen(ICTYPE_VIDEO, real, ICMODE_DECOMPRESS)),
          FCount(std::move(count)),
          FFail(std::move(fail)),
          FOnly32(only32) {}
    ~TForwardingDriver() override {
        if (FReal) ICClose(FReal);
    }
    LRESULT Message(uint32_t msg, uintptr_t p1, uintptr_t p2) override {
        if (msg == ICM_DECOMPRESS || msg == ICM_DECOMPRESS_FRAME) {
            // Counted before the failure check, so refused frames count too.
            ++*FCount;
            // A frame refused: for a codec reading ahead, its output.
            if (*FFail) return msg == ICM_DECOMPRESS ? ICERR_ERROR : ICERR_BADFORMAT;
        }
        auto* out = reinterpret_cast<BITMAPINFOHEADER*>(p2);
        // A query without an output format goes through to the real driver.
        if (FOnly32 && msg == ICM_DECOMPRESS_QUERY && out && out->biBitCount == 24) return ICERR_BADFORMAT;
        LRESULT r = ICSendMessage(FReal, msg, p1, p2);
        if (FOnly32 && msg == ICM_DECOMPRESS_GET_FORMAT && out && r == ICERR_OK) {
            // The real driver's answer is rewritten to 32 bits, with the size to match: 64 x 48
            // gives 64 * 4 * 48 = 12288 bytes.
            out->biBitCount = 32;
            out->biSizeImage = uint32_t(out->biWidth) * 4 * uint32_t(out->biHeight);
        }
        return r;
    }

private:
    HIC FReal;
    std::shared_ptr<int> FCount;
    std::shared_ptr<bool> FFail;
    bool FOnly32;
};
}  // namespace

TCountingCodec::TCountingCodec(uint32_t installedFourCC, uint32_t realFourCC, bool only32Bits)
    : FInstalled(installedFourCC),
      FFailSlot(std::make_shared<std::shared_ptr<bool>>(std::make_shared<bool>(false))),
      FFail(*FFailSlot) {
    // The driver factory captures shared pointers, not this, so a driver still open after this
    // object is gone keeps a valid counter and flag. The slot is read at each open:
    // FailOpenDrivers sets the current flag, then puts a fresh one in the slot through FFail,
    // which only later drivers see.
    auto count = FCount;
    auto slot = FFailSlot;
    ICInstall(ICTYPE_VIDEO, installedFourCC, [realFourCC, count, slot, only32Bits](FOURCC, uint32_t) {
        return std::make_unique<TForwardingDriver>(realFourCC, count, *slot, only32Bits);
    });
}

TCountingCodec::~TCountingCodec() { ICRemove(ICTYPE_VIDEO, FInstalled); }
