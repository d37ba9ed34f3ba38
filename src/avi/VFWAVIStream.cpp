/*
 * Answers the Video for Windows stream calls from one stream of a TAVIFileReader. Header fields,
 * name and format are copied from the stream's record, while samples and backward searches are
 * left to the reader. The object holds just a reference to the reader and the stream's index,
 * which CreateStreamInterface works out from the key. Calls that would change the stream return
 * AVIERR_UNSUPPORTED, as does ReadData.
 */
#include "avi/VFWAVIStream.h"

#include <cstring>
#include <string>

#include "base/CodePage.h"

namespace {
// szName holds 64 characters; the last one stays the zero that the memset in Info has put there.
constexpr size_t NameCharacters = 63;
}  // namespace

HRESULT TVFWAVIStream::Create(intptr_t, intptr_t) { return S_OK; }

HRESULT TVFWAVIStream::Info(AVISTREAMINFOW* info, LONG size) {
    return ComGuard([&]() -> HRESULT {
        if (!info) return E_POINTER;
        if (size < LONG(sizeof(AVISTREAMINFOW))) return AVIERR_BUFFERTOOSMALL;
        std::memset(info, 0, size_t(size));
        const AVIStreamRecord& r = FReader.StreamRecordAt(FStream);
        const AVIStreamHeader& h = r.Header;
        info->fccType = h.fccType;
        info->fccHandler = h.fccHandler;
        info->dwFlags = h.dwFlags;
        info->wPriority = h.wPriority;
        info->wLanguage = h.wLanguage;
        info->dwScale = h.dwScale;
        info->dwRate = h.dwRate;
        info->dwStart = h.dwStart;
        info->dwLength = h.dwLength;
        info->dwInitialFrames = h.dwInitialFrames;
        info->dwSuggestedBufferSize = h.dwSuggestedBufferSize;
        info->dwQuality = h.dwQuality;
        info->dwSampleSize = h.dwSampleSize;
        info->rcFrame = RECT32{h.rcFrame.left, h.rcFrame.top, h.rcFrame.right, h.rcFrame.bottom};
        // Only the bytes before the first zero count as the name, so padding behind it does not
        // use up the 63 characters.
        std::u16string name = Utf8ToUtf16(std::string_view(r.Name.c_str(), strnlen(r.Name.c_str(), r.Name.size())));
        if (name.size() > NameCharacters) name.resize(NameCharacters);
        if (!name.empty() && name.back() >= 0xD800 && name.back() < 0xDC00) name.pop_back();  // half a pair
        std::memcpy(info->szName, name.data(), name.size() * sizeof(char16_t));
        return S_OK;
    });
}

LONG TVFWAVIStream::FindSample(LONG position, LONG flags) {
    // The result is a position and not an HRESULT, so an exception is caught here and becomes -1,
    // the same answer as nothing found.
    try {
        LONG type = flags & FIND_TYPE, direction = flags & FIND_DIR;
        // There is one format, in force from position 0: a search for the next one from position 1
        // on gives -1, other format searches give 0.
        if (type == FIND_FORMAT) return direction == FIND_NEXT && position >= 1 ? -1 : 0;
        if (type != FIND_KEY && type != FIND_ANY) return position;
        if (direction != FIND_PREV) return position;
        int64_t found = position;
        int32_t kind = type == FIND_KEY ? TAVIFileReader::NearestKeyFrame : TAVIFileReader::NearestNonEmpty;
        return FReader.FindNearest(FStream, kind, found) ? LONG(found) : -1;
    } catch (...) {
        return -1;
    }
}

HRESULT TVFWAVIStream::ReadFormat(LONG, void* format, LONG* size) {
    return ComGuard([&]() -> HRESULT {
        if (!size) return E_POINTER;
        const AVIStreamRecord& r = FReader.StreamRecordAt(FStream);
        LONG have = LONG(r.FormatSize());
        // A null buffer or a size of zero asks for the length alone, so a caller can ask first,
        // allocate, then call again for the data.
        if (!format || *size == 0) {
            *size = have;
            return S_OK;
        }
        if (*size < have) return AVIERR_BUFFERTOOSMALL;
        std::memcpy(format, r.Format.data(), size_t(have));
        *size = have;
        return S_OK;
    });
}

HRESULT TVFWAVIStream::SetFormat(LONG, const void*, LONG) { return AVIERR_UNSUPPORTED; }

HRESULT TVFWAVIStream::Read(LONG start, LONG samples, void* buffer, LONG bufferSize, LONG* bytesRead,
                            LONG* samplesRead) {
    return ComGuard([&]() -> HRESULT {
        int64_t bytes = 0, count = 0;
        if (!FReader.ReadSamples(FStream, buffer, start, samples, bufferSize, bytes, count)) return AVIERR_BADPARAM;
        if (bytesRead) *bytesRead = LONG(uint32_t(bytes));
        if (samplesRead) *samplesRead = LONG(uint32_t(count));
        return S_OK;
    });
}

HRESULT TVFWAVIStream::Write(LONG, LONG, const void*, LONG, DWORD, LONG*, LONG*) { return AVIERR_UNSUPPORTED; }
HRESULT TVFWAVIStream::Delete(LONG, LONG) { return AVIERR_UNSUPPORTED; }
HRESULT TVFWAVIStream::ReadData(DWORD, void*, LONG*) { return AVIERR_UNSUPPORTED; }
HRESULT TVFWAVIStream::WriteData(DWORD, const void*, LONG) { return AVIERR_UNSUPPORTED; }
HRESULT TVFWAVIStream::SetInfo(AVISTREAMINFOW*, LONG) { return AVIERR_UNSUPPORTED; }

IAVIStream* CreateStreamInterface(TAVIFileReader& reader, int32_t key) {
    reader.StreamRecordAt(key);  // raises when there is no such stream
    // The object keeps an index, so a key that gives a type is resolved once, here. Detach passes
    // the reference on instead of releasing it.
    return MakeComObject<TVFWAVIStream>(reader, reader.IndexOf(key)).Detach();
}
