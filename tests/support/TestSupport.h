// Shared helpers of the test programs: temporary folders, small files,
// shell commands, the corpus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A temporary folder removed with everything in it when the object dies.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }
    // Path of a file inside the folder.
    std::string File(const std::string& name) const { return FPath + "/" + name; }

private:
    std::string FPath;
};

// Sets an environment variable for the object's lifetime; the old value comes back.
class TScopedEnvironment {
public:
    TScopedEnvironment(std::string name, const std::string& value);
    ~TScopedEnvironment();
    TScopedEnvironment(const TScopedEnvironment&) = delete;
    TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
    std::string FName;
    bool FHadValue = false;
    std::string FOldValue;
};

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);
std::vector<uint8_t> ReadFileBytes(const std::string& path);
// The bytes of a string (a command's output) as a byte vector.
std::vector<uint8_t> AsBytes(const std::string& text);

// Runs a shell command; returns its exit status, and its standard output in
// *output (replacing what was there).
int RunCommand(const std::string& command, std::string* output = nullptr);
// Quotes a word for the shell.
std::string ShellQuote(const std::string& word);

// The message of the E that f raises; "(nothing raised)" when it raises none.
template <class E, class F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.Message();
    }
    return "(nothing raised)";
}

// The corpus of files made by other projects; "" when absent.
std::string CorpusPath(const std::string& relative);
// A file of the project's source tree (fixtures kept next to the tests).
std::string SourceTreePath(const std::string& relative);
// Bytes free to an unprivileged writer on the file system of path; 0 when unknown.
uint64_t FreeBytes(const std::string& path);
// Skips the test unless the file system of folder has that many bytes free.
#define REQUIRE_FREE_BYTES(folder, bytes)                                                                       \
    if (const uint64_t freeBytes_ = FreeBytes(folder); freeBytes_ < (bytes))                                   \
    GTEST_SKIP() << "needs " << ((bytes) >> 20) << " MiB free in " << (folder) << ", has " << (freeBytes_ >> 20) \
                 << " MiB"

// Defined in a build with the address sanitizer, where huge files take too long.
#if defined(__SANITIZE_ADDRESS__)
#define KOMRI_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOMRI_UNDER_ASAN 1
#endif
#endif
// Raw rgb555le/rgb565le pixels widened to blue, green, red bytes the way the
// bitmap code widens them: 5 bits (v << 3) | v, 6 bits (v << 2) | v.
std::string WidenRGB16ToBGR24(const std::string& raw, bool is565);

// Bytes of a bitmap's row of that width, padded to 4 bytes.
size_t DIBStride(int32_t width, uint16_t bits = 24);

// Little-endian appenders for byte-level fixtures.
void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);
void PutU64(std::vector<uint8_t>& out, uint64_t v);
void PutFourCC(std::vector<uint8_t>& out, const char* fourcc);
// Overwrites size bytes at an offset with a little-endian value.
void PatchLE(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int size);
// Offset of the nth occurrence (from 0) of a four-character code at or after from; throws when there is none.
size_t FindFourCC(const std::vector<uint8_t>& bytes, const char* fourcc, int nth = 0, size_t from = 0);
