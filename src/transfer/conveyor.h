// CConveyorObj: the implementation class of Conveyor. It carries the nine
// operations of IConveyor, each in the same frame (result pointer, argument
// check, one guarded region, one handler), and raises OnProgress through its
// event proxy.
#pragma once

#include <classlib/unknown.h>
#include <molvane/molvane.h>
#include <platform/kernel.h>

#include "events.h"
#include "running_calls.h"
#include "hosting/module_state.h"

// The hosting faces (ISupportErrorInfo, IProvideClassInfo2,
// IConnectionPointContainer) and IUnknown/IDispatch are defined in
// src/hosting; the operations and the events in src/transfer.
class CConveyorObj final : public IConveyor,
                           public ISupportErrorInfo,
                           public IProvideClassInfo2,
                           public IConnectionPointContainer,
                           public ITransferControl {
public:
    CConveyorObj();
    ~CConveyorObj();
    CConveyorObj(const CConveyorObj&) = delete;
    CConveyorObj& operator=(const CConveyorObj&) = delete;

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

    // IConveyor
    HRESULT DownloadFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                         int* pRetVal) override;
    HRESULT UploadFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                       int* pRetVal) override;
    HRESULT Delete(BSTR url, BSTR userName, BSTR password, int* pRetVal) override;
    HRESULT CreateFolder(BSTR url, BSTR userName, BSTR password, int* pRetVal) override;
    HRESULT FTPGetFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password) override;
    HRESULT FTPPutFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password) override;
    HRESULT FTPDeleteFile(BSTR url, BSTR userName, BSTR password) override;
    HRESULT StorePassword(BSTR url, BSTR userName, BSTR password) override;
    HRESULT RetrievePassword(BSTR url, BSTR userName, BSTR* pRetVal) override;

    // ISupportErrorInfo
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // IProvideClassInfo2
    HRESULT GetClassInfo(ITypeInfo** ppTI) override;
    HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) override;

    // IConnectionPointContainer
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // ITransferControl
    HRESULT Cancel() override;

    // Raises OnProgress to every connected listener (on the caller's thread).
    void Fire_OnProgress(ProgressCodes progressCode, int totalBytes, int bytesSoFar)
    {
        m_events.Fire_OnProgress(progressCode, totalBytes, bytesSoFar);
    }

    // The connection point for _IConveyorEvents; it counts on this object.
    CProxy_IConveyorEvents& Events() { return m_events; }

    // Hosting. The object's own interface table, answered without regard to
    // aggregation (the aggregate shell's IUnknown uses it); the reference it
    // adds goes through AddRef, hence to the outer object when aggregated.
    HRESULT InternalQueryInterface(REFIID riid, void** ppv);
    // Makes this object part of an aggregate: from now on QueryInterface,
    // AddRef and Release of every interface go to `outer`. Set once, right
    // after construction, by the aggregate shell that contains the object.
    void SetOuterUnknown(IUnknown* outer) { m_outer = outer; }

private:
    HRESULT SendVerbRequest(BSTR url, BSTR userName, BSTR password, const WCHAR* verb,
                            int* pRetVal);

    // Declared first, so that the module lock is the last thing released:
    // nothing of the module runs on this object after the count allows unload.
    CModuleReference m_moduleReference;
    molvane::classlib::CReferenceCount m_refs{0};
    IUnknown* m_outer = nullptr;
    CProxy_IConveyorEvents m_events;
    // The calls under way, for Cancel.
    CRunningCalls m_running;
};
