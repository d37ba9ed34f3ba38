/*
 * Builds the list of file extensions by collecting libavformat's muxers once, then matching each
 * demuxer against them by name. One std::set gathers the endings from both sides, which sorts them
 * and drops repeats.
 */
#include "platform/graph/LavfFormats.h"

#include "platform/FFmpegLog.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include <cctype>
#include <set>

namespace {

void AddExtensions(const char* list, std::set<std::string>& to) {
    if (!list) return;
    std::string piece;
    for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!piece.empty()) to.insert(piece);
            piece.clear();
            if (*p == '\0') break;
        } else {
            piece += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        }
    }
}

bool CarriesMedia(const AVOutputFormat& muxer) {
    return muxer.video_codec != AV_CODEC_ID_NONE || muxer.audio_codec != AV_CODEC_ID_NONE;
}

}  // namespace

std::vector<std::string> LavfFileExtensions() {
    std::vector<const AVOutputFormat*> muxers;
    void* state = nullptr;
    while (const AVOutputFormat* muxer = av_muxer_iterate(&state)) muxers.push_back(muxer);

    std::set<std::string> extensions;
    // The iterator keeps its place in state, so a new walk has to start from null.
    state = nullptr;
    while (const AVInputFormat* demuxer = av_demuxer_iterate(&state)) {
        // A demuxer's name may list several formats ("mov,mp4,m4a,...").
        bool hasMuxer = false, hasMediaMuxer = false;
        for (const AVOutputFormat* muxer : muxers) {
            if (!av_match_name(muxer->name, demuxer->name)) continue;
            hasMuxer = true;
            if (!CarriesMedia(*muxer)) continue;
            hasMediaMuxer = true;
            AddExtensions(muxer->extensions, extensions);
        }
        // With no muxer of its name, nothing tells what a demuxer carries, so its endings are
        // kept. For srt the matching muxer has only a subtitle codec: hasMuxer is true,
        // hasMediaMuxer false, and they stay out.
        if (!hasMuxer || hasMediaMuxer) AddExtensions(demuxer->extensions, extensions);
    }
    return {extensions.begin(), extensions.end()};
}
