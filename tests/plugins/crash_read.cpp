// A segfault in Read of frame 5.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"crash_read", InRead, Crash};
