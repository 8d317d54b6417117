// The hosting face that Conveyor's and Remote's objects share: the
// interface table (the dual interface, IDispatch, ISupportErrorInfo,
// IProvideClassInfo(2), IConnectionPointContainer, ITransferControl for
// ending the calls under way), reference counting on
// the outer object when aggregated, late binding through the class's type
// information, class information and the one connection point. Derived
// adds the operations of Itf.
#pragma once

#include <classlib/connection_points.h>
#include <classlib/unknown.h>
#include <molvane/molvane.h>
#include <platform/kernel.h>
#include <platform/typelib.h>

#include "hosting/dispatch.h"
#include "hosting/module_state.h"
#include "transfer/events.h"
#include "transfer/running_calls.h"

template <class Derived, class Itf, const IID& Iid, const IID& EventsIid,
          HRESULT (*GetItfTypeInfo)(LCID, ITypeInfo**), HRESULT (*GetCoClassInfo)(ITypeInfo**)>
class CAutomationObject : public CDispatchOf<Itf, GetItfTypeInfo>,
                          public ISupportErrorInfo,
                          public IProvideClassInfo2,
                          public IConnectionPointContainer,
                          public ITransferControl {
public:
    CAutomationObject() : m_events(static_cast<Itf*>(this), EventsIid) {}
    CAutomationObject(const CAutomationObject&) = delete;
    CAutomationObject& operator=(const CAutomationObject&) = delete;

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (m_outer) return m_outer->QueryInterface(riid, ppv);
        return InternalQueryInterface(riid, ppv);
    }
    ULONG AddRef() override
    {
        if (m_outer) return m_outer->AddRef();
        return m_refs.AddRef();
    }
    ULONG Release() override
    {
        if (m_outer) return m_outer->Release();
        // Stabilised: a listener released during destruction may call back
        // AddRef/Release without deleting the object a second time, and a
        // release too many never deletes it twice.
        return m_refs.Release(static_cast<Derived*>(this));
    }

    // ISupportErrorInfo: the error objects of the operations name Itf.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == Iid ? S_OK : S_FALSE; }

    // IProvideClassInfo2
    HRESULT GetClassInfo(ITypeInfo** ppTI) override { return GetCoClassInfo(ppTI); }
    HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) override
    {
        if (!pGUID) return E_POINTER;
        if (dwGuidKind == GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
            *pGUID = EventsIid;
            return S_OK;
        }
        *pGUID = IID_NULL;
        return E_INVALIDARG;
    }

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override
    {
        IConnectionPoint* const points[1] = {&m_events};
        return molvane::classlib::CEnumConnectionPoints<1>::Create(static_cast<Itf*>(this), points, ppEnum);
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override
    {
        if (!ppCP) return E_POINTER;
        if (riid == EventsIid) {
            *ppCP = &m_events;
            m_events.AddRef();
            return S_OK;
        }
        *ppCP = nullptr;
        return CONNECT_E_NOCONNECTION;
    }

    // ITransferControl: ends every call running on this object now.
    HRESULT Cancel() override
    {
        m_running.CancelAll();
        return S_OK;
    }

    // The calls under way, which each operation's frame enters.
    CRunningCalls& Running() { return m_running; }

    // Raises OnProgress to every connected listener (on the caller's thread).
    void Fire_OnProgress(ProgressCodes progressCode, int totalBytes, int bytesSoFar)
    {
        m_events.Fire_OnProgress(progressCode, totalBytes, bytesSoFar);
    }

    // The connection point; it counts on this object.
    CProxy_IConveyorEvents& Events() { return m_events; }

    // Hosting. The object's own interface table, answered without regard to
    // aggregation (the aggregate shell's IUnknown uses it); the reference it
    // adds goes through AddRef, hence to the outer object when aggregated.
    HRESULT InternalQueryInterface(REFIID riid, void** ppv)
    {
        if (!ppv) return E_POINTER;
        // The table, in its fixed order; IUnknown is the first row's
        // pointer, so the object's identity is its Itf.
        if (riid == Iid || riid == IID_IDispatch || riid == IID_IUnknown) {
            *ppv = static_cast<Itf*>(this);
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
    // Makes this object part of an aggregate: from now on QueryInterface,
    // AddRef and Release of every interface go to `outer`. Set once, right
    // after construction, by the aggregate shell that contains the object.
    void SetOuterUnknown(IUnknown* outer) { m_outer = outer; }

private:
    // Declared first, so that the module lock is the last thing released:
    // nothing of the module runs on this object after the count allows unload.
    CModuleReference m_moduleReference;
    molvane::classlib::CReferenceCount m_refs{0};
    IUnknown* m_outer = nullptr;
    CProxy_IConveyorEvents m_events;
    CRunningCalls m_running;
};
