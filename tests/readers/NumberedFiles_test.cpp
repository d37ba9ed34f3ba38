/*
 * Splits picture paths into prefix, digits and extension, rebuilds the paths of later frames, and
 * counts how many numbered files follow a first one. The first test works on strings alone. The
 * second makes small files in a temporary folder and passes the split path on to the counter, so
 * its counts also depend on the splitting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/Exceptions.h"
#include "readers/NumberedFiles.h"
#include "support/TestSupport.h"

TEST(NumberedFiles, SplitAndFramePaths) {
    struct Case {
        const char* path;
        const char* prefix;
        int32_t digits;
        const char* extension;
        int32_t first;
        int64_t frame;
        const char* framePath;
    } cases[] = {
        {"/in/scan0007.bmp", "/in/scan", 4, ".bmp", 7, 5, "/in/scan0012.bmp"},
        {"/in/scan9999.bmp", "/in/scan", 4, ".bmp", 9999, 1, "/in/scan10000.bmp"},
        {"/in/7.ppm", "/in/", 1, ".ppm", 7, 3, "/in/10.ppm"},
        {"/in/photo.bmp", "/in/photo", 0, ".bmp", -1, 0, "/in/photo.bmp"},
        {"/in/0000000000007.bmp", "/in/", 13, ".bmp", 7, 1, "/in/0000000000008.bmp"},
        {"/in/frame12", "/in/frame", 2, "", 12, 1, "/in/frame13"},
        // A dot in a folder is no extension; the number is the name's own.
        {"/in.2/shot3", "/in.2/shot", 1, "", 3, 0, "/in.2/shot3"},
        // Percent signs are plain characters of the name.
        {"/50%d/%s%n_01.bmp", "/50%d/%s%n_", 2, ".bmp", 1, 1, "/50%d/%s%n_02.bmp"},
        {"/in/2147483647.bmp", "/in/", 10, ".bmp", 2147483647, 1, "/in/2147483648.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TNumberedPath p = SplitNumberedPath(c.path);
        EXPECT_EQ(p.Prefix, c.prefix);
        EXPECT_EQ(p.Digits, c.digits);
        EXPECT_EQ(p.Extension, c.extension);
        EXPECT_EQ(p.FirstNumber, c.first);
        // The frame is an offset from the first number, not a number itself: 7 + 5 gives 12,
        // padded to the 4 digits found, so "0012". A longer number widens the name, as 9999 + 1
        // does.
        EXPECT_EQ(p.FramePath(c.frame), c.framePath);
    }
    // Digits beyond the 32-bit range cannot be opened.
    EXPECT_THROW(SplitNumberedPath("/in/IMG_20230101123456.bmp"), EConvertError);
    // One above the largest first number accepted in the table, 2147483647.
    EXPECT_THROW(SplitNumberedPath("/in/2147483648.bmp"), EConvertError);
}

// A probe may jump ahead: with s7 and s10007 present, the hit 10000 files on counts everything
// between, giving 10001.
TEST(NumberedFiles, CountingProbesInFallingSteps) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        const char* opened;
        int32_t count;
    } cases[] = {
        {"scan0007 to scan0012", {"scan0007.bmp", "scan0008.bmp", "scan0009.bmp", "scan0010.bmp", "scan0011.bmp",
                                  "scan0012.bmp"},
         "scan0007.bmp", 6},
        {"0 to 10: the tenth has one digit more",
         {"0.bmp", "1.bmp", "2.bmp", "3.bmp", "4.bmp", "5.bmp", "6.bmp", "7.bmp", "8.bmp", "9.bmp", "10.bmp"}, "0.bmp",
         11},
        {"numbers in between are not looked at", {"s7.bmp", "s10007.bmp"}, "s7.bmp", 10001},
        {"a gap ends the count", {"a1.bmp", "a2.bmp", "a4.bmp"}, "a1.bmp", 2},
        {"no digits: one frame", {"photo.bmp", "photo1.bmp"}, "photo.bmp", 1},
        {"a folder with the next number is no frame", {"d1.bmp"}, "d1.bmp", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTempDir dir;
        for (const std::string& f : c.files) WriteFileText(dir.File(f), "x");
        // Made for each case, but it matters to d1.bmp: a test for mere existence would count 2
        // there.
        mkdir(dir.File("d2.bmp").c_str(), 0755);
        EXPECT_EQ(CountNumberedFiles(SplitNumberedPath(dir.File(c.opened))), c.count);
    }
}
