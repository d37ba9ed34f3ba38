// A well-behaved reader without kmGetPluginFuncEx: fully usable, every read goes through Read.
#define FAKE_NO_FUNCEX
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"noex", 3, "Fake noex(*.noex)|*.noex", false, false, false};
