// Any bytes as a BMP file, through the BMP reader's entry functions.
#include "FuzzSupport.h"
#include "readers/BitmapReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzFile file(data, size, ".bmp");
    ExerciseBuiltinReader(TBuiltinReader<&BitmapReaderDesc>::Class(), file.Path());
    return 0;
}
