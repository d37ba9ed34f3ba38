// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "media/LargeStream.h"
#include "plugin/KOMRI_Manager.h"

// Writes the input to a private temporary file (readers open files by name);
// the file is removed when the object dies. The name ends in no digits, so
// the image readers see a one-frame sequence and probe for nothing else.
class TFuzzFile {
public:
    TFuzzFile(const uint8_t* data, size_t size, const char* extension);
    ~TFuzzFile();
    TFuzzFile(const TFuzzFile&) = delete;
    TFuzzFile& operator=(const TFuzzFile&) = delete;
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

// The input as a read-only 64-bit stream.
class TFuzzLargeStream : public TLargeStream {
public:
    TFuzzLargeStream(const uint8_t* data, size_t size) : FData(data), FSize(static_cast<int64_t>(size)) {}
    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(uint16_t origin, int64_t offset) override;

private:
    const uint8_t* FData;
    int64_t FSize;
    int64_t FPosition = 0;
};

// Opens path through a built-in reader's entry functions the way the host
// does, reads a few video frames (first, second, middle, last, one past the
// end) and a bounded amount of audio (from the start, near the end, past the
// end), and closes it. Aborts when the reader breaks the interface's
// contract (a frame past the end delivered, more audio than the buffer
// holds), so that such inputs are reported like crashes.
void ExerciseBuiltinReader(const TKM_PluginClass& reader, const std::string& path);

// A failed check of the harness: reported as a crash with its text.
[[noreturn]] void FuzzCheckFailed(const char* what);
#define FUZZ_CHECK(condition) \
    do {                      \
        if (!(condition)) FuzzCheckFailed(#condition); \
    } while (0)
