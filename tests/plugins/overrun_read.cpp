// Read of frame 5 writes rows far past its buffer.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"overrun_read", InRead, Overrun};
