/*
 * Handles the life of media types and turns result codes into text, next to the interface query of
 * the base object. A media type owns its format block, taken from the COM task allocator, and one
 * reference to its object; clearing gives up both, and duplicating makes a new block and adds a
 * reference.
 */
#include "dshow/DSFilter.h"

#include <cstring>
#include <new>

#include "base/Format.h"
#include "base/Messages.h"
#include "platform/graph/ErrorText.h"

// For IID_SelfObject the object's own address is returned without adding a reference, so the
// caller must not release it.
HRESULT TInterfacedObject2::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_FAIL;
    if (iid == IID_SelfObject) {
        *object = this;
        return S_OK;
    }
    return TComBase::QueryInterface(iid, object);
}

AM_MEDIA_TYPE* NewMediaType() {
    void* block = CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
    if (!block) throw std::bad_alloc();
    // Zeroed pointers let ClearMediaType run on a type nobody has filled in.
    std::memset(block, 0, sizeof(AM_MEDIA_TYPE));
    return static_cast<AM_MEDIA_TYPE*>(block);
}

TMediaTypePtr MakeMediaType() { return TMediaTypePtr(NewMediaType()); }

void ClearMediaType(AM_MEDIA_TYPE& type) {
    if (type.pUnk) type.pUnk->Release();
    // Every format block is ours to free, whatever size it claims.
    if (type.pbFormat) CoTaskMemFree(type.pbFormat);
    // Zeroing makes a second clear harmless.
    std::memset(&type, 0, sizeof type);
}

void DisposeMediaType(AM_MEDIA_TYPE*& type) {
    if (!type) return;
    ClearMediaType(*type);
    CoTaskMemFree(type);
    type = nullptr;
}

void DuplicateMediaType(const AM_MEDIA_TYPE* source, AM_MEDIA_TYPE& destination) {
    // The old content is overwritten, not freed; a destination that owns something has to go
    // through AssignMediaType.
    std::memset(&destination, 0, sizeof destination);
    if (!source) return;
    destination = *source;
    if (destination.pUnk) destination.pUnk->AddRef();
    // The copy never shares the source's block: without a usable one it has none.
    destination.pbFormat = nullptr;
    destination.cbFormat = 0;
    if (source->pbFormat && source->cbFormat != 0) {
        void* block = CoTaskMemAlloc(source->cbFormat);
        if (!block) throw std::bad_alloc();
        std::memcpy(block, source->pbFormat, source->cbFormat);
        destination.pbFormat = static_cast<BYTE*>(block);
        // The size is set only once the block is in place, so if the allocation throws, the
        // destination can still be cleared.
        destination.cbFormat = source->cbFormat;
    }
}

void AssignMediaType(const AM_MEDIA_TYPE* source, AM_MEDIA_TYPE& destination) {
    // Clearing first would destroy the source when both are the same.
    if (source == &destination) return;
    ClearMediaType(destination);
    DuplicateMediaType(source, destination);
}

namespace {
constexpr const char* SDSUnknownError = KOMRI_TEXT("不明なエラー (%X)");
}  // namespace

std::string DSErrorText(HRESULT code) {
    if (SUCCEEDED(code)) return std::string();
    char buffer[256];
    std::string text;
    // The DirectShow text is tried first, then the system's, then a hexadecimal fallback. Every
    // trailing line break is cut, so the text can be placed inside a message.
    if (AMGetErrorTextA(code, buffer, sizeof buffer) != 0)
        text = buffer;
    else if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(code), 0x400, buffer,
                            sizeof buffer, nullptr) != 0)
        text = buffer;
    else
        text = Format(Tr(SDSUnknownError), static_cast<unsigned>(code));
    while (text.ends_with("\r\n")) text.resize(text.size() - 2);
    return text;
}

