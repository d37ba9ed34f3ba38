/*
 * Gives test programs scratch folders, environment changes, file and shell access, and builders
 * for little-endian fixtures. Linking it in also sets the reader host program during static
 * initialisation. The folder and environment objects undo their work when destroyed, so nested
 * changes to one variable must end in reverse order. Failing to make a folder, write a file or
 * find a code throws, while an unreadable file reads as empty.
 */
#include "support/TestSupport.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "plugin/ReaderHost.h"

namespace {
// The test programs sit in a folder of their own; they run the build's reader host.
[[maybe_unused]] const bool BuildReaderHost = (SetReaderHostProgram(KOMRI_BINARY_DIR "/komri-reader-host"), true);
}  // namespace

TTempDir::TTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/komri-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in a zero
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    FPath = buf.data();
}

// Each entry gets its permissions back before the iterator steps into it, which lets the walk
// enter folders a test had closed. The error codes keep a failed removal from throwing out of the
// destructor.
TTempDir::~TTempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(FPath, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        chmod(it->path().c_str(), 0755);
    std::filesystem::remove_all(FPath, ec);
}

TScopedEnvironment::TScopedEnvironment(std::string name, const std::string& value) : FName(std::move(name)) {
    if (const char* old = std::getenv(FName.c_str())) {
        FHadValue = true;
        // The value is copied because setenv may invalidate the pointer getenv returned. FHadValue
        // tells a variable that was set but empty from one that was not set.
        FOldValue = old;
    }
    setenv(FName.c_str(), value.c_str(), 1);
}

TScopedEnvironment::~TScopedEnvironment() {
    if (FHadValue)
        setenv(FName.c_str(), FOldValue.c_str(), 1);
    else
        unsetenv(FName.c_str());
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFileText(const std::string& path, const std::string& text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> AsBytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Returns -1 when the shell cannot be started or does not exit normally. Only standard output is
// captured.
int RunCommand(const std::string& command, std::string* output) {
    // Commands never read the terminal of whoever runs the tests: ffmpeg
    // takes stray input as keys and ends early with status 0.
    const std::string detached = "( " + command + "\n) </dev/null";
    if (output) output->clear();
    FILE* p = popen(detached.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    // The pipe is drained even when nobody wants the output, so a command that writes a lot
    // neither blocks nor loses its reader early.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        if (output) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
// opens them again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string CorpusPath(const std::string& relative) {
    std::string p = std::string(KOMRI_CORPUS_DIR) + "/" + relative;
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? p : std::string();
}

std::string SourceTreePath(const std::string& relative) { return std::string(KOMRI_SOURCE_DIR) + "/" + relative; }

uint64_t FreeBytes(const std::string& path) {
    struct statvfs s {};
    // f_bavail leaves out the blocks reserved for root, and it is widened first so that the
    // product is computed in 64 bits.
    return statvfs(path.c_str(), &s) == 0 ? uint64_t(s.f_bavail) * s.f_frsize : 0;
}

// Three pixels of 16 bits need 6 bytes: (48 + 31) / 32 = 2 words, so 8 bytes.
size_t DIBStride(int32_t width, uint16_t bits) { return (size_t(bits) * size_t(width) + 31) / 32 * 4; }

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutFourCC(std::vector<uint8_t>& out, const char* fourcc) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(fourcc[i]));
}

// Never grows the vector: at() throws for an offset past the end. A value of 300 in 2 bytes is
// written as 2C 01.
void PatchLE(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.at(at + size_t(i)) = static_cast<uint8_t>(value >> (8 * i));
}

// Looks at every byte offset, not only at chunk boundaries, so the same four bytes inside a
// payload count as an occurrence too. nth goes down only on a match.
size_t FindFourCC(const std::vector<uint8_t>& bytes, const char* fourcc, int nth, size_t from) {
    for (size_t i = from; i + 4 <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, fourcc, 4) == 0 && nth-- == 0) return i;
    throw std::runtime_error(std::string("no ") + fourcc + " in the fixture");
}

std::string WidenRGB16ToBGR24(const std::string& raw, bool is565) {
    std::string out;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        // Going through uint8_t keeps bytes of 0x80 and above from being sign-extended into the
        // upper bits.
        uint32_t v = static_cast<uint8_t>(raw[i]) | (static_cast<uint32_t>(static_cast<uint8_t>(raw[i + 1])) << 8);
        uint32_t r = is565 ? (v >> 11) & 31 : (v >> 10) & 31;
        uint32_t g = is565 ? (v >> 5) & 63 : (v >> 5) & 31;
        uint32_t b = v & 31;
        // Or-ing the value into the low bits makes full intensity reach 255: 31 gives 248 | 31 =
        // 255, and 16 gives 128 | 16 = 144.
        out.push_back(static_cast<char>((b << 3) | b));
        out.push_back(static_cast<char>(is565 ? (g << 2) | g : (g << 3) | g));
        out.push_back(static_cast<char>((r << 3) | r));
    }
    return out;
}
