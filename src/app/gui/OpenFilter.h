// The open dialog's filter, in the "Description|patterns|..." form.
#pragma once

#include <string>

#include "base/Messages.h"

class TKMPluginList;

inline constexpr const char* AllMediaFilesCaption = "All media files";
inline constexpr const char* VideoFilesFormat = KOMRI_TEXT("動画ファイル(%s)|%s");

// First "All media files": the patterns of every usable reader and, while the
// general reader is there, of every format the media libraries read, each
// once. Then the plug-in list's filter of the video readers, with the filters
// of the readers of sound alone after them, ending with all files.
std::string BuildOpenDialogFilter(TKMPluginList& list);
