// Late binding of CConveyorObj and CRemoteObj: the type information of each
// interface and class, loaded from its registered type library once per
// process.
#pragma once

#include <platform/typelib.h>

// Gives the cached type information of IConveyor (with a reference). Loads it
// on first use; a failed load is tried again on the next call.
HRESULT GetConveyorTypeInfo(LCID lcid, ITypeInfo** ppTInfo);

// Gives the cached type information of the Conveyor class, loaded for locale 0.
HRESULT GetConveyorClassInfo(ITypeInfo** ppTInfo);

// The same for IRemote and the Remote class, from Remote's own library.
HRESULT GetRemoteTypeInfo(LCID lcid, ITypeInfo** ppTInfo);
HRESULT GetRemoteClassInfo(ITypeInfo** ppTInfo);
// IRemoteEntry's, for the entries that Remote's calls give back.
HRESULT GetRemoteEntryTypeInfo(LCID lcid, ITypeInfo** ppTInfo);
HRESULT GetRemoteEntriesTypeInfo(LCID lcid, ITypeInfo** ppTInfo);
HRESULT GetStoredPasswordTypeInfo(LCID lcid, ITypeInfo** ppTInfo);

// IDispatch's GetTypeInfo, GetIDsOfNames and Invoke of an object whose
// interface `object` is described by the type information `get` gives.
using TypeInfoGetter = HRESULT (*)(LCID lcid, ITypeInfo** ppTInfo);
HRESULT DispatchTypeInfo(TypeInfoGetter get, UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo);
HRESULT DispatchIDsOfNames(TypeInfoGetter get, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids);
HRESULT DispatchInvoke(TypeInfoGetter get, void* object, DISPID member, LCID lcid, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excep, UINT* argErr);

// Releases the cached type information; the module calls it at unload.
void ReleaseCachedTypeInfo();

// IDispatch of a dual interface Itf, answered by the type information Get
// gives: the objects' and the entries' base.
template <class Itf, TypeInfoGetter Get>
class CDispatchOf : public Itf {
public:
    HRESULT GetTypeInfoCount(UINT* pctinfo) override
    {
        if (!pctinfo) return E_POINTER;
        *pctinfo = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override
    {
        return DispatchTypeInfo(Get, iTInfo, lcid, ppTInfo);
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override
    {
        return DispatchIDsOfNames(Get, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID member, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) override
    {
        // Through Itf's table of methods.
        return DispatchInvoke(Get, static_cast<Itf*>(this), member, lcid, flags, params, result, excep, argErr);
    }
};
