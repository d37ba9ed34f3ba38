// A segfault in Open.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"crash_open", InOpen, Crash};
