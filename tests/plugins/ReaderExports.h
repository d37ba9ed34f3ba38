// The two exports of a test reader library whose entry functions Open,
// Close, QueryFileInfo, QueryStreamInfo and Read are defined in the including
// file's anonymous namespace; it delivers video and audio.
#pragma once

#include <komri/plugin.h>

#include <cstdio>

#define KOMRI_TEST_READER_EXPORTS(description, filter)                                             \
    extern "C" KOMRI_EXPORT uint32_t kmGetPluginInfo(PluginInfoRecord* info) {                        \
        if (!info || info->Size != sizeof *info) return KM_E_FAIL;                                 \
        info->APIVersion = 1;                                                                      \
        info->PluginVersion = 1;                                                                   \
        info->StreamTypes = KM_STREAM_VIDEO | KM_STREAM_AUDIO;                                     \
        std::snprintf(info->Description, sizeof info->Description, "%s", description);             \
        std::snprintf(info->FileFilter, sizeof info->FileFilter, "%s", filter);                    \
        return 0;                                                                                  \
    }                                                                                              \
    extern "C" KOMRI_EXPORT uint32_t kmGetPluginFunc(PluginFunctionTable* table) {                    \
        if (!table || table->Size != sizeof *table) return KM_E_FAIL;                              \
        table->Open = Open;                                                                        \
        table->Close = Close;                                                                      \
        table->QueryFileInfo = QueryFileInfo;                                                      \
        table->QueryStreamInfo = QueryStreamInfo;                                                  \
        table->Read = Read;                                                                        \
        return 0;                                                                                  \
    }
