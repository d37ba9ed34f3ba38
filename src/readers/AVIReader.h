// The built-in "AVI" reader ("AVI2(OpenDML) File Reader"): AVI and OpenDML
// files through the program's own parser, video through the installed
// codecs, audio through the ACM decoder.
#pragma once

#include "readers/KOMRI_Plugin.h"

extern const TBuiltinReaderDesc AVIReaderDesc;
