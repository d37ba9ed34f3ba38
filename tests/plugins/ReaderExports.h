// The two exports of a test reader library whose entry functions Open,
// Close, QueryFileInfo, QueryStreamInfo and Read are defined in the including
// file's anonymous namespace; it delivers video and audio.
#pragma once

#include <komri/plugin.h>

#include "ReaderCommon.h"

#define KOMRI_TEST_READER_EXPORTS(description, filter)                                                         \
    extern "C" KOMRI_EXPORT uint32_t kmGetPluginInfo(PluginInfoRecord* info) {                                 \
        return test_readers::FillPluginInfo(info, 1, KM_STREAM_VIDEO | KM_STREAM_AUDIO, description, filter);  \
    }                                                                                                          \
    extern "C" KOMRI_EXPORT uint32_t kmGetPluginFunc(PluginFunctionTable* table) {                             \
        return test_readers::FillFunctionTable(table, Open, Close, QueryFileInfo, QueryStreamInfo, Read);      \
    }
