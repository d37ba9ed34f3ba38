// Converting an uncompressed 24-bit AVI whose frames are laid out like the
// converter's bitmap: each frame is read straight into the bitmap and written
// from there. Side by side with `ffmpeg -i F -c copy out.avi` in the same run;
// prints both times, their ratio and peak memory.
//
//   bench_uncompressed_avi [frames [width height]]    (default 300 frames of 640x480)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/ConvertJob.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"

namespace {

class TQuietHost : public TConvertJobHost {
public:
    void RefreshJobRow(TConvertJobItem&) override {}
    void ProcessMessages() override {}
    bool AbortRequested() override { return false; }
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a shell command; its wall time, and its peak resident memory in KiB.
double TimeCommand(const std::string& command, long& peakKiB) {
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    peakKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("failed: " + command);
    }
    return Seconds(std::chrono::steady_clock::now() - start);
}

double Convert(const std::string& input, const std::string& output) {
    TConvertJobItem job;
    job.InputFile = input;
    job.OutputFile = output;
    job.VideoOutput = true;
    TQuietHost host;
    auto start = std::chrono::steady_clock::now();
    ConvertJob(job, host, PluginList());
    return Seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

static int Run(int argc, char** argv) {
    int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    int width = argc > 3 ? std::atoi(argv[2]) : 640, height = argc > 3 ? std::atoi(argv[3]) : 480;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("komri-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // The folder goes, whatever happens below.
    struct TRemove {
        std::filesystem::path Path;
        ~TRemove() {
            std::error_code ec;
            std::filesystem::remove_all(Path, ec);
        }
    } cleanup{dir};
    const std::string made = (dir / "made.avi").string(), source = (dir / "source.avi").string();
    const std::string ours = (dir / "ours.avi").string(), theirs = (dir / "theirs.avi").string();
    long peak = 0;
    TimeCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                    std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) +
                    " -c:v rawvideo -pix_fmt bgr24 '" + made + "'",
                peak);
    InitializeBuiltinReaders();
    // ffmpeg stores its rows top-down; our own output is bottom-up, like the bitmap.
    Convert(made, source);

    // Warm the page cache for both, then alternate.
    double oursBest = 1e9, theirsBest = 1e9;
    long theirsPeak = 0;
    for (int round = 0; round < 3; ++round) {
        theirsBest = std::min(theirsBest, TimeCommand("ffmpeg -nostdin -v error -y -i '" + source + "' -c copy '" + theirs + "'", theirsPeak));
        oursBest = std::min(oursBest, Convert(source, ours));
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    double megabytes = double(std::filesystem::file_size(source)) / (1 << 20);
    std::printf("uncompressed 24-bit AVI, %d frames of %dx%d (%.0f MiB)\n", frames, width, height, megabytes);
    std::printf("  komri conversion      %7.3f s  peak %6ld KiB\n", oursBest, self.ru_maxrss);
    std::printf("  ffmpeg -c copy        %7.3f s  peak %6ld KiB\n", theirsBest, theirsPeak);
    std::printf("  ratio komri / ffmpeg  %7.3f (goal: at most 0.8)\n", oursBest / theirsBest);
    FinalizeBuiltinReaders();
    return 0;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
