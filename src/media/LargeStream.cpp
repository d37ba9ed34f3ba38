/*
 * Implements 64-bit streams by passing reads, writes and seeks to a file descriptor. The
 * descriptor's own position is the only one kept, so everyone using the same descriptor moves it
 * for the others. A failed read or write returns 0 and a failed seek -1, and ReadBuffer turns a
 * shortfall into an exception.
 */
#include "media/LargeStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/Streams.h"

int64_t TLargeStream::GetSize() {
    // The size is found by moving to the end, so the position must be saved first and restored
    // afterwards.
    int64_t position = Seek(1, 0);
    int64_t size = Seek(2, 0);
    Seek(0, position);
    return size;
}

void TLargeStream::ReadBuffer(void* buffer, int32_t count) {
    if (count == 0) return;
    // One Read has to deliver everything; a partial result is not continued.
    if (Read(buffer, count) != count) throw EReadError(Tr(SReadError));
}

int32_t TLargeHandleStream::Read(void* buffer, int32_t count) { return std::max(ReadHandle(FHandle, buffer, count), 0); }
int32_t TLargeHandleStream::Write(const void* buffer, int32_t count) {
    return std::max(WriteHandle(FHandle, buffer, count), 0);
}

int64_t TLargeHandleStream::Seek(uint16_t origin, int64_t offset) {
    int whence;
    switch (origin) {
        case 0: whence = SEEK_SET; break;
        case 1: whence = SEEK_CUR; break;
        case 2: whence = SEEK_END; break;
        default: return -1;
    }
    off_t r = ::lseek(FHandle, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

// Sharing modes cannot be enforced here; the access bits choose the open flags.
TLargeFileStream::TLargeFileStream(const std::string& fileName, uint16_t mode)
    : TLargeHandleStream(OpenFileHandleOrRaise(fileName, mode)) {}

TLargeFileStream::~TLargeFileStream() {
    if (FHandle >= 0) ::close(FHandle);
}
