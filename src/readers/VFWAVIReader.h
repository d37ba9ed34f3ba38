// The built-in "VFWAVI" reader ("AVI VFW compatibility Reader"): AVI files
// through the AVI-file library, tried after the AVI 2.0 reader.
#pragma once

#include "readers/KOMRI_Plugin.h"

extern const TBuiltinReaderDesc VFWAVIReaderDesc;
