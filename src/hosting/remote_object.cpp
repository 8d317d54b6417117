// CRemoteObj's COM face, as CConveyorObj's: its interface table, reference
// counting (on the outer object when aggregated), error-information
// support, late binding through Remote's own type library, class
// information and the connection-point container.
#include <classlib/connection_points.h>

#include "hosting/dispatch.h"
#include "remote/remote.h"

HRESULT CRemoteObj::InternalQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    if (riid == IID_IRemote || riid == IID_IDispatch || riid == IID_IUnknown) {
        *ppv = static_cast<IRemote*>(this);
    } else if (riid == IID_ISupportErrorInfo) {
        *ppv = static_cast<ISupportErrorInfo*>(this);
    } else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
        *ppv = static_cast<IProvideClassInfo2*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
        *ppv = static_cast<IConnectionPointContainer*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT CRemoteObj::QueryInterface(REFIID riid, void** ppv)
{
    if (m_outer) return m_outer->QueryInterface(riid, ppv);
    return InternalQueryInterface(riid, ppv);
}

ULONG CRemoteObj::AddRef()
{
    if (m_outer) return m_outer->AddRef();
    return m_refs.AddRef();
}

ULONG CRemoteObj::Release()
{
    if (m_outer) return m_outer->Release();
    return m_refs.Release(this);
}

HRESULT CRemoteObj::InterfaceSupportsErrorInfo(REFIID riid) { return riid == IID_IRemote ? S_OK : S_FALSE; }

HRESULT CRemoteObj::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    if (!ppCP) return E_POINTER;
    if (riid == DIID__IRemoteEvents) {
        *ppCP = &m_events;
        m_events.AddRef();
        return S_OK;
    }
    *ppCP = nullptr;
    return CONNECT_E_NOCONNECTION;
}

HRESULT CRemoteObj::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    IConnectionPoint* const points[1] = {&m_events};
    return molvane::classlib::CEnumConnectionPoints<1>::Create(static_cast<IRemote*>(this), points, ppEnum);
}

HRESULT CRemoteObj::GetTypeInfoCount(UINT* pctinfo)
{
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
}

HRESULT CRemoteObj::GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo)
{
    if (!ppTInfo) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return GetRemoteTypeInfo(lcid, ppTInfo);
}

HRESULT CRemoteObj::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId)
{
    ITypeInfo* info = nullptr;
    const HRESULT hr = GetRemoteTypeInfo(lcid, &info);
    if (FAILED(hr)) return hr;
    const HRESULT result = info->GetIDsOfNames(rgszNames, cNames, rgDispId);
    info->Release();
    return result;
}

HRESULT CRemoteObj::Invoke(DISPID dispIdMember, REFIID, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                           VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr)
{
    ITypeInfo* info = nullptr;
    const HRESULT hr = GetRemoteTypeInfo(lcid, &info);
    if (FAILED(hr)) return hr;
    // The type information calls through the IRemote table of methods.
    const HRESULT result = info->Invoke(static_cast<IRemote*>(this), dispIdMember, wFlags, pDispParams,
                                        pVarResult, pExcepInfo, puArgErr);
    info->Release();
    return result;
}

HRESULT CRemoteObj::GetClassInfo(ITypeInfo** ppTI) { return GetRemoteClassInfo(ppTI); }

HRESULT CRemoteObj::GetGUID(DWORD dwGuidKind, GUID* pGUID)
{
    if (!pGUID) return E_POINTER;
    if (dwGuidKind == GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *pGUID = DIID__IRemoteEvents;
        return S_OK;
    }
    *pGUID = IID_NULL;
    return E_INVALIDARG;
}
