// The component object model as this program needs it: GUIDs, status codes,
// IUnknown, a reference-counting base, task memory and a class table for
// CoCreateInstance. Interfaces are abstract structs; their virtual slot order
// is the interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/wintypes.h"

using HRESULT = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using UINT = uint32_t;
using LONGLONG = int64_t;
using LONG_PTR = intptr_t;
using DWORD_PTR = uintptr_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

constexpr HRESULT MakeHResult(uint32_t v) { return static_cast<HRESULT>(v); }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// A system error number (the platform's numbering) as a failure code.
inline constexpr uint32_t FACILITY_WIN32 = 7;
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t error) {
    return error == 0 ? S_OK : MakeHResult((error & 0xFFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return false;
        return true;
    }
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace guid_detail {
constexpr uint32_t Hex(char c) {
    return (c >= '0' && c <= '9') ? uint32_t(c - '0')
         : (c >= 'a' && c <= 'f') ? uint32_t(c - 'a' + 10)
         : (c >= 'A' && c <= 'F') ? uint32_t(c - 'A' + 10)
                                  : throw "bad GUID digit";
}
constexpr uint32_t HexN(const char* s, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 4) | Hex(s[i]);
    return v;
}
}  // namespace guid_detail

// GUID from its registry form without braces: "00020021-0000-0000-C000-000000000046".
constexpr GUID MakeGUID(const char (&s)[37]) {
    using namespace guid_detail;
    GUID g{HexN(s, 8), static_cast<uint16_t>(HexN(s + 9, 4)), static_cast<uint16_t>(HexN(s + 14, 4)), {}};
    g.Data4[0] = static_cast<uint8_t>(HexN(s + 19, 2));
    g.Data4[1] = static_cast<uint8_t>(HexN(s + 21, 2));
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(HexN(s + 24 + 2 * i, 2));
    return g;
}

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_IUnknown = MakeGUID("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = MakeGUID("00000001-0000-0000-C000-000000000046");

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// Reference-counted implementation of one interface I (with a static InterfaceId).
// Starts with a count of 0; the creator takes the first reference.
template <class I>
class TComObject : public I {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == I::InterfaceId) {
            *object = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++FRefCount; }
    ULONG Release() override {
        ULONG n = --FRefCount;
        if (n == 0) delete this;
        return n;
    }
    ULONG RefCount() const { return FRefCount; }

protected:
    TComObject() = default;
    virtual ~TComObject() = default;

private:
    std::atomic<ULONG> FRefCount{0};
};

// Runs body, mapping every exception to a status: no exception leaves a COM method.
template <class F>
HRESULT ComGuard(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// An unusable pointer argument of a COM method: raises, and ComGuard answers E_FAIL.
template <class T>
T* RequirePointer(T* p) {
    if (!p) throw std::invalid_argument("null pointer argument");
    return p;
}

// An interface and the interfaces it extends (each names its ParentInterface):
// the pointer answering iid, or null.
template <class I>
void* FindInterfaceIn(I* self, REFIID iid) {
    if (iid == I::InterfaceId) return self;
    if constexpr (requires { typename I::ParentInterface; })
        return FindInterfaceIn<typename I::ParentInterface>(self, iid);
    else
        return nullptr;
}

// Base of objects that implement several interfaces (listed with TImplements):
// the reference count, QueryInterface over the class's interface list through
// an overridable hook, and an initialisation hook that the creator calls once
// the object is built (CreateComObject). An uncounted object keeps its count,
// but reaching 0 does not destroy it: its owner deletes it.
class TComBase {
public:
    TComBase(const TComBase&) = delete;
    TComBase& operator=(const TComBase&) = delete;
    virtual ~TComBase() = default;

    virtual void Initialize() {}
    virtual ULONG AddRef();
    virtual HRESULT QueryInterface(REFIID iid, void** object);
    virtual ULONG Release();

    LONG RefCount() const { return FRefCount.load(); }
    bool Counted() const { return FCounted; }
    // Objects handed out by a class factory go with their last reference.
    void MakeCounted() { FCounted = true; }

protected:
    explicit TComBase(bool counted = true) : FCounted(counted) {}
    // The class's interface list; IID_IUnknown included.
    virtual void* FindInterface(REFIID) { return nullptr; }

private:
    std::atomic<LONG> FRefCount{0};
    bool FCounted;
};

// TBase with the interfaces Is...: every interface's IUnknown goes to TBase, and
// the interface list is Is... (with the interfaces they extend), then TBase's.
// IID_IUnknown answers the first interface of the innermost list, one identity.
template <class TBase, class I1, class... Is>
class TImplements : public TBase, public I1, public Is... {
public:
    using TBase::TBase;
    HRESULT QueryInterface(REFIID iid, void** object) override { return TBase::QueryInterface(iid, object); }
    ULONG AddRef() override { return TBase::AddRef(); }
    ULONG Release() override { return TBase::Release(); }

protected:
    void* FindInterface(REFIID iid) override {
        void* found = FindInterfaceIn<I1>(static_cast<I1*>(this), iid);
        ((found = found ? found : FindInterfaceIn<Is>(static_cast<Is*>(this), iid)), ...);
        if (!found) found = TBase::FindInterface(iid);
        if (!found && iid == IID_IUnknown) found = static_cast<IUnknown*>(static_cast<I1*>(this));
        return found;
    }
};

// Releases on scope exit; the smart pointer the program's COM code uses.
template <class I>
class TComPtr {
public:
    TComPtr() = default;
    explicit TComPtr(I* p) : FPtr(p) {}  // adopts one reference
    TComPtr(const TComPtr& o) : FPtr(o.FPtr) {
        if (FPtr) FPtr->AddRef();
    }
    TComPtr(TComPtr&& o) noexcept : FPtr(o.FPtr) { o.FPtr = nullptr; }
    // The reference of a pointer to a class that implements I.
    template <class U>
        requires std::is_convertible_v<U*, I*>
    TComPtr(TComPtr<U>&& o) noexcept : FPtr(o.Detach()) {}
    ~TComPtr() { Reset(); }
    TComPtr& operator=(TComPtr o) noexcept {
        std::swap(FPtr, o.FPtr);
        return *this;
    }
    void Reset() {
        if (FPtr) {
            I* p = FPtr;
            FPtr = nullptr;
            p->Release();
        }
    }
    I* Get() const { return FPtr; }
    I* operator->() const { return FPtr; }
    explicit operator bool() const { return FPtr != nullptr; }
    I** Put() {
        Reset();
        return &FPtr;
    }
    I* Detach() {
        I* p = FPtr;
        FPtr = nullptr;
        return p;
    }

private:
    I* FPtr = nullptr;
};

// A counted reference to an object already held elsewhere.
template <class I>
TComPtr<I> ComShare(I* p) {
    if (p) p->AddRef();
    return TComPtr<I>(p);
}

// Builds an object and runs its initialisation hook where it has one
// (TComBase); no reference is taken. For an uncounted object, which its
// creator owns and deletes (TComBase(false)).
template <class T, class... Args>
T* CreateComObject(Args&&... args) {
    auto* object = new T(std::forward<Args>(args)...);
    if constexpr (requires { object->Initialize(); }) {
        try {
            object->Initialize();
        } catch (...) {
            delete object;
            throw;
        }
    }
    return object;
}

// The one way counted objects are made: CreateComObject, handed out with the
// first reference.
template <class T, class... Args>
TComPtr<T> MakeComObject(Args&&... args) {
    T* object = CreateComObject<T>(std::forward<Args>(args)...);
    object->AddRef();
    return TComPtr<T>(object);
}

// The object's interface I (one reference), or null when it has none.
template <class I, class U>
TComPtr<I> ComQuery(U* object) {
    void* p = nullptr;
    if (object && SUCCEEDED(object->QueryInterface(I::InterfaceId, &p)) && p) return TComPtr<I>(static_cast<I*>(p));
    return TComPtr<I>();
}

// Task memory: blocks handed across interfaces (media type formats, for one).
void* CoTaskMemAlloc(size_t size);
void CoTaskMemFree(void* block);

// Counted; the program calls them in pairs.
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// The class table: a factory creates an object and answers iid with one reference.
using TComClassFactory = std::function<HRESULT(REFIID iid, void** object)>;
void CoRegisterClass(REFCLSID clsid, TComClassFactory factory);
// The classes the platform offers itself (the filter graph manager), as the
// system has its own registered: in the table from its first use on. Listed
// beside the stand-ins that make them, so that the table links them in.
struct TComClass {
    CLSID Clsid;
    TComClassFactory Factory;
};
std::vector<TComClass> PlatformClasses();
void CoUnregisterClass(REFCLSID clsid);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
