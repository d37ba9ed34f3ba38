// File-name helpers. Names are byte strings (UTF-8 here); comparison is the
// system's case-insensitive file-name comparison.
#pragma once

#include <string>
#include <string_view>

// Extension from the last "." after the last separator, dot included; "" when none.
std::string ExtractFileExt(std::string_view path);
// Folder with its trailing separator; "" when the name has no folder.
std::string ExtractFilePath(std::string_view path);
// Name without folder.
std::string ExtractFileName(std::string_view path);
// Name without folder and extension.
std::string ExtractFileBaseName(std::string_view path);
// Replaces the extension (or appends one when there is none).
std::string ChangeFileExt(std::string_view path, std::string_view ext);

// Case-insensitive ASCII comparison, as the system compares file names.
bool SameFileName(std::string_view a, std::string_view b);
int CompareText(std::string_view a, std::string_view b);
// Case-insensitive comparison in the order of the current locale.
int AnsiCompareText(std::string_view a, std::string_view b);

// Removes blanks and control characters (<= ' ') from both ends.
std::string Trim(std::string_view s);

// Folder of the running program, with its trailing separator.
std::string ProgramFolder();
// Absolute form of a path (relative paths are taken from the working folder).
std::string AbsolutePath(std::string_view path);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// An existing regular file: no folder, device or pipe (a read could block forever).
bool RegularFileExists(const std::string& path);
bool DeleteFile(const std::string& path);
