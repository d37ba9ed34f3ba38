// Fixtures of the plug-in manager tests: a sandbox with its own plug-in
// folder, registry store and call log, and built-in-style test readers that
// write to the same log as the test libraries of tests/plugins.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Registry.h"
#include "plugin/KOMRI_Manager.h"
#include "plugins/ReaderCommon.h"
#include "readers/KOMRI_Plugin.h"
#include "support/ReaderHosts.h"
#include "support/TestSupport.h"

inline constexpr const char* PluginLogVariable = "KOMRI_TEST_PLUGIN_LOG";

// Appends "name event" to the call log, as the test libraries do.
inline void AppendPluginLog(const std::string& name, const std::string& event) {
    test_readers::AppendToCallLog((name + " " + event).c_str());
}

// Loaded in this process, or in one of its reader hosts.
inline bool IsLibraryLoaded(const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr || ChildReaderHostHasLoaded(path);
}

class TPluginSandbox {
public:
    TPluginSandbox() : FFolder(FDir.File("plugins") + "/"), FRegistry(FDir.File("registry.ini")) {
        std::filesystem::create_directory(FFolder);
        setenv(PluginLogVariable, FDir.File("calls.log").c_str(), 1);
    }
    ~TPluginSandbox() { unsetenv(PluginLogVariable); }

    const std::string& Folder() const { return FFolder; }
    const std::string& Registry() const { return FRegistry; }

    // Copies a test library (tests/plugins/NAME.cpp) into the plug-in folder.
    std::string AddLibrary(const std::string& name) { return CopyInto(FFolder, TestLibrary(name)); }
    static std::string TestLibrary(const std::string& name) {
        return std::string(KOMRI_TEST_PLUGIN_DIR) + "/" + name + ".kmp";
    }
    std::string AddTestPattern() { return CopyInto(FFolder, KOMRI_TESTPATTERN_KMP); }

    // Adds a text value under the plug-in key of the registry store.
    void RegisterValue(const std::string& name, const std::string& path) {
        TRegistryStore(FRegistry).WriteString("Software\\KMPlugin", name, path);
    }

    // A data file in the sandbox (not in the plug-in folder).
    std::string DataFile(const std::string& name, const std::string& text) {
        std::string path = FDir.File(name);
        WriteFileText(path, text);
        return path;
    }
    std::string SubFolder(const std::string& name) {
        std::string path = FDir.File(name) + "/";
        std::filesystem::create_directories(path);
        return path;
    }

    std::unique_ptr<TKMPluginList> MakeList() { return std::make_unique<TKMPluginList>(FRegistry, FFolder); }

    // Every line of the call log.
    std::vector<std::string> Log() const {
        std::vector<std::string> lines;
        std::ifstream in(FDir.File("calls.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The events of one reader, without its name.
    std::vector<std::string> LogOf(const std::string& name) const {
        std::vector<std::string> events;
        for (const std::string& line : Log())
            if (line.rfind(name + " ", 0) == 0) events.push_back(line.substr(name.size() + 1));
        return events;
    }
    // The readers that were asked to open a file, in order.
    std::vector<std::string> OpenAttempts() const {
        std::vector<std::string> names;
        for (const std::string& line : Log()) {
            std::istringstream words(line);
            std::string name, event;
            words >> name >> event;
            if (event == "open") names.push_back(name);
        }
        return names;
    }
    void ClearLog() { std::filesystem::remove(FDir.File("calls.log")); }

private:
    static std::string CopyInto(const std::string& folder, const std::string& library) {
        std::string target = folder + ExtractFileNameOf(library);
        std::filesystem::copy_file(library, target, std::filesystem::copy_options::overwrite_existing);
        return target;
    }
    static std::string ExtractFileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    TTempDir FDir;
    std::string FFolder;
    std::string FRegistry;
};

// ---------------------------------------------------------------------------
// Built-in-style test readers. A reader opens a file whose text holds its Name
// as a word ("NAME:audio" opens it with the audio stream only) and logs every
// open, close, stream query and read.

class TTestReaderData : public TKMReaderData {
public:
    TTestReaderData(std::string name, uint32_t streams) : FName(std::move(name)), FStreams(streams) {}
    ~TTestReaderData() override { AppendPluginLog(FName, "close"); }
    uint32_t Streams() const override { return FStreams; }
    void QueryVideoInfo(VideoStreamInfoRecord& info) override {
        AppendPluginLog(FName, "qsi 1");
        test_readers::SetVideoInfo(info, 7, 30000, 8, 6, 1001);
    }
    void QueryAudioInfo(AudioStreamInfoRecord& info) override {
        AppendPluginLog(FName, "qsi 2");
        test_readers::SetAudioInfo(info, 100, 8000, 1, 16);
    }
    uint32_t ReadVideo(VideoReadRequest& request, const ReadOptionsRecord* options) override {
        AppendPluginLog(FName, options ? "readex 1" : "read 1");
        if (request.FrameNumber == ThrowingFrame) throw ETempError("test failure");
        return 0;
    }
    uint32_t ReadAudio(AudioReadRequest& request, const ReadOptionsRecord* options) override {
        AppendPluginLog(FName, options ? "readex 2" : "read 2");
        request.SamplesRead = 0;
        return 0;
    }
    // Reading this frame raises inside the reader.
    static constexpr uint64_t ThrowingFrame = 666;

private:
    std::string FName;
    uint32_t FStreams;
};

template <const TBuiltinReaderDesc* Desc>
std::unique_ptr<TKMReaderData> OpenTestReader(const char* fileName) {
    std::string base = fileName;
    base = base.substr(base.rfind('/') + 1);
    std::ifstream in(fileName);
    for (std::string word; in >> word;) {
        if (word == Desc->Name) {
            AppendPluginLog(Desc->Name, "open " + base + " ok");
            return std::make_unique<TTestReaderData>(Desc->Name, Desc->StreamTypes);
        }
        if (word == std::string(Desc->Name) + ":audio") {
            AppendPluginLog(Desc->Name, "open " + base + " ok");
            return std::make_unique<TTestReaderData>(Desc->Name, KM_STREAM_AUDIO);
        }
    }
    AppendPluginLog(Desc->Name, "open " + base + " refused");
    throw ETempError("not mine");
}

// Declares a test reader description NAME_Desc and its record type NAME_Reader.
#define KOMRI_TEST_READER(id, priority, streams, description, filter, funcex) \
    extern const TBuiltinReaderDesc id##_Desc;                                \
    const TBuiltinReaderDesc id##_Desc = {                                    \
        .Name = #id,                                                          \
        .Priority = priority,                                                 \
        .StreamTypes = streams,                                               \
        .Description = description,                                           \
        .FileFilter = filter,                                                 \
        .Open = &OpenTestReader<&id##_Desc>,                                  \
        .HasFuncEx = funcex,                                                  \
        .FuncExGivesGetPluginFunc = funcex,                                   \
    };                                                                        \
    using id##_Reader = TBuiltinReader<&id##_Desc>;
