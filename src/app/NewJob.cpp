/*
 * Fills a new job from the input's name and stream flags; fields not set here keep the defaults of
 * TConvertJobItem.
 */
#include "app/NewJob.h"

#include "base/FileNames.h"

std::string DefaultOutputFile(const std::string& inputFile) {
    std::string output = ChangeFileExt(inputFile, ".avi");
    // "clip.AVI" first gives "clip.avi", equal but for case, so the output becomes
    // "clip-komri.avi".
    if (SameFileName(output, inputFile)) output = ChangeFileExt(inputFile, "-komri.avi");
    return output;
}

TConvertJobItem MakeNewJob(const std::string& inputFile, const FileInfoRecord& fileInfo) {
    TConvertJobItem job;
    job.InputFile = inputFile;
    job.OutputFile = DefaultOutputFile(inputFile);
    job.FileInfo = fileInfo;
    job.VideoOutput = (fileInfo.Streams & KM_STREAM_VIDEO) != 0;
    job.AudioOutput = (fileInfo.Streams & KM_STREAM_AUDIO) != 0;
    job.ReferenceVideo = job.VideoOutput;
    return job;
}
