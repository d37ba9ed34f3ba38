// The endings of the files libavformat reads, as the open dialog lists them.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/graph/LavfFormats.h"

TEST(LavfFormats, EndingsOfMediaFilesEachOnceSorted) {
    const std::vector<std::string> extensions = LavfFileExtensions();
    auto has = [&](const char* e) { return std::binary_search(extensions.begin(), extensions.end(), std::string(e)); };
    EXPECT_TRUE(std::is_sorted(extensions.begin(), extensions.end()));
    EXPECT_EQ(std::adjacent_find(extensions.begin(), extensions.end()), extensions.end());
    for (const std::string& e : extensions) {
        EXPECT_FALSE(e.empty());
        EXPECT_EQ(e.find_first_of(".,* ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << e;
    }
    // Named by demuxers, and only by the muxers of demuxers that find their files by content.
    for (const char* e : {"mp4", "mkv", "webm", "mov", "flac", "mp3", "avi", "mpg", "mpeg", "ts", "wav", "asf", "wmv",
                          "png", "jpg", "bmp", "gif", "ogg", "y4m"})
        EXPECT_TRUE(has(e)) << e;
    // Subtitles and data carry no picture and no sound.
    for (const char* e : {"srt", "vtt", "ass", "ffmeta"}) EXPECT_FALSE(has(e)) << e;
}
