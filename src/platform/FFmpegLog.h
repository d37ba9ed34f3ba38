// FFmpeg's own messages ("incomplete frame", ...) would reach the terminal of
// every program that uses FFmpeg; they go to the debug trace instead. Each
// source that calls FFmpeg includes this header, so a program that links any
// of them has the routing in place from start-up on.
#pragma once

void RouteFFmpegLog();

namespace {
[[maybe_unused]] const bool FFmpegLogRouted = (RouteFFmpegLog(), true);
}  // namespace
