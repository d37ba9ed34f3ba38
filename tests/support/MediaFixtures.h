// Media made by the ffmpeg command at test time: the containers and codecs
// the general reader must handle, small pictures and short clips.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

struct TMediaRecipe {
    std::string Name;      // also the file name, with its extension
    std::string Args;      // ffmpeg arguments between the inputs and the output
    bool HasAudio = true;
    bool MillisecondTimes = false;  // the container's timestamps are in milliseconds
};

// 1 s of 160x120 test pictures at 25 fps (the GIF at 10 fps) with a tone:
// MP4 (H.264 + AAC), MPEG-PS (MPEG-2 with B-frames + MP2), MPEG-TS (H.264 +
// AC-3), MOV (MJPEG + PCM), ASF (WMV2 + WMA2), FLV (FLV1 + MP3), Matroska
// (VP8 + Vorbis), WebM (VP9 + Opus), animated GIF.
const std::vector<TMediaRecipe>& ContainerRecipes();

// The ffmpeg command's inputs of a recipe: test pictures, then a tone.
std::string TestSourceInputs(double seconds, int fps = 25, const std::string& size = "160x120",
                             int sampleRate = 44100);

// Runs "ffmpeg -y <args> <dir/name>"; the file's path, "" when ffmpeg failed.
std::string MakeMedia(const TTempDir& dir, const std::string& name, const std::string& args);
std::string MakeMedia(const TTempDir& dir, const TMediaRecipe& recipe, double seconds = 1.0);

// The fixture of a suite whose tests need ffmpeg and share the media they
// make: one temporary folder from the suite's first test to its last.
template <class TSuite>
class TMediaSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Dir = new TTempDir; }
    static void TearDownTestSuite() {
        delete Dir;
        Dir = nullptr;
    }
    void SetUp() override { REQUIRE_FFMPEG(); }
    inline static TTempDir* Dir = nullptr;
};
