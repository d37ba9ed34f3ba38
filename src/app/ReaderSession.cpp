/*
 * Ties the plugin list's contents and teardown to one object's lifetime.
 */
#include "app/ReaderSession.h"

#include "base/FileNames.h"
#include "plugin/KOMRI_Manager.h"
#include "readers/KOMRI_Plugin.h"

TReaderSession::TReaderSession(const std::vector<std::string>& extraLibraries) {
    TKMPluginList& list = PluginList();
    for (const std::string& path : extraLibraries) list.AddPluginFile(AbsolutePath(path));
    InitializeBuiltinReaders();
}

TReaderSession::~TReaderSession() {
    // The built-in readers are finalized first, while the list still exists.
    FinalizeBuiltinReaders();
    DestroyPluginList();
}
