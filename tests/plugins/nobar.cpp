// A FileFilter without "|": no extensions, tried only in the second pass.
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"nobar", 3, "Fake nobar without bar", false, false, false};
