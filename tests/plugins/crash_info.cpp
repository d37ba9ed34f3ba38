// A segfault in kmGetPluginInfo.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"crash_info", InGetPluginInfo, Crash};
