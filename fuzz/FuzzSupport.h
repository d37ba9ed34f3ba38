// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes the input to a private temporary file (readers open files by name);
// the file is removed when the object dies.
class TFuzzFile {
public:
    TFuzzFile(const uint8_t* data, size_t size, const char* extension);
    ~TFuzzFile();
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};
