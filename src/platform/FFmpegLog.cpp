// FFmpeg's own messages ("incomplete frame", ...) would reach the terminal of
// every program that links the core; they go to the debug trace instead.
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

namespace {

void ToDebugTrace(void* avcl, int level, const char* format, va_list args) {
    static const bool enabled = std::getenv("KOMRI_DEBUG") != nullptr;
    if (enabled && level <= AV_LOG_WARNING) av_log_default_callback(avcl, level, format, args);
}

struct FFmpegLogSetup {
    FFmpegLogSetup() { av_log_set_callback(ToDebugTrace); }
} ffmpegLogSetup;

}  // namespace
