// The current user's registry as a small text store:
// $KOMRI_REGISTRY, else ${XDG_CONFIG_HOME:-$HOME/.config}/komri/registry.ini.
// Sections are key paths ("[HKEY_CURRENT_USER\Software\KMPlugin]"), each line
// "name=value" a text value in enumeration order; "name=dword:0000000a" is a
// number and is not readable as text. A leading UTF-8 byte-order mark is
// accepted (and kept). A store that cannot be read or parsed raises
// EFOpenError or EReadError for every operation and is never written.
#pragma once

#include <string>
#include <vector>

#include "base/Messages.h"

inline constexpr const char* HKEY_CURRENT_USER_NAME = "HKEY_CURRENT_USER";
// A store whose text is not sections and "name=value" lines (%d: the line, 0 for binary bytes).
inline constexpr const char* SRegistryUnparsable = KOMRI_TEXT("レジストリファイル %s を解析できません (%d 行目)");

struct TRegistryValue {
    std::string Name;
    bool IsText = false;  // a number ("dword:") is not
    std::string Text;
};

class TRegistryStore {
public:
    explicit TRegistryStore(std::string path);
    static std::string DefaultPath();
    const std::string& Path() const { return FPath; }

    // Key paths are given without the root, e.g. "Software\\KMPlugin".
    bool KeyExists(const std::string& key) const;
    // Opens the key. When it is missing and createIfMissing, a missing store
    // is created with its section; an existing store is left as it is (the
    // key then reads as empty). False when missing and not created.
    bool OpenKey(const std::string& key, bool createIfMissing);
    // The key's values in file order, from one reading of the store.
    std::vector<TRegistryValue> GetValues(const std::string& key) const;
    std::vector<std::string> GetValueNames(const std::string& key) const;
    // False when the value is missing or not text.
    bool ReadString(const std::string& key, const std::string& name, std::string& value) const;
    // Written through a symbolic link, keeping the file's mode and owner,
    // replaced whole (temp file + rename).
    void WriteString(const std::string& key, const std::string& name, const std::string& value);

private:
    struct TContent {
        bool Exists = false;
        bool ByteOrderMark = false;
        std::vector<std::string> Lines;
    };
    TContent Load() const;
    void Save(const TContent& content) const;
    static std::string SectionName(const std::string& key);

    std::string FPath;
};
