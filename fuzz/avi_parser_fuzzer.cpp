// Any bytes as an AVI file: parsing and reading either work or raise the
// program's exceptions, never anything worse.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "avi/AVIFileReader.h"
#include "base/Exceptions.h"

namespace {

class TMemoryLargeStream : public TLargeStream {
public:
    TMemoryLargeStream(const uint8_t* data, size_t size) : FData(data), FSize(static_cast<int64_t>(size)) {}
    int32_t Read(void* buffer, int32_t count) override {
        if (count <= 0 || FPosition >= FSize) return 0;
        const auto n = static_cast<int32_t>(std::min<int64_t>(count, FSize - FPosition));
        std::memcpy(buffer, FData + FPosition, static_cast<size_t>(n));
        FPosition += n;
        return n;
    }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(uint16_t origin, int64_t offset) override {
        const int64_t base = origin == 0 ? 0 : origin == 1 ? FPosition : FSize;
        if (origin > 2 || offset < -base) return -1;
        FPosition = base + offset;
        return FPosition;
    }

private:
    const uint8_t* FData;
    int64_t FSize;
    int64_t FPosition = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryLargeStream stream(data, size);
    try {
        TAVIFileReader reader(stream);
        std::vector<uint8_t> buffer(1 << 16);
        for (int32_t s = 0; s < reader.StreamCount(); ++s) {
            const int64_t length = std::min<int64_t>(reader.StreamRecordAt(s).Header.dwLength, 300);
            for (int64_t p = 0; p < length; ++p) {
                int64_t bytes = 0, samples = 0, position = length - 1 - p;
                try {
                    reader.ReadSamples(s, buffer.data(), p, 7, static_cast<int32_t>(buffer.size()), bytes, samples);
                    reader.ReadSamples(s, nullptr, position, 1, 0, bytes, samples);
                    reader.FindNearest(s, TAVIFileReader::NearestKeyFrame, position);
                    reader.FindNearest(s, TAVIFileReader::NearestNonEmpty, position);
                } catch (const Exception&) {
                }
            }
        }
    } catch (const Exception&) {
    }
    return 0;
}
