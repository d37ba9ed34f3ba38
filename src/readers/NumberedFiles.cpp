/*
 * Turns one opened image path into a video stream whose frames are consecutively numbered files.
 * FindFrames must run first, since it splits the path and counts the frames, and ReadVideo then
 * checks requests against that count and rebuilds each frame's path. A negative FirstNumber marks
 * a path without a number, which is treated as a single frame.
 */
#include "readers/NumberedFiles.h"

#include <limits>

#include "base/FileNames.h"
#include "base/Format.h"

std::string TNumberedPath::FramePath(int64_t frame) const {
    if (FirstNumber < 0) return Prefix + Extension;
    std::string number = std::to_string(FirstNumber + frame);
    // Pads but never cuts: with Digits 4, number 10 gives "0010" and 10000 keeps its five digits.
    if (number.size() < static_cast<size_t>(Digits)) number.insert(0, static_cast<size_t>(Digits) - number.size(), '0');
    return Prefix + number + Extension;
}

TNumberedPath SplitNumberedPath(const std::string& path) {
    TNumberedPath result;
    result.Extension = ExtractFileExt(path);
    std::string rest = path.substr(0, path.size() - result.Extension.size());
    size_t start = rest.size();
    while (start > 0 && rest[start - 1] >= '0' && rest[start - 1] <= '9') --start;
    result.Prefix = rest.substr(0, start);
    // FirstNumber stays -1 here, which FramePath and CountNumberedFiles test for.
    if (start == rest.size()) return result;
    std::string digits = rest.substr(start);
    result.FirstNumber = StrToInt(digits);
    result.Digits = static_cast<int32_t>(digits.size());
    return result;
}

int32_t CountNumberedFiles(const TNumberedPath& path) {
    if (path.FirstNumber < 0) return 1;
    constexpr int64_t Steps[] = {10000, 5000, 1000, 500, 100, 50, 10, 5, 1};
    // The count must stay a signed 32-bit value.
    constexpr int64_t MaxTotal = std::numeric_limits<int32_t>::max() - 1;
    int64_t total = 0;
    for (int64_t step : Steps) {
        // Seven files, frames 0 to 6: step 5 finds frame 5 but not 10, step 1 finds 6 but not 7,
        // so the result is 7.
        int64_t advance = 0;
        while (total + advance + step <= MaxTotal && FileExists(path.FramePath(total + advance + step))) advance += step;
        total += advance;
    }
    return static_cast<int32_t>(total + 1);
}

void TKMImageSequenceData::QueryVideoInfo(VideoStreamInfoRecord& info) {
    info.Length = static_cast<uint64_t>(FileCount);
    info.Rate = 0;
    info.Scale = 0;
    info.Width = static_cast<uint32_t>(Width);
    info.Height = static_cast<uint32_t>(Height);
    info.BitCount = 24;
}

uint32_t TKMImageSequenceData::ReadVideo(VideoReadRequest& request, const ReadOptionsRecord*) {
    const int64_t frame = static_cast<int64_t>(request.FrameNumber);
    // A negative pitch passes, for rows stored bottom-up.
    if (frame < 0 || frame >= FileCount || !request.Buffer || request.Pitch == 0) return KM_E_FAIL;
    ReadFrame(NamePattern.FramePath(frame), static_cast<uint8_t*>(request.Buffer), request.Pitch);
    return 0;
}

void TKMImageSequenceData::FindFrames(const std::string& openedPath) {
    NamePattern = SplitNumberedPath(openedPath);
    FileCount = CountNumberedFiles(NamePattern);
}
