// A well-behaved reader with kmGetPluginFuncEx (ReadEx at index 7).
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"withex", 3, "Fake withex(*.withex)|*.withex", false, false, false};
