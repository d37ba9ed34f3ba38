// kmGetPluginFunc fails: unusable for the rest of the run, and unloaded again.
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"funcfail", 3, "Fake funcfail(*.funcfail)|*.funcfail", true, false, false};
