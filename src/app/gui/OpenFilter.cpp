/*
 * Builds the open dialog's filter by asking each usable reader for its own filter text.
 * FilterPatterns takes that text apart, AddOnce gathers the patterns without duplicates in the
 * order of the list, and Joined puts them together again. The filters of readers of sound alone
 * are also kept whole, for the plug-in list's own filter.
 */
#include "app/gui/OpenFilter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/FileNames.h"
#include "base/Messages.h"
#include "platform/graph/LavfFormats.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/DirectShowReader.h"

namespace {

// Pieces are compared with SameFileName, and the spelling that came first stays.
void AddOnce(std::vector<std::string>& to, const std::string& piece) {
    if (std::none_of(to.begin(), to.end(), [&](const std::string& s) { return SameFileName(s, piece); })) to.push_back(piece);
}

// The patterns of a "description|patterns|description|patterns" filter, one by one.
std::vector<std::string> FilterPatterns(const std::string& filter) {
    std::vector<std::string> patterns;
    size_t start = 0;
    for (int field = 0; start <= filter.size(); ++field) {
        size_t end = filter.find('|', start);
        if (end == std::string::npos) end = filter.size();
        // Fields count from 0, so the patterns are the odd ones: "AVI|*.avi;*.divx" has its
        // description in field 0 and two patterns in field 1.
        if (field % 2 == 1) {
            const std::string list = filter.substr(start, end - start);
            for (size_t from = 0; from <= list.size();) {
                size_t to = list.find(';', from);
                if (to == std::string::npos) to = list.size();
                std::string pattern = Trim(list.substr(from, to - from));
                if (!pattern.empty()) patterns.push_back(std::move(pattern));
                from = to + 1;
            }
        }
        start = end + 1;
    }
    return patterns;
}

std::string Joined(const std::vector<std::string>& pieces, char separator) {
    std::string text;
    for (const std::string& piece : pieces) {
        if (!text.empty()) text += separator;
        text += piece;
    }
    return text;
}

}  // namespace

std::string BuildOpenDialogFilter(TKMPluginList& list) {
    std::vector<std::string> patterns;
    std::vector<std::string> soundOnlyFilters;
    bool generalReader = false;
    for (int i = 0; i < list.Count(); ++i) {
        TKMPluginListItem& item = list.Items(i);
        try {
            if (!item.IsUsable()) continue;
            const PluginInfoRecord info = item.GetInfo();
            // A text that fills the whole field has no closing zero, so its length is bounded by
            // the field's size.
            const std::string filter(info.FileFilter, strnlen(info.FileFilter, sizeof info.FileFilter));
            for (const std::string& pattern : FilterPatterns(filter)) AddOnce(patterns, pattern);
            if ((info.StreamTypes & KM_STREAM_AUDIO) && !(info.StreamTypes & KM_STREAM_VIDEO)) AddOnce(soundOnlyFilters, filter);
            // Reached only when GetInfo succeeded; an external plug-in of the same name does not
            // count.
            generalReader = generalReader || (!item.IsExternal && item.Name == DirectShowReaderDesc.Name);
        } catch (...) {
            // A reader without information offers no files.
        }
    }
    if (generalReader)
        for (const std::string& extension : LavfFileExtensions()) AddOnce(patterns, "*." + extension);

    std::string result;
    // Patterns *.avi and *.mkv give "All media files|*.avi;*.mkv|"; without patterns the entry is
    // left out.
    if (!patterns.empty()) result = std::string(AllMediaFilesCaption) + "|" + Joined(patterns, ';') + "|";
    return result + list.BuildFilter(KM_STREAM_VIDEO, Tr(VideoFilesFormat), Joined(soundOnlyFilters, '|'));
}
