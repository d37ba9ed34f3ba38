// Numbered sequences of still images: opening scan0007.bmp gives the frames
// scan0007.bmp, scan0008.bmp, ... for as long as such files exist.
#pragma once

#include <cstdint>
#include <string>

#include "readers/KOMRI_Plugin.h"

// The opened path split around its trailing number. Frame paths are built
// by concatenation, so any character of the name stays a plain character.
struct TNumberedPath {
    std::string Prefix;     // the path before the number (before the extension when there is none)
    int32_t Digits = 0;     // number of digits in the opened name; 0 when there is no number
    std::string Extension;  // from the last "." of the name, dot included, or ""
    int32_t FirstNumber = -1;

    // Path of frame k: the number FirstNumber + k with at least Digits digits.
    std::string FramePath(int64_t frame) const;
};

// Raises EConvertError when the digits do not fit a signed 32-bit value.
TNumberedPath SplitNumberedPath(const std::string& path);
// Number of frames (at least 1), probing the existence of files in falling
// steps from 10000 down to 1; numbers in between are not looked at.
int32_t CountNumberedFiles(const TNumberedPath& path);

// Per-file state shared by the image-sequence readers: a video stream of
// FileCount frames of Width x Height, no rate, delivered as 24-bit rows.
// Every read opens, decodes and closes one file; nothing is cached.
class TKMImageSequenceData : public TKMReaderData {
public:
    uint32_t Streams() const override { return KM_STREAM_VIDEO; }
    void QueryVideoInfo(VideoStreamInfoRecord& info) override;
    // Refuses a bad request before any file is touched, then ReadFrame.
    uint32_t ReadVideo(VideoReadRequest& request, const ReadOptionsRecord* options) override;

    // Splits the opened path and counts the frames.
    void FindFrames(const std::string& openedPath);

    TNumberedPath NamePattern;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t FileCount = 1;

protected:
    // Fills Height rows of Width * 3 bytes (blue, green, red), row y at
    // buffer + y * pitch, from the file at path; raises on failure.
    virtual void ReadFrame(const std::string& path, uint8_t* buffer, int32_t pitch) = 0;
};
