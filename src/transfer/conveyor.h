// CConveyorObj: the implementation class of Conveyor. It carries the nine
// operations of IConveyor, each in the same frame (result pointer, argument
// check, one guarded region, one handler), and raises OnProgress through its
// event proxy.
#pragma once

#include <molvane/molvane.h>
#include <platform/kernel.h>

#include "events.h"

class CConveyorObj : public IConveyor, public CProxy_IConveyorEvents {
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

private:
    HRESULT SendVerbRequest(BSTR url, BSTR userName, BSTR password, const WCHAR* verb,
                            int* pRetVal);

    LONG m_refs = 0;
};
