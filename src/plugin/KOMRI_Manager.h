// The plug-in manager: the process-wide list of readers (external *.kmp
// libraries and the built-in readers), counted loading, the search order,
// opening a file with the first reader that accepts it, and the open-dialog
// filter; TKMFile is one input opened through one reader.
#pragma once

#include <komri/plugin.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/Exceptions.h"
#include "base/Messages.h"
#include "base/System.h"
#include "plugin/ReaderHost.h"

// Registration record of a built-in reader.
struct TKM_PluginClass {
    KMGetPluginInfoFunc GetPluginInfo;
    KMGetPluginFuncFunc GetPluginFunc;
    KMGetPluginFuncExFunc GetPluginFuncEx;  // or null
    uint8_t Disabled;                       // 1: registered but never used
    int32_t Priority;                       // higher is tried first
    const char* Name;
};

// Texts of the plug-in manager.
inline constexpr const char* SKMCannotLoad = KOMRI_TEXT("プラグイン %s を読み込めません");
inline constexpr const char* SKMPluginError = "KOMRI Plugin Error (%s)";
inline constexpr const char* SKMNoInformation = KOMRI_TEXT("プラグインの情報を取得できません");
inline constexpr const char* SKMCannotOpen = SFOpenError;  // the same text as the file streams
inline constexpr const char* SKMFileInformation = KOMRI_TEXT("ファイルの情報を取得できません");
inline constexpr const char* SKMStreamInformation = KOMRI_TEXT("ストリームの情報を取得できません");
inline constexpr const char* SKMAllFilesFilter = "All Files(*.*)|*.*";
// The reason a pipe, device or socket is not opened.
inline constexpr const char* SKMNotRegularFile = KOMRI_TEXT("通常のファイルではありません");

// With this set to 1 the reader libraries are loaded into the program itself
// (for debugging a reader); otherwise each runs in a komri-reader-host.
inline constexpr const char* ReadersInProcessVariable = "KOMRI_READERS_IN_PROCESS";

class TKMPluginList;
class TKMFile;

// Where a reader library was found.
enum class TKMPluginOrigin {
    Builtin,          // a built-in reader: no library
    Registry,         // a value of the registry key
    ProgramFolder,    // the program's own folder
    UserFolder,       // ~/.local/lib/komri/readers
    InstalledFolder,  // <libdir>/komri/readers of the installed program
    Added,            // given by the caller (komri-convert --plugin)
};

// A folder searched for "*.kmp" at discovery, with its trailing "/".
struct TKMSearchFolder {
    std::string Path;
    TKMPluginOrigin Origin;
};

// The folders an installed program searches after the registry values, in
// this order: its own folder, the user's readers folder (when HOME is set)
// and the installed readers folder beside its own (../lib/komri/readers
// from the program's folder, as the build installs it).
std::vector<TKMSearchFolder> DefaultSearchFolders();

class TKMPluginListItem {
public:
    TKMPluginListItem(TKMPluginList& list, bool isExternal);
    ~TKMPluginListItem();
    TKMPluginListItem(const TKMPluginListItem&) = delete;
    TKMPluginListItem& operator=(const TKMPluginListItem&) = delete;

    void Acquire();
    void Release();
    bool EnsureInfo();
    bool IsUsable();
    PluginInfoRecord GetInfo();
    const std::vector<std::string>& Extensions();
    void SetPriority(int32_t priority);

    // The library is loaded: in the program, or in a host that still runs.
    bool IsLoaded() const;
    // The reader's function table is held (in the program or in the host).
    bool HasTable() const;
    // The reader offers kmGetPluginFuncEx (or its built-in counterpart).
    bool HasReadExLookup() const;

    TKMPluginList& List;
    const bool IsExternal;
    bool InfoValid = false;
    bool InfoTried = false;
    std::string InfoError;  // why the information could not be obtained (for listings)
    bool Enabled = true;
    HMODULE Module = nullptr;
    std::string LibraryPath;
    TKMPluginOrigin Origin = TKMPluginOrigin::Builtin;
    int32_t RefCount = 0;
    PluginInfoRecord Info{};
    PluginFunctionTable Functions{};
    KMGetPluginFuncExFunc ReadExLookup = nullptr;
    // The host process of an external library while it is loaded there;
    // Functions and ReadExLookup then stay zero (the table lives in the host).
    std::shared_ptr<TReaderHost> Host;
    TKM_PluginClass BuiltinClass{};
    std::vector<std::string> ExtensionList;
    int32_t Priority = 0;
    std::string Name;

private:
    void LoadInProcess();
    void LoadHosted();
    // Frees the library or ends its host, and forgets the table; the count stays.
    void Unload();
};

class TKMPluginList {
public:
    // Discovery from the user's registry store and DefaultSearchFolders().
    TKMPluginList();
    // Discovery from an explicit registry store and plug-in folder (with its
    // trailing "/") taken as the program's folder; an empty path or folder is
    // not searched.
    TKMPluginList(std::string registryPath, std::string pluginFolder);
    // Discovery from an explicit registry store and folders, searched in order.
    TKMPluginList(std::string registryPath, std::vector<TKMSearchFolder> folders);
    ~TKMPluginList();
    TKMPluginList(const TKMPluginList&) = delete;
    TKMPluginList& operator=(const TKMPluginList&) = delete;

    void Discover();
    void AddPluginFile(const std::string& path, TKMPluginOrigin origin = TKMPluginOrigin::Added);
    void RegisterBuiltin(const TKM_PluginClass& record);
    void UnregisterBuiltin(const TKM_PluginClass& record);

    int Count() const { return static_cast<int>(FItems.size()); }
    TKMPluginListItem& Items(int index) { return *FItems.at(static_cast<size_t>(index)); }
    TKMPluginListItem& SortedItems(int index);

    // Opens with the first reader that accepts the file; the caller holds the
    // result. A name that is already open gives the same object.
    std::shared_ptr<TKMFile> OpenFile(const std::string& fileName, uint32_t streamMask);
    // The same search, always giving an object of its own that no other open
    // shares (for readers on other threads, and reads that nest).
    std::shared_ptr<TKMFile> OpenNewFile(const std::string& fileName, uint32_t streamMask);
    // format holds two "%s": both are replaced by the joined patterns.
    std::string BuildFilter(uint32_t streamMask, const std::string& format, const std::string& extra);

    const std::vector<TKMFile*>& OpenFiles() const { return FOpenFiles; }
    bool NeedsSort() const { return FNeedsSort; }
    // Libraries are loaded into the program (KOMRI_READERS_IN_PROCESS=1 when the list was made).
    bool ReadersInProcess() const { return FReadersInProcess; }
    // Called while a hosted reader's answer is awaited; true gives the call up.
    // Returns the one it replaces.
    TReaderHost::TWaiter SetCallWaiter(TReaderHost::TWaiter waiter);

private:
    friend class TKMPluginListItem;
    friend class TKMFile;
    std::shared_ptr<TKMFile> OpenWithReaders(const std::string& name, uint32_t streamMask);
    void AddItem(std::unique_ptr<TKMPluginListItem> item);
    void DestroyItem(size_t index);
    void Sort();
    static int CompareItems(TKMPluginListItem& a, TKMPluginListItem& b);

    std::vector<std::unique_ptr<TKMPluginListItem>> FItems;
    std::vector<TKMPluginListItem*> FSortedItems;
    std::vector<TKMFile*> FOpenFiles;
    std::unordered_set<std::string> FLibraryPaths;  // of the external entries, as FileNameKey gives them
    bool FNeedsSort = false;
    std::string FRegistryPath;
    std::vector<TKMSearchFolder> FFolders;
    // Opening and closing files may happen on several threads.
    std::recursive_mutex FLock;
    bool FReadersInProcess = false;
    TReaderHost::TWaiter FCallWaiter;
};

// Sets the list's call waiter for the scope's lifetime. The waiter serves
// the user interface, so it runs only for calls made on the thread that set
// it; a reader's own threads (a reference frame's input, read ahead) just wait.
class TKMCallWaiterScope {
public:
    TKMCallWaiterScope(TKMPluginList& list, TReaderHost::TWaiter waiter)
        : FList(list), FPrevious(list.SetCallWaiter(OnThisThread(std::move(waiter)))) {}
    ~TKMCallWaiterScope() { FList.SetCallWaiter(std::move(FPrevious)); }
    TKMCallWaiterScope(const TKMCallWaiterScope&) = delete;
    TKMCallWaiterScope& operator=(const TKMCallWaiterScope&) = delete;

private:
    static TReaderHost::TWaiter OnThisThread(TReaderHost::TWaiter waiter) {
        return [waiter = std::move(waiter), owner = std::this_thread::get_id()] {
            return std::this_thread::get_id() == owner && waiter && waiter();
        };
    }

    TKMPluginList& FList;
    TReaderHost::TWaiter FPrevious;
};

// The process-wide list, created (and discovering) on the first call.
TKMPluginList& PluginList();
// Destroys the process-wide list (program end); a later PluginList() creates a new one.
void DestroyPluginList();

class TKMFile : public std::enable_shared_from_this<TKMFile> {
public:
    // Opens fileName with plugin; raises EKMFileError or the acquire errors.
    TKMFile(TKMPluginListItem& plugin, TKMPluginList& list, const std::string& fileName);
    ~TKMFile();
    TKMFile(const TKMFile&) = delete;
    TKMFile& operator=(const TKMFile&) = delete;

    // One read; returns the reader's status (0 = success).
    uint32_t ReadData(uint32_t streamType, void* request, const ReadOptionsRecord* options);
    // One frame for a caller whose rows are a bitmap's (pitch apart, rounded
    // to 32 bits), topRow the top row of its own: image is where the frame's
    // lowest row byte now is. That is the caller's bitmap, or for a reader in
    // its host the shared memory the reader wrote, readable until the next
    // read: a frame then costs no copy. Returns the reader's status.
    uint32_t ReadFrameInPlace(uint64_t frame, uint8_t* topRow, int32_t pitch, const uint8_t*& image);
    // Why the reader can no longer serve this file (it crashed, ended, threw
    // or hung; empty when it did not). CheckReader raises EKMReaderFault with it.
    std::string ReaderFault() const;
    void CheckReader() const;

    const std::string& FileName() const { return FFileName; }
    const FileInfoRecord& FileInfo() const { return FFileInfo; }
    const VideoStreamInfoRecord& VideoInfo() const { return FVideoInfo; }
    const AudioStreamInfoRecord& AudioInfo() const { return FAudioInfo; }
    TKMPluginListItem& Plugin() const { return FPlugin; }

private:
    friend class TKMPluginList;
    void TearDown() noexcept;
    uint32_t CallOpen();
    uint32_t CallQueryFileInfo();
    uint32_t CallQueryStreamInfo(uint32_t streamType, void* info);
    void CallClose(KMHandle handle) noexcept;

    std::string FFileName;
    TKMPluginListItem& FPlugin;
    TKMPluginList& FList;
    bool FAcquired = false;
    PluginFunctionTable FFunctions{};
    KMGetPluginFuncExFunc FReadExLookup = nullptr;
    std::shared_ptr<TReaderHost> FHost;  // the reader's host, for a hosted library
    std::string FFault;                  // the host's fault, kept when the file is closed
    KMHandle FHandle = 0;
    FileInfoRecord FFileInfo{};
    VideoStreamInfoRecord FVideoInfo{};
    AudioStreamInfoRecord FAudioInfo{};
    bool FListed = false;
    bool FShared = true;  // found again by OpenFile
};
