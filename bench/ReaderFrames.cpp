// How fast a reader gives the frames of a file through the plug-in list:
// the open, one seek (the middle frame as the first read), and every frame
// in order. bench/mount.sh runs it beside the mount's own reads.
//
//   bench_reader_frames FILE
#include <chrono>
#include <cstdio>
#include <vector>

#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"

namespace {

double Milliseconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    InitializeBuiltinReaders();
    int status = 0;
    try {
        auto clock = [] { return std::chrono::steady_clock::now(); };
        auto start = clock();
        std::shared_ptr<TKMFile> file = PluginList().OpenNewFile(argv[1], KM_STREAM_VIDEO);
        const double open = Milliseconds(clock() - start);
        const VideoStreamInfoRecord v = file->VideoInfo();
        // Rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes, and (15 + 3) &
        // ~3 gives 16.
        const uint32_t rowBytes = (v.Width * 3 + 3) & ~3u;
        std::vector<uint8_t> picture(size_t(rowBytes) * v.Height);
        auto read = [&](uint64_t frame) {
            // The buffer pointer starts at the last row in memory and the negative pitch walks
            // back, so the picture lands bottom-up. Both must change together, or rows fall
            // outside the vector.
            VideoReadRequest r{sizeof r, frame, picture.data() + size_t(rowBytes) * (v.Height - 1), -int32_t(rowBytes)};
            return file->ReadData(KM_STREAM_VIDEO, &r, nullptr) == 0;
        };
        const uint64_t middle = v.Length / 2;
        start = clock();
        // This must stay the first read after the open, since an earlier one could leave the
        // reader positioned or warmed up and distort the seek time.
        const bool seekRead = read(middle);
        const double seek = Milliseconds(clock() - start);
        start = clock();
        uint64_t failed = 0;
        // A failed frame is counted and the loop goes on, so the time still covers the whole
        // length.
        for (uint64_t f = 0; f < v.Length; ++f) failed += read(f) ? 0 : 1;
        const double all = Milliseconds(clock() - start);
        std::printf("reader %s: open %.1f ms; frame %llu as the first read (one seek) %.1f ms%s; all %llu frames in order %.0f ms (%.1f frames/s)%s\n",
                    file->Plugin().Name.c_str(), open, static_cast<unsigned long long>(middle), seek,
                    seekRead ? "" : " FAILED", static_cast<unsigned long long>(v.Length), all,
                    all > 0 ? v.Length * 1000.0 / all : 0.0, failed ? " SOME FAILED" : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    // The file was a local of the try block, so it is already released here, also after an
    // exception.
    FinalizeBuiltinReaders();
    DestroyPluginList();
    return status;
}
