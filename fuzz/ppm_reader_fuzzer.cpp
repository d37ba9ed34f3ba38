// Any bytes as a PPM file, through the PPM reader's entry functions.
#include "FuzzSupport.h"
#include "readers/PPMReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzFile file(data, size, ".ppm");
    ExerciseBuiltinReader(TBuiltinReader<&PPMReaderDesc>::Class(), file.Path());
    return 0;
}
