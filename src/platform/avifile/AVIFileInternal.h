// The two sides of AVIFileOpenA, each in its own module.
#pragma once

#include "platform/avifile/AVIFile.h"

// Our own RIFF/OpenDML writer: a new, empty file opened for writing.
HRESULT CreateAVIFileWriter(const char* path, IAVIFile** file);
// The reading side over libavformat's AVI demuxer (needs AVIFileInit).
HRESULT OpenAVIFileReader(const char* path, IAVIFile** file);
