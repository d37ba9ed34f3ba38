// The writing side of the AVI-file library: our own RIFF AVI writer with
// OpenDML (AVI 2.0) parts and indexes, reached through AVIFileOpenA with
// OF_WRITE | OF_CREATE.
#pragma once

#include <cstdint>

#include "platform/avifile/AVIFile.h"
#include "platform/avifile/AVILayout.h"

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

// Limits taken by every file created afterwards.
TAVIWriterLimits AVIWriterLimits();
void SetAVIWriterLimits(const TAVIWriterLimits& limits);
