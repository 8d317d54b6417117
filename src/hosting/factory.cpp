// Object creation: a plain object, or one inside an aggregate shell.
#include "hosting/factory.h"

#include <classlib/object.h>

#include "hosting/module_state.h"
#include "remote/remote.h"
#include "transfer/conveyor.h"

namespace {

// Hands out the requested interface of a new object whose count is still 0;
// a refusal destroys it again.
template <class Object>
HRESULT Finish(Object* obj, bool lockReady, REFIID riid, void** ppv)
{
    if (!lockReady) {
        delete obj;
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = obj->QueryInterface(riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
        delete obj;
    }
    return hr;
}

template <class Object>
HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!outer) {
        auto* obj = new (std::nothrow) Object();
        if (!obj) return E_OUTOFMEMORY;
        return Finish(obj, obj->Events().Initialized(), riid, ppv);
    }
    if (riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    auto* shell = new (std::nothrow) molvane::classlib::CAggregateShell<CMolvaneModule, Object>(outer);
    if (!shell) return E_OUTOFMEMORY;
    return Finish(shell, shell->Contained().Events().Initialized(), riid, ppv);
}

template <class Object>
struct Creator {
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv)
    {
        return ::CreateInstance<Object>(outer, riid, ppv);
    }
};

}  // namespace

HRESULT CreateConveyorInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateInstance<CConveyorObj>(outer, riid, ppv);
}

HRESULT CreateRemoteInstance(IUnknown* outer, REFIID riid, void** ppv)
{
    return CreateInstance<CRemoteObj>(outer, riid, ppv);
}

HRESULT CreateConveyorFactory(IClassFactory** ppFactory)
{
    return molvane::classlib::CClassFactory<CMolvaneModule, Creator<CConveyorObj>>::CreateCached(ppFactory);
}

HRESULT CreateRemoteFactory(IClassFactory** ppFactory)
{
    return molvane::classlib::CClassFactory<CMolvaneModule, Creator<CRemoteObj>>::CreateCached(ppFactory);
}
