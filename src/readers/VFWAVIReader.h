// The "AVI VFW compatibility Reader": AVI files through the AVI-file library,
// tried after the AVI 2.0 reader.
#pragma once

#include "plugin/KOMRI_Manager.h"

// Its registration record for the built-in reader table.
TKM_PluginClass VFWAVIReaderClass();
