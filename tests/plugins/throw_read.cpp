// Read of frame 5 throws an int.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"throw_read", InRead, ThrowInteger};
