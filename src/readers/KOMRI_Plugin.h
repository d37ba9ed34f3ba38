// The built-in readers: their registration table and the conventions that
// every built-in entry function shares (size checks, E_FAIL for every
// failure, no exception leaving an entry point). A reader's header exports
// its TBuiltinReaderDesc and nothing else it need not; its per-file state, a
// class derived from TKMReaderData, stays in its source. TBuiltinReader<Desc>
// makes the entry functions and the TKM_PluginClass.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/Exceptions.h"
#include "platform/RIFF.h"
#include "plugin/KOMRI_Manager.h"

class TACMDecoder;
// The audio record of a stream that a decoder turns into PCM.
void FillAudioInfo(const TACMDecoder& decoder, AudioStreamInfoRecord& info);

// Per-file state of a built-in reader; the handle is its address.
class TKMReaderData {
public:
    virtual ~TKMReaderData() = default;
    // Streams this file offers (KM_STREAM_* bits).
    virtual uint32_t Streams() const = 0;
    // Only called for a stream whose bit is in Streams(); raise on failure.
    virtual void QueryVideoInfo(VideoStreamInfoRecord& info);
    virtual void QueryAudioInfo(AudioStreamInfoRecord& info);
    // Status 0 on success; any failure may also be raised.
    virtual uint32_t ReadVideo(VideoReadRequest& request, const ReadOptionsRecord* options);
    virtual uint32_t ReadAudio(AudioReadRequest& request, const ReadOptionsRecord* options);
};

// Written with designated initializers, every field named.
struct TBuiltinReaderDesc {
    const char* Name;
    int32_t Priority;
    uint32_t StreamTypes;
    const char* Description;
    const char* FileFilter;
    // Opens a file or raises; the result is the per-file state.
    std::unique_ptr<TKMReaderData> (*Open)(const char* fileName);
    bool HasFuncEx;                 // answers kmGetPluginFuncEx
    bool FuncExGivesGetPluginFunc;  // index 0x80000001 answered (the WAVE reader answers 0)
};

namespace builtin_detail {
// Live handles, so that a stale or foreign handle is refused instead of used.
void AddHandle(TKMReaderData* data);
bool RemoveHandle(KMHandle handle);
TKMReaderData* FindHandle(KMHandle handle);

uint32_t GetPluginInfo(const TBuiltinReaderDesc& desc, PluginInfoRecord* info) noexcept;
uint32_t GetPluginFunc(PluginFunctionTable* table, KMOpenFunc open, KMCloseFunc close, KMQueryFileInfoFunc qfi,
                       KMQueryStreamInfoFunc qsi, KMReadFunc read) noexcept;
uint32_t Open(const TBuiltinReaderDesc& desc, const char* fileName, KMHandle* handle) noexcept;
uint32_t Close(KMHandle handle) noexcept;
uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) noexcept;
uint32_t QueryStreamInfo(KMHandle handle, uint32_t streamType, void* info) noexcept;
uint32_t Read(KMHandle handle, uint32_t streamType, void* request, const ReadOptionsRecord* options) noexcept;
}  // namespace builtin_detail

template <const TBuiltinReaderDesc* Desc>
struct TBuiltinReader {
    static uint32_t GetPluginInfo(PluginInfoRecord* info) { return builtin_detail::GetPluginInfo(*Desc, info); }
    static uint32_t GetPluginFunc(PluginFunctionTable* table) {
        return builtin_detail::GetPluginFunc(table, &Open, &Close, &QueryFileInfo, &QueryStreamInfo, &Read);
    }
    static uint32_t Open(const char* fileName, KMHandle* handle) { return builtin_detail::Open(*Desc, fileName, handle); }
    static uint32_t Close(KMHandle handle) { return builtin_detail::Close(handle); }
    static uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) { return builtin_detail::QueryFileInfo(handle, info); }
    static uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
        return builtin_detail::QueryStreamInfo(handle, type, info);
    }
    static uint32_t Read(KMHandle handle, uint32_t type, void* request) {
        return builtin_detail::Read(handle, type, request, nullptr);
    }
    static uint32_t ReadEx(KMHandle handle, uint32_t type, void* request, const ReadOptionsRecord* options) {
        return builtin_detail::Read(handle, type, request, options);
    }
    static void* GetPluginFuncEx(uint32_t index) {
        switch (index) {
            case KM_FUNC_GETPLUGININFO: return reinterpret_cast<void*>(&GetPluginInfo);
            case KM_FUNC_GETPLUGINFUNC:
                return Desc->FuncExGivesGetPluginFunc ? reinterpret_cast<void*>(&GetPluginFunc) : nullptr;
            case KM_FUNC_OPEN: return reinterpret_cast<void*>(&Open);
            case KM_FUNC_CLOSE: return reinterpret_cast<void*>(&Close);
            case KM_FUNC_QUERYFILEINFO: return reinterpret_cast<void*>(&QueryFileInfo);
            case KM_FUNC_QUERYSTREAMINFO: return reinterpret_cast<void*>(&QueryStreamInfo);
            case KM_FUNC_READ: return reinterpret_cast<void*>(&Read);
            case KM_FUNC_READEX: return reinterpret_cast<void*>(&ReadEx);
            default: return nullptr;
        }
    }
    static TKM_PluginClass Class() {
        return TKM_PluginClass{
            .GetPluginInfo = &GetPluginInfo,
            .GetPluginFunc = &GetPluginFunc,
            .GetPluginFuncEx = Desc->HasFuncEx ? &GetPluginFuncEx : nullptr,
            .Disabled = 0,
            .Priority = Desc->Priority,
            .Name = Desc->Name,
        };
    }
};

// The registration records of the built-in readers, in registration order.
std::vector<TKM_PluginClass> BuiltinReaderClasses();
// Start-up and shut-down of the built-in readers (a nesting counter makes a
// second call do nothing); registration uses the process-wide list.
void InitializeBuiltinReaders();
void FinalizeBuiltinReaders();
// The same against an explicit list (tests).
void RegisterBuiltinReaders(TKMPluginList& list);
void UnregisterBuiltinReaders(TKMPluginList& list);
