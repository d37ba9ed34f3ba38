#include "platform/avifile/AVIFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/avifile/AVIFileInternal.h"

namespace {

// Small chunks are gathered here; chunks of DirectWriteSize or more (video
// frames) go to the file straight from the caller's memory.
constexpr size_t OutputBufferSize = 1u << 20;
constexpr uint32_t DirectWriteSize = 256u << 10;
constexpr size_t MaxWriteSize = 1u << 20;

TAVIWriterLimits CurrentLimits;

// Writes a file by its layout: the layout says where each byte goes, this
// class puts it there.
class TAVIFileWriter final : public TComObject<IAVIFile> {
public:
    TAVIFileWriter(int handle, const TAVIWriterLimits& limits) : FHandle(handle), FLayout(limits) {
        FBuffer.reserve(OutputBufferSize);
    }
    ~TAVIFileWriter() override {
        Complete();
        close(FHandle);
    }

    // Writes what is buffered, the indexes and the headers; once only.
    HRESULT Complete() noexcept {
        if (!FCompleted) {
            FCompleted = true;
            Finish();
        }
        return FFailed ? AVIERR_FILEWRITE : S_OK;
    }

    HRESULT Info(AVIFILEINFOW* info, LONG size) override;
    HRESULT GetStream(IAVIStream** stream, DWORD fccType, LONG param) override;
    HRESULT CreateStream(IAVIStream** stream, AVISTREAMINFOW* info) override;
    HRESULT WriteData(DWORD, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT ReadData(DWORD, void*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT EndRecord() override { return S_OK; }
    HRESULT DeleteStream(DWORD, LONG) override { return AVIERR_UNSUPPORTED; }

    // The methods of the stream objects.
    AVISTREAMINFOW StreamInfo(int index) const { return FLayout.StreamInfo(index); }
    const std::vector<uint8_t>& StreamFormat(int index) const { return FLayout.Stream(index).Format; }
    HRESULT SetStreamFormat(int index, LONG position, const void* format, LONG size) {
        return FLayout.SetFormat(index, position, format, size);
    }
    HRESULT WriteStream(int index, LONG samples, const void* data, LONG size, DWORD flags, LONG* samplesWritten,
                        LONG* bytesWritten);

    int SystemError() const { return FError; }

private:
    void LayOut();
    bool NextPart();
    bool AppendChunk(FOURCC id, const void* data, uint32_t size);
    bool Flush();
    bool WriteVectors(iovec* vectors, int count);
    bool WriteAt(const void* data, size_t size, uint64_t offset);
    bool CompletePart(size_t keep);
    void CompleteAfterFailure();
    void Fail() {
        FFailed = true;
        FBuffer.clear();
    }
    // Keeps the reason of the first system call that failed.
    bool SystemCallFailed() {
        if (FError == 0) FError = errno;
        return false;
    }
    void Finish() noexcept;

    const int FHandle;
    TAVILayout FLayout;
    std::vector<uint8_t> FBuffer;
    uint64_t FDurable = 0;  // bytes written to the file: the size it is known to reach
    bool FFailed = false;   // a write failed: only the completion touches the file now
    bool FFull = false;     // no super index room for another part
    bool FCompleted = false;
    int FError = 0;  // errno of the first failed system call
};

class TAVIStreamWriter final : public TComObject<IAVIStream> {
public:
    TAVIStreamWriter(TAVIFileWriter* file, int index) : FFile(ComShare(file)), FIndex(index) {}

    HRESULT Create(intptr_t, intptr_t) override { return AVIERR_UNSUPPORTED; }
    HRESULT Info(AVISTREAMINFOW* info, LONG size) override {
        return ComGuard([&] {
            if (!info || size < 0) return AVIERR_BADPARAM;
            AVISTREAMINFOW current = FFile->StreamInfo(FIndex);
            std::memcpy(info, &current, std::min<size_t>(static_cast<size_t>(size), sizeof current));
            return S_OK;
        });
    }
    LONG FindSample(LONG, LONG) override { return -1; }
    HRESULT ReadFormat(LONG, void* format, LONG* size) override {
        if (!size) return AVIERR_BADPARAM;
        const std::vector<uint8_t>& f = FFile->StreamFormat(FIndex);
        if (format && *size > 0) std::memcpy(format, f.data(), std::min<size_t>(static_cast<size_t>(*size), f.size()));
        *size = static_cast<LONG>(f.size());
        return S_OK;
    }
    HRESULT SetFormat(LONG position, const void* format, LONG size) override {
        return ComGuard([&] { return FFile->SetStreamFormat(FIndex, position, format, size); });
    }
    HRESULT Read(LONG, LONG, void*, LONG, LONG*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT Write(LONG, LONG samples, const void* buffer, LONG bufferSize, DWORD flags, LONG* samplesWritten,
                  LONG* bytesWritten) override {
        // The writer only appends: the start position is not looked at.
        return ComGuard([&] {
            return FFile->WriteStream(FIndex, samples, buffer, bufferSize, flags, samplesWritten, bytesWritten);
        });
    }
    HRESULT Delete(LONG, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT ReadData(DWORD, void*, LONG*) override { return AVIERR_UNSUPPORTED; }
    HRESULT WriteData(DWORD, const void*, LONG) override { return AVIERR_UNSUPPORTED; }
    HRESULT SetInfo(AVISTREAMINFOW*, LONG) override { return AVIERR_UNSUPPORTED; }

private:
    const TComPtr<TAVIFileWriter> FFile;
    const int FIndex;
};

// ---------------------------------------------------------------------------
// Streams and formats

HRESULT TAVIFileWriter::CreateStream(IAVIStream** stream, AVISTREAMINFOW* info) {
    return ComGuard([&] {
        if (!stream || !info) return AVIERR_BADPARAM;
        *stream = nullptr;
        int number = 0;
        HRESULT added = FLayout.AddStream(*info, number);
        if (added != S_OK) return added;
        *stream = MakeComObject<TAVIStreamWriter>(this, number).Detach();
        return S_OK;
    });
}

HRESULT TAVIFileWriter::Info(AVIFILEINFOW* info, LONG size) {
    if (!info || size < 0) return AVIERR_BADPARAM;
    AVIFILEINFOW fi = FLayout.FileInfo();
    std::memcpy(info, &fi, std::min<size_t>(static_cast<size_t>(size), sizeof fi));
    return S_OK;
}

HRESULT TAVIFileWriter::GetStream(IAVIStream** stream, DWORD fccType, LONG param) {
    return ComGuard([&] {
        if (!stream) return AVIERR_BADPARAM;
        *stream = nullptr;
        LONG seen = 0;
        for (int i = 0; i < FLayout.StreamCount(); ++i) {
            if (fccType != 0 && FLayout.Stream(i).Info.fccType != fccType) continue;
            if (seen++ != param) continue;
            *stream = MakeComObject<TAVIStreamWriter>(this, i).Detach();
            return S_OK;
        }
        return AVIERR_NODATA;
    });
}

// ---------------------------------------------------------------------------
// Parts and chunks

void TAVIFileWriter::LayOut() {
    std::vector<uint8_t> header = FLayout.Begin();
    FBuffer.insert(FBuffer.end(), header.begin(), header.end());
}

bool TAVIFileWriter::NextPart() {
    if (!FLayout.RoomForPart()) {
        FFull = true;
        return false;
    }
    if (!Flush() || !CompletePart(FLayout.PartChunks())) {
        Fail();
        return false;
    }
    std::vector<uint8_t> head = FLayout.BeginPart();
    FBuffer.insert(FBuffer.end(), head.begin(), head.end());
    return true;
}

HRESULT TAVIFileWriter::WriteStream(int index, LONG samples, const void* data, LONG size, DWORD flags,
                                    LONG* samplesWritten, LONG* bytesWritten) {
    if (samplesWritten) *samplesWritten = 0;
    if (bytesWritten) *bytesWritten = 0;
    if (samples < 0 || size < 0 || (size > 0 && !data)) return AVIERR_BADPARAM;
    if (FFailed || FFull || FCompleted) return AVIERR_FILEWRITE;
    if (FLayout.Stream(index).Format.empty()) return AVIERR_BADFORMAT;
    if (!FLayout.LaidOut()) LayOut();

    const auto bytes = static_cast<uint32_t>(size);
    const auto count = static_cast<uint32_t>(samples);
    if (!FLayout.Fits(index, bytes) && !NextPart()) return AVIERR_FILEWRITE;
    FLayout.PlaceChunk(index, bytes, count, (flags & AVIIF_KEYFRAME) != 0);
    if (!AppendChunk(FLayout.Stream(index).ChunkId, data, bytes)) {
        Fail();
        return AVIERR_FILEWRITE;
    }
    FLayout.CountChunk(index, bytes, count);
    if (samplesWritten) *samplesWritten = samples;
    if (bytesWritten) *bytesWritten = size;
    return S_OK;
}

bool TAVIFileWriter::AppendChunk(FOURCC id, const void* data, uint32_t size) {
    uint8_t header[AVIChunkHeaderSize];
    PutAVIChunkHeader(header, id, size);
    static const uint8_t pad = 0;
    if (size >= DirectWriteSize) {
        iovec v[4] = {{FBuffer.data(), FBuffer.size()},
                      {header, sizeof header},
                      {const_cast<void*>(data), size},
                      {const_cast<uint8_t*>(&pad), size & 1u}};
        bool ok = WriteVectors(v, 4);
        FBuffer.clear();
        return ok;
    }
    if (FBuffer.size() + AVIChunkHeaderSize + size + (size & 1u) > OutputBufferSize && !Flush()) return false;
    FBuffer.insert(FBuffer.end(), header, header + sizeof header);
    const auto* p = static_cast<const uint8_t*>(data);
    FBuffer.insert(FBuffer.end(), p, p + size);
    if (size & 1) FBuffer.push_back(0);
    return true;
}

bool TAVIFileWriter::Flush() {
    if (FBuffer.empty()) return true;
    iovec v{FBuffer.data(), FBuffer.size()};
    bool ok = WriteVectors(&v, 1);
    FBuffer.clear();
    return ok;
}

bool TAVIFileWriter::WriteVectors(iovec* vectors, int count) {
    while (count > 0) {
        if (vectors->iov_len == 0) {
            ++vectors;
            --count;
            continue;
        }
        // At most MaxWriteSize bytes a call: the page cache takes large
        // writes in pieces far faster than whole.
        iovec piece[8];
        int pieces = 0;
        size_t bytes = 0;
        for (int i = 0; i < count && pieces < 8 && bytes < MaxWriteSize; ++i) {
            piece[pieces] = vectors[i];
            piece[pieces].iov_len = std::min(vectors[i].iov_len, MaxWriteSize - bytes);
            bytes += piece[pieces++].iov_len;
        }
        // Appends at an explicit offset: the indexes are placed with pwrite.
        ssize_t n = pwritev(FHandle, piece, pieces, static_cast<off_t>(FDurable));
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemCallFailed();
        }
        if (n == 0) return false;
        FDurable += static_cast<uint64_t>(n);
        auto left = static_cast<size_t>(n);
        while (count > 0 && left >= vectors->iov_len) {
            left -= vectors->iov_len;
            ++vectors;
            --count;
        }
        if (count > 0) {
            vectors->iov_base = static_cast<uint8_t*>(vectors->iov_base) + left;
            vectors->iov_len -= left;
        }
    }
    return true;
}

bool TAVIFileWriter::WriteAt(const void* data, size_t size, uint64_t offset) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = pwrite(FHandle, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return SystemCallFailed();
        }
        if (n == 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
        FDurable = std::max(FDurable, offset);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Completion

// Writes the indexes of the first keep chunks of the last part after them,
// sets the part's sizes and ends the file there.
bool TAVIFileWriter::CompletePart(size_t keep) {
    const TAVILayout::TPartEnd end = FLayout.PlanPartEnd(keep);
    if (!WriteAt(end.Index.data(), end.Index.size(), end.IndexAt)) return false;
    uint8_t size[4];
    auto putSize = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    putSize(end.RiffSize);
    if (!WriteAt(size, 4, end.RiffSizeAt)) return false;
    putSize(end.MoviSize);
    if (!WriteAt(size, 4, end.MoviSizeAt)) return false;
    // After a failure the file may hold a broken chunk beyond the indexes.
    if (ftruncate(FHandle, static_cast<off_t>(end.End)) != 0) return SystemCallFailed();
    FLayout.CommitPartEnd(end);
    FDurable = end.End;
    return true;
}

// The file could reach FDurable bytes: keep the chunks that are wholly in it
// and leave room there for their indexes.
void TAVIFileWriter::CompleteAfterFailure() {
    FBuffer.clear();
    size_t keep = FLayout.ChunksWithin(FDurable);
    if (!FLayout.InFirstPart() && keep == 0) {
        // Nothing of the last part survived: the file ends with the part before.
        uint64_t end = FLayout.DropPart();
        if (ftruncate(FHandle, static_cast<off_t>(end)) == 0) FDurable = end;
        return;
    }
    CompletePart(keep);
}

void TAVIFileWriter::Finish() noexcept {
    try {
        if (!FLayout.LaidOut()) LayOut();
        if (!FFailed && !(Flush() && CompletePart(FLayout.PartChunks()))) Fail();
        if (FFailed) CompleteAfterFailure();
        std::vector<uint8_t> header = FLayout.Header();
        if (!WriteAt(header.data(), header.size(), 0)) FFailed = true;
    } catch (...) {
        // Out of memory while completing: the file stays as far as it got.
        FFailed = true;
    }
}

}  // namespace

TAVIWriterLimits AVIWriterLimits() { return CurrentLimits; }

void SetAVIWriterLimits(const TAVIWriterLimits& limits) {
    CurrentLimits.PartSize = std::min(limits.PartSize, AVIWriterMaxPartSize);
    CurrentLimits.SuperIndexEntries = std::max<uint32_t>(limits.SuperIndexEntries, 1);
}

HRESULT AVIFileComplete(IAVIFile* file) {
    auto* writer = dynamic_cast<TAVIFileWriter*>(file);
    return writer ? writer->Complete() : AVIERR_UNSUPPORTED;
}

int AVIFileSystemError(IAVIFile* file) {
    auto* writer = dynamic_cast<TAVIFileWriter*>(file);
    return writer ? writer->SystemError() : 0;
}

namespace {

thread_local int OpenError = 0;

HRESULT OpenFailed(int error) {
    OpenError = error;
    return AVIERR_FILEOPEN;
}

// Opens path for writing under an exclusive advisory lock, held until the
// handle is closed; a file another writer holds is refused (EWOULDBLOCK).
// The old content goes only once the lock is ours.
int OpenLocked(const char* path) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // No O_TRUNC and no following of a link: nothing is changed before the lock.
        int handle = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        if (handle < 0) return -1;
        struct stat held, named;
        if (flock(handle, LOCK_EX | LOCK_NB) != 0 || fstat(handle, &held) != 0) {
            const int error = errno;
            close(handle);
            errno = error;
            return -1;
        }
        // The name may have been given to another file meanwhile: the lock must hold the named one.
        if (lstat(path, &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            // Headers and indexes are patched in place: only a regular file can hold them.
            const int error = !S_ISREG(held.st_mode) ? ESPIPE : ftruncate(handle, 0) != 0 ? errno : 0;
            if (error == 0) return handle;
            close(handle);
            errno = error;
            return -1;
        }
        close(handle);
    }
    errno = EWOULDBLOCK;
    return -1;
}

}  // namespace

int AVIWriterOpenError() { return OpenError; }

HRESULT CreateAVIFileWriter(const char* path, IAVIFile** file) {
    OpenError = 0;
    if (!path || !file) return AVIERR_BADPARAM;
    *file = nullptr;
    int handle = OpenLocked(path);
    if (handle < 0) return OpenFailed(errno);
    HRESULT hr = ComGuard([&] {
        *file = MakeComObject<TAVIFileWriter>(handle, CurrentLimits).Detach();
        return S_OK;
    });
    if (FAILED(hr)) close(handle);
    return hr;
}
