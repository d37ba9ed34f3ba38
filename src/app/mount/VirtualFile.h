// One virtual AVI being read: the layout of the file komri-convert
// --uncompressed would write of an input, the readers that give its data
// (one for the pictures, one for the sound, so that neither waits for or
// moves the other), a worker thread that decodes the frames asked for and,
// while reads go forward, the next few ahead of them; the decoded frames
// are kept in a cache that all virtual files of a mount share.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/mount/VirtualAVI.h"

class TKMFile;
class TKMPluginList;

// The memory of one decoded frame, zeroed, in huge pages where the system
// has them: fewer pages for the decoder to fault in and for the kernel to
// look up page by page as it copies the frame to a reader.
class TFrameBuffer {
public:
    TFrameBuffer() = default;
    explicit TFrameBuffer(size_t size);  // raises std::bad_alloc
    ~TFrameBuffer();
    TFrameBuffer(TFrameBuffer&& o) noexcept;
    TFrameBuffer& operator=(TFrameBuffer&& o) noexcept;

    uint8_t* Data() { return FData; }
    const uint8_t* Data() const { return FData; }
    size_t Size() const { return FSize; }

private:
    void* FMapping = nullptr;
    size_t FMapped = 0;
    uint8_t* FData = nullptr;
    size_t FSize = 0;
};

// Decoded frames of every virtual file: at most frames of them, and (when
// bytes is not 0) no more than bytes of memory beyond the three last used.
class TFrameCache {
public:
    explicit TFrameCache(size_t frames, size_t bytes = 0);
    // Frames a worker decodes ahead of a reader going forward, for frames of that size.
    size_t ReadAhead(size_t frameBytes) const;

private:
    friend class TVirtualFile;
    struct TSlot {
        enum TState { Pending, Ready, Failed } State = Pending;
        bool Read = false;  // a reader has asked for it (frames decoded ahead have not yet)
        TFrameBuffer Pixels;
    };
    using TKey = std::pair<uint64_t, int64_t>;  // file, frame

    // All under Lock.
    std::shared_ptr<TSlot> Find(const TKey& key);
    std::shared_ptr<TSlot> Reserve(const TKey& key);
    void Complete(const TKey& key, const std::shared_ptr<TSlot>& slot, bool ok);
    void Forget(uint64_t file);
    void NoLongerAhead(uint64_t file);
    TFrameBuffer TakeBuffer(size_t size);

    std::mutex Lock;
    std::condition_variable Changed;  // a slot stopped being pending
    const size_t FFrames;
    const size_t FBytes;
    size_t FHeld = 0;  // bytes of the ready slots
    std::map<TKey, std::shared_ptr<TSlot>> FSlots;
    std::list<TKey> FUse;  // ready slots, the least recently used first
    std::map<TKey, std::list<TKey>::iterator> FUseAt;
    std::vector<TFrameBuffer> FSpare;  // buffers of evicted frames
};

// Who a file is: a file replaced under the same name is another file.
struct TFileIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    struct timespec Modified {};
    bool operator==(const TFileIdentity& o) const {
        return Device == o.Device && Inode == o.Inode && Size == o.Size && Modified.tv_sec == o.Modified.tv_sec &&
               Modified.tv_nsec == o.Modified.tv_nsec;
    }
};
TFileIdentity IdentityOf(const struct stat& st);

// What a virtual file is made from, learnt by opening its input once.
struct TInputDescription {
    FileInfoRecord File{};
    VideoStreamInfoRecord Video{};
    AudioStreamInfoRecord Audio{};
};
// Opens the input through the list (the first reader that takes it), or raises.
TInputDescription DescribeInput(TKMPluginList& list, const std::string& path);
// The AVI komri-convert --uncompressed writes of such an input, or raises.
TVirtualAVI LayOutInput(const TInputDescription& input);

// A range of a virtual file as pieces to send on: decoded frames and the
// layout's larger bytes referenced where they lie, the rest copied. Reused
// from read to read, it keeps its memory; Clear lets the frames go.
class TFilePieces {
public:
    void Clear();
    size_t Size() const { return FSize; }
    // The pieces in order, valid until the next change.
    const std::vector<iovec>& Vectors();
    void CopyTo(uint8_t* out) const;

private:
    friend class TVirtualFile;
    // Pieces of at least this size (of a range of `range` bytes) are referenced.
    static size_t ReferenceFrom(size_t range);
    void Reference(const uint8_t* data, size_t size, std::shared_ptr<const void> holder);
    // Room at the end for size bytes to be copied in now.
    uint8_t* Append(size_t size);

    struct TPiece {
        const uint8_t* Data;  // null: at Copied in FCopies
        size_t Copied;
        size_t Size;
    };
    std::vector<TPiece> FPieces;
    std::vector<uint8_t> FCopies;
    std::vector<std::shared_ptr<const void>> FHolders;
    std::vector<iovec> FVectors;
    size_t FSize = 0;
};

class TVirtualFile final {
public:
    // Opens the input's readers and lays the file out; raises when it cannot.
    TVirtualFile(TKMPluginList& list, const std::string& path, const TFileIdentity& identity, TFrameCache& cache);
    ~TVirtualFile();
    TVirtualFile(const TVirtualFile&) = delete;
    TVirtualFile& operator=(const TVirtualFile&) = delete;

    const std::string& Path() const { return FPath; }
    const TFileIdentity& Identity() const { return FIdentity; }
    const TVirtualAVI& Layout() const { return FLayout; }

    // Up to size bytes from offset, added to out: the bytes added, or -EIO
    // when the input is gone or a chunk cannot be read.
    int64_t Gather(uint64_t offset, size_t size, TFilePieces& out);
    // The same copied to out.
    int64_t Read(uint64_t offset, size_t size, uint8_t* out);
    // Frames decoded since the file was opened, each time one was.
    uint64_t FramesDecoded() const { return FDecoded; }

private:
    class TSink;
    bool InputStillThere() const;
    // The frame decoded (by the worker), or null when it cannot be; let go
    // of it without the cache's lock held (letting go takes it).
    std::shared_ptr<const TFrameBuffer> Frame(int64_t frame);
    bool AudioBlock(uint64_t block, uint64_t offset, size_t size, uint8_t* out);
    bool DecodeFrame(int64_t frame, TFrameBuffer& pixels);
    int64_t NextFrameAhead();
    void Work();

    const std::string FPath;
    const TFileIdentity FIdentity;
    TFrameCache& FCache;
    const uint64_t FId;
    std::shared_ptr<TKMFile> FVideo;  // used by the worker only
    std::shared_ptr<TKMFile> FAudio;
    TVirtualAVI FLayout;

    // Under the cache's lock.
    std::deque<int64_t> FDemand;  // frames readers wait for
    int64_t FLastDecoded = -1;
    int64_t FLastAsked = -2;
    bool FForward = false;        // reads go forward: decode ahead
    int64_t FAheadFailed = -1;    // decoding ahead stops at a frame that failed
    bool FStop = false;
    std::condition_variable FWake;

    std::mutex FAudioLock;
    struct TBlock {
        uint64_t Index;
        std::vector<uint8_t> Bytes;
    };
    std::deque<TBlock> FBlocks;  // the last audio chunks read

    std::atomic<uint64_t> FDecoded{0};
    std::thread FWorker;
};
