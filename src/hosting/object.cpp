// CConveyorObj's COM face: its interface table, reference counting (on the
// outer object when aggregated), error-information support and the
// connection-point container.
#include "transfer/conveyor.h"

#include <classlib/connection_points.h>

HRESULT CConveyorObj::InternalQueryInterface(REFIID riid, void** ppv)
{
    if (!ppv) return E_POINTER;
    // The table, in its fixed order; IUnknown is the first row's pointer, so
    // the object's identity is its IConveyor.
    if (riid == IID_IConveyor || riid == IID_IDispatch || riid == IID_IUnknown) {
        *ppv = static_cast<IConveyor*>(this);
    } else if (riid == IID_ISupportErrorInfo) {
        *ppv = static_cast<ISupportErrorInfo*>(this);
    } else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
        *ppv = static_cast<IProvideClassInfo2*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
        *ppv = static_cast<IConnectionPointContainer*>(this);
    } else if (riid == IID_ITransferControl) {
        *ppv = static_cast<ITransferControl*>(this);
    } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT CConveyorObj::QueryInterface(REFIID riid, void** ppv)
{
    if (m_outer) return m_outer->QueryInterface(riid, ppv);
    return InternalQueryInterface(riid, ppv);
}

ULONG CConveyorObj::AddRef()
{
    if (m_outer) return m_outer->AddRef();
    return m_refs.AddRef();
}

ULONG CConveyorObj::Release()
{
    if (m_outer) return m_outer->Release();
    // Stabilised: a listener released during destruction may call back
    // AddRef/Release without deleting the object a second time, and a
    // release too many never deletes it twice.
    return m_refs.Release(this);
}

HRESULT CConveyorObj::InterfaceSupportsErrorInfo(REFIID riid)
{
    return riid == IID_IConveyor ? S_OK : S_FALSE;
}

HRESULT CConveyorObj::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    if (!ppCP) return E_POINTER;
    if (riid == DIID__IConveyorEvents) {
        *ppCP = &m_events;
        m_events.AddRef();
        return S_OK;
    }
    *ppCP = nullptr;
    return CONNECT_E_NOCONNECTION;
}

HRESULT CConveyorObj::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    IConnectionPoint* const points[1] = {&m_events};
    return molvane::classlib::CEnumConnectionPoints<1>::Create(static_cast<IConveyor*>(this), points, ppEnum);
}
