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

#include "platform/wintypes.h"

using HRESULT = int32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;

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
void CoUnregisterClass(REFCLSID clsid);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
