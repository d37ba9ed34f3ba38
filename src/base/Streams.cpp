/*
 * Moves bytes between memory, descriptors and files behind one stream interface. The base class
 * builds sizes, whole-buffer transfers and copying out of the virtual Read, Write and Seek, so a
 * derived stream need supply little more. Descriptor streams run through one shared loop that
 * repeats the system call until the count is met, the data ends or an error comes. Read and Write
 * report a short count, and ReadBuffer and WriteBuffer turn it into an exception.
 */
#include "base/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Messages.h"

// The size is found by seeking to the end and back, so the position moves for a moment; other
// users of the same descriptor must not run in between. A descriptor that cannot seek yields -1.
int64_t TStream::GetSize() {
    int64_t pos = Seek(0, soCurrent);
    int64_t size = Seek(0, soEnd);
    Seek(pos, soBeginning);
    return size;
}

namespace {
constexpr const char* SCannotResize = KOMRI_TEXT("ストリームのサイズを変更できません");
}

void TStream::SetSize(int64_t) { throw EStreamError(Tr(SCannotResize)); }

// On a short read the exception comes after part of the buffer is filled and the position has
// moved.
void TStream::ReadBuffer(void* buffer, int32_t count) {
    if (count != 0 && Read(buffer, count) != count) throw EReadError(Tr(SReadError));
}

void TStream::WriteBuffer(const void* buffer, int32_t count) {
    if (count != 0 && Write(buffer, count) != count) throw EWriteError(Tr(SWriteError));
}

// A nonzero count starts at the source's current position; zero rewinds the source first. Data
// passes in blocks of at most 1 MiB: 2500000 bytes go as 1048576, 1048576 and 402848. An empty
// source copies nothing and returns 0.
int64_t TStream::CopyFrom(TStream& source, int64_t count) {
    if (count == 0) {
        source.SetPosition(0);
        count = source.GetSize();
    }
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(count, 1 << 20)));
    int64_t done = 0;
    while (done < count) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(count - done, static_cast<int64_t>(buf.size())));
        source.ReadBuffer(buf.data(), n);
        WriteBuffer(buf.data(), n);
        done += n;
    }
    return done;
}

namespace {

// count bytes through transfer (read or write), call by call.
template <class TByte, class TTransfer>
int32_t TransferAll(int handle, TByte* p, int32_t count, TTransfer transfer) {
    // A negative count must stop here, as the cast to size_t below would make it huge.
    if (count <= 0) return 0;
    size_t total = 0;
    while (total < static_cast<size_t>(count)) {
        ssize_t n = transfer(handle, p + total, static_cast<size_t>(count) - total);
        if (n < 0 && errno == EINTR) continue;
        // An error after some progress is reported as a short count, so bytes already moved are
        // not lost to the caller; -1 means nothing was moved.
        if (n < 0) return total ? static_cast<int32_t>(total) : -1;
        if (n == 0) break;
        total += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(total);
}

}  // namespace

int32_t ReadHandle(int handle, void* buffer, int32_t count) {
    return TransferAll(handle, static_cast<uint8_t*>(buffer), count, ::read);
}

int32_t WriteHandle(int handle, const void* buffer, int32_t count) {
    return TransferAll(handle, static_cast<const uint8_t*>(buffer), count, ::write);
}

// A failure becomes 0 here, so Read's caller cannot tell it from the end of the file.
int32_t THandleStream::Read(void* buffer, int32_t count) { return std::max(ReadHandle(FHandle, buffer, count), 0); }
int32_t THandleStream::Write(const void* buffer, int32_t count) { return std::max(WriteHandle(FHandle, buffer, count), 0); }

int64_t THandleStream::Seek(int64_t offset, TSeekOrigin origin) {
    int whence = origin == soBeginning ? SEEK_SET : (origin == soCurrent ? SEEK_CUR : SEEK_END);
    off_t r = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

void THandleStream::SetSize(int64_t newSize) {
    if (::ftruncate(FHandle, static_cast<off_t>(newSize)) != 0) throw EStreamError(Tr(SWriteError));
}

int OpenFileHandle(const std::string& fileName, uint16_t mode) {
    // fmCreate is compared whole before the bits are masked: 0xFFFF & 3 is 3, which would land in
    // the default case. An existing file is emptied.
    if (mode == fmCreate) return ::open(fileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int flags = O_CLOEXEC;
    // Only the two low bits choose the access. fmOpenReadWrite with fmShareDenyWrite is 0x0022,
    // which masks to 2; the share bits have no effect here.
    switch (mode & 3) {
        case 0: flags |= O_RDONLY; break;
        case 1: flags |= O_WRONLY; break;
        case 2: flags |= O_RDWR; break;
        default: flags |= O_RDONLY; break;  // no data access: opened for its attributes only
    }
    int fd = ::open(fileName.c_str(), flags);
    if (fd >= 0) {
        struct stat st;
        // open accepts a directory for reading, so it is turned away here. errno is set after
        // close, which could change it.
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(fd);
            errno = EISDIR;
            return -1;
        }
    }
    return fd;
}

int OpenFileHandleOrRaise(const std::string& fileName, uint16_t mode) {
    const int handle = OpenFileHandle(fileName, mode);
    if (handle >= 0) return handle;
    if (mode == fmCreate) throw EFCreateError(Format(Tr(SFCreateError), fileName.c_str()));
    throw EFOpenError(Format(Tr(SFOpenError), fileName.c_str()));
}

// The base starts with -1 because opening may raise.
TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : THandleStream(-1), FFileName(fileName) {
    FHandle = OpenFileHandleOrRaise(fileName, mode);
}

TFileStream::~TFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}

int32_t TMemoryStream::Read(void* buffer, int32_t count) {
    // Seek allows positions beyond the end; reading there gives 0 bytes.
    if (count <= 0 || FPosition >= static_cast<int64_t>(FData.size())) return 0;
    int64_t n = std::min<int64_t>(count, static_cast<int64_t>(FData.size()) - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return static_cast<int32_t>(n);
}

int32_t TMemoryStream::Write(const void* buffer, int32_t count) {
    if (count <= 0) return 0;
    size_t end = static_cast<size_t>(FPosition) + static_cast<size_t>(count);
    // Writing beyond the end fills the gap with zeros: with 10 bytes and position 15, writing 5
    // leaves 20 bytes, of which 10 to 14 are zero.
    if (end > FData.size()) FData.resize(end);
    std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
    FPosition = static_cast<int64_t>(end);
    return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t base = origin == soBeginning ? 0 : (origin == soCurrent ? FPosition : static_cast<int64_t>(FData.size()));
    int64_t pos = base + offset;
    // A negative target leaves the position unchanged.
    if (pos < 0) return -1;
    FPosition = pos;
    return pos;
}

void TMemoryStream::SetSize(int64_t newSize) {
    FData.resize(static_cast<size_t>(newSize));
    if (FPosition > newSize) FPosition = newSize;
}
