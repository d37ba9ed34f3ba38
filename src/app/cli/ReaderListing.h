// What komri-convert tells about the readers: the search order with each
// reader's state, and what a file opens as.
#pragma once

#include <ostream>
#include <string>

#include "app/ConvertJob.h"
#include "plugin/KOMRI_Manager.h"

// Every reader in search order: name, priority, kind, streams, whether it is
// usable (or why not), description, filter, claimed extensions, library path
// and where the library was found.
void ListReaders(TKMPluginList& list, std::ostream& out);

// Opens fileName through the list and prints the reader and stream records,
// and the video rate the AVI file would get where that is not the reader's
// (frameRate: the one asked for, if any). Raises EKMFileError when no reader
// opens it.
void PrintFileInfo(TKMPluginList& list, const std::string& fileName, std::ostream& out,
                   const TVideoRate& frameRate = {});
