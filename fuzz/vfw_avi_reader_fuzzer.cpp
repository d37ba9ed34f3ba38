// Any bytes as a file for the AVI reader over the AVI-file library, through
// its entry functions: open, stream information, a few frames and some
// audio, close.
#include "FuzzSupport.h"
#include "readers/VFWAVIReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzFile file(data, size, ".avi");
    ExerciseBuiltinReader(TBuiltinReader<&VFWAVIReaderDesc>::Class(), file.Path());
    return 0;
}
