#include "plugin/ReferencePictures.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/System.h"
#include "platform/vcm/ReferenceFrames.h"
#include "plugin/KOMRI_Manager.h"

namespace {

class TFilePictures final : public TReferencePictures {
public:
    explicit TFilePictures(std::shared_ptr<TKMFile> file) : FFile(std::move(file)) {}

    int64_t FrameCount() const override {
        const uint64_t length = FFile->VideoInfo().Length;  // by value: the record is packed
        return static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX));
    }
    int32_t Width() const override { return ClampedSide(FFile->VideoInfo().Width); }
    int32_t Height() const override { return ClampedSide(FFile->VideoInfo().Height); }

    bool ReadFrame(int64_t frame, uint8_t* topRow, ptrdiff_t pitch) override {
        VideoReadRequest request{};
        request.Size = sizeof request;
        request.FrameNumber = static_cast<uint64_t>(frame);
        request.Buffer = topRow;
        request.Pitch = static_cast<int32_t>(pitch);
        return FFile->ReadData(KM_STREAM_VIDEO, &request, nullptr) == 0;
    }

private:
    // A height is stored as the reader gives it: negative for top-down pictures.
    static int32_t ClampedSide(uint32_t stored) {
        int64_t side = static_cast<int32_t>(stored);
        return static_cast<int32_t>(std::min<int64_t>(std::llabs(side), INT32_MAX));
    }

    std::shared_ptr<TKMFile> FFile;
};

class TPluginListPictures final : public TReferenceFrameSource {
public:
    explicit TPluginListPictures(TKMPluginList& list) : FList(list) {}

    std::unique_ptr<TReferencePictures> Open(const std::string& path) override {
        // Each decoder gets readers of its own: a shared one could be in the
        // middle of the very read that led here.
        return std::make_unique<TFilePictures>(FList.OpenNewFile(path, KM_STREAM_VIDEO));
    }

    void Report(const std::string& text) override {
        DebugTrace("reference frames: %s", text.c_str());
        if (!FirstTimeInAWhile(text)) return;
        // One write per line, so that lines of several threads do not mix.
        std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
        while (!line.empty()) {
            ssize_t n = write(STDERR_FILENO, line.data(), line.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            line.erase(0, static_cast<size_t>(n));
        }
    }

private:
    // A reader falls back to a second decoder after a failure, and every
    // file of a chain has its own: the same text comes several times.
    bool FirstTimeInAWhile(const std::string& text) {
        const uint32_t now = GetTickCount();
        std::lock_guard<std::mutex> lock(FReportedLock);
        if (FReported.size() > MaxRemembered) FReported.clear();
        auto [it, added] = FReported.try_emplace(text, now);
        if (!added && now - it->second < RepeatInterval) return false;
        it->second = now;
        return true;
    }

    static constexpr size_t MaxRemembered = 256;
    static constexpr uint32_t RepeatInterval = 60000;  // ms

    TKMPluginList& FList;
    std::mutex FReportedLock;
    std::map<std::string, uint32_t> FReported;  // text, tick of its last report
};

}  // namespace

void InstallReferencePictures(TKMPluginList& list) { SetReferenceFrameSource(std::make_shared<TPluginListPictures>(list)); }

void RemoveReferencePictures() { SetReferenceFrameSource(nullptr); }
