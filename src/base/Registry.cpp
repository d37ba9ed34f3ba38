#include "base/Registry.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exceptions.h"
#include "base/FileNames.h"
#include "base/Format.h"

namespace {

std::string TrimLine(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

bool IsSection(const std::string& line) { return line.size() >= 2 && line.front() == '[' && line.back() == ']'; }

bool IsComment(const std::string& line) { return line.empty() || line[0] == ';' || line[0] == '#'; }

void MakeFolders(const std::string& folder) {
    std::string partial;
    for (size_t i = 0; i < folder.size(); ++i) {
        partial += folder[i];
        if (folder[i] == '/' && partial.size() > 1) mkdir(partial.c_str(), 0755);
    }
}

}  // namespace

TRegistryStore::TRegistryStore(std::string path) : FPath(std::move(path)) {}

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

std::vector<std::string> TRegistryStore::LoadLines() const {
    std::vector<std::string> lines;
    std::ifstream in(FPath);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void TRegistryStore::SaveLines(const std::vector<std::string>& lines) const {
    MakeFolders(ExtractFilePath(FPath));
    std::string temp = FPath + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const std::string& l : lines) out << l << '\n';
        out.flush();
        if (!out) {
            std::remove(temp.c_str());
            throw EFCreateError(Format(SFCreateError, FPath.c_str()));
        }
    }
    if (std::rename(temp.c_str(), FPath.c_str()) != 0) {
        std::remove(temp.c_str());
        throw EFCreateError(Format(SFCreateError, FPath.c_str()));
    }
}

bool TRegistryStore::KeyExists(const std::string& key) const {
    const std::string want = SectionName(key);
    for (const std::string& raw : LoadLines())
        if (CompareText(TrimLine(raw), want) == 0) return true;
    return false;
}

bool TRegistryStore::OpenKey(const std::string& key, bool createIfMissing) {
    if (KeyExists(key)) return true;
    if (!createIfMissing) return false;
    std::vector<std::string> lines = LoadLines();
    if (!lines.empty() && !TrimLine(lines.back()).empty()) lines.emplace_back();
    lines.push_back(SectionName(key));
    SaveLines(lines);
    return true;
}

std::vector<std::string> TRegistryStore::GetValueNames(const std::string& key) const {
    std::vector<std::string> names;
    const std::string want = SectionName(key);
    bool inSection = false;
    for (const std::string& raw : LoadLines()) {
        std::string line = TrimLine(raw);
        if (IsSection(line)) {
            inSection = CompareText(line, want) == 0;
            continue;
        }
        if (!inSection || IsComment(line)) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        names.push_back(TrimLine(line.substr(0, eq)));
    }
    return names;
}

bool TRegistryStore::ReadString(const std::string& key, const std::string& name, std::string& value) const {
    const std::string want = SectionName(key);
    bool inSection = false;
    for (const std::string& raw : LoadLines()) {
        std::string line = TrimLine(raw);
        if (IsSection(line)) {
            inSection = CompareText(line, want) == 0;
            continue;
        }
        if (!inSection || IsComment(line)) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || CompareText(TrimLine(line.substr(0, eq)), name) != 0) continue;
        std::string v = TrimLine(line.substr(eq + 1));
        if (v.rfind("dword:", 0) == 0 || v.rfind("hex:", 0) == 0) return false;
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        value = v;
        return true;
    }
    return false;
}

void TRegistryStore::WriteString(const std::string& key, const std::string& name, const std::string& value) {
    std::vector<std::string> lines = LoadLines();
    const std::string want = SectionName(key);
    bool inSection = false;
    size_t insertAt = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = TrimLine(lines[i]);
        if (IsSection(line)) {
            if (inSection) break;
            inSection = CompareText(line, want) == 0;
            if (inSection) insertAt = i + 1;
            continue;
        }
        if (!inSection) continue;
        if (!line.empty()) insertAt = i + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos && CompareText(TrimLine(line.substr(0, eq)), name) == 0) {
            lines[i] = name + "=" + value;
            SaveLines(lines);
            return;
        }
    }
    if (insertAt == std::string::npos) {
        if (!lines.empty() && !TrimLine(lines.back()).empty()) lines.emplace_back();
        lines.push_back(want);
        lines.push_back(name + "=" + value);
    } else {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), name + "=" + value);
    }
    SaveLines(lines);
}
