// Reference AVIs for tests: the sources the three kinds of readers open
// (the general reader's MP4, the AVI reader's AVI, the image reader's BMP
// sequence) with a reference AVI of each made by komri-convert, and
// reference AVIs written byte by byte whose records name any path.
#pragma once

#include <string>
#include <vector>

struct TReferenceSource {
    std::string Name;       // what the source is, for messages
    std::string Source;     // the file the reference AVI names
    std::string Reference;  // the reference AVI komri-convert made of it
    std::string FFmpegInput;  // what ffmpeg reads for the source's pictures
    bool Exact;               // the source's pictures as ffmpeg decodes them, to the byte
    bool KeyFramesOnly;       // every frame decodes on its own
};

// Makes them in folder (64 x 48 pictures, 10 frames at 10 fps; the MP4 and
// the AVI with sound). Empty when ffmpeg or komri-convert fails.
std::vector<TReferenceSource> MakeReferenceSources(const std::string& folder, const std::string& convert);

// A reference AVI of frames video frames, width x height, whose frame i
// names frame i of names[i % names.size()]; no sound.
void WriteReferenceAVI(const std::string& path, int width, int height, int frames, const std::vector<std::string>& names);
