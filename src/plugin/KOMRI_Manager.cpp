#include "plugin/KOMRI_Manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "base/FileNames.h"
#include "base/Format.h"
#include "base/Messages.h"
#include "base/Registry.h"

namespace {

constexpr const char* KMPluginKey = "Software\\KMPlugin";

// Reader folders below the home folder and beside the installed program.
constexpr const char* UserReadersFolder = ".local/lib/komri/readers";
#ifdef KOMRI_INSTALLED_READERS_FOLDER
constexpr const char* InstalledReadersFolder = KOMRI_INSTALLED_READERS_FOLDER;
#else
constexpr const char* InstalledReadersFolder = "../lib/komri/readers";
#endif

// Runs body and gives its result; whatever it raises is handed to failed
// (null for an exception that is not a std::exception) and answered with
// fallback. A reader's failure answers no: it never leaves the list.
template <class T, class TBody, class TFailed>
T WithFallback(T fallback, TBody&& body, TFailed&& failed) {
    try {
        return body();
    } catch (const std::exception& e) {
        failed(&e);
    } catch (...) {
        failed(nullptr);
    }
    return fallback;
}

template <class T, class TBody>
T WithFallback(T fallback, TBody&& body) {
    return WithFallback(fallback, std::forward<TBody>(body), [](const std::exception*) {});
}

// Work whose failure changes nothing.
template <class TBody>
void IgnoreFailure(TBody&& body) {
    WithFallback(false, [&] {
        body();
        return true;
    });
}

// Text of a fixed-size record field: up to the first NUL or the end.
std::string FieldText(const char* field, size_t capacity) { return std::string(field, strnlen(field, capacity)); }

// Case-insensitive match of "*.kmp".
bool MatchesKmp(const char* name) {
    size_t n = std::strlen(name);
    return n >= 4 && CompareText(std::string_view(name + n - 4, 4), ".kmp") == 0;
}

// Equal for two names exactly when SameFileName says they are.
std::string FileNameKey(const std::string& path) {
    std::string key = path;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

bool IsWild(const std::string& piece) {
    std::string ext = ExtractFileExt(piece);
    return ext.empty() || ext == ".*";
}

}  // namespace

// ---------------------------------------------------------------------------
// TKMPluginListItem

TKMPluginListItem::TKMPluginListItem(TKMPluginList& list, bool isExternal) : List(list), IsExternal(isExternal) {}

TKMPluginListItem::~TKMPluginListItem() { Unload(); }

bool TKMPluginListItem::IsLoaded() const { return Module != nullptr || (Host && Host->Alive()); }

bool TKMPluginListItem::HasTable() const {
    if (Host) return Host->Alive() && Host->HasTable();
    return Functions.Open || Functions.Close || Functions.QueryFileInfo || Functions.QueryStreamInfo || Functions.Read;
}

bool TKMPluginListItem::HasReadExLookup() const {
    if (Host) return Host->Alive() && Host->HasFuncEx();
    return ReadExLookup != nullptr;
}

void TKMPluginListItem::LoadInProcess() {
    Module = LoadLibraryA(LibraryPath.c_str());
    if (!Module) throw EKMFileError(Format(Tr(SKMCannotLoad), LibraryPath.c_str()));
    Info.Size = sizeof(PluginInfoRecord);
    auto getInfo = reinterpret_cast<KMGetPluginInfoFunc>(GetProcAddress(Module, KM_EXPORT_GETPLUGININFO));
    if (!getInfo || getInfo(&Info) != 0) throw EKMFileError(Format(SKMPluginError, "kmGetPluginInfo)"));
    Functions.Size = sizeof(PluginFunctionTable);
    auto getFunc = reinterpret_cast<KMGetPluginFuncFunc>(GetProcAddress(Module, KM_EXPORT_GETPLUGINFUNC));
    if (!getFunc || getFunc(&Functions) != 0) throw EKMFileError(Format(SKMPluginError, "kmGetPluginFunc)"));
    ReadExLookup = reinterpret_cast<KMGetPluginFuncExFunc>(GetProcAddress(Module, KM_EXPORT_GETPLUGINFUNCEX));
}

void TKMPluginListItem::LoadHosted() {
    // A host that failed is gone already; files that still hold it only get failures from it.
    Host = TReaderHost::Start(LibraryPath, Format(Tr(SKMCannotLoad), LibraryPath.c_str()), &List.FCallWaiter);
    // A library that failed on its own (crashed, hung) is named with its fault.
    auto fail = [this](const char* function) {
        if (!Host->FaultText().empty()) throw EKMReaderFault(Host->FaultText());
        throw EKMFileError(Format(SKMPluginError, function));
    };
    Info.Size = sizeof(PluginInfoRecord);
    if (Host->GetPluginInfo(Info) != 0) fail("kmGetPluginInfo)");
    if (Host->GetPluginFunc(sizeof(PluginFunctionTable)) != 0) fail("kmGetPluginFunc)");
}

void TKMPluginListItem::Unload() {
    if (Module) {
        FreeLibrary(Module);
        Module = nullptr;
    }
    // The last holder of the host ends it, which unloads the library there.
    Host.reset();
    std::memset(&Functions, 0, sizeof Functions);
    ReadExLookup = nullptr;
}

void TKMPluginListItem::Acquire() {
    if (IsExternal) {
        if (!IsLoaded()) {
            try {
                if (List.FReadersInProcess)
                    LoadInProcess();
                else
                    LoadHosted();
            } catch (...) {
                // Files that still hold the library keep their count.
                Unload();
                throw;
            }
        }
    } else if (RefCount == 0) {
        Info.Size = sizeof(PluginInfoRecord);
        if (!BuiltinClass.GetPluginInfo || BuiltinClass.GetPluginInfo(&Info) != 0)
            throw EKMFileError(Format(SKMPluginError, "kmGetPluginInfo)"));
        Functions.Size = sizeof(PluginFunctionTable);
        if (!BuiltinClass.GetPluginFunc || BuiltinClass.GetPluginFunc(&Functions) != 0) {
            // A half-filled table must not stay behind while nothing is acquired.
            std::memset(&Functions, 0, sizeof Functions);
            throw EKMFileError(Format(SKMPluginError, "kmGetPluginFunc)"));
        }
        ReadExLookup = BuiltinClass.GetPluginFuncEx;
    }
    ++RefCount;
    if (ExtensionList.empty()) {
        // Every piece after a "|", up to the next "|" or the end.
        std::string filter = FieldText(Info.FileFilter, sizeof Info.FileFilter);
        size_t bar = filter.find('|');
        while (bar != std::string::npos) {
            size_t next = filter.find('|', bar + 1);
            ExtensionList.push_back(filter.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1));
            bar = next;
        }
    }
}

void TKMPluginListItem::Release() {
    if (--RefCount > 0) return;
    RefCount = 0;
    Unload();
}

bool TKMPluginListItem::EnsureInfo() {
    if (!InfoTried) {
        InfoTried = true;
        InfoValid = WithFallback(
            false,
            [&] {
                Acquire();
                Release();
                return true;
            },
            [&](const std::exception* e) {
                const auto* own = dynamic_cast<const Exception*>(e);
                InfoError = own ? own->Message() : Tr(SKMNoInformation);
            });
    }
    return InfoValid;
}

bool TKMPluginListItem::IsUsable() { return EnsureInfo() && Enabled; }

PluginInfoRecord TKMPluginListItem::GetInfo() {
    if (!EnsureInfo()) throw EKMFileError(Tr(SKMNoInformation));
    if (Info.Size == 0) {
        IgnoreFailure([&] {
            Acquire();
            Release();
        });
    }
    return Info;
}

const std::vector<std::string>& TKMPluginListItem::Extensions() {
    if (!EnsureInfo()) throw EKMFileError(Tr(SKMNoInformation));
    return ExtensionList;
}

void TKMPluginListItem::SetPriority(int32_t priority) {
    Priority = priority;
    List.FNeedsSort = true;
}

// ---------------------------------------------------------------------------
// TKMPluginList

namespace {
// Normalised with its trailing "/", so listings show /usr/lib/... rather than /usr/bin/../lib/...
std::string FolderPath(const std::string& path) {
    std::string folder = std::filesystem::path(path).lexically_normal().string();
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}
}  // namespace

std::vector<TKMSearchFolder> DefaultSearchFolders() {
    const std::string program = ProgramFolder();
    std::vector<TKMSearchFolder> folders{{program, TKMPluginOrigin::ProgramFolder}};
    if (const char* home = std::getenv("HOME"); home && *home)
        folders.push_back({FolderPath(std::string(home) + "/" + UserReadersFolder), TKMPluginOrigin::UserFolder});
    folders.push_back({FolderPath(program + InstalledReadersFolder), TKMPluginOrigin::InstalledFolder});
    return folders;
}

TKMPluginList::TKMPluginList() : TKMPluginList(TRegistryStore::DefaultPath(), DefaultSearchFolders()) {}

TKMPluginList::TKMPluginList(std::string registryPath, std::string pluginFolder)
    : TKMPluginList(std::move(registryPath),
                    std::vector<TKMSearchFolder>{{std::move(pluginFolder), TKMPluginOrigin::ProgramFolder}}) {}

TKMPluginList::TKMPluginList(std::string registryPath, std::vector<TKMSearchFolder> folders)
    : FRegistryPath(std::move(registryPath)), FFolders(std::move(folders)) {
    const char* inProcess = std::getenv(ReadersInProcessVariable);
    FReadersInProcess = inProcess && std::strcmp(inProcess, "1") == 0;
    Discover();
}

TReaderHost::TWaiter TKMPluginList::SetCallWaiter(TReaderHost::TWaiter waiter) {
    std::swap(FCallWaiter, waiter);
    return waiter;
}

TKMPluginList::~TKMPluginList() {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    while (!FOpenFiles.empty()) {
        TKMFile* f = FOpenFiles.back();
        FOpenFiles.pop_back();
        // The file's holders may still reference it; it is closed here and forgets the list.
        f->TearDown();
    }
    while (!FItems.empty()) DestroyItem(FItems.size() - 1);
}

void TKMPluginList::Discover() {
    // An empty registry path or folder is not searched (an explicit list of none).
    if (!FRegistryPath.empty()) {
        try {
            TRegistryStore store(FRegistryPath);
            if (store.OpenKey(KMPluginKey, true)) {
                // One reading of the store: a value cannot vanish between its name and its text.
                for (const TRegistryValue& value : store.GetValues(KMPluginKey))
                    if (value.IsText) AddPluginFile(value.Text, TKMPluginOrigin::Registry);  // a value that is not text is skipped
            }
        } catch (const Exception& e) {
            // A store that cannot be read or parsed stays as it is, and takes no part.
            DebugTrace("plug-in registry skipped: %s", e.what());
        }
    }

    for (const TKMSearchFolder& folder : FFolders) {
        if (folder.Path.empty()) continue;
        DIR* dir = opendir(folder.Path.c_str());
        if (!dir) continue;
        std::vector<std::string> found;
        while (dirent* entry = readdir(dir)) {
            if (!MatchesKmp(entry->d_name)) continue;
            std::string path = folder.Path + entry->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            found.push_back(path);
        }
        closedir(dir);
        // readdir has no fixed order; name order keeps the search order repeatable.
        std::sort(found.begin(), found.end());
        for (const std::string& path : found) AddPluginFile(path, folder.Origin);
    }
}

void TKMPluginList::AddItem(std::unique_ptr<TKMPluginListItem> item) {
    FSortedItems.push_back(item.get());
    FItems.push_back(std::move(item));
    FNeedsSort = FSortedItems.size() > 1;
}

void TKMPluginList::DestroyItem(size_t index) {
    // A file still open through this entry is closed first: it would otherwise
    // release an entry that no longer exists. Its holders keep a closed file.
    for (size_t i = FOpenFiles.size(); i > 0; --i)
        if (&FOpenFiles[i - 1]->FPlugin == FItems[index].get()) FOpenFiles[i - 1]->TearDown();
    std::unique_ptr<TKMPluginListItem> item = std::move(FItems[index]);
    if (item->IsExternal) FLibraryPaths.erase(FileNameKey(item->LibraryPath));
    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(index));
    FSortedItems.erase(std::remove(FSortedItems.begin(), FSortedItems.end(), item.get()), FSortedItems.end());
}

void TKMPluginList::AddPluginFile(const std::string& path, TKMPluginOrigin origin) {
    // One entry per path as the system compares file names; a set keeps a long list quick.
    if (!FLibraryPaths.insert(FileNameKey(path)).second) return;
    auto item = std::make_unique<TKMPluginListItem>(*this, true);
    item->LibraryPath = path;
    item->Origin = origin;
    item->Name = ExtractFileBaseName(path);
    item->Priority = 0;
    item->Enabled = true;
    AddItem(std::move(item));
}

void TKMPluginList::RegisterBuiltin(const TKM_PluginClass& record) {
    auto item = std::make_unique<TKMPluginListItem>(*this, false);
    item->BuiltinClass = record;
    TKMPluginListItem* raw = item.get();
    AddItem(std::move(item));
    raw->SetPriority(record.Priority);
    raw->Enabled = record.Disabled == 0;
    raw->Name = record.Name ? record.Name : "";
}

void TKMPluginList::UnregisterBuiltin(const TKM_PluginClass& record) {
    for (size_t i = FItems.size(); i > 0; --i) {
        TKMPluginListItem& item = *FItems[i - 1];
        if (!item.IsExternal && item.BuiltinClass.GetPluginInfo == record.GetPluginInfo &&
            item.BuiltinClass.GetPluginFunc == record.GetPluginFunc)
            DestroyItem(i - 1);
    }
}

TKMPluginListItem& TKMPluginList::SortedItems(int index) {
    if (FNeedsSort) Sort();
    return *FSortedItems.at(static_cast<size_t>(index));
}

int TKMPluginList::CompareItems(TKMPluginListItem& a, TKMPluginListItem& b) {
    // Only the sign is used; a plain subtraction could overflow.
    if (a.Priority != b.Priority) return b.Priority > a.Priority ? 1 : -1;

    // An entry whose information failed goes behind the others of its
    // priority, as an error while asking it did; known without raising one.
    const bool validA = a.EnsureInfo(), validB = b.EnsureInfo();
    if (validA != validB) return validA ? -1 : 1;
    if (!validA) return 0;

    auto wild = [](TKMPluginListItem& item) {
        const std::vector<std::string>& ext = item.Extensions();
        return std::any_of(ext.begin(), ext.end(), IsWild) ? 1 : 0;
    };
    const int wildA = wild(a), wildB = wild(b);
    if (wildA != wildB) return wildA - wildB;

    if (a.IsExternal != b.IsExternal) return (a.IsExternal ? 1 : 0) - (b.IsExternal ? 1 : 0);

    const PluginInfoRecord ia = a.GetInfo(), ib = b.GetInfo();
    return AnsiCompareText(FieldText(ia.Description, sizeof ia.Description),
                           FieldText(ib.Description, sizeof ib.Description));
}

void TKMPluginList::Sort() {
    FNeedsSort = false;
    // Stable: entries that compare equal keep their registration order, as
    // passes of neighbour swaps would leave them.
    std::stable_sort(FSortedItems.begin(), FSortedItems.end(),
                     [](TKMPluginListItem* a, TKMPluginListItem* b) { return CompareItems(*a, *b) < 0; });
}

namespace {

// Why name cannot be read, as far as the system tells: its reason, or "".
std::string CannotReadReason(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return SystemErrorText(errno);
    if (S_ISDIR(st.st_mode)) return SystemErrorText(EISDIR);
    const int handle = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) return SystemErrorText(errno);
    close(handle);
    return "";
}

std::string CannotOpenText(const std::string& name, const std::string& reason) {
    const std::string text = Format(Tr(SKMCannotOpen), name.c_str());
    return reason.empty() ? text : text + " (" + reason + ")";
}

}  // namespace

std::shared_ptr<TKMFile> TKMPluginList::OpenFile(const std::string& fileName, uint32_t streamMask) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    const std::string name = Trim(fileName);

    for (TKMFile* f : FOpenFiles) {
        if (!f->FShared || !SameFileName(f->FileName(), name)) continue;
        if (f->FileInfo().Streams & streamMask) return f->shared_from_this();
        throw EKMFileError(Format(Tr(SKMCannotOpen), name.c_str()));
    }
    return OpenWithReaders(name, streamMask);
}

std::shared_ptr<TKMFile> TKMPluginList::OpenNewFile(const std::string& fileName, uint32_t streamMask) {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    std::shared_ptr<TKMFile> file = OpenWithReaders(Trim(fileName), streamMask);
    file->FShared = false;
    return file;
}

std::shared_ptr<TKMFile> TKMPluginList::OpenWithReaders(const std::string& name, uint32_t streamMask) {
    // A pipe or a device would keep a reader waiting for ever, or eat its data: no reader sees one.
    struct stat st;
    if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        throw EKMFileError(CannotOpenText(name, Tr(SKMNotRegularFile)));

    if (FNeedsSort) Sort();
    const std::string ext = ExtractFileExt(name);

    // One attempt with one entry: a file that has none of the wanted streams counts as failed.
    // The first reader that failed on its own (crashed, hung) is named if no reader opens the file.
    std::string fault;
    auto attempt = [&](TKMPluginListItem& item) {
        return WithFallback(
            std::shared_ptr<TKMFile>(),
            [&] {
                auto file = std::make_shared<TKMFile>(item, *this, name);
                return file->FileInfo().Streams & streamMask ? file : nullptr;
            },
            [&](const std::exception* e) {
                if (const auto* readerFault = dynamic_cast<const EKMReaderFault*>(e); readerFault && fault.empty())
                    fault = readerFault->Message();
            });
    };
    auto wanted = [&](TKMPluginListItem& item) {
        return WithFallback(false, [&] { return item.IsUsable() && (item.GetInfo().StreamTypes & streamMask) != 0; });
    };
    auto claimsExtension = [&](TKMPluginListItem& item) {
        return WithFallback(false, [&] {
            for (const std::string& piece : item.Extensions()) {
                std::string pieceExt = ExtractFileExt(piece);
                if (!IsWild(piece) && !ext.empty() && SameFileName(pieceExt, ext)) return true;
            }
            return false;
        });
    };

    // The list is walked by a copy: a reader's work must not disturb the order mid-search.
    const std::vector<TKMPluginListItem*> order = FSortedItems;
    size_t groupStart = 0;
    while (groupStart < order.size()) {
        size_t groupEnd = groupStart;
        while (groupEnd < order.size() && order[groupEnd]->Priority == order[groupStart]->Priority) ++groupEnd;

        std::vector<bool> tried(groupEnd - groupStart, false);
        for (size_t i = groupStart; i < groupEnd; ++i) {
            TKMPluginListItem& item = *order[i];
            if (!wanted(item) || !claimsExtension(item)) continue;
            tried[i - groupStart] = true;
            if (auto file = attempt(item)) return file;
        }
        for (size_t i = groupStart; i < groupEnd; ++i) {
            TKMPluginListItem& item = *order[i];
            if (tried[i - groupStart] || !wanted(item)) continue;
            if (auto file = attempt(item)) return file;
        }
        groupStart = groupEnd;
    }
    // A reader that failed on its own (crashed, hung) is the reason; else why the file cannot be read, if it cannot.
    throw EKMFileError(CannotOpenText(name, !fault.empty() ? fault : CannotReadReason(name)));
}

std::string TKMPluginList::BuildFilter(uint32_t streamMask, const std::string& format, const std::string& extra) {
    std::vector<TKMPluginListItem*> chosen;
    for (const auto& item : FItems)
        if (WithFallback(false, [&] { return item->IsUsable() && (item->GetInfo().StreamTypes & streamMask); }))
            chosen.push_back(item.get());

    std::string patterns;
    for (TKMPluginListItem* item : chosen)
        for (const std::string& piece : item->Extensions()) {
            if (!patterns.empty()) patterns += ';';
            patterns += piece;
        }

    std::string result;
    auto append = [&](const std::string& piece) {
        if (!result.empty()) result += '|';
        result += piece;
    };
    if (!patterns.empty()) {
        // The format is the program's own text; its "%s" are filled by hand, never by printf.
        std::string filled;
        size_t pos = 0;
        while (true) {
            size_t at = format.find("%s", pos);
            if (at == std::string::npos) {
                filled += format.substr(pos);
                break;
            }
            filled += format.substr(pos, at - pos);
            filled += patterns;
            pos = at + 2;
        }
        append(filled);
    }
    std::vector<std::string> seen;
    for (TKMPluginListItem* item : chosen) {
        std::string filter = FieldText(item->Info.FileFilter, sizeof item->Info.FileFilter);
        bool dup = std::any_of(seen.begin(), seen.end(), [&](const std::string& s) { return CompareText(s, filter) == 0; });
        if (dup) continue;
        seen.push_back(filter);
        append(filter);
    }
    if (!extra.empty()) append(extra);
    append(SKMAllFilesFilter);
    return result;
}

namespace {
std::unique_ptr<TKMPluginList>& GlobalList() {
    static std::unique_ptr<TKMPluginList> list;
    return list;
}
}  // namespace

TKMPluginList& PluginList() {
    auto& list = GlobalList();
    if (!list) list = std::make_unique<TKMPluginList>();
    return *list;
}

void DestroyPluginList() { GlobalList().reset(); }

// ---------------------------------------------------------------------------
// TKMFile

TKMFile::TKMFile(TKMPluginListItem& plugin, TKMPluginList& list, const std::string& fileName)
    : FFileName(fileName), FPlugin(plugin), FList(list) {
    FPlugin.Acquire();
    try {
        FAcquired = true;
        FFunctions = FPlugin.Functions;
        FReadExLookup = FPlugin.ReadExLookup;
        FHost = FPlugin.Host;

        // A reader that failed on its own (crashed, hung) says so instead of the usual texts.
        auto fail = [this](const std::string& text) {
            if (!ReaderFault().empty()) throw EKMReaderFault(ReaderFault());
            throw EKMFileError(text);
        };
        if (CallOpen() != 0) FHandle = 0;
        if (FHandle == 0) fail(Format(Tr(SKMCannotOpen), FFileName.c_str()));

        FFileInfo.Size = sizeof(FileInfoRecord);
        if (CallQueryFileInfo() != 0) fail(Tr(SKMFileInformation));
        if (FFileInfo.Streams & KM_STREAM_VIDEO) {
            FVideoInfo.Size = sizeof(VideoStreamInfoRecord);
            if (CallQueryStreamInfo(KM_STREAM_VIDEO, &FVideoInfo) != 0) fail(Tr(SKMStreamInformation));
        }
        if (FFileInfo.Streams & KM_STREAM_AUDIO) {
            FAudioInfo.Size = sizeof(AudioStreamInfoRecord);
            if (CallQueryStreamInfo(KM_STREAM_AUDIO, &FAudioInfo) != 0) fail(Tr(SKMStreamInformation));
        }
        FList.FOpenFiles.push_back(this);
        FListed = true;
    } catch (...) {
        TearDown();
        throw;
    }
}

TKMFile::~TKMFile() { TearDown(); }

uint32_t TKMFile::CallOpen() {
    if (FHost) return FHost->Open(FFileName, FHandle);
    return WithFallback(KM_E_FAIL, [&] { return FFunctions.Open ? FFunctions.Open(FFileName.c_str(), &FHandle) : KM_E_FAIL; });
}

uint32_t TKMFile::CallQueryFileInfo() {
    if (FHost) return FHost->QueryFileInfo(FHandle, FFileInfo);
    return FFunctions.QueryFileInfo ? FFunctions.QueryFileInfo(FHandle, &FFileInfo) : KM_E_FAIL;
}

uint32_t TKMFile::CallQueryStreamInfo(uint32_t streamType, void* info) {
    if (FHost) return FHost->QueryStreamInfo(FHandle, streamType, info);
    return FFunctions.QueryStreamInfo ? FFunctions.QueryStreamInfo(FHandle, streamType, info) : KM_E_FAIL;
}

void TKMFile::CallClose(KMHandle handle) noexcept {
    IgnoreFailure([&] {
        if (FHost)
            FHost->Close(handle);
        else if (FFunctions.Close)
            FFunctions.Close(handle);
    });
}

void TKMFile::TearDown() noexcept {
    // The reader closes without the list's lock: its threads may be opening
    // files through the list until they end.
    if (FHandle != 0) {
        KMHandle h = FHandle;
        FHandle = 0;
        CallClose(h);
    }
    // Dropped before the release, so the last release ends the host.
    std::shared_ptr<TReaderHost> host = std::move(FHost);
    if (host && !host->FaultText().empty()) FFault = host->FaultText();
    host.reset();
    // Once the list has closed the file, neither is left (and the list may be gone).
    if (FAcquired || FListed) {
        std::lock_guard<std::recursive_mutex> lock(FList.FLock);
        if (FAcquired) {
            FAcquired = false;
            IgnoreFailure([&] { FPlugin.Release(); });
        }
        if (FListed) {
            FListed = false;
            auto& files = FList.FOpenFiles;
            files.erase(std::remove(files.begin(), files.end(), this), files.end());
        }
    }
    std::memset(&FFunctions, 0, sizeof FFunctions);
    FReadExLookup = nullptr;
}

uint32_t TKMFile::ReadFrameInPlace(uint64_t frame, uint8_t* topRow, int32_t pitch, const uint8_t*& image) {
    VideoReadRequest request{sizeof(VideoReadRequest), frame, topRow, pitch};
    const int64_t below = pitch < 0 && FVideoInfo.Height > 0 ? int64_t(FVideoInfo.Height - 1) * pitch : 0;
    image = topRow + below;
    if (FHost && FHandle != 0) {
        const uint8_t* shared = nullptr;
        uint32_t status = FHost->ReadVideo(FHandle, request, nullptr, FVideoInfo.Width, FVideoInfo.Height,
                                           FVideoInfo.Length, &shared);
        if (shared) image = shared;
        return status;
    }
    return ReadData(KM_STREAM_VIDEO, &request, nullptr);
}

std::string TKMFile::ReaderFault() const { return FHost ? FHost->FaultText() : FFault; }

void TKMFile::CheckReader() const {
    std::string fault = ReaderFault();
    if (!fault.empty()) throw EKMReaderFault(fault);
}

uint32_t TKMFile::ReadData(uint32_t streamType, void* request, const ReadOptionsRecord* options) {
    if (FHandle == 0) return KM_E_FAIL;  // closed by the list's destruction
    if (FHost) {
        if (!request) return KM_E_FAIL;
        if (streamType == KM_STREAM_VIDEO)
            return FHost->ReadVideo(FHandle, *static_cast<VideoReadRequest*>(request), options, FVideoInfo.Width,
                                    FVideoInfo.Height, FVideoInfo.Length);
        if (streamType == KM_STREAM_AUDIO) {
            const uint64_t frameBytes = uint64_t(FAudioInfo.Channels) * ((uint64_t(FAudioInfo.BitsPerSample) + 7) / 8);
            return FHost->ReadAudio(FHandle, *static_cast<AudioReadRequest*>(request), options,
                                    frameBytes <= UINT32_MAX ? static_cast<uint32_t>(frameBytes) : 0);
        }
        return KM_E_FAIL;  // no record of that kind to pass on
    }
    if (FReadExLookup && options) {
        if (auto readEx = reinterpret_cast<KMReadExFunc>(FReadExLookup(KM_FUNC_READEX)))
            return readEx(FHandle, streamType, request, options);
    }
    if (!FFunctions.Read) return KM_E_FAIL;
    return FFunctions.Read(FHandle, streamType, request);
}
