/*
 * Checks what a new job starts with: the output name derived from the input's, and the outputs
 * switched on by the file's stream bits.
 */
#include <gtest/gtest.h>

#include "app/NewJob.h"

TEST(NewJob, DefaultOutputNames) {
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        {"/v/movie.mpg", "/v/movie.avi"},
        {"/v/movie.avi", "/v/movie-komri.avi"},
        {"/v/MOVIE.AVI", "/v/MOVIE-komri.avi"},
        {"/v.d/movie", "/v.d/movie.avi"},
    };
    // An input already named .avi, in capitals or not, gets -komri so its output differs; the dot
    // in the folder /v.d is no extension.
    for (const Case& c : cases) EXPECT_EQ(DefaultOutputFile(c.input), c.output) << c.input;
}

TEST(NewJob, DefaultsFollowTheStreams) {
    struct Case {
        uint32_t streams;
        bool video, audio, reference;
    } cases[] = {{3, true, true, true}, {1, true, false, true}, {2, false, true, false}};
    for (const Case& c : cases) {
        TConvertJobItem job = MakeNewJob("/in.mpg", FileInfoRecord{8, c.streams});
        EXPECT_EQ(job.VideoOutput, c.video);
        EXPECT_EQ(job.AudioOutput, c.audio);
        EXPECT_EQ(job.ReferenceVideo, c.reference);
        EXPECT_EQ(job.FileInfo.Streams, c.streams);
        EXPECT_TRUE(job.Status.empty());
    }
}
