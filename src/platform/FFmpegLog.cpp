#include "platform/FFmpegLog.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

#include "base/System.h"

namespace {

// Warnings and worse, and only while the debug trace is on.
void ToDebugTrace(void* avcl, int level, const char* format, va_list args) {
    if (level <= AV_LOG_WARNING) av_log_default_callback(avcl, level, format, args);
}

}  // namespace

void RouteFFmpegLog() {
    static std::once_flag routed;
    std::call_once(routed, [] {
        if (!DebugTraceEnabled()) av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(ToDebugTrace);
    });
}
