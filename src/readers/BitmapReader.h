// The built-in "BMP" reader ("Bitmap File Reader"): a numbered sequence of
// BMP files as video.
#pragma once

#include "readers/KOMRI_Plugin.h"

extern const TBuiltinReaderDesc BitmapReaderDesc;
