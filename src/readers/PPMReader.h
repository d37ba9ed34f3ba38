// The built-in "PPM" reader ("PPM File Reader"): a numbered sequence of
// binary PPM ("P6") files as video. Each file's maximum value decides its
// sample size (one byte up to 255, two bytes big-endian above) and scales its
// samples to 0..255. Other kinds of PNM file (P3 text, P5 grey, ...) are not
// opened.
#pragma once

#include "readers/KOMRI_Plugin.h"

extern const TBuiltinReaderDesc PPMReaderDesc;
