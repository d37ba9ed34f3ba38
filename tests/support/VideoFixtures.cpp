#include "support/FFmpegOracle.h"
#include "support/VideoFixtures.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/vcm/VCM.h"
#include "support/TestSupport.h"

namespace {

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) throw std::runtime_error("AVI fixture truncated");
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

uint32_t Tag(const char* s) { return s[0] | (s[1] << 8) | (s[2] << 16) | (uint32_t(s[3]) << 24); }

// Second half of a '##pc' chunk id.
constexpr uint32_t PaletteChange = 'p' | ('c' << 8);

struct Walker {
    const std::vector<uint8_t>& File;
    TAVIVideoFixture& Out;
    int Stream = -1, VideoStream = -1;
    uint16_t VideoDigits = 0;
    std::vector<bool> IndexKeys;
    bool HaveIndex = false;

    void List(size_t begin, size_t end) {
        size_t at = begin;
        while (at + 8 <= end) {
            uint32_t id = U32(File, at), size = U32(File, at + 4);
            size_t data = at + 8;
            if (data + size > File.size()) size = uint32_t(File.size() - data);
            if (id == Tag("LIST")) {
                uint32_t type = U32(File, data);
                if (type == Tag("strl")) ++Stream;
                List(data + 4, data + size);
            } else if (id == Tag("strh") && Stream >= 0) {
                if (U32(File, data) == Tag("vids") && VideoStream < 0) {
                    VideoStream = Stream;
                    Out.Handler = U32(File, data + 4);
                    Out.Scale = U32(File, data + 20);
                    Out.Rate = U32(File, data + 24);
                    char digits[3] = {char('0' + Stream / 10), char('0' + Stream % 10), 0};
                    VideoDigits = uint16_t(digits[0] | (digits[1] << 8));
                }
            } else if (id == Tag("strf") && Stream == VideoStream && Out.Format.empty()) {
                Out.Format.assign(File.begin() + data, File.begin() + data + size);
            } else if (id == Tag("idx1")) {
                HaveIndex = true;
                for (size_t e = data; e + 16 <= data + size; e += 16) {
                    uint32_t chunk = U32(File, e);
                    if (uint16_t(chunk) == VideoDigits && (chunk >> 16) != PaletteChange)
                        IndexKeys.push_back((U32(File, e + 4) & 0x10) != 0);
                }
            } else if (VideoStream >= 0 && uint16_t(id) == VideoDigits && (id >> 16) != PaletteChange) {
                Out.Frames.emplace_back(File.begin() + data, File.begin() + data + size);
            }
            at = data + size + (size & 1);
        }
    }
};

}  // namespace

TAVIVideoFixture ReadAVIVideoFixture(const std::string& path) {
    std::vector<uint8_t> file = ReadFileBytes(path);
    if (file.size() < 12 || U32(file, 0) != Tag("RIFF") || U32(file, 8) != Tag("AVI "))
        throw std::runtime_error("not an AVI fixture: " + path);
    TAVIVideoFixture out;
    Walker w{file, out, -1, -1, 0, {}, false};
    w.List(12, file.size());
    if (out.Format.empty()) throw std::runtime_error("no video stream in " + path);
    if (w.HaveIndex && w.IndexKeys.size() == out.Frames.size())
        out.Keys = w.IndexKeys;
    else
        out.Keys.assign(out.Frames.size(), true);
    return out;
}

std::vector<std::vector<uint8_t>> EncodedPictures(int width, int height, int frames, const std::string& pixelFormat) {
    const std::string raw = FFmpegOutput("testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25",
                                         "-frames:v " + std::to_string(frames) + " -vf format=" + pixelFormat +
                                             " -f rawvideo -pix_fmt bgr24",
                                         "-f lavfi");
    const size_t bytes = size_t(width) * 3 * size_t(height);
    std::vector<std::vector<uint8_t>> pictures;
    for (size_t at = 0; at + bytes <= raw.size(); at += bytes) pictures.emplace_back(raw.begin() + at, raw.begin() + at + bytes);
    return pictures;
}

std::vector<std::vector<uint8_t>> FramesOfChunks(const TAVIVideoFixture& fixture,
                                                 const std::vector<std::vector<uint8_t>>& pictures) {
    std::vector<std::vector<uint8_t>> frames;
    size_t next = 0;
    for (const auto& chunk : fixture.Frames) {
        if (!chunk.empty() && next < pictures.size()) ++next;
        frames.push_back(next ? pictures[next - 1] : std::vector<uint8_t>());
    }
    return frames;
}

size_t NearestPicture(const std::vector<uint8_t>& picture, const std::vector<std::vector<uint8_t>>& pictures) {
    size_t best = 0;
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
            ++*FCount;
            // A frame refused: for a codec reading ahead, its output.
            if (*FFail) return msg == ICM_DECOMPRESS ? ICERR_ERROR : ICERR_BADFORMAT;
        }
        auto* out = reinterpret_cast<BITMAPINFOHEADER*>(p2);
        if (FOnly32 && msg == ICM_DECOMPRESS_QUERY && out && out->biBitCount == 24) return ICERR_BADFORMAT;
        LRESULT r = ICSendMessage(FReal, msg, p1, p2);
        if (FOnly32 && msg == ICM_DECOMPRESS_GET_FORMAT && out && r == ICERR_OK) {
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
    auto count = FCount;
    auto slot = FFailSlot;
    ICInstall(ICTYPE_VIDEO, installedFourCC, [realFourCC, count, slot, only32Bits](FOURCC, uint32_t) {
        return std::make_unique<TForwardingDriver>(realFourCC, count, *slot, only32Bits);
    });
}

TCountingCodec::~TCountingCodec() { ICRemove(ICTYPE_VIDEO, FInstalled); }
