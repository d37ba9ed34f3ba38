// The built-in "WAVE" reader ("Wave File Reader") for RIFF WAVE files.
#pragma once

#include "readers/KOMRI_Plugin.h"

extern const TBuiltinReaderDesc WaveReaderDesc;
