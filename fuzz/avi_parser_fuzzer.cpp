// Any bytes as an AVI file: parsing and reading either work or raise the
// program's exceptions, never anything worse.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"

namespace {

// Positions looked at per stream: the first few in order (the scans' usual
// path), then a few jumps back and past the end. Bounded so that a long
// stream costs no more than a short one.
std::vector<int64_t> PositionsOf(int64_t length) {
    std::vector<int64_t> positions;
    for (int64_t p = 0; p < std::min<int64_t>(length, 24); ++p) positions.push_back(p);
    for (int64_t p : {length - 1, length / 2, int64_t{1}, length - 2, length, length + 1, int64_t{-1}}) positions.push_back(p);
    return positions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzLargeStream stream(data, size);
    try {
        TAVIFileReader reader(stream);
        std::vector<uint8_t> buffer(1 << 16);
        for (int32_t s = 0; s < reader.StreamCount(); ++s) {
            const int64_t length = reader.StreamRecordAt(s).Header.dwLength;
            for (int64_t p : PositionsOf(length)) {
                int64_t bytes = 0, samples = 0, position = p;
                try {
                    if (reader.ReadSamples(s, buffer.data(), p, 7, static_cast<int32_t>(buffer.size()), bytes, samples))
                        FUZZ_CHECK(bytes >= 0 && bytes <= static_cast<int64_t>(buffer.size()));
                    reader.ReadSamples(s, buffer.data(), p, 5000, static_cast<int32_t>(buffer.size()), bytes, samples);
                    reader.ReadSamples(s, nullptr, p, 1, 0, bytes, samples);
                    reader.FindNearest(s, TAVIFileReader::NearestKeyFrame, position);
                    position = p;
                    reader.FindNearest(s, TAVIFileReader::NearestNonEmpty, position);
                } catch (const Exception&) {
                }
            }
        }
    } catch (const Exception&) {
    }
    return 0;
}
