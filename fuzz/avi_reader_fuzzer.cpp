// Any bytes as a file for the AVI 2.0 reader, through its entry functions:
// open, stream information, a few frames and some audio, close.
#include "FuzzSupport.h"
#include "readers/AVIReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzFile file(data, size, ".avi");
    ExerciseBuiltinReader(TBuiltinReader<&AVIReaderDesc>::Class(), file.Path());
    return 0;
}
