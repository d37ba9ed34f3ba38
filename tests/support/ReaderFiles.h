// A file opened through one built-in reader's plug-in functions, its video
// frames read the way the conversion reads them.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/KOMRI_Manager.h"

class TReaderFile {
public:
    // reader: the built-in reader's name ("AVI", "VFWAVI", ...).
    TReaderFile(const std::string& reader, const std::string& path);
    ~TReaderFile();
    TReaderFile(const TReaderFile&) = delete;
    TReaderFile& operator=(const TReaderFile&) = delete;

    bool Opened() const { return Handle != 0; }
    uint32_t Streams();
    // Frame as packed bgr24 rows, top first, read into a bottom-up bitmap as
    // the conversion reads it (or into top-down rows).
    uint32_t ReadFrame(uint64_t frame, std::vector<uint8_t>& picture, bool bottomUp = true);
    // Every frame in order; a frame that fails is left empty.
    std::vector<std::vector<uint8_t>> ReadAllFrames();

    PluginFunctionTable Table{};
    KMHandle Handle = 0;
    VideoStreamInfoRecord Video{};
};
