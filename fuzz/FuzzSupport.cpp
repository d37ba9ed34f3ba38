/*
 * Feeds fuzz input to a built-in reader, either through a temporary file or through an in-memory
 * stream, and drives the reader the way a host would. The exercise goes from plug-in information
 * and function table to open, stream queries, reads at ordinary and extreme positions, and close.
 * Malformed input may make opens, queries and most reads fail without consequence; a broken
 * promise of the interface, such as more samples reported than requested, aborts the process so
 * that the fuzzer notices.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// The process id keeps parallel fuzzers apart, but two live objects with the same extension in one
// process would share a path.
TFuzzFile::TFuzzFile(const uint8_t* data, size_t size, const char* extension) {
    const char* tmp = std::getenv("TMPDIR");
    FPath = std::string(tmp && *tmp ? tmp : "/tmp") + "/komri-fuzz-" + std::to_string(getpid()) + "-input" + extension;
    int fd = ::open(FPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) FuzzCheckFailed("cannot create the input file");
    size_t done = 0;
    // A write may accept only part of the data, so the rest is offered again until everything is
    // stored.
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) FuzzCheckFailed("cannot write the input file");
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// An abort skips destructors, so after a failed check the input file stays on disk.
TFuzzFile::~TFuzzFile() { ::unlink(FPath.c_str()); }

// Reads are cut at the end of the data: with 10 bytes, position 8 and count 4, two bytes are
// copied.
int32_t TFuzzLargeStream::Read(void* buffer, int32_t count) {
    if (count <= 0 || FPosition >= FSize) return 0;
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
    std::memcpy(buffer, FData + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

int64_t TFuzzLargeStream::Seek(uint16_t origin, int64_t offset) {
    const int64_t base = origin == 0 ? 0 : origin == 1 ? FPosition : FSize;
    // Both bounds are tested before adding, so the sum can neither go negative nor overflow, and a
    // refused seek leaves the position alone. Positions past the end are accepted; Read then
    // returns 0.
    if (origin > 2 || offset < -base || offset > INT64_MAX - base) return -1;
    FPosition = base + offset;
    return FPosition;
}

void FuzzCheckFailed(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

namespace {

// Larger pictures are not read here: decoding them takes the same paths as
// small ones, only longer, and the fuzzer's memory stays bounded.
constexpr uint64_t MaxFramePixels = 1u << 20;
constexpr uint64_t ScatteredReads = 12;
// The host reads audio in blocks of at most 64 KiB.
constexpr uint32_t AudioBufferBytes = 64u << 10;
constexpr int AudioReadsFromStart = 4;

void ReadVideo(const PluginFunctionTable& table, KMReadExFunc readEx, KMHandle handle) {
    VideoStreamInfoRecord info{};
    info.Size = sizeof info;
    if (table.QueryStreamInfo(handle, KM_STREAM_VIDEO, &info) != 0) return;
    if (info.Width == 0 || info.Height == 0 || info.Width > 0x7FFFFFFF || info.Height > 0x7FFFFFFF) return;
    const uint64_t rowBytes = ((uint64_t{info.Width} * 24 + 31) / 32) * 4;
    // This cap also bounds the row size to about 3 MiB, which keeps the pitch casts below within
    // int32_t.
    if (uint64_t{info.Width} * info.Height > MaxFramePixels) return;
    std::vector<uint8_t> frame(rowBytes * info.Height);

    VideoReadRequest request{};
    request.Size = sizeof request;
    // Bottom-up like the host's frame buffer: the top row is the last one in memory.
    request.Buffer = frame.data() + (info.Height - 1) * rowBytes;
    request.Pitch = -static_cast<int32_t>(rowBytes);
    const uint64_t length = info.Length;
    // With a length of 0, length - 1 wraps to a huge number; the loop below drops it along with
    // other frames out of range and repeats.
    std::vector<uint64_t> wanted = {0, 1, length / 2, length - 1, 2};
    // Then jumps back and forth among the first frames.
    const uint64_t early = std::min<uint64_t>(length, 40);
    // For 40 or more frames the order is 0, 7, 14, 21, 28, 35, 2, 9 and so on. An empty stream
    // never enters the loop, so there is no modulo by zero.
    for (uint64_t i = 0; i < std::min<uint64_t>(early, ScatteredReads); ++i) wanted.push_back(i * 7 % early);
    std::vector<uint64_t> done;
    for (uint64_t n : wanted) {
        if (n >= length || std::find(done.begin(), done.end(), n) != done.end()) continue;
        request.FrameNumber = n;
        table.Read(handle, KM_STREAM_VIDEO, &request);
        done.push_back(n);
    }
    // The last frame again: the reader may still hold its picture.
    if (!done.empty()) table.Read(handle, KM_STREAM_VIDEO, &request);
    // Once more through ReadEx with the output mode that DV offers.
    if (readEx && length > 0) {
        ReadOptionsRecord options{};
        options.Size = sizeof options;
        const int32_t fields[3] = {1, 1, 0};  // AutoMode on, YUY2 output
        std::memcpy(options.Fields, fields, sizeof fields);
        request.FrameNumber = length - 1;
        readEx(handle, KM_STREAM_VIDEO, &request, &options);
    }
    // Top-down rows reach the same memory.
    request.Buffer = frame.data();
    request.Pitch = static_cast<int32_t>(rowBytes);
    request.FrameNumber = 0;
    if (length > 0) table.Read(handle, KM_STREAM_VIDEO, &request);
    // The first frame past the end must be refused, which for an empty stream means frame 0.
    request.FrameNumber = length;
    FUZZ_CHECK(table.Read(handle, KM_STREAM_VIDEO, &request) != 0);
}

void ReadAudio(const PluginFunctionTable& table, KMHandle handle) {
    AudioStreamInfoRecord info{};
    info.Size = sizeof info;
    if (table.QueryStreamInfo(handle, KM_STREAM_AUDIO, &info) != 0) return;
    // The host's own block size: channels times whole bytes per sample.
    const uint64_t block = uint64_t{info.Channels} * ((info.BitsPerSample + 7) / 8);
    // A zero block would divide by zero below, and a larger one would not fit even one sample
    // frame.
    if (block == 0 || block > AudioBufferBytes) return;
    std::vector<uint8_t> buffer(AudioBufferBytes);

    AudioReadRequest request{};
    request.Size = sizeof request;
    request.Buffer = buffer.data();
    request.BufferSize = AudioBufferBytes;
    request.SampleCount = static_cast<uint32_t>(AudioBufferBytes / block);
    // Failure and end of stream both come back as 0, which ends the sequential loop; the limits
    // are checked only on success.
    auto read = [&](uint64_t position) {
        request.SamplePosition = position;
        request.SamplesRead = 0;
        const uint32_t status = table.Read(handle, KM_STREAM_AUDIO, &request);
        if (status == 0) {
            FUZZ_CHECK(request.SamplesRead <= request.SampleCount);
            FUZZ_CHECK(uint64_t{request.SamplesRead} * block <= request.BufferSize);
        }
        return status == 0 ? request.SamplesRead : 0u;
    };
    uint64_t position = 0;
    for (int i = 0; i < AudioReadsFromStart; ++i) {
        const uint32_t got = read(position);
        if (got == 0) break;
        position += got;
    }
    const uint64_t length = info.Length;
    // Streams shorter than 100 samples are read from 0 here, as the subtraction is clamped.
    if (length > 0) read(length - std::min<uint64_t>(length, 100));
    read(length);
    // Multiplying this position by a block of three or more bytes overflows 64 bits, which
    // exercises the reader's offset arithmetic.
    read(UINT64_MAX / 2);
}

}  // namespace

void ExerciseBuiltinReader(const TKM_PluginClass& reader, const std::string& path) {
    PluginInfoRecord info{};
    info.Size = sizeof info;
    FUZZ_CHECK(reader.GetPluginInfo(&info) == 0);
    PluginFunctionTable table{};
    table.Size = sizeof table;
    FUZZ_CHECK(reader.GetPluginFunc(&table) == 0);
    KMReadExFunc readEx = nullptr;
    if (reader.GetPluginFuncEx) readEx = reinterpret_cast<KMReadExFunc>(reader.GetPluginFuncEx(KM_FUNC_READEX));

    KMHandle handle = 0;
    // Refusing the input is a normal outcome and leaves nothing to close.
    if (table.Open(path.c_str(), &handle) != 0 || handle == 0) return;
    FileInfoRecord file{};
    file.Size = sizeof file;
    if (table.QueryFileInfo(handle, &file) == 0) {
        if (file.Streams & KM_STREAM_VIDEO) ReadVideo(table, readEx, handle);
        if (file.Streams & KM_STREAM_AUDIO) ReadAudio(table, handle);
    }
    FUZZ_CHECK(table.Close(handle) == 0);
}
