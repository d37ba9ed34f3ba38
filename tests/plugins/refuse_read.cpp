// Read of frame 5 answers KM_E_FAIL without writing: a failed read, not a fault.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"refuse_read", InRead, Refuse};
