// Any bytes as a file for the "AVI" reader: opening, describing and reading
// frames and audio either work or fail with a status, never anything worse.
#include <komri/plugin.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "readers/AVIReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzFile file(data, size, ".avi");
    TKM_PluginClass reader = TBuiltinReader<&AVIReaderDesc>::Class();
    PluginFunctionTable table{};
    table.Size = sizeof table;
    reader.GetPluginFunc(&table);
    KMHandle handle = 0;
    if (table.Open(file.Path().c_str(), &handle) != 0) return 0;
    VideoStreamInfoRecord video{};
    video.Size = sizeof video;
    if (table.QueryStreamInfo(handle, KM_STREAM_VIDEO, &video) == 0) {
        int32_t stride = int32_t(((24u * video.Width + 31u) / 32u) * 4u);
        // Small pictures only: the fuzzer's memory is limited.
        if (uint64_t(stride) * video.Height <= (16u << 20)) {
            std::vector<uint8_t> picture(size_t(stride) * video.Height + 1);
            uint64_t frames = uint64_t{video.Length} < 40 ? uint64_t{video.Length} : 40;
            for (uint64_t i = 0; i < frames; ++i) {
                uint64_t frame = (i * 7) % frames;
                VideoReadRequest request{sizeof request, frame, picture.data() + size_t(stride) * (video.Height - 1),
                                         -stride};
                table.Read(handle, KM_STREAM_VIDEO, &request);
            }
        }
    }
    AudioStreamInfoRecord audio{};
    audio.Size = sizeof audio;
    if (table.QueryStreamInfo(handle, KM_STREAM_AUDIO, &audio) == 0) {
        std::vector<uint8_t> block(1 << 16);
        for (uint64_t position : {uint64_t{0}, uint64_t{audio.Length} / 2, uint64_t{0}}) {
            AudioReadRequest request{sizeof request, position, 4096, 0, uint32_t(block.size()), block.data()};
            table.Read(handle, KM_STREAM_AUDIO, &request);
        }
    }
    table.Close(handle);
    return 0;
}
