// Object creation helpers: the aggregate shell and the class factory.
//
// A class T that can be aggregated offers
//   HRESULT InternalQueryInterface(REFIID, void**);  // its own table, no delegation
//   void SetOuterUnknown(IUnknown*);                 // from then on, delegates
// and is default-constructible.
#pragma once

#include <new>

#include <platform/com.h>
#include <platform/kernel.h>

#include "classlib/module.h"
#include "classlib/unknown.h"

namespace molvane::classlib {

// The outer shell of an aggregated T: its own IUnknown answers IUnknown with
// itself and every other identity from T's table; T's interfaces send their
// IUnknown calls to the outer object. The shell's count governs the life of
// both, and the shell holds one module lock.
template <class Module, class T>
class CAggregateShell final : public IUnknown {
public:
    explicit CAggregateShell(IUnknown* outer) { m_contained.SetOuterUnknown(outer); }
    CAggregateShell(const CAggregateShell&) = delete;
    CAggregateShell& operator=(const CAggregateShell&) = delete;

    T& Contained() { return m_contained; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained.InternalQueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return m_refs.AddRef(); }
    // The last reference ends the shell and the contained object with it.
    ULONG Release() override { return m_refs.Release(this); }

private:
    CModuleReference<Module> m_moduleReference;
    // From 0: the creator's QueryInterface takes the first reference.
    CReferenceCount m_refs{0};
    T m_contained;
};

// The class factory of one class. Creator::CreateInstance(outer, riid, ppv)
// makes the object (outer null or the outer object, riid then IUnknown).
//
// The factory is made with one reference, the module's cache's, which does
// not count as a module lock; a client's reference adds one module lock when
// the count goes from 1 to 2 and removes it when it falls back to 1.
template <class Module, class Creator>
class CClassFactory final
    : public CInterfaceTable<InterfaceEntry<IClassFactory, IID_IClassFactory>> {
public:
    CClassFactory() = default;
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    // The new factory, holding the cache's reference.
    static HRESULT CreateCached(IClassFactory** ppFactory)
    {
        if (!ppFactory) return E_POINTER;
        *ppFactory = new (std::nothrow) CClassFactory();
        return *ppFactory ? S_OK : E_OUTOFMEMORY;
    }

    ULONG AddRef() override
    {
        const LONG now = InterlockedIncrement(&m_refs);
        if (now == 2) Module::Get().Lock();
        return static_cast<ULONG>(now);
    }
    ULONG Release() override
    {
        const LONG left = InterlockedDecrement(&m_refs);
        if (left == 1) Module::Get().Unlock();
        if (left == 0) {
            delete this;
            return 0;
        }
        return left < 0 ? 0 : static_cast<ULONG>(left);
    }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (!ppvObject) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        return Creator::CreateInstance(pUnkOuter, riid, ppvObject);
    }
    HRESULT LockServer(BOOL fLock) override
    {
        if (fLock)
            Module::Get().Lock();
        else
            Module::Get().Unlock();
        return S_OK;
    }

private:
    LONG m_refs = 1;
};

}  // namespace molvane::classlib
