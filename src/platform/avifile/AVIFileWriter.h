// The writing side of the AVI-file library: our own RIFF AVI writer with
// OpenDML (AVI 2.0) parts and indexes, reached through AVIFileOpenA with
// OF_WRITE | OF_CREATE.
#pragma once

#include <cstdint>

#include "platform/avifile/AVIFile.h"

// Sizes that shape an OpenDML file. Real files use the defaults; tests lower
// them to reach several parts, or a full super index, with little data.
struct TAVIWriterLimits {
    // Bytes of one RIFF part, its headers and indexes included (at most 1 GiB).
    uint32_t PartSize = 1u << 30;
    // Super index room per stream in the file header: one entry per part.
    uint32_t SuperIndexEntries = 2048;
};

// Writes what is still buffered, the indexes and the headers of a file opened
// for writing, and reports whether all of it reached the disk (releasing the
// file completes it too, but cannot tell). The file takes no data afterwards.
HRESULT AVIFileComplete(IAVIFile* file);

// The system's error number (errno) of the first system call that failed on a
// file opened for writing; 0 while none has.
int AVIFileSystemError(IAVIFile* file);
// Why the calling thread's last AVIFileOpenA for writing failed: the system's
// error number, EWOULDBLOCK when another writer holds the file; 0 when it
// did not fail in a system call.
int AVIWriterOpenError();

inline constexpr uint32_t AVIWriterMaxPartSize = 1u << 30;

// Limits taken by every file created afterwards.
TAVIWriterLimits AVIWriterLimits();
void SetAVIWriterLimits(const TAVIWriterLimits& limits);
