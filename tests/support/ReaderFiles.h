// A file opened through one reader's plug-in functions, its frames and
// samples read the way the conversion reads them.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/KOMRI_Manager.h"

// The built-in reader of that name ("AVI", "VFWAVI", "WAVE", ...); throws when there is none.
TKM_PluginClass BuiltinReaderClass(const std::string& name);

// The picture a frame is read into.
enum class TFrameRows {
    BottomUpBitmap,  // a 24-bit bitmap's padded rows, bottom row first, as the conversion asks
    TopDownBitmap,   // the same rows, top row first
    TopDownPacked,   // rows of width x 3 bytes, top row first
};

struct TFrameRequest {
    TFrameRows Rows = TFrameRows::BottomUpBitmap;
    const ReadOptionsRecord* Options = nullptr;  // given: read through the reader's ReadEx
    uint32_t Size = sizeof(VideoReadRequest);    // the request's Size field
};

class TReaderFile {
public:
    TReaderFile(const TKM_PluginClass& reader, const std::string& path);
    // reader: the built-in reader's name.
    TReaderFile(const std::string& reader, const std::string& path);
    // Closes an opened file, expecting the reader to say it did.
    ~TReaderFile();
    TReaderFile(const TReaderFile&) = delete;
    TReaderFile& operator=(const TReaderFile&) = delete;

    bool Opened() const { return Status == 0; }
    // The file's stream kinds; 0 when the reader does not say.
    uint32_t Streams();
    // The stream records asked anew, expecting the reader to give them.
    VideoStreamInfoRecord VideoInfo();
    AudioStreamInfoRecord AudioInfo();

    // Of the video record taken at open.
    int32_t Rows() const;
    int32_t Stride() const;
    // Frame as packed bgr24 rows, top row first, whatever picture it was read into.
    uint32_t ReadFrame(uint64_t frame, std::vector<uint8_t>& picture, const TFrameRequest& how = {});
    // Every frame in order; a frame that fails is left empty.
    std::vector<std::vector<uint8_t>> ReadAllFrames();

    // One audio read into buffer; samplesRead: what the reader says it delivered.
    uint32_t ReadAudio(uint64_t position, uint32_t count, std::vector<uint8_t>& buffer, uint32_t& samplesRead);
    // Every sample frame from position on, in reads of framesPerRead (0: of at
    // most 64 KiB), up to a read that fails or delivers nothing.
    std::vector<uint8_t> ReadAllAudio(uint64_t position = 0, uint32_t framesPerRead = 0);

    TKM_PluginClass Class;
    PluginFunctionTable Table{};
    KMReadExFunc ReadEx = nullptr;
    KMHandle Handle = 0;
    uint32_t Status = KM_E_FAIL;  // of Open
    // Taken once the file is open.
    VideoStreamInfoRecord Video{};
    uint32_t VideoStatus = KM_E_FAIL;
};
