// IUnknown for a heap object that offers one interface: it answers IUnknown
// and that interface's id with itself, counts with interlocked operations
// and deletes itself when the count reaches 0. The count starts at 1, the
// creator's reference.
#pragma once

#include <platform/com.h>
#include <platform/kernel.h>

template <class Derived, class Interface, const IID& InterfaceId>
class CSingleInterfaceObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == InterfaceId) {
            *ppv = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_refs)); }
    ULONG Release() override
    {
        const LONG left = InterlockedDecrement(&m_refs);
        if (left == 0) delete static_cast<Derived*>(this);
        return static_cast<ULONG>(left);
    }

private:
    LONG m_refs = 1;
};
