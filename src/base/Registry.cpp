/*
 * Keeps registry-like keys and text values in an INI file, with one section per key. No content is
 * held between calls: each operation loads and checks the whole file through Load, and the writing
 * ones change the list of lines and hand it to Save, which replaces the file. Working on lines
 * keeps the user's comments, blank lines and order through a write. Section and value names are
 * compared without regard to ASCII case. A file that cannot be read or understood raises an
 * exception before anything is written.
 */
#include "base/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/System.h"

namespace {

constexpr const char* Utf8ByteOrderMark = "\xEF\xBB\xBF";

// Carriage returns are trimmed too, so files with CR LF line ends are understood. Callers trim a
// copy; the stored line keeps its own spacing and line end when it is saved again.
std::string TrimLine(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool IsSection(const std::string& line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

bool IsComment(const std::string& line) { return line.empty() || line[0] == ';' || line[0] == '#'; }

// The header line of the section named want, from line from on; npos when none.
size_t FindSection(const std::vector<std::string>& lines, const std::string& want, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        const std::string line = TrimLine(lines[i]);
        // want comes from SectionName with its brackets, so whole header lines are compared.
        if (IsSection(line) && CompareText(line, want) == 0) return i;
    }
    return std::string::npos;
}

// The line after the last one of the section whose header is at header.
size_t SectionEnd(const std::vector<std::string>& lines, size_t header) {
    // Gives the number of lines when the section is the last one, so the result can serve as an
    // end index or as the place to search on from.
    size_t end = header + 1;
    while (end < lines.size() && !IsSection(TrimLine(lines[end]))) ++end;
    return end;
}

// Makes each folder in turn: for "/a/b/" it tries "/a/", then "/a/b/". A part without a separator
// behind it is not made, which is why callers pass the result of ExtractFilePath. Results of mkdir
// are ignored, since most folders exist already; a real failure shows when the file is opened.
void MakeFolders(const std::string& folder) {
    std::string partial;
    for (size_t i = 0; i < folder.size(); ++i) {
        partial += folder[i];
        if (folder[i] == '/' && partial.size() > 1) mkdir(partial.c_str(), 0755);
    }
}

// write may take only part of the text, so the loop goes on from where it stopped; an interrupted
// call is repeated.
bool WriteAll(int handle, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(handle, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Reads the whole file; false (errno set) when it cannot.
bool ReadAll(const std::string& path, std::string& text) {
    // Without O_NONBLOCK, opening a pipe that has no writer would wait forever, before the check
    // below could refuse it.
    const int handle = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) return false;
    struct stat st;
    const int error = fstat(handle, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (error != 0) {
        close(handle);
        // close may change errno, and Load decides by it whether the store is merely missing.
        errno = error;
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(handle, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(handle);
            errno = error;
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(handle);
    return true;
}

}  // namespace

TRegistryStore::TRegistryStore(std::string path) : FPath(std::move(path)) {}

// An empty variable counts as unset. With neither a configuration folder nor a home folder given,
// the path is relative to the working folder.
std::string TRegistryStore::DefaultPath() {
    if (const char* p = std::getenv("KOMRI_REGISTRY"); p && *p) return p;
    std::string base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::string(h) + "/.config";
    else
        base = ".config";
    return base + "/komri/registry.ini";
}

std::string TRegistryStore::SectionName(const std::string& key) {
    return std::string("[") + HKEY_CURRENT_USER_NAME + "\\" + key + "]";
}

// A missing file is an empty store with Exists false, which OpenKey relies on; any other failure
// to read raises EFOpenError. An existing file without text gives no lines but has Exists true.
TRegistryStore::TContent TRegistryStore::Load() const {
    TContent content;
    std::string text;
    if (!ReadAll(FPath, text)) {
        if (errno == ENOENT) return content;
        throw EFOpenError(WithSystemReason(Format(Tr(SFOpenError), FPath.c_str()), errno));
    }
    content.Exists = true;
    // The mark is taken off so that it does not become part of the first line, and remembered so
    // that Save can put it back.
    if (text.compare(0, 3, Utf8ByteOrderMark) == 0) {
        content.ByteOrderMark = true;
        text.erase(0, 3);
    }
    if (text.find('\0') != std::string::npos) throw EReadError(Format(Tr(SRegistryUnparsable), FPath.c_str(), 0));
    size_t at = 0;
    // A last line without a line feed counts like the others: "a=1" and "a=1" with a line feed
    // both give one line. Save ends every line with one.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        content.Lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // What the store cannot mean is not guessed at: a later write would lose it.
    for (size_t i = 0; i < content.Lines.size(); ++i) {
        const std::string line = TrimLine(content.Lines[i]);
        if (IsComment(line) || IsSection(line)) continue;
        // Refused are a line starting with "[" but not closed by "]", a line without "=" and one
        // with nothing before it, such as "=5". The readers below can therefore count on finding a
        // name and a "=" in each line that is not a comment.
        const size_t eq = line.find('=');
        if (line[0] == '[' || eq == std::string::npos || TrimLine(line.substr(0, eq)).empty())
            throw EReadError(Format(Tr(SRegistryUnparsable), FPath.c_str(), static_cast<int>(i + 1)));
    }
    return content;
}

void TRegistryStore::Save(const TContent& content) const {
    std::string text = content.ByteOrderMark ? Utf8ByteOrderMark : "";
    for (const std::string& l : content.Lines) text += l + '\n';

    // Through a symbolic link to the file it names, keeping that file's mode;
    // replaced whole (temp file + rename), so a failure leaves the old one.
    std::string target = FPath;
    struct stat old {};
    bool existed = false;
    // realpath gives null when the file does not exist yet; the target is then the path as
    // configured. Its result is allocated by the C library and must be freed.
    if (char* real = realpath(FPath.c_str(), nullptr)) {
        target = real;
        std::free(real);
        existed = stat(target.c_str(), &old) == 0;
    }
    MakeFolders(ExtractFilePath(target));
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    // The process number keeps two running programs from writing to the same one.
    const std::string temp = target + ".tmp" + std::to_string(getpid());
    const int handle = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (handle < 0) throw EFCreateError(WithSystemReason(Format(Tr(SFCreateError), FPath.c_str()), errno));
    int error = 0;
    if (existed) {
        // The mode given to open is narrowed by the umask, so the old mode is set explicitly, and
        // before any content is written.
        if (fchmod(handle, old.st_mode & 07777) != 0) error = errno;
        // Only root may give the file back to its owner; for anyone else it is theirs already.
        if (geteuid() == 0 && fchown(handle, old.st_uid, old.st_gid) != 0) error = errno;
    }
    if (error == 0 && !WriteAll(handle, text)) error = errno ? errno : EIO;
    // Some write errors are reported only by close, so it is checked before the rename makes the
    // new file count. An earlier error is kept, as it is the cause to report.
    if (close(handle) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error != 0) {
        // On failure the temporary file is removed and the exception carries the saved error,
        // since remove may change errno.
        std::remove(temp.c_str());
        throw EFCreateError(WithSystemReason(Format(Tr(SFCreateError), FPath.c_str()), error));
    }
}

bool TRegistryStore::KeyExists(const std::string& key) const {
    return FindSection(Load().Lines, SectionName(key)) != std::string::npos;
}

// True means that the key can be used, not that its section is there: KeyExists may still say no
// after a successful call with createIfMissing.
bool TRegistryStore::OpenKey(const std::string& key, bool createIfMissing) {
    TContent content = Load();
    const std::string want = SectionName(key);
    if (FindSection(content.Lines, want) != std::string::npos) return true;
    if (!createIfMissing) return false;
    // A store that exists is the user's: a missing key reads as an empty one
    // and nothing is written. Only a missing store is made.
    if (content.Exists) return true;
    content.Lines.push_back(want);
    Save(content);
    return true;
}

// Every section of the key counts, should the store name it twice.
std::vector<TRegistryValue> TRegistryStore::GetValues(const std::string& key) const {
    // Values come in file order, duplicates included. An unknown key gives an empty list, the same
    // as a key without values.
    std::vector<TRegistryValue> values;
    const std::string want = SectionName(key);
    const TContent content = Load();
    const std::vector<std::string>& lines = content.Lines;
    for (size_t header = FindSection(lines, want); header != std::string::npos;) {
        const size_t end = SectionEnd(lines, header);
        for (size_t i = header + 1; i < end; ++i) {
            const std::string line = TrimLine(lines[i]);
            if (IsComment(line)) continue;
            size_t eq = line.find('=');
            TRegistryValue value;
            // Cutting at the first "=" lets a value contain more of them: "a=b=c" has the name "a"
            // and the value "b=c".
            value.Name = TrimLine(line.substr(0, eq));
            std::string v = TrimLine(line.substr(eq + 1));
            // Values marked "dword:" or "hex:" are listed by name with IsText false and their
            // content left out.
            value.IsText = v.rfind("dword:", 0) != 0 && v.rfind("hex:", 0) != 0;
            // One pair of enclosing quotes is taken off, which lets a value keep blanks at its
            // ends. Quotes inside stay as they are.
            if (value.IsText && v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (value.IsText) value.Text = v;
            values.push_back(std::move(value));
        }
        // The search goes on from the end of this section, so a repeated header adds its values
        // after the earlier ones.
        header = FindSection(lines, want, end);
    }
    return values;
}

std::vector<std::string> TRegistryStore::GetValueNames(const std::string& key) const {
    std::vector<std::string> names;
    for (const TRegistryValue& v : GetValues(key)) names.push_back(v.Name);
    return names;
}

// The first value of that name decides: if it is not text the answer is false, even when a later
// duplicate is. value is left untouched whenever the result is false.
bool TRegistryStore::ReadString(const std::string& key, const std::string& name, std::string& value) const {
    for (const TRegistryValue& v : GetValues(key)) {
        if (CompareText(v.Name, name) != 0) continue;
        if (!v.IsText) return false;
        value = v.Text;
        return true;
    }
    return false;
}

// A value is written in the key's first section: over its old line, or
// after the section's last line that is not blank.
void TRegistryStore::WriteString(const std::string& key, const std::string& name, const std::string& value) {
    TContent content = Load();
    std::vector<std::string>& lines = content.Lines;
    const std::string want = SectionName(key);
    const size_t header = FindSection(lines, want);
    if (header == std::string::npos) {
        // A blank line sets the new section apart, unless the file is empty or already ends in
        // one.
        if (!lines.empty() && !TrimLine(lines.back()).empty()) lines.emplace_back();
        lines.push_back(want);
        lines.push_back(name + "=" + value);
        Save(content);
        return;
    }
    const size_t end = SectionEnd(lines, header);
    // With no lines in the section, the value goes directly below the header.
    size_t insertAt = header + 1;
    for (size_t i = header + 1; i < end; ++i) {
        const std::string line = TrimLine(lines[i]);
        // Moves past each line with content, comments included. With the header at 0, "a=1" at 1
        // and a blank line at 2, a new value goes in at 2 and the blank line still separates it
        // from the next section.
        if (!line.empty()) insertAt = i + 1;
        size_t eq = line.find('=');
        // The first line of that name is replaced and later duplicates stay; ReadString also stops
        // at the first, so it finds the line written here.
        if (eq != std::string::npos && CompareText(TrimLine(line.substr(0, eq)), name) == 0) {
            lines[i] = name + "=" + value;
            Save(content);
            return;
        }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), name + "=" + value);
    Save(content);
}
