// The filter framework's common ground: the COM object base of its objects,
// the media-type record functions, and the text of a failure code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/Com.h"
#include "platform/graph/DShow.h"

// Private to the process: asking an object of this framework for it yields the
// object itself, so a sample of our own allocator is known behind IMediaSample.
inline constexpr IID IID_SelfObject = MakeGUID("E78FFC55-E06A-4541-84EC-AEBF46ADE7ED");

// Base of the framework's reference-counted objects (all but the filter).
class TInterfacedObject2 : public TComBase {
public:
    // IID_SelfObject answers this object, without a reference.
    HRESULT QueryInterface(REFIID iid, void** object) override;

protected:
    TInterfacedObject2() : TComBase(true) {}
};

// The object of class T behind an interface pointer, when it is one of ours.
template <class T>
T* SelfObject(IUnknown* unknown) {
    void* self = nullptr;
    if (!unknown || unknown->QueryInterface(IID_SelfObject, &self) != S_OK || !self) return nullptr;
    return dynamic_cast<T*>(static_cast<TInterfacedObject2*>(self));
}

// ---- Media-type records: format blocks are CoTaskMemAlloc blocks ----

// A zero-filled record from CoTaskMemAlloc.
AM_MEDIA_TYPE* NewMediaType();
// Releases the IUnknown, frees the format block, zero-fills the record.
void ClearMediaType(AM_MEDIA_TYPE& type);
// ClearMediaType, then frees the record itself; type becomes null.
void DisposeMediaType(AM_MEDIA_TYPE*& type);
// destination (its old content not freed) becomes an independent copy of
// source, or all zero when source is null.
void DuplicateMediaType(const AM_MEDIA_TYPE* source, AM_MEDIA_TYPE& destination);
// ClearMediaType of destination, then DuplicateMediaType; assigning a record
// to itself changes nothing.
void AssignMediaType(const AM_MEDIA_TYPE* source, AM_MEDIA_TYPE& destination);

struct TMediaTypeDisposer {
    void operator()(AM_MEDIA_TYPE* type) const { DisposeMediaType(type); }
};
// Owns a record made by NewMediaType.
using TMediaTypePtr = std::unique_ptr<AM_MEDIA_TYPE, TMediaTypeDisposer>;
TMediaTypePtr MakeMediaType();

// ---- Texts ----

// The message of a failure code; empty for a success code.
std::string DSErrorText(HRESULT code);
