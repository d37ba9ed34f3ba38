// Read of frame 5 never returns and uses no processor time.
#include "Misbehaving.h"

const TMisbehavingConfig MisbehavingConfig = {"hang_read", InRead, SleepForever};
