// Which files libavformat reads, by the ending of their names: for the open
// dialog, whose general reader opens whatever the media libraries read.
#pragma once

#include <string>
#include <vector>

// Extensions (lower case, without the dot), each once, in sorted order: those
// the demuxers name and those of the muxers of the same formats (many
// demuxers find their files by content alone and name no ending). Formats
// whose muxer carries neither video nor audio (subtitles, data) are left out.
std::vector<std::string> LavfFileExtensions();
