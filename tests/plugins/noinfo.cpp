// A library without kmGetPluginInfo: unusable.
#define FAKE_NO_GETINFO
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"noinfo", 3, "Fake noinfo(*.noinfo)|*.noinfo", false, false, false};
