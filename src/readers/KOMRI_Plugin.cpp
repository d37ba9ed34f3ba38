/*
 * Puts a plug-in interface of handles, sized records and status codes in front of TKMReaderData
 * objects, and registers the built-in readers with the plug-in list. Open has a descriptor build
 * the object, whose address becomes the handle; a shared set of open handles decides whether later
 * calls accept it, until Close takes it out and deletes the object. Stream queries and reads pass
 * through one common check before they reach the object's virtual methods. Exceptions from those
 * methods come back to the caller as KM_E_FAIL.
 */
#include "readers/KOMRI_Plugin.h"

#include "base/Messages.h"
#include "media/ACMDecoder.h"
#include "plugin/ReferencePictures.h"

#include <mutex>
#include <unordered_set>
#include <vector>

void FillAudioInfo(const TACMDecoder& decoder, AudioStreamInfoRecord& info) {
    const WAVEFORMATEX& pcm = decoder.OutputFormat();
    info.Length = decoder.TotalSamples();
    info.Rate = pcm.nSamplesPerSec;
    // With a scale of 1 the rate is plain samples a second, such as 44100 over 1.
    info.Scale = 1;
    info.Channels = pcm.nChannels;
    info.BitsPerSample = pcm.wBitsPerSample;
    info.BlockAlign = pcm.nBlockAlign;
}

namespace {
constexpr const char* SNoVideoStream = KOMRI_TEXT("映像ストリームがありません");
constexpr const char* SNoAudioStream = KOMRI_TEXT("音声ストリームがありません");
}  // namespace

// These four defaults serve readers that lack one kind of stream. The queries have no result to
// return and so throw, which Guard turns into KM_E_FAIL; the reads return that code themselves.
void TKMReaderData::QueryVideoInfo(VideoStreamInfoRecord&) { throw ETempError(Tr(SNoVideoStream)); }
void TKMReaderData::QueryAudioInfo(AudioStreamInfoRecord&) { throw ETempError(Tr(SNoAudioStream)); }
uint32_t TKMReaderData::ReadVideo(VideoReadRequest&, const ReadOptionsRecord*) { return KM_E_FAIL; }
uint32_t TKMReaderData::ReadAudio(AudioReadRequest&, const ReadOptionsRecord*) { return KM_E_FAIL; }

namespace builtin_detail {
namespace {

// A local static is built on first use, so the lock and the set below do not depend on the order
// in which other files' globals are initialized.
std::mutex& HandleLock() {
    static std::mutex m;
    return m;
}

std::unordered_set<KMHandle>& Handles() {
    static std::unordered_set<KMHandle> handles;
    return handles;
}

// Every entry function runs its body through this: any exception is E_FAIL.
template <class F>
uint32_t Guard(F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return KM_E_FAIL;
    }
}

void CopyText(char* dest, size_t capacity, const char* text) {
    size_t n = std::strlen(text);
    // Cuts the text to leave room for the terminator: "ABCDE" into 4 bytes gives "ABC". The
    // capacity must be at least 1.
    if (n >= capacity) n = capacity - 1;
    std::memcpy(dest, text, n);
    dest[n] = '\0';
}

// A query or read names one of the two kinds of stream, and one the file has.
bool HasStream(const TKMReaderData& data, uint32_t streamType) {
    // Compared for equality, so a value with both bits set is refused even when the file has both
    // streams.
    return (streamType == KM_STREAM_VIDEO || streamType == KM_STREAM_AUDIO) && (data.Streams() & streamType);
}

}  // namespace

void AddHandle(TKMReaderData* data) {
    std::lock_guard<std::mutex> lock(HandleLock());
    Handles().insert(reinterpret_cast<KMHandle>(data));
}

// Finding and erasing are one step under the lock, so of two calls with the same handle only one
// gets true.
bool RemoveHandle(KMHandle handle) {
    std::lock_guard<std::mutex> lock(HandleLock());
    return Handles().erase(handle) != 0;
}

// The number is looked up before it is used as a pointer; one that is not in the set gives null
// and is never dereferenced.
TKMReaderData* FindHandle(KMHandle handle) {
    std::lock_guard<std::mutex> lock(HandleLock());
    return Handles().count(handle) ? reinterpret_cast<TKMReaderData*>(handle) : nullptr;
}

uint32_t GetPluginInfo(const TBuiltinReaderDesc& desc, PluginInfoRecord* info) noexcept {
    if (!info || info->Size != sizeof(PluginInfoRecord)) return KM_E_FAIL;
    return Guard([&] {
        info->APIVersion = 2;
        info->PluginVersion = 1;
        info->StreamTypes = desc.StreamTypes;
        CopyText(info->Description, sizeof info->Description, desc.Description);
        CopyText(info->FileFilter, sizeof info->FileFilter, desc.FileFilter);
        // Written 0u because the lambda's return type is deduced, and every return must have the
        // same type as KM_E_FAIL.
        return 0u;
    });
}

uint32_t GetPluginFunc(PluginFunctionTable* table, KMOpenFunc open, KMCloseFunc close, KMQueryFileInfoFunc qfi,
                       KMQueryStreamInfoFunc qsi, KMReadFunc read) noexcept {
    if (!table || table->Size != sizeof(PluginFunctionTable)) return KM_E_FAIL;
    table->Open = open;
    table->Close = close;
    table->QueryFileInfo = qfi;
    table->QueryStreamInfo = qsi;
    table->Read = read;
    return 0;
}

uint32_t Open(const TBuiltinReaderDesc& desc, const char* fileName, KMHandle* handle) noexcept {
    if (!handle || !fileName) return KM_E_FAIL;
    return Guard([&] {
        std::unique_ptr<TKMReaderData> data = desc.Open(fileName);
        if (!data) return KM_E_FAIL;
        // Registered while the unique_ptr still owns the reader: if the insertion throws, the
        // reader is freed and the caller's handle stays untouched.
        AddHandle(data.get());
        *handle = reinterpret_cast<KMHandle>(data.release());
        return 0u;
    });
}

uint32_t Close(KMHandle handle) noexcept {
    // Closing the null handle counts as success.
    if (handle == 0) return 0;
    // Taken out of the set before the delete, so a repeated Close fails here instead of deleting
    // twice.
    if (!RemoveHandle(handle)) return KM_E_FAIL;
    return Guard([&] {
        delete reinterpret_cast<TKMReaderData*>(handle);
        return 0u;
    });
}

uint32_t QueryFileInfo(KMHandle handle, FileInfoRecord* info) noexcept {
    TKMReaderData* data = FindHandle(handle);
    if (!data || !info || info->Size != sizeof(FileInfoRecord)) return KM_E_FAIL;
    return Guard([&] {
        info->Streams = data->Streams();
        return 0u;
    });
}

namespace {

// The entry of a call on one stream of an open file: the handle must be
// open, the record given, and the stream one the file has; then the video
// or the audio call on its own record.
template <class TVideoRecord, class TAudioRecord, class TVideoCall, class TAudioCall>
uint32_t OnStream(KMHandle handle, uint32_t streamType, void* record, TVideoCall video, TAudioCall audio) {
    TKMReaderData* data = FindHandle(handle);
    if (!data || !record) return KM_E_FAIL;
    return Guard([&] {
        // Must come before the casts, because the stream type alone decides which record the
        // untyped pointer is taken for.
        if (!HasStream(*data, streamType)) return KM_E_FAIL;
        if (streamType == KM_STREAM_VIDEO) return video(*data, *static_cast<TVideoRecord*>(record));
        return audio(*data, *static_cast<TAudioRecord*>(record));
    });
}

}  // namespace

uint32_t QueryStreamInfo(KMHandle handle, uint32_t streamType, void* info) noexcept {
    return OnStream<VideoStreamInfoRecord, AudioStreamInfoRecord>(
        handle, streamType, info,
        [](TKMReaderData& data, VideoStreamInfoRecord& video) {
            // Queries want the exact record size, since the reader fills in the whole record.
            if (video.Size != sizeof video) return KM_E_FAIL;
            data.QueryVideoInfo(video);
            return 0u;
        },
        [](TKMReaderData& data, AudioStreamInfoRecord& audio) {
            if (audio.Size != sizeof audio) return KM_E_FAIL;
            data.QueryAudioInfo(audio);
            return 0u;
        });
}

uint32_t Read(KMHandle handle, uint32_t streamType, void* request, const ReadOptionsRecord* options) noexcept {
    return OnStream<VideoReadRequest, AudioReadRequest>(
        handle, streamType, request,
        [options](TKMReaderData& data, VideoReadRequest& video) {
            // Reads, unlike queries, accept a smaller Size and refuse only one beyond the record
            // known here.
            if (video.Size > sizeof video) return KM_E_FAIL;
            // Whatever non-zero code a reader returns, the caller sees KM_E_FAIL.
            return data.ReadVideo(video, options) == 0 ? 0u : KM_E_FAIL;
        },
        [options](TKMReaderData& data, AudioReadRequest& audio) {
            if (audio.Size > sizeof audio) return KM_E_FAIL;
            return data.ReadAudio(audio, options) == 0 ? 0u : KM_E_FAIL;
        });
}

}  // namespace builtin_detail

namespace {
// Initializations not yet finalized. After two of them the first finalize takes 2 to 1 and does
// nothing; the second reaches 0 and unregisters.
int InitCount = 0;
}

void RegisterBuiltinReaders(TKMPluginList& list) {
    for (const TKM_PluginClass& c : BuiltinReaderClasses()) list.RegisterBuiltin(c);
}

void UnregisterBuiltinReaders(TKMPluginList& list) {
    for (const TKM_PluginClass& c : BuiltinReaderClasses()) list.UnregisterBuiltin(c);
}

void InitializeBuiltinReaders() {
    if (InitCount++ != 0) return;
    RegisterBuiltinReaders(PluginList());
    // Reference AVIs read as video: their frames name files the list opens.
    InstallReferencePictures(PluginList());
}

void FinalizeBuiltinReaders() {
    // A finalize without a matching initialize is ignored, so the count never goes below 0.
    if (InitCount == 0 || --InitCount != 0) return;
    // Undone in the reverse order of InitializeBuiltinReaders: the reference pictures go while the
    // readers are still registered.
    RemoveReferencePictures();
    UnregisterBuiltinReaders(PluginList());
}
