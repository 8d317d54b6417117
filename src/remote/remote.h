// CRemoteObj: the implementation class of Remote, the module's second
// creatable class. Its operations run in the same frame as Conveyor's
// (result pointer, argument check, one guarded region, one handler); its
// failures name IRemote and its own ProgID, and it raises OnProgress through
// _IRemoteEvents.
#pragma once

#include <classlib/unknown.h>
#include <molvane/molvane.h>
#include <platform/kernel.h>

#include "hosting/module_state.h"
#include "transfer/events.h"

class CRemoteObj final : public IRemote,
                         public ISupportErrorInfo,
                         public IProvideClassInfo2,
                         public IConnectionPointContainer {
public:
    CRemoteObj();
    ~CRemoteObj();
    CRemoteObj(const CRemoteObj&) = delete;
    CRemoteObj& operator=(const CRemoteObj&) = delete;

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDispatch
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                          DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                   DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                   UINT* puArgErr) override;

    // IRemote
    HRESULT DeletePassword(BSTR url, BSTR userName) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // IProvideClassInfo2
    HRESULT GetClassInfo(ITypeInfo** ppTI) override;
    HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    void Fire_OnProgress(ProgressCodes progressCode, int totalBytes, int bytesSoFar)
    {
        m_events.Fire_OnProgress(progressCode, totalBytes, bytesSoFar);
    }

    // The connection point for _IRemoteEvents; it counts on this object.
    CProxy_IConveyorEvents& Events() { return m_events; }

    // Hosting, as CConveyorObj's: the object's own interface table, and the
    // outer object once it is part of an aggregate.
    HRESULT InternalQueryInterface(REFIID riid, void** ppv);
    void SetOuterUnknown(IUnknown* outer) { m_outer = outer; }

private:
    CModuleReference m_moduleReference;
    molvane::classlib::CReferenceCount m_refs{0};
    IUnknown* m_outer = nullptr;
    CProxy_IConveyorEvents m_events;
};

// Hands a failure text to the caller's error object as Remote's.
HRESULT ReportRemoteError(const std::u16string& message);
