// The reader list with many entries in the registry store (libraries that
// cannot be loaded, the worst case for the search order): discovery, the
// first sort (which asks every entry for its information once) and a sort
// again; side by side with ffmpeg listing its own readers in the same run.
//
//   bench_reader_list [entries]    (default 10000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "plugin/KOMRI_Manager.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double TimeCommand(const std::string& command) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return Seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

static int Run(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("komri-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct TRemove {
        std::filesystem::path Path;
        ~TRemove() {
            std::error_code ec;
            std::filesystem::remove_all(Path, ec);
        }
    } cleanup{dir};
    const std::string registry = (dir / "registry.ini").string();
    {
        std::ofstream out(registry);
        out << "[HKEY_CURRENT_USER\\Software\\KMPlugin]\n";
        for (int i = 0; i < entries; ++i) out << "reader" << i << "=" << (dir / "gone").string() << "/reader" << i << ".kmp\n";
    }

    auto start = std::chrono::steady_clock::now();
    TKMPluginList list(registry, "");
    const double discovery = Seconds(std::chrono::steady_clock::now() - start);
    start = std::chrono::steady_clock::now();
    list.SortedItems(0);
    const double firstSort = Seconds(std::chrono::steady_clock::now() - start);
    list.Items(0).SetPriority(1);
    start = std::chrono::steady_clock::now();
    list.SortedItems(0);
    const double sortAgain = Seconds(std::chrono::steady_clock::now() - start);
    if (list.Count() != entries || &list.SortedItems(0) != &list.Items(0)) throw std::runtime_error("wrong list");

    const double ffmpeg = TimeCommand("ffmpeg -hide_banner -demuxers >/dev/null 2>&1");
    std::printf("reader list of %d entries: discovery %.3f s, first sort %.3f s (information asked of each), "
                "sort again %.3f s\n",
                entries, discovery, firstSort, sortAgain);
    std::printf("ffmpeg -demuxers (its own reader list), same run: %.3f s\n", ffmpeg);
    return 0;
}

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_reader_list: %s\n", e.what());
        return 1;
    }
}
