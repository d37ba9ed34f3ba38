/*
 * Keeps a process-wide table from class identifier to factory, and the reference counting behind
 * TComBase. Registration, removal and lookup share one mutex, and the table is filled from
 * PlatformClasses on first use. CoCreateInstance looks the factory up there and runs it, turning
 * exceptions into status codes.
 */
#include "platform/com/Com.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

std::mutex& ClassTableLock() {
    static std::mutex m;
    return m;
}

std::vector<TComClass>& ClassTable() {
    static std::vector<TComClass> table = PlatformClasses();
    return table;
}

std::atomic<int> InitCount{0};

}  // namespace

void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }

void CoTaskMemFree(void* block) { std::free(block); }

HRESULT CoInitialize(void*) { return InitCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
    if (InitCount > 0) --InitCount;
}

void CoRegisterClass(REFCLSID clsid, TComClassFactory factory) {
    std::lock_guard<std::mutex> lock(ClassTableLock());
    for (TComClass& e : ClassTable())
        if (e.Clsid == clsid) {
            e.Factory = std::move(factory);
            return;
        }
    ClassTable().push_back({clsid, std::move(factory)});
}

void CoUnregisterClass(REFCLSID clsid) {
    std::lock_guard<std::mutex> lock(ClassTableLock());
    auto& t = ClassTable();
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it->Clsid == clsid) {
            t.erase(it);
            return;
        }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    TComClassFactory factory;
    {
        // The factory is copied under the lock and called after it is dropped: std::mutex is not
        // recursive, so a factory that itself creates or registers a class would otherwise
        // deadlock.
        std::lock_guard<std::mutex> lock(ClassTableLock());
        for (const TComClass& e : ClassTable())
            if (e.Clsid == clsid) factory = e.Factory;
    }
    if (!factory) return REGDB_E_CLASSNOTREG;
    return ComGuard([&] { return factory(iid, object); });
}

ULONG TComBase::AddRef() { return static_cast<ULONG>(++FRefCount); }

HRESULT TComBase::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = FindInterface(iid);
    if (!*object) return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG TComBase::Release() {
    // The answer comes from n, because FRefCount may be gone once the object is deleted.
    const LONG n = --FRefCount;
    if (n == 0 && FCounted) delete this;
    return static_cast<ULONG>(n);
}
