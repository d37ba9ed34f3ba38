#include "platform/vcm/ReferenceFrames.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/System.h"
#include "platform/vcm/VCM.h"

namespace {

// Inputs a decoder keeps open: a reference AVI names one file, an edited one a few.
constexpr size_t MaxOpenInputs = 3;

struct TSourceSlot {
    std::mutex Lock;
    std::shared_ptr<TReferenceFrameSource> Source;
};

TSourceSlot& Slot() {
    static TSourceSlot slot;
    return slot;
}

// A file on the way from a reference AVI to the pictures.
struct TChainLink {
    dev_t Device;
    ino_t Inode;
    std::string Path;
};
using TChain = std::vector<TChainLink>;

// The files above the one a decoder opens or reads from: a decoder made
// meanwhile on this thread (a reader opens its codec in Open, or later when
// it falls back to another) serves that file and is that deep.
thread_local const TChain* OpeningChain = nullptr;

// Reads that wait on a deeper reference, in the whole process. A reader that
// makes its decoder on a thread of its own cannot pass the chain on; this
// bounds such a loop all the same.
constexpr int MaxNestedReads = 64;
std::atomic<int> NestedReads{0};

class TNestedRead {
public:
    TNestedRead() : FAdmitted(NestedReads.fetch_add(1) < MaxNestedReads) {}
    ~TNestedRead() { NestedReads.fetch_sub(1); }
    TNestedRead(const TNestedRead&) = delete;
    TNestedRead& operator=(const TNestedRead&) = delete;
    bool Admitted() const { return FAdmitted; }

private:
    const bool FAdmitted;
};

class TOpeningScope {
public:
    explicit TOpeningScope(const TChain& chain) : FSaved(OpeningChain) { OpeningChain = &chain; }
    ~TOpeningScope() { OpeningChain = FSaved; }
    TOpeningScope(const TOpeningScope&) = delete;
    TOpeningScope& operator=(const TOpeningScope&) = delete;

private:
    const TChain* FSaved;
};

// Between the files of a chain in the messages.
constexpr const char* SChainArrow = KOMRI_TEXT(" → ");

// The files of a chain in order, as the messages name them.
std::string ChainText(const TChain& chain) {
    std::string text;
    for (const TChainLink& link : chain) text += (text.empty() ? "" : Tr(SChainArrow)) + link.Path;
    return text;
}

std::string ChainText(const TChain& chain, const std::string& next) {
    return chain.empty() ? next : ChainText(chain) + Tr(SChainArrow) + next;
}

// Why a frame failed: the text, and the cause it is reported under once.
struct TFrameFailure {
    std::string Cause;
    std::string Text;
};

[[noreturn]] void Fail(const std::string& kind, const std::string& path, std::string text) {
    throw TFrameFailure{kind + '\n' + path, std::move(text)};
}

class TReferenceDecoder final : public TICDriver {
public:
    TReferenceDecoder() : FChain(OpeningChain ? *OpeningChain : TChain{}), FSource(ReferenceFrameSource()) {}

    ~TReferenceDecoder() override {
        FInputs.clear();
        if (FSource && FFailures > FReported) {
            try {
                FSource->Report(Format(Tr(SReferenceMoreFailures), static_cast<long long>(FFailures - FReported)));
            } catch (...) {
            }
        }
    }

    LRESULT Message(uint32_t msg, uintptr_t p1, uintptr_t p2) override {
        auto* in = reinterpret_cast<BITMAPINFOHEADER*>(p1);
        auto* out = reinterpret_cast<BITMAPINFOHEADER*>(p2);
        switch (msg) {
            case ICM_DECOMPRESS_QUERY:
            case ICM_DECOMPRESS_BEGIN:
                if (!AcceptsInput(in) || (out && !AcceptsOutput(*in, *out))) return ICERR_BADFORMAT;
                return ICERR_OK;
            case ICM_DECOMPRESS_GET_FORMAT: return GetFormat(in, out);
            case ICM_DECOMPRESS_END: return ICERR_OK;
            case ICM_DECOMPRESS:
                if (!p1 || p2 < sizeof(ICDECOMPRESS)) return ICERR_BADPARAM;
                return Decompress(*reinterpret_cast<ICDECOMPRESS*>(p1));
            default: return ICERR_UNSUPPORTED;
        }
    }

private:
    struct TInput {
        std::string Path;
        struct stat Identity;
        TChain Chain;  // this decoder's chain and the file
        std::unique_ptr<TReferencePictures> Pictures;
    };

    static bool AcceptsInput(const BITMAPINFOHEADER* in) {
        if (!in || in->biSize < sizeof(BITMAPINFOHEADER) || !IsReferenceFourCC(in->biCompression)) return false;
        return in->biWidth > 0 && in->biHeight != 0 && in->biWidth <= MaxPictureSide && int64_t{PictureRows(*in)} <= MaxPictureSide &&
               int64_t(in->biWidth) * PictureRows(*in) <= MaxPicturePixels;
    }

    static bool AcceptsOutput(const BITMAPINFOHEADER& in, const BITMAPINFOHEADER& out) {
        return out.biSize >= sizeof(BITMAPINFOHEADER) && out.biCompression == BI_RGB && out.biBitCount == 24 &&
               out.biWidth == in.biWidth && PictureRows(out) == PictureRows(in);
    }

    // The pictures come as 24-bit bottom-up rows.
    static LRESULT GetFormat(const BITMAPINFOHEADER* in, BITMAPINFOHEADER* out) {
        if (!AcceptsInput(in)) return ICERR_BADFORMAT;
        if (!out) return LRESULT(sizeof(BITMAPINFOHEADER));
        *out = MakeBitmapHeader(in->biWidth, int32_t(PictureRows(*in)), 24);
        out->biSizeImage = uint32_t(RowBytes(*out)) * PictureRows(*in);
        return ICERR_OK;
    }

    LRESULT Decompress(const ICDECOMPRESS& d) {
        if (!d.lpbiInput || !d.lpInput) return ICERR_BADPARAM;
        // Every reference frame stands alone: nothing to prepare for the next.
        if (d.dwFlags & ICDECOMPRESS_HURRYUP) return ICERR_OK;
        if (!AcceptsInput(d.lpbiInput) || !d.lpbiOutput || !d.lpOutput || !AcceptsOutput(*d.lpbiInput, *d.lpbiOutput))
            return ICERR_BADFORMAT;
        try {
            DecodeFrame(static_cast<const uint8_t*>(d.lpInput), d.lpbiInput->biSizeImage, *d.lpbiOutput,
                        static_cast<uint8_t*>(d.lpOutput));
            return ICERR_OK;
        } catch (const TFrameFailure& failure) {
            ++FFailures;
            if (FSource && FReportedCauses.size() < 64 && FReportedCauses.insert(failure.Cause).second) {
                ++FReported;
                FSource->Report(failure.Text);
            }
            return ICERR_ERROR;
        }
    }

    void DecodeFrame(const uint8_t* data, size_t size, const BITMAPINFOHEADER& out, uint8_t* pixels) {
        ReferenceFrameRecord head;
        if (size < sizeof head) Fail("record", "", Tr(SReferenceBadRecord));
        std::memcpy(&head, data, sizeof head);
        if (head.PathLength == 0 || sizeof head + head.PathLength > size || head.FrameNumber < 0)
            Fail("record", "", Tr(SReferenceBadRecord));
        const std::string path(reinterpret_cast<const char*>(data) + sizeof head, head.PathLength);
        TInput& input = Input(path);
        TReferencePictures& pictures = *input.Pictures;

        const int32_t width = out.biWidth, rows = int32_t(PictureRows(out));
        if (pictures.Width() != width || pictures.Height() != rows)
            Fail("size", path, Format(Tr(SReferenceSizeDiffers), path.c_str(), pictures.Width(), pictures.Height(), width, rows));
        if (head.FrameNumber >= pictures.FrameCount())
            Fail("end", path, Format(Tr(SReferencePastEnd), path.c_str(), static_cast<long long>(head.FrameNumber),
                                     static_cast<long long>(pictures.FrameCount())));
        const auto rowBytes = static_cast<ptrdiff_t>(RowBytes(24, uint32_t(width)));
        const bool bottomUp = out.biHeight > 0;
        uint8_t* top = bottomUp ? pixels + rowBytes * (rows - 1) : pixels;
        TNestedRead nested;
        if (!nested.Admitted())
            Fail("depth", path, Format(Tr(SReferenceTooDeep), MaxReferenceDepth, ChainText(input.Chain).c_str()));
        TOpeningScope scope(input.Chain);
        if (!pictures.ReadFrame(head.FrameNumber, top, bottomUp ? -rowBytes : rowBytes))
            Fail("read", path, Format(Tr(SReferenceReadFailed), path.c_str(), static_cast<long long>(head.FrameNumber)));
    }

    // The open input for path: from the cache while the file is the one it
    // opened, else opened anew. A file that is gone fails its frames.
    TInput& Input(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            int error = errno;
            if (error == ENOENT || error == ENOTDIR) Fail("missing", path, Format(Tr(SReferenceMissing), path.c_str()));
            Fail("open", path, Format(Tr(SReferenceCannotOpen), path.c_str(), SystemErrorText(error).c_str()));
        }
        // A pipe or device could block its reader forever.
        if (!S_ISREG(st.st_mode)) Fail("kind", path, Format(Tr(SReferenceNotRegular), path.c_str()));

        for (auto it = FInputs.begin(); it != FInputs.end(); ++it) {
            if (it->Path != path) continue;
            const struct stat& was = it->Identity;
            if (was.st_dev == st.st_dev && was.st_ino == st.st_ino && was.st_size == st.st_size &&
                was.st_mtim.tv_sec == st.st_mtim.tv_sec && was.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
                FInputs.splice(FInputs.begin(), FInputs, it);
                return FInputs.front();
            }
            FInputs.erase(it);  // the file changed: open it again
            break;
        }

        for (const TChainLink& link : FChain)
            if (link.Device == st.st_dev && link.Inode == st.st_ino)
                Fail("loop", path, Format(Tr(SReferenceLoop), ChainText(FChain, path).c_str()));
        if (FChain.size() >= size_t(MaxReferenceDepth))
            Fail("depth", path, Format(Tr(SReferenceTooDeep), MaxReferenceDepth, ChainText(FChain, path).c_str()));
        if (!FSource) Fail("source", "", Tr(SReferenceNoSource));

        TChain chain = FChain;
        chain.push_back({st.st_dev, st.st_ino, path});
        std::unique_ptr<TReferencePictures> pictures;
        try {
            TOpeningScope scope(chain);
            pictures = FSource->Open(path);
        } catch (const Exception& e) {
            Fail("open", path, Format(Tr(SReferenceCannotOpen), path.c_str(), e.Message().c_str()));
        } catch (const std::exception& e) {
            Fail("open", path, Format(Tr(SReferenceCannotOpen), path.c_str(), e.what()));
        }
        if (!pictures) Fail("open", path, Format(Tr(SReferenceCannotOpen), path.c_str(), ""));
        FInputs.push_front({path, st, std::move(chain), std::move(pictures)});
        if (FInputs.size() > MaxOpenInputs) FInputs.pop_back();
        return FInputs.front();
    }

    const TChain FChain;
    const std::shared_ptr<TReferenceFrameSource> FSource;
    std::list<TInput> FInputs;  // the most recently used first
    std::set<std::string> FReportedCauses;
    int64_t FFailures = 0;
    int64_t FReported = 0;
};

}  // namespace

bool IsReferenceFourCC(FOURCC fourcc) {
    return UpperFourCC(fourcc) == ReferenceHandler;
}

void SetReferenceFrameSource(std::shared_ptr<TReferenceFrameSource> source) {
    std::lock_guard<std::mutex> lock(Slot().Lock);
    Slot().Source = std::move(source);
}

std::shared_ptr<TReferenceFrameSource> ReferenceFrameSource() {
    std::lock_guard<std::mutex> lock(Slot().Lock);
    return Slot().Source;
}

std::unique_ptr<TICDriver> OpenReferenceDecoder(FOURCC fccHandler) {
    if (!IsReferenceFourCC(fccHandler)) return nullptr;
    return std::make_unique<TReferenceDecoder>();
}
