// Any bytes as a BMP file: loading and the conversion to 24 bits either work
// or raise the program's exceptions; every row of the result is readable.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "base/Exceptions.h"
#include "base/Streams.h"
#include "media/DIB.h"

namespace {
constexpr int64_t MaxConvertedPixels = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMemoryStream stream(std::vector<uint8_t>(data, data + size));
    TDIB dib;
    try {
        dib.LoadFromStream(stream);
        // Converting a large picture takes the same paths as a small one, only longer.
        if (dib.Empty() || int64_t{dib.Width()} * dib.Height() > MaxConvertedPixels) return 0;
        dib.RequestedLayout = Layout888;
        dib.SetBitCount(24);
        // A picture without rows converts to the empty one.
        FUZZ_CHECK(dib.BitCount() == 24 || dib.Empty());
        std::vector<uint8_t> row(static_cast<size_t>(dib.Width()) * 3);
        for (int32_t y = 0; y < dib.Height(); ++y) std::memcpy(row.data(), dib.RowReadOnly(y), row.size());
    } catch (const Exception&) {
    }
    return 0;
}
