// The type information that IDispatch and IProvideClassInfo2 of Conveyor's
// and Remote's objects answer from: loaded once per process, on first use,
// under the module-wide lock; a failed load is not remembered.
#include "hosting/dispatch.h"

#include <molvane/molvane.h>

#include <atomic>

#include "hosting/module_state.h"

namespace {

struct CachedTypeInfo {
    const GUID* lib;
    const GUID* guid;
    std::atomic<ITypeInfo*> info{nullptr};
};

CachedTypeInfo g_conveyorInfo{&LIBID_Molvane, &IID_IConveyor};
CachedTypeInfo g_classInfo{&LIBID_Molvane, &CLSID_Conveyor};
CachedTypeInfo g_remoteInfo{&LIBID_MolvaneRemote, &IID_IRemote};
CachedTypeInfo g_remoteClassInfo{&LIBID_MolvaneRemote, &CLSID_Remote};
CachedTypeInfo g_remoteEntryInfo{&LIBID_MolvaneRemote, &IID_IRemoteEntry};
CachedTypeInfo g_remoteEntriesInfo{&LIBID_MolvaneRemote, &IID_IRemoteEntries};
CachedTypeInfo g_storedPasswordInfo{&LIBID_MolvaneRemote, &IID_IStoredPassword};

HRESULT GetCached(CachedTypeInfo& cache, LCID lcid, ITypeInfo** ppTInfo)
{
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    ITypeInfo* info = cache.info.load(std::memory_order_acquire);
    if (!info) {
        CModuleLockGuard guard;
        info = cache.info.load(std::memory_order_relaxed);
        if (!info) {
            ITypeLib* lib = nullptr;
            HRESULT hr = LoadRegTypeLib(*cache.lib, 1, 0, lcid, &lib);
            if (FAILED(hr)) return hr;
            hr = lib->GetTypeInfoOfGuid(*cache.guid, &info);
            lib->Release();
            if (FAILED(hr)) return hr;
            cache.info.store(info, std::memory_order_release);
        }
    }
    info->AddRef();
    *ppTInfo = info;
    return S_OK;
}

}  // namespace

HRESULT GetConveyorTypeInfo(LCID lcid, ITypeInfo** ppTInfo)
{
    return GetCached(g_conveyorInfo, lcid, ppTInfo);
}

HRESULT GetConveyorClassInfo(ITypeInfo** ppTInfo)
{
    // IProvideClassInfo passes no locale, so a fixed one is used.
    return GetCached(g_classInfo, LOCALE_NEUTRAL, ppTInfo);
}

HRESULT GetRemoteTypeInfo(LCID lcid, ITypeInfo** ppTInfo)
{
    return GetCached(g_remoteInfo, lcid, ppTInfo);
}

HRESULT GetRemoteClassInfo(ITypeInfo** ppTInfo)
{
    return GetCached(g_remoteClassInfo, LOCALE_NEUTRAL, ppTInfo);
}

HRESULT GetRemoteEntryTypeInfo(LCID lcid, ITypeInfo** ppTInfo)
{
    return GetCached(g_remoteEntryInfo, lcid, ppTInfo);
}

HRESULT GetRemoteEntriesTypeInfo(LCID lcid, ITypeInfo** ppTInfo)
{
    return GetCached(g_remoteEntriesInfo, lcid, ppTInfo);
}

HRESULT GetStoredPasswordTypeInfo(LCID lcid, ITypeInfo** ppTInfo)
{
    return GetCached(g_storedPasswordInfo, lcid, ppTInfo);
}

void ReleaseCachedTypeInfo()
{
    for (CachedTypeInfo* cache :
         {&g_conveyorInfo, &g_classInfo, &g_remoteInfo, &g_remoteClassInfo, &g_remoteEntryInfo,
          &g_remoteEntriesInfo, &g_storedPasswordInfo}) {
        if (ITypeInfo* info = cache->info.exchange(nullptr)) info->Release();
    }
}

HRESULT DispatchTypeInfo(TypeInfoGetter get, UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo)
{
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return get(lcid, ppTInfo);
}

HRESULT DispatchIDsOfNames(TypeInfoGetter get, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids)
{
    ITypeInfo* info = nullptr;
    const HRESULT hr = get(lcid, &info);
    if (FAILED(hr)) return hr;
    const HRESULT result = info->GetIDsOfNames(names, count, ids);
    info->Release();
    return result;
}

HRESULT DispatchInvoke(TypeInfoGetter get, void* object, DISPID member, LCID lcid, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excep, UINT* argErr)
{
    ITypeInfo* info = nullptr;
    const HRESULT hr = get(lcid, &info);
    if (FAILED(hr)) return hr;
    // The type information calls through the object's table of methods.
    const HRESULT r = info->Invoke(object, member, flags, params, result, excep, argErr);
    info->Release();
    return r;
}
