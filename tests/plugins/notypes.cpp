// StreamTypes 0: loads without error but is never wanted for any stream.
#include "FakeReader.h"

const TFakeConfig FakeConfig = {"notypes", 0, "Fake notypes(*.notypes)|*.notypes", false, false, false};
