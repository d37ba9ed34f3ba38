// The current user's registry as a small text store:
// $KOMRI_REGISTRY, else ${XDG_CONFIG_HOME:-$HOME/.config}/komri/registry.ini.
// Sections are key paths ("[HKEY_CURRENT_USER\Software\KMPlugin]"), each line
// "name=value" a text value in enumeration order; "name=dword:0000000a" is a
// number and is not readable as text.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* HKEY_CURRENT_USER_NAME = "HKEY_CURRENT_USER";

class TRegistryStore {
public:
    explicit TRegistryStore(std::string path);
    static std::string DefaultPath();
    const std::string& Path() const { return FPath; }

    // Key paths are given without the root, e.g. "Software\\KMPlugin".
    bool KeyExists(const std::string& key) const;
    // Opens the key; when missing and createIfMissing, adds its section to
    // the file (temp file + rename). False when missing and not created.
    bool OpenKey(const std::string& key, bool createIfMissing);
    std::vector<std::string> GetValueNames(const std::string& key) const;
    // False when the value is missing or not text.
    bool ReadString(const std::string& key, const std::string& name, std::string& value) const;
    void WriteString(const std::string& key, const std::string& name, const std::string& value);

private:
    std::vector<std::string> LoadLines() const;
    void SaveLines(const std::vector<std::string>& lines) const;
    static std::string SectionName(const std::string& key);

    std::string FPath;
};
