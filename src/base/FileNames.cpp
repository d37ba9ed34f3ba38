/*
 * Splits and compares file names as plain byte strings and asks the system about files and
 * folders. The splitting functions rest on NameStart, so they agree on where the folder ends, and
 * they never touch the disk. The file tests use stat, which follows symbolic links, and report any
 * failure as "does not exist".
 */
#include "base/FileNames.h"

#include <climits>
#include <cstring>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool IsSeparator(char c) { return c == '/'; }

// Index just after the last separator: 2 for "a/b.avi", 0 without a separator, the whole length
// when the path ends in one.
size_t NameStart(std::string_view path) {
    for (size_t i = path.size(); i > 0; --i)
        if (IsSeparator(path[i - 1])) return i;
    return 0;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ExtractFileExt(std::string_view path) {
    size_t start = NameStart(path);
    size_t dot = path.rfind('.');
    // A dot in a folder name is no extension: in "a.b/c" the dot is at 1 and the name starts at 4.
    // For ".profile" the whole name is the extension.
    if (dot == std::string_view::npos || dot < start) return std::string();
    return std::string(path.substr(dot));
}

std::string ExtractFilePath(std::string_view path) { return std::string(path.substr(0, NameStart(path))); }

std::string ExtractFileName(std::string_view path) { return std::string(path.substr(NameStart(path))); }

std::string ExtractFileBaseName(std::string_view path) {
    std::string name = ExtractFileName(path);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

// ext brings its own dot; without one, "a.avi" and "wav" give "awav".
std::string ChangeFileExt(std::string_view path, std::string_view ext) {
    std::string ext0 = ExtractFileExt(path);
    std::string result(path.substr(0, path.size() - ext0.size()));
    result += ext;
    return result;
}

int CompareText(std::string_view a, std::string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Bytes are compared unsigned, so UTF-8 letters sort after ASCII ones instead of before
        // them.
        int ca = static_cast<unsigned char>(LowerAscii(a[i]));
        int cb = static_cast<unsigned char>(LowerAscii(b[i]));
        if (ca != cb) return ca - cb;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool SameFileName(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

// Only A to Z are folded; the order of everything else is left to strcoll, whose result is reduced
// to -1, 0 or 1.
int AnsiCompareText(std::string_view a, std::string_view b) {
    std::string la(a), lb(b);
    for (char& c : la) c = LowerAscii(c);
    for (char& c : lb) c = LowerAscii(c);
    int r = strcoll(la.c_str(), lb.c_str());
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

std::string ProgramFolder() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the name is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "./";
    return ExtractFilePath(std::string_view(buf, static_cast<size_t>(n)));
}

std::string AbsolutePath(std::string_view path) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) return std::string(path);
    std::string result(buf);
    // The working folder ends in a separator only when it is the root.
    if (result.empty() || result.back() != '/') result += '/';
    result += path;
    return result;
}

// Devices and pipes count as files here; RegularFileExists leaves them out.
bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool RegularFileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) { return unlink(path.c_str()) == 0; }
