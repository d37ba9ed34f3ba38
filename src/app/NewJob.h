// A new job for an input, with the defaults the window and the command line
// both give it.
#pragma once

#include <string>

#include "app/ConvertJob.h"

// ".avi" in place of the extension (appended when there is none); when that
// names the input itself (case-insensitive), "-komri.avi" instead.
std::string DefaultOutputFile(const std::string& inputFile);

// Output name as above, the streams the file has, reference video when there is video.
TConvertJobItem MakeNewJob(const std::string& inputFile, const FileInfoRecord& fileInfo);
