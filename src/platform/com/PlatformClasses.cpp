// The classes of the platform's own stand-ins, by class identifier.
#include "platform/com/Com.h"
#include "platform/graph/DShow.h"
#include "platform/graph/FilterGraph.h"

std::vector<TComClass> PlatformClasses() { return {{CLSID_FilterGraph, &CreateFilterGraph}}; }
