// Any bytes as a RIFF WAVE file: first as a wave stream over memory (open,
// format, reading and seeking the data), then through the WAV reader's
// entry functions.
#include <algorithm>
#include <vector>

#include "FuzzSupport.h"
#include "base/Exceptions.h"
#include "media/Wave.h"
#include "readers/WaveReader.h"

namespace {

void ReadAsWaveStream(const uint8_t* data, size_t size) {
    TMemoryStream source(std::vector<uint8_t>(data, data + size));
    try {
        TWaveStream wave(source);
        wave.OpenWave(false);
        const int32_t formatLength = wave.FormatLength();
        // A wave without a format record is accepted; one that has it must also report a positive
        // length.
        if (const WAVEFORMATEX* format = wave.FormatRecord()) {
            FUZZ_CHECK(formatLength > 0);
            // The whole block is readable.
            std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(format),
                                      reinterpret_cast<const uint8_t*>(format) + formatLength);
        }
        const int64_t waveSize = wave.WaveSize();
        std::vector<uint8_t> buffer(4096);
        int32_t total = 0;
        // At most 16 * 4096 = 65536 bytes are read, which bounds the time and keeps total far from
        // overflowing.
        for (int i = 0; i < 16; ++i) {
            const int32_t got = wave.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
            FUZZ_CHECK(got >= 0 && got <= static_cast<int32_t>(buffer.size()));
            if (got == 0) break;
            total += got;
        }
        if (waveSize >= 0) FUZZ_CHECK(total <= waveSize);
        // Before the start, the start, the last byte, the end and far beyond. Seek has to land
        // inside the data: with a waveSize of 100, each result must lie in 0..100. The short read
        // afterwards must cope with wherever that is.
        for (int64_t position : {int64_t{-1}, int64_t{0}, waveSize - 1, waveSize, int64_t{INT32_MAX}}) {
            const int64_t at = wave.Seek(position, soBeginning);
            if (waveSize >= 0) FUZZ_CHECK(at >= 0 && at <= waveSize);
            wave.Read(buffer.data(), 3);
        }
    } catch (const Exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The program's exceptions end inside this call, so input refused as a stream still goes
    // through the reader below.
    ReadAsWaveStream(data, size);
    TFuzzFile file(data, size, ".wav");
    ExerciseBuiltinReader(TBuiltinReader<&WaveReaderDesc>::Class(), file.Path());
    return 0;
}
