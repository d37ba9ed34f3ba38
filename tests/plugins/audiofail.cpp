// QueryStreamInfo fails for audio after video succeeded: the handle is still closed.
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"audiofail", 3, "Fake audiofail(*.audiofail)|*.audiofail", false, false, true};
