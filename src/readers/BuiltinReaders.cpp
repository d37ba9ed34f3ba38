// The table of the built-in readers, in registration order. A reader is
// listed here once it exists: "AVI", "VFWAVI", "BMP", "PPM", "WAVE", "DSHOW".
#include "readers/AVIReader.h"
#include "readers/BitmapReader.h"
#include "readers/DirectShowReader.h"
#include "readers/KOMRI_Plugin.h"
#include "readers/PPMReader.h"
#include "readers/VFWAVIReader.h"
#include "readers/WaveReader.h"

std::vector<TKM_PluginClass> BuiltinReaderClasses() {
    return {
        TBuiltinReader<&AVIReaderDesc>::Class(),
        TBuiltinReader<&VFWAVIReaderDesc>::Class(),
        TBuiltinReader<&BitmapReaderDesc>::Class(),
        TBuiltinReader<&PPMReaderDesc>::Class(),
        TBuiltinReader<&WaveReaderDesc>::Class(),
        TBuiltinReader<&DirectShowReaderDesc>::Class(),
    };
}
