// Numbered image sequences written by ffmpeg, converted by komri-convert and
// read back by ffmpeg: the same pictures, frame for frame, at 25 frames a
// second or the rate asked for, without a word of complaint from ffprobe.
#include <gtest/gtest.h>

#include "base/FileNames.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

TEST(ImageSequenceCli, UncompressedSequencesReadBackAsTheSamePictures) {
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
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
        std::string make = "cd " + ShellQuote(dir.Path()) +
                           " && ffmpeg -v error -f lavfi -i testsrc=size=34x22:rate=5 -frames:v " +
                           std::to_string(c.frames) + " -start_number " + std::to_string(c.start) + " " +
                           ShellQuote(c.pattern);
        ASSERT_EQ(RunCommand(make), 0) << make;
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

        std::string count;
        RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                       ShellQuote(avi),
                   &count);
        EXPECT_EQ(std::stoi(count), c.frames) << c.first;
        std::string ours, theirs;
        RunCommand("ffmpeg -v error -i " + ShellQuote(avi) + " -f rawvideo -pix_fmt bgr24 -", &ours);
        RunCommand("ffmpeg -v error -start_number " + std::to_string(c.start) + " -i " +
                       ShellQuote(dir.File(c.pattern)) + " -f rawvideo -pix_fmt bgr24 -",
                   &theirs);
        EXPECT_EQ(ours.size(), size_t(34 * 22 * 3 * c.frames)) << c.first;
        EXPECT_TRUE(ours == theirs) << c.first << ": pixels differ";
    }
}

#endif
