// Any bytes as a file for the DirectShow reader, through its entry
// functions: the playback graphs are built, a few frames and some audio are
// taken from their queues, and everything is torn down again.
#include "FuzzSupport.h"
#include "readers/DirectShowReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TFuzzFile file(data, size, ".mpg");
    ExerciseBuiltinReader(TBuiltinReader<&DirectShowReaderDesc>::Class(), file.Path());
    return 0;
}
