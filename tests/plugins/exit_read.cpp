// Read of frame 5 ends the process with _exit(3).
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"exit_read", InRead, Exit3};
