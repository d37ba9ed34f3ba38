// The table of bad inputs that the command line and the window are both put
// through: empty files, folders, unreadable files, random bytes, real media
// (made by ffmpeg) cut short, and headers claiming far more than the file
// holds; and the check of every AVI file a job leaves behind.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct TBadInput {
    std::string Name;  // what the row is, for messages
    std::string Path;  // the file the job is given
    // Streams of the intact source: what a new job made from it had.
    bool Video = false;
    bool Audio = false;
    // What the intact source holds; no output may claim more.
    int64_t MaxFrames = 0;
    int64_t MaxSamples = 0;
    // An intact input: its job must complete with exactly MaxFrames and MaxSamples.
    bool Intact = false;
    // Mode 000: unreadable for anybody without root's file capabilities.
    bool Unreadable = false;
    // MP4: only the general reader opens it; without one, its intact rows fail too.
    bool NeedsGeneralReader = false;
};

// Makes every input of the table in folder. ffmpeg makes the real media
// (a 64 x 48 clip of 10 frames at 10 fps with 1 s of 8 kHz mono audio:
// AVI with MJPEG and PCM, WAV, a BMP sequence, PPM frames, MP4); intact
// copies of each come first and again last. Empty when ffmpeg fails.
std::vector<TBadInput> MakeBadInputs(const std::string& folder);

// What a job's status must be: completed, or a message of the program (not
// a progress text left standing, not an internal exception text).
bool IsClearJobStatus(const std::string& status);

// An AVI file left on disk, read back: by our own RIFF walk (every index
// entry, every length) and by ffprobe/ffmpeg, which must read it without a
// single complaint and find exactly the frames and samples it claims.
struct TLeftAVI {
    std::string Problem;  // empty when the file is sound
    int64_t Frames = 0;   // of its video stream
    int64_t Samples = 0;  // of its audio stream, in blocks
    bool HasVideo = false;
    bool HasAudio = false;
};
TLeftAVI CheckLeftAVI(const std::string& path);
// The same for several files, a few at a time.
std::map<std::string, TLeftAVI> CheckLeftAVIs(const std::vector<std::string>& paths);

// The AVI files in folder (not descending).
std::vector<std::string> AVIFilesIn(const std::string& folder);
