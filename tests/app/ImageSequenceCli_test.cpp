// Numbered image sequences written by ffmpeg, converted by komri-convert and
// read back by ffmpeg: the same pictures, frame for frame, at 25 frames a
// second or the rate asked for, without a word of complaint from ffprobe.
#include <gtest/gtest.h>

#include "base/FileNames.h"
#include "support/FFmpegOracle.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

TEST(ImageSequenceCli, UncompressedSequencesReadBackAsTheSamePictures) {
    REQUIRE_FFMPEG();
    struct Case {
        const char* pattern;  // as ffmpeg numbers the files
        const char* first;    // the file the job is given
        int start;
        int frames;
    } cases[] = {
        {"scan%04d.bmp", "scan0007.bmp", 7, 6},
        {"pic%02d.ppm", "pic01.ppm", 1, 4},
    };
    for (const Case& c : cases) {
        TTempDir dir;
        const std::string make = "-f lavfi -i testsrc=size=34x22:rate=5 -frames:v " + std::to_string(c.frames) +
                                 " -start_number " + std::to_string(c.start) + " " + ShellQuote(dir.File(c.pattern));
        ASSERT_TRUE(MakeWithFFmpeg(make)) << make;
        std::string out;
        const std::string program = "cd " + ShellQuote(dir.Path()) + " && KOMRI_REGISTRY=" +
                                    ShellQuote(dir.File("reg.ini")) + " " + ShellQuote(KOMRI_CONVERT_EXE);
        std::string avi = ChangeFileExt(dir.File(c.first), ".avi");
        // Pictures know no rate: the file gets the one players assume, or the one asked for.
        for (const char* rate : {"", "30000/1001"}) {
            SCOPED_TRACE(rate);
            const std::string option = *rate ? std::string(" --frame-rate ") + rate : "";
            ASSERT_EQ(RunCommand(program + " --info" + option + " " + ShellQuote(c.first) + " 2>&1", &out), 0) << out;
            EXPECT_NE(out.find(*rate ? "AVI:     30000/1001 (29.970) fps (--frame-rate), "
                                     : "AVI:     25 fps (the reader gives no rate), "),
                      std::string::npos)
                << out;
            ASSERT_EQ(RunCommand(program + " -q -y --uncompressed" + option + " " + ShellQuote(c.first) + " 2>&1", &out), 0)
                << out;
            ASSERT_TRUE(FileExists(avi)) << out;
            std::string probe;
            ASSERT_EQ(RunCommand("ffprobe -v warning -select_streams v:0 -show_entries stream=r_frame_rate,avg_frame_rate "
                                 "-of csv=p=0 " + ShellQuote(avi) + " 2>&1",
                                 &probe),
                      0);
            const std::string wanted = *rate ? rate : "25/1";
            EXPECT_EQ(probe, wanted + "," + wanted + "\n") << "ffprobe: " << probe;
        }

        EXPECT_EQ(FFprobeFrameCount(avi), c.frames) << c.first;
        const std::string ours = FFmpegVideo(avi);
        const std::string theirs =
            FFmpegVideo(dir.File(c.pattern), {.InputOptions = "-start_number " + std::to_string(c.start)});
        EXPECT_EQ(ours.size(), size_t(34 * 22 * 3 * c.frames)) << c.first;
        EXPECT_TRUE(ours == theirs) << c.first << ": pixels differ";
    }
}

#endif
