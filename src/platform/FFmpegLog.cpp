#include "platform/FFmpegLog.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

void ToDebugTrace(void* avcl, int level, const char* format, va_list args) {
    static const bool enabled = std::getenv("KOMRI_DEBUG") != nullptr;
    if (enabled && level <= AV_LOG_WARNING) av_log_default_callback(avcl, level, format, args);
}

}  // namespace

void RouteFFmpegLog() {
    static std::once_flag routed;
    std::call_once(routed, [] { av_log_set_callback(ToDebugTrace); });
}
