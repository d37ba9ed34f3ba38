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

// Limits taken by every file created afterwards.
TAVIWriterLimits AVIWriterLimits();
void SetAVIWriterLimits(const TAVIWriterLimits& limits);
