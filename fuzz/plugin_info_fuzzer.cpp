// Any bytes as the answers of up to four readers: each answers
// GetPluginInfo by copying its share of the input into the record. The
// plug-in list derives extensions, the search order, the open-dialog filter
// and file opening from those answers; none of it may fail other than by
// the manager's own errors, and every handle a reader gives out is closed
// exactly once.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "base/FileNames.h"
#include "plugin/KOMRI_Manager.h"

namespace {

// Per reader: 4 bytes of behaviour, then the 528 bytes of its record.
constexpr size_t ControlBytes = 4;
// 4 + 528 = 532 bytes of input describe one reader.
constexpr size_t EntryBytes = ControlBytes + sizeof(PluginInfoRecord);
constexpr int MaxEntries = 4;

// Bits of Flags, the first control byte. They combine freely: 0x18 gives a reader that offers
// ReadEx and opens every name.
enum : uint8_t {
    InfoFails = 1 << 0,
    FuncFails = 1 << 1,
    Disabled = 1 << 2,
    HasFuncEx = 1 << 3,
    OpenSucceeds = 1 << 4,
    OpenGivesNoHandle = 1 << 5,
    FileInfoFails = 1 << 6,
    StreamInfoFails = 1 << 7,
};
// Bits of More, the fourth control byte.
enum : uint8_t {
    LaterInfoIsZero = 1 << 0,  // every answer after the first is all zero bytes
    KeepFileOpen = 1 << 1,     // a file outlives the list (first entry only)
};

// One reader's script and its bookkeeping. Flags to Record come from the input; InfoCalls and
// LiveHandles count what the manager does with the reader during a run.
struct TFakeReader {
    uint8_t Flags = 0;
    int8_t Priority = 0;
    uint8_t Streams = 0;
    uint8_t More = 0;
    uint8_t Record[sizeof(PluginInfoRecord)] = {};
    int InfoCalls = 0;
    int LiveHandles = 0;
};

// Global because the plug-in functions are plain function pointers without a context argument. It
// also outlives the list, so a file closed after the list still finds its counter.
TFakeReader Readers[MaxEntries];

// One set of entry functions per slot: N picks the entry of Readers, which is how a call knows
// whose answers to give.
template <int N>
struct TFake {
    static TFakeReader& R() { return Readers[N]; }
    static uint32_t GetPluginInfo(PluginInfoRecord* info) {
        if (!info || (R().Flags & InfoFails)) return KM_E_FAIL;
        // The count is taken before the increment, so the first successful answer is the record
        // and the zeros start with the second. Calls refused above are not counted.
        if (R().InfoCalls++ > 0 && (R().More & LaterInfoIsZero))
            std::memset(info, 0, sizeof *info);
        else
            std::memcpy(info, R().Record, sizeof *info);
        return 0;
    }
    static uint32_t GetPluginFunc(PluginFunctionTable* table) {
        if (!table || (R().Flags & FuncFails)) return KM_E_FAIL;
        table->Open = &Open;
        table->Close = &Close;
        table->QueryFileInfo = &QueryFileInfo;
        table->QueryStreamInfo = &QueryStreamInfo;
        table->Read = &Read;
        return 0;
    }
    static void* GetPluginFuncEx(uint32_t index) {
        return index == KM_FUNC_READEX ? reinterpret_cast<void*>(&ReadEx) : nullptr;
    }
    static uint32_t Open(const char* name, KMHandle* handle) {
        FUZZ_CHECK(name && handle);
        // Tested before OpenSucceeds, so it wins when both bits are set. It reports success with
        // the invalid handle 0 and leaves LiveHandles alone; closing that handle would fail the
        // check in Close.
        if (R().Flags & OpenGivesNoHandle) {
            *handle = 0;
            return 0;
        }
        if (!(R().Flags & OpenSucceeds)) return KM_E_FAIL;
        *handle = N + 1;
        // Every open of this reader gives the same nonzero value N + 1, so open handles are told
        // apart by number alone, not by value.
        ++R().LiveHandles;
        return 0;
    }
    static uint32_t Close(KMHandle handle) {
        FUZZ_CHECK(handle == N + 1);
        // The decrement is part of the check: one close too many takes the count to -1 and aborts
        // at once. Closes that are missing show up at the end of the run.
        FUZZ_CHECK(--R().LiveHandles >= 0);
        return 0;
    }
    static uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) {
        FUZZ_CHECK(handle == N + 1 && info && info->Size == sizeof *info);
        if (R().Flags & FileInfoFails) return KM_E_FAIL;
        info->Streams = R().Streams;
        return 0;
    }
    static uint32_t QueryStreamInfo(KMHandle handle, uint32_t type, void* info) {
        // The manager may ask just for stream types that QueryFileInfo reported for this reader.
        FUZZ_CHECK(handle == N + 1 && info && (type & R().Streams) != 0);
        return (R().Flags & StreamInfoFails) ? KM_E_FAIL : 0;
    }
    static uint32_t Read(KMHandle handle, uint32_t, void*) {
        FUZZ_CHECK(handle == N + 1);
        return KM_E_FAIL;
    }
    static uint32_t ReadEx(KMHandle handle, uint32_t, void*, const ReadOptionsRecord*) {
        FUZZ_CHECK(handle == N + 1);
        return KM_E_FAIL;
    }
    static TKM_PluginClass Class() {
        // Static, so that the pointer from c_str() stays valid after Class returns.
        static const std::string name = "fake" + std::to_string(N);
        return TKM_PluginClass{&GetPluginInfo, &GetPluginFunc, (R().Flags & HasFuncEx) ? &GetPluginFuncEx : nullptr,
                               static_cast<uint8_t>((R().Flags & Disabled) ? 1 : 0), R().Priority, name.c_str()};
    }
};

// Turns a run-time index into a template instance. Raising MaxEntries needs further entries here,
// or the added slots hold null pointers.
TKM_PluginClass (*const ClassOf[MaxEntries])() = {&TFake<0>::Class, &TFake<1>::Class, &TFake<2>::Class,
                                                   &TFake<3>::Class};

int TakeReaders(const uint8_t* data, size_t size) {
    // Rounds up, so a partial last entry counts: 533 bytes give 2 readers. Empty input still gives
    // 1, and bytes beyond four entries are ignored.
    const int count = std::clamp(static_cast<int>((size + EntryBytes - 1) / EntryBytes), 1, MaxEntries);
    for (int i = 0; i < count; ++i) {
        uint8_t slice[EntryBytes] = {};
        const size_t start = static_cast<size_t>(i) * EntryBytes;
        // A short tail leaves the rest of the slice zero. The test keeps size - start from
        // wrapping and skips the copy for empty input.
        if (start < size) std::memcpy(slice, data + start, std::min(EntryBytes, size - start));
        TFakeReader& r = Readers[i];
        // The process runs many inputs, so the counters of the previous one must go.
        r = TFakeReader{};
        r.Flags = slice[0];
        r.Priority = static_cast<int8_t>(slice[1]);
        r.Streams = slice[2];
        r.More = slice[3];
        std::memcpy(r.Record, slice + ControlBytes, sizeof r.Record);
    }
    return count;
}

void CheckFilter(const std::string& filter) {
    const std::string tail = SKMAllFilesFilter;
    // The length is tested first, since the subtraction would wrap for a filter shorter than the
    // tail.
    FUZZ_CHECK(filter.size() >= tail.size() && filter.compare(filter.size() - tail.size(), tail.size(), tail) == 0);
}

// Names to open: fixed ones and one for every extension the readers claim.
std::vector<std::string> NamesToOpen(TKMPluginList& list) {
    std::vector<std::string> names = {"clip.avi", "voice.WAV", "noext", "folder.d/file", " \tpadded.bmp \r\n", ""};
    for (int i = 0; i < list.Count(); ++i) {
        // A reader whose extensions cannot be derived adds no names; the others still do.
        try {
            const std::vector<std::string>& pieces = list.Items(i).Extensions();
            for (size_t k = 0; k < std::min<size_t>(pieces.size(), 3); ++k)
                names.push_back("input" + ExtractFileExt(pieces[k]));
        } catch (const EKMFileError&) {
        }
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int count = TakeReaders(data, size);
    // Declared outside the list's block so that a file can outlive the list.
    std::shared_ptr<TKMFile> kept;
    {
        TKMPluginList list("", "");
        std::vector<TKM_PluginClass> classes;
        for (int i = 0; i < count; ++i) {
            classes.push_back(ClassOf[i]());
            list.RegisterBuiltin(classes.back());
        }

        CheckFilter(list.BuildFilter(KM_STREAM_VIDEO, "動画ファイル(%s)|%s", ""));
        CheckFilter(list.BuildFilter(KM_STREAM_AUDIO, "%s", "Extra(*.x)|*.x"));
        CheckFilter(list.BuildFilter(KM_STREAM_VIDEO | KM_STREAM_AUDIO, "", ""));

        // Higher priority first.
        for (int i = 0; i + 1 < list.Count(); ++i) FUZZ_CHECK(list.SortedItems(i).Priority >= list.SortedItems(i + 1).Priority);

        for (const std::string& name : NamesToOpen(list)) {
            for (uint32_t mask : {KM_STREAM_VIDEO | KM_STREAM_AUDIO, KM_STREAM_AUDIO}) {
                try {
                    std::shared_ptr<TKMFile> file = list.OpenFile(name, mask);
                    FUZZ_CHECK((file->FileInfo().Streams & mask) != 0);
                    // The same name again is the same object.
                    FUZZ_CHECK(list.OpenFile(name, mask) == file);
                    // Small is enough: the fake reads fail without touching the buffer.
                    uint8_t pixels[16];
                    VideoReadRequest request{sizeof request, 0, pixels, 0};
                    file->ReadData(KM_STREAM_VIDEO, &request, nullptr);
                    ReadOptionsRecord options{sizeof options, {}};
                    file->ReadData(KM_STREAM_VIDEO, &request, &options);
                    if (Readers[0].More & KeepFileOpen) kept = file;
                } catch (const EKMFileError&) {
                }
            }
        }

        // With a file to be kept, the readers stay registered and the list is destroyed in that
        // state.
        if (!(Readers[0].More & KeepFileOpen)) {
            for (const TKM_PluginClass& c : classes) list.UnregisterBuiltin(c);
            FUZZ_CHECK(list.Count() == 0);
        }
    }
    // After the list is gone, a read must come back with a failure status; an exception would
    // escape, as nothing here catches it.
    if (kept) FUZZ_CHECK(kept->ReadData(KM_STREAM_VIDEO, nullptr, nullptr) != 0);
    kept.reset();
    // Checked after the last file reference is dropped. Together with the check in Close this
    // proves one close per handle.
    for (int i = 0; i < count; ++i) FUZZ_CHECK(Readers[i].LiveHandles == 0);
    return 0;
}
