// Read of frame 5 works for a second before it answers.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"busy_read", InRead, WorkLong};
