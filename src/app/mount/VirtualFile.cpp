#include "app/mount/VirtualFile.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/NewJob.h"
#include "platform/avifile/AVIFileWriter.h"
#include "plugin/KOMRI_Manager.h"

namespace {

constexpr uint32_t StreamMaskBoth = KM_STREAM_VIDEO | KM_STREAM_AUDIO;
// Audio chunks kept decoded per file: a read of a few pages touches one or two.
constexpr size_t KeptAudioBlocks = 4;
constexpr size_t MaxReadAhead = 4;
constexpr size_t MaxSpareBuffers = 1;
// Frames kept whatever their size: the one read, the one before, one ahead.
constexpr size_t MinKeptFrames = 3;
// The huge pages of x86-64 and arm64 (with 4 KiB pages).
constexpr size_t HugePageBytes = size_t(2) << 20;
// Pieces of a read smaller than this are copied rather than referenced.
constexpr size_t SmallestReferencedPiece = 16 << 10;

std::atomic<uint64_t> NextFileId{1};

}  // namespace

TFileIdentity IdentityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

TInputDescription DescribeInput(TKMPluginList& list, const std::string& path) {
    std::shared_ptr<TKMFile> file = list.OpenNewFile(path, StreamMaskBoth);
    return {file->FileInfo(), file->VideoInfo(), file->AudioInfo()};
}

TVirtualAVI LayOutInput(const TInputDescription& input) {
    // The streams of a new job, as komri-convert --uncompressed sets it up.
    const TConvertJobItem job = MakeNewJob("", input.File);
    return TVirtualAVI(job.VideoOutput ? &input.Video : nullptr, job.AudioOutput ? &input.Audio : nullptr,
                       AVIWriterLimits());
}

// ---------------------------------------------------------------------------
// TFrameBuffer

TFrameBuffer::TFrameBuffer(size_t size) : FSize(size) {
    if (size == 0) return;
    // A fresh mapping is zeroed. A frame of a huge page or more starts on one
    // (the mapping has one more to move it there); its whole huge pages are
    // asked for, the rest of it stays in small pages, as does a smaller frame.
    const size_t pageBytes = size_t(sysconf(_SC_PAGESIZE));
    const size_t hugePages = size / HugePageBytes;
    FMapped = (size + pageBytes - 1) / pageBytes * pageBytes + (hugePages ? HugePageBytes : 0);
    FMapping = mmap(nullptr, FMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (FMapping == MAP_FAILED) {
        FMapping = nullptr;
        throw std::bad_alloc();
    }
    FData = static_cast<uint8_t*>(FMapping);
    if (hugePages) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(FMapping);
        FData = reinterpret_cast<uint8_t*>((start + HugePageBytes - 1) / HugePageBytes * HugePageBytes);
        // Where the system has no huge pages to give, they stay small.
        madvise(FData, hugePages * HugePageBytes, MADV_HUGEPAGE);
    }
}

TFrameBuffer::~TFrameBuffer() {
    if (FMapping) munmap(FMapping, FMapped);
}

TFrameBuffer::TFrameBuffer(TFrameBuffer&& o) noexcept
    : FMapping(std::exchange(o.FMapping, nullptr)),
      FMapped(std::exchange(o.FMapped, 0)),
      FData(std::exchange(o.FData, nullptr)),
      FSize(std::exchange(o.FSize, 0)) {}

TFrameBuffer& TFrameBuffer::operator=(TFrameBuffer&& o) noexcept {
    if (this != &o) {
        if (FMapping) munmap(FMapping, FMapped);
        FMapping = std::exchange(o.FMapping, nullptr);
        FMapped = std::exchange(o.FMapped, 0);
        FData = std::exchange(o.FData, nullptr);
        FSize = std::exchange(o.FSize, 0);
    }
    return *this;
}

// ---------------------------------------------------------------------------
// TFrameCache

TFrameCache::TFrameCache(size_t frames, size_t bytes) : FFrames(std::max<size_t>(frames, 1)), FBytes(bytes) {}

// Frames ahead of the reader, leaving room for the one being read and the one before.
size_t TFrameCache::ReadAhead(size_t frameBytes) const {
    size_t kept = FFrames;
    if (FBytes && frameBytes) kept = std::min(kept, std::max(MinKeptFrames, FBytes / frameBytes));
    return std::min(MaxReadAhead, kept > 2 ? kept - 2 : 0);
}

std::shared_ptr<TFrameCache::TSlot> TFrameCache::Find(const TKey& key) {
    auto it = FSlots.find(key);
    if (it == FSlots.end()) return nullptr;
    auto use = FUseAt.find(key);
    if (use != FUseAt.end()) FUse.splice(FUse.end(), FUse, use->second);
    it->second->Read = true;
    return it->second;
}

std::shared_ptr<TFrameCache::TSlot> TFrameCache::Reserve(const TKey& key) {
    auto slot = std::make_shared<TSlot>();
    FSlots[key] = slot;
    return slot;
}

void TFrameCache::Complete(const TKey& key, const std::shared_ptr<TSlot>& slot, bool ok) {
    slot->State = ok ? TSlot::Ready : TSlot::Failed;
    auto it = FSlots.find(key);
    const bool listed = it != FSlots.end() && it->second == slot;
    if (!ok || !listed) {
        // A failed frame is tried again by the next read; a forgotten one is not kept.
        if (listed) FSlots.erase(it);
        Changed.notify_all();
        return;
    }
    FUseAt[key] = FUse.insert(FUse.end(), key);
    FHeld += slot->Pixels.Size();
    while (FUse.size() > FFrames || (FBytes && FHeld > FBytes && FUse.size() > MinKeptFrames)) {
        // The least recently used frame that was read; frames decoded ahead wait for their reader.
        auto oldestRead = std::find_if(FUse.begin(), FUse.end(), [&](const TKey& k) { return FSlots[k]->Read; });
        const TKey oldest = oldestRead != FUse.end() ? *oldestRead : FUse.front();
        FUse.erase(FUseAt[oldest]);
        FUseAt.erase(oldest);
        auto victim = FSlots.find(oldest);
        FHeld -= victim->second->Pixels.Size();
        // A reader still copying from it keeps it alive; else its memory
        // serves the next frame (readers let go of frames under the lock).
        if (victim->second.use_count() == 1 && FSpare.size() < MaxSpareBuffers)
            FSpare.push_back(std::move(victim->second->Pixels));
        FSlots.erase(victim);
    }
    Changed.notify_all();
}

void TFrameCache::Forget(uint64_t file) {
    for (auto it = FSlots.lower_bound({file, INT64_MIN}); it != FSlots.end() && it->first.first == file;) {
        auto use = FUseAt.find(it->first);
        if (use != FUseAt.end()) {
            FUse.erase(use->second);
            FUseAt.erase(use);
            FHeld -= it->second->Pixels.Size();
        }
        it = FSlots.erase(it);
    }
}

// Frames of a file decoded ahead of a reader that went elsewhere: no one is
// coming for them, they go as read ones do (else they would crowd out the
// frames read after them, down to the one just decoded).
void TFrameCache::NoLongerAhead(uint64_t file) {
    for (auto it = FSlots.lower_bound({file, INT64_MIN}); it != FSlots.end() && it->first.first == file; ++it)
        it->second->Read = true;
}

TFrameBuffer TFrameCache::TakeBuffer(size_t size) {
    for (size_t i = 0; i < FSpare.size(); ++i) {
        if (FSpare[i].Size() != size) continue;
        TFrameBuffer buffer = std::move(FSpare[i]);
        FSpare.erase(FSpare.begin() + static_cast<std::ptrdiff_t>(i));
        return buffer;
    }
    // Padding bytes of the rows stay zero: readers write the pixels only.
    return TFrameBuffer(size);
}

// ---------------------------------------------------------------------------
// TFilePieces

void TFilePieces::Clear() {
    FPieces.clear();
    FCopies.clear();
    FHolders.clear();
    FSize = 0;
}

// Small pieces are cheaper copied than sent apart; a range is sent in at
// most a few hundred pieces (the kernel takes no more than 1,024 at once).
size_t TFilePieces::ReferenceFrom(size_t range) { return std::max<size_t>(SmallestReferencedPiece, range / 256); }

void TFilePieces::Reference(const uint8_t* data, size_t size, std::shared_ptr<const void> holder) {
    FPieces.push_back({data, 0, size});
    if (holder) FHolders.push_back(std::move(holder));
    FSize += size;
}

uint8_t* TFilePieces::Append(size_t size) {
    const size_t at = FCopies.size();
    FCopies.resize(at + size);
    if (!FPieces.empty() && !FPieces.back().Data)
        FPieces.back().Size += size;  // one piece with the copy before it
    else
        FPieces.push_back({nullptr, at, size});
    FSize += size;
    return FCopies.data() + at;
}

const std::vector<iovec>& TFilePieces::Vectors() {
    FVectors.clear();
    for (const TPiece& p : FPieces) {
        const uint8_t* data = p.Data ? p.Data : FCopies.data() + p.Copied;
        FVectors.push_back({const_cast<uint8_t*>(data), p.Size});
    }
    return FVectors;
}

void TFilePieces::CopyTo(uint8_t* out) const {
    for (const TPiece& p : FPieces) {
        std::memcpy(out, p.Data ? p.Data : FCopies.data() + p.Copied, p.Size);
        out += p.Size;
    }
}

// ---------------------------------------------------------------------------
// TVirtualFile

TVirtualFile::TVirtualFile(TKMPluginList& list, const std::string& path, const TFileIdentity& identity,
                           TFrameCache& cache)
    : FPath(path),
      FIdentity(identity),
      FCache(cache),
      FId(NextFileId++),
      FVideo(list.OpenNewFile(path, StreamMaskBoth)),
      FLayout(LayOutInput({FVideo->FileInfo(), FVideo->VideoInfo(), FVideo->AudioInfo()})) {
    if (FLayout.HasAudio()) FAudio = FLayout.HasVideo() ? list.OpenNewFile(path, StreamMaskBoth) : FVideo;
    if (FLayout.HasVideo()) FWorker = std::thread(&TVirtualFile::Work, this);
}

TVirtualFile::~TVirtualFile() {
    {
        std::lock_guard<std::mutex> lock(FCache.Lock);
        FStop = true;
        FWake.notify_all();
        FCache.Changed.notify_all();
    }
    if (FWorker.joinable()) FWorker.join();
    std::lock_guard<std::mutex> lock(FCache.Lock);
    FCache.Forget(FId);
}

// A file deleted or replaced since it was opened is not read any more.
bool TVirtualFile::InputStillThere() const {
    struct stat st;
    return stat(FPath.c_str(), &st) == 0 && IdentityOf(st) == FIdentity;
}

// Hands the pieces of a range to a TFilePieces: frames by reference.
class TVirtualFile::TSink final : public TRangeSink {
public:
    TSink(TVirtualFile& file, TFilePieces& out, size_t range)
        : FFile(file), FOut(out), FReferenceFrom(TFilePieces::ReferenceFrom(range)) {}

    bool Bytes(const uint8_t* data, size_t size, bool lasting) override {
        // The layout lives as long as the file, which its opener holds while reading.
        if (lasting && size >= FReferenceFrom)
            FOut.Reference(data, size, nullptr);
        else
            std::memcpy(FOut.Append(size), data, size);
        return true;
    }
    bool VideoFrame(int64_t frame, uint64_t offset, size_t size) override {
        std::shared_ptr<const TFrameBuffer> pixels = FFile.Frame(frame);
        if (!pixels) return false;
        const uint8_t* data = pixels->Data() + offset;
        if (size >= FReferenceFrom)
            FOut.Reference(data, size, std::move(pixels));
        else
            std::memcpy(FOut.Append(size), data, size);
        return true;
    }
    bool AudioBlock(uint64_t block, uint64_t offset, size_t size) override {
        return FFile.AudioBlock(block, offset, size, FOut.Append(size));
    }

private:
    TVirtualFile& FFile;
    TFilePieces& FOut;
    const size_t FReferenceFrom;
};

int64_t TVirtualFile::Gather(uint64_t offset, size_t size, TFilePieces& out) {
    if (!InputStillThere()) return -EIO;
    TSink sink(*this, out, size);
    const int64_t n = FLayout.Walk(offset, size, sink);
    return n < 0 ? -EIO : n;
}

int64_t TVirtualFile::Read(uint64_t offset, size_t size, uint8_t* out) {
    TFilePieces pieces;
    const int64_t n = Gather(offset, size, pieces);
    if (n > 0) pieces.CopyTo(out);
    return n;
}

std::shared_ptr<const TFrameBuffer> TVirtualFile::Frame(int64_t frame) {
    std::shared_ptr<TFrameCache::TSlot> slot;
    {
        std::unique_lock<std::mutex> lock(FCache.Lock);
        // Reads going forward may reach us a little out of order (the kernel
        // sends the pieces of one large read at once).
        if (frame != FLastAsked) {
            FForward = frame > FLastAsked - 3 && frame <= FLastAsked + 2;
            FLastAsked = FForward ? std::max(frame, FLastAsked) : frame;
            if (FForward)
                FWake.notify_one();
            else
                FCache.NoLongerAhead(FId);
        }
        const TFrameCache::TKey key{FId, frame};
        slot = FCache.Find(key);
        if (!slot) {
            slot = FCache.Reserve(key);
            slot->Read = true;
            FDemand.push_back(frame);
            FAheadFailed = -1;
            FWake.notify_one();
        }
        FCache.Changed.wait(lock, [&] { return slot->State != TFrameCache::TSlot::Pending || FStop; });
        if (slot->State != TFrameCache::TSlot::Ready) return nullptr;
    }
    // Ready pixels do not change; the slot lives as long as its pixels are
    // used. The last user lets it go under the lock, so that a frame evicted
    // meanwhile hands its memory to the next one only after every read of it.
    TFrameCache& cache = FCache;
    return std::shared_ptr<const TFrameBuffer>(&slot->Pixels, [&cache, slot](const TFrameBuffer*) mutable {
        std::lock_guard<std::mutex> lock(cache.Lock);
        slot.reset();
    });
}

// The next frame to decode ahead of a reader going forward, or -1.
int64_t TVirtualFile::NextFrameAhead() {
    if (!FForward || FLastAsked < 0) return -1;
    for (size_t i = 1; i <= FCache.ReadAhead(FLayout.FrameBytes()); ++i) {
        const int64_t frame = FLastAsked + int64_t(i);
        if (frame >= FLayout.Frames() || frame == FAheadFailed) return -1;
        if (!FCache.FSlots.count({FId, frame})) return frame;
    }
    return -1;
}

void TVirtualFile::Work() {
    std::unique_lock<std::mutex> lock(FCache.Lock);
    while (!FStop) {
        int64_t frame = -1;
        bool ahead = false;
        if (!FDemand.empty()) {
            // Of the frames asked for, the first after the last one decoded: a
            // reader decodes forward from where it is far faster than back.
            auto next = FDemand.begin();
            for (auto it = FDemand.begin(); it != FDemand.end(); ++it) {
                const bool ahead = *it > FLastDecoded, nextAhead = *next > FLastDecoded;
                if (ahead != nextAhead ? ahead : *it < *next) next = it;
            }
            frame = *next;
            FDemand.erase(next);
        } else {
            frame = NextFrameAhead();
            ahead = true;
        }
        if (frame < 0) {
            FWake.wait(lock);
            continue;
        }
        const TFrameCache::TKey key{FId, frame};
        std::shared_ptr<TFrameCache::TSlot> slot;
        if (ahead) {
            slot = FCache.Reserve(key);
        } else {
            auto it = FCache.FSlots.find(key);
            if (it == FCache.FSlots.end() || it->second->State != TFrameCache::TSlot::Pending) continue;
            slot = it->second;
        }
        TFrameBuffer pixels = FCache.TakeBuffer(FLayout.FrameBytes());
        lock.unlock();
        const bool ok = DecodeFrame(frame, pixels);
        lock.lock();
        FLastDecoded = frame;
        ++FDecoded;
        slot->Pixels = std::move(pixels);
        if (!ok && ahead) FAheadFailed = frame;
        FCache.Complete(key, slot, ok);
    }
}

bool TVirtualFile::DecodeFrame(int64_t frame, TFrameBuffer& pixels) {
    // The rows as the job's bitmap holds them: bottom-up, padded to 4 bytes.
    const auto rowBytes = static_cast<int32_t>(FLayout.FrameBytes() / uint32_t(FLayout.Height()));
    VideoReadRequest request{};
    request.Size = sizeof request;
    request.FrameNumber = static_cast<uint64_t>(frame);
    request.Buffer = pixels.Data() + size_t(rowBytes) * size_t(FLayout.Height() - 1);
    request.Pitch = -rowBytes;
    try {
        return FVideo->ReadData(KM_STREAM_VIDEO, &request, nullptr) == 0;
    } catch (...) {
        return false;
    }
}

bool TVirtualFile::AudioBlock(uint64_t block, uint64_t offset, size_t size, uint8_t* out) {
    std::lock_guard<std::mutex> lock(FAudioLock);
    auto it = std::find_if(FBlocks.begin(), FBlocks.end(), [&](const TBlock& b) { return b.Index == block; });
    if (it == FBlocks.end()) {
        const uint32_t samples = FLayout.SamplesOfBlock(block);
        const uint32_t align = FLayout.BlockAlign();
        TBlock read{block, std::vector<uint8_t>(size_t(samples) * align, 0)};
        // A reader may deliver a block in pieces; what it never delivers stays silent.
        for (uint32_t done = 0; done < samples;) {
            AudioReadRequest request{};
            request.Size = sizeof request;
            request.SamplePosition = block * FLayout.BlockSamples() + done;
            request.SampleCount = samples - done;
            request.BufferSize = (samples - done) * align;
            request.Buffer = read.Bytes.data() + size_t(done) * align;
            try {
                if (FAudio->ReadData(KM_STREAM_AUDIO, &request, nullptr) != 0) return false;
            } catch (...) {
                return false;
            }
            if (request.SamplesRead == 0) break;
            done += std::min(request.SamplesRead, samples - done);
        }
        if (FBlocks.size() >= KeptAudioBlocks) FBlocks.pop_front();
        FBlocks.push_back(std::move(read));
        it = FBlocks.end() - 1;
    }
    std::memcpy(out, it->Bytes.data() + offset, size);
    return true;
}
