#include "support/ReaderFiles.h"

#include <cstdlib>
#include <stdexcept>

#include "readers/KOMRI_Plugin.h"
#include "support/TestSupport.h"

TReaderFile::TReaderFile(const std::string& reader, const std::string& path) {
    for (const TKM_PluginClass& c : BuiltinReaderClasses())
        if (reader == c.Name) {
            Table.Size = sizeof Table;
            if (c.GetPluginFunc(&Table) != 0) throw std::runtime_error("GetPluginFunc of " + reader);
            if (Table.Open(path.c_str(), &Handle) != 0) Handle = 0;
            if (Handle && (Streams() & KM_STREAM_VIDEO)) {
                Video.Size = sizeof Video;
                Table.QueryStreamInfo(Handle, KM_STREAM_VIDEO, &Video);
            }
            return;
        }
    throw std::runtime_error("no built-in reader " + reader);
}

TReaderFile::~TReaderFile() {
    if (Handle) Table.Close(Handle);
}

uint32_t TReaderFile::Streams() {
    FileInfoRecord info{sizeof info, 0};
    return Table.QueryFileInfo(Handle, &info) == 0 ? info.Streams : 0;
}

uint32_t TReaderFile::ReadFrame(uint64_t frame, std::vector<uint8_t>& picture, bool bottomUp) {
    const uint32_t width = Video.Width, rows = uint32_t(std::abs(int32_t(Video.Height)));
    const uint32_t stride = uint32_t(DIBStride(int32_t(width)));
    std::vector<uint8_t> bitmap(size_t(stride) * rows, 0);
    VideoReadRequest r{sizeof r, frame, bitmap.data(), int32_t(stride)};
    if (bottomUp) {
        r.Buffer = bitmap.data() + size_t(stride) * (rows - 1);
        r.Pitch = -int32_t(stride);
    }
    const uint32_t status = Table.Read(Handle, KM_STREAM_VIDEO, &r);
    picture.clear();
    for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* row = static_cast<const uint8_t*>(r.Buffer) + int64_t(y) * r.Pitch;
        picture.insert(picture.end(), row, row + 3 * width);
    }
    return status;
}

std::vector<std::vector<uint8_t>> TReaderFile::ReadAllFrames() {
    std::vector<std::vector<uint8_t>> frames(Video.Length);
    for (uint64_t i = 0; i < Video.Length; ++i)
        if (ReadFrame(i, frames[i]) != 0) frames[i].clear();
    return frames;
}
