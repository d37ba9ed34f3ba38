// Open returns 0 but leaves the handle at 0: a failed open, Close is not called.
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"zerohandle", 3, "Fake zerohandle(*.zerohandle)|*.zerohandle", false, true, false};
