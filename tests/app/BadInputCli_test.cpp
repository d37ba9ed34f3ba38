// komri-convert given every kind of bad input in one batch: each job ends
// with a clear message or completes, nothing crashes, the intact inputs
// among them convert completely, and every AVI file left behind reads back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iostream>
#include <map>

#include "app/ConvertJob.h"
#include "base/System.h"
#include "support/BadInputs.h"
#include "support/FFmpegOracle.h"
#include "support/Processes.h"
#include "support/TestSupport.h"

#ifdef KOMRI_CONVERT_EXE

namespace {

// A runaway job (one believing a claimed size) meets this instead of the disk's end.
constexpr uint64_t OutputLimit = 64u << 20;

std::string Text(const std::string& path) {
    std::vector<uint8_t> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

struct TResultLine {
    std::string Output, Status;
};

// "INPUT -> OUTPUT: STATUS" lines by input.
std::map<std::string, TResultLine> ResultLines(const std::string& text) {
    std::map<std::string, TResultLine> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const size_t arrow = line.find(" -> ");
        const size_t colon = arrow == std::string::npos ? arrow : line.find(": ", arrow);
        if (colon == std::string::npos) continue;
        lines[line.substr(0, arrow)] = {line.substr(arrow + 4, colon - arrow - 4), line.substr(colon + 2)};
    }
    return lines;
}

}  // namespace

TEST(BadInputCli, EveryJobEndsCleanlyAndLeavesOnlyReadableFiles) {
    REQUIRE_FFMPEG();
    TTempDir dir;
    const std::string in = dir.File("in"), out = dir.File("out");
    mkdir(in.c_str(), 0755);
    mkdir(out.c_str(), 0755);
    std::vector<TBadInput> rows = MakeBadInputs(in);
    ASSERT_FALSE(rows.empty()) << "ffmpeg could not make the sources";

    // Root reads anything; the jobs run without that power, as a user's would.
    // Where the system cannot take it away, the row cannot show anything.
    bool withoutRootsPower = true;
    for (auto it = rows.begin(); it != rows.end(); ++it)
        if (it->Unreadable && !ChildCannotRead(it->Path)) {
            std::cout << "[  SKIPPED ROW ] " << it->Name << ": this system cannot make a file unreadable for us\n";
            rows.erase(it);
            withoutRootsPower = false;
            break;
        }

    TChildOptions options;
    options.WorkDir = dir.Path();
    options.Environment = {{"KOMRI_REGISTRY", dir.File("registry.ini")}};
    options.WithoutFileCapabilities = withoutRootsPower;
    options.FileSizeLimit = OutputLimit;
    options.StandardError = dir.File("errors.txt");

    std::string readers;
    RunChild({KOMRI_CONVERT_EXE, "--list-readers"}, options, 60, &readers);
    const bool generalReader = readers.find("DSHOW") != std::string::npos;

    std::vector<std::string> argv{KOMRI_CONVERT_EXE, "-q", "--uncompressed", "-d", out};
    for (const TBadInput& row : rows) argv.push_back(row.Path);
    options.StandardOutput = dir.File("results.txt");
    TChildResult run = WaitChild(StartChild(argv, options), 240);
    const std::string results = Text(dir.File("results.txt"));
    ASSERT_FALSE(run.TimedOut) << "komri-convert still ran after 4 minutes\n" << results;
    ASSERT_TRUE(run.Exited) << "komri-convert ended by signal " << run.Signal << "\n"
                            << results << Text(dir.File("errors.txt"));
    EXPECT_EQ(run.ExitStatus, 1);

    std::map<std::string, TResultLine> lines = ResultLines(results);
    const std::vector<std::string> left = AVIFilesIn(out);
    const std::map<std::string, TLeftAVI> read = CheckLeftAVIs(left);
    std::map<std::string, const TBadInput*> rowOfOutput;
    for (const TBadInput& row : rows) {
        SCOPED_TRACE(row.Name + " (" + row.Path + ")");
        auto line = lines.find(row.Path);
        ASSERT_NE(line, lines.end()) << "no result line\n" << results;
        const std::string& status = line->second.Status;
        rowOfOutput[line->second.Output] = &row;
        EXPECT_TRUE(IsClearJobStatus(status)) << status;
        // The disk is not full: a write failure means a job believed a claimed size.
        EXPECT_NE(status, SJobCannotWrite);
        if (row.Intact && (!row.NeedsGeneralReader || generalReader)) {
            EXPECT_EQ(status, SJobCompleted);
            auto avi = read.find(line->second.Output);
            ASSERT_NE(avi, read.end()) << "no output";
            EXPECT_EQ(avi->second.HasVideo, row.Video);
            EXPECT_EQ(avi->second.HasAudio, row.Audio);
            if (!row.NeedsGeneralReader) {
                EXPECT_EQ(avi->second.Frames, row.MaxFrames);
                EXPECT_EQ(avi->second.Samples, row.MaxSamples);
            }
        }
        if (row.Name == "empty file") {
            EXPECT_EQ(status, "ファイル " + row.Path + " を開けません");
        } else if (row.Name == "folder") {
            EXPECT_EQ(status, "ファイル " + row.Path + " を読めません (" + SystemErrorText(EISDIR) + ")");
        } else if (row.Unreadable) {
            EXPECT_EQ(status, "ファイル " + row.Path + " を読めません (" + SystemErrorText(EACCES) + ")");
        }
    }

    // Every file left behind, whatever its job's status.
    for (const auto& [file, avi] : read) {
        SCOPED_TRACE(file);
        EXPECT_EQ(avi.Problem, "");
        auto row = rowOfOutput.find(file);
        ASSERT_NE(row, rowOfOutput.end()) << "a file no job names";
        EXPECT_LE(avi.Frames, row->second->MaxFrames) << row->second->Name;
        EXPECT_LE(avi.Samples, row->second->MaxSamples) << row->second->Name;
    }
}

#endif
