// CConveyorObj: the implementation class of Conveyor. It carries the nine
// operations of IConveyor, each in the same frame (result pointer, argument
// check, one guarded region, one handler), and raises OnProgress through its
// event proxy.
#pragma once

#include "hosting/automation_object.h"
#include "hosting/dispatch.h"

// The hosting faces (IUnknown, IDispatch, ISupportErrorInfo,
// IProvideClassInfo2, IConnectionPointContainer) come from src/hosting; the
// operations and the events from src/transfer.
class CConveyorObj final
    : public CAutomationObject<CConveyorObj, IConveyor, IID_IConveyor, DIID__IConveyorEvents,
                               GetConveyorTypeInfo, GetConveyorClassInfo> {
public:
    CConveyorObj();
    ~CConveyorObj();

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
};
