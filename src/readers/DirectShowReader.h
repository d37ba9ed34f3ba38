// The built-in "DSHOW" reader ("DirectShow Multimedia File Reader"): any file
// the playback graph decodes, as at most one RGB24 video stream and one PCM
// audio stream, through two graph drivers (one per stream) whose queues it
// walks, skips and seeks.
#pragma once

#include <string>

#include "readers/KOMRI_Plugin.h"

extern const TBuiltinReaderDesc DirectShowReaderDesc;

// How the video rate of a file this reader has open was chosen, in a line (the
// plug-in records have no field for it); empty when none of its open files
// has that name or the source does not say.
std::string DirectShowRateNote(const std::string& fileName);
