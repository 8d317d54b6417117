// CRemoteObj: the implementation class of Remote, the module's second
// creatable class. Its operations run in the same frame as Conveyor's
// (result pointer, argument check, one guarded region, one handler); its
// failures name IRemote and its own ProgID, and it raises OnProgress through
// _IRemoteEvents.
#pragma once

#include <string>

#include "hosting/automation_object.h"
#include "hosting/dispatch.h"

class CRemoteObj final : public CAutomationObject<CRemoteObj, IRemote, IID_IRemote, DIID__IRemoteEvents,
                                                  GetRemoteTypeInfo, GetRemoteClassInfo> {
public:
    CRemoteObj();
    ~CRemoteObj();

    // IRemote
    HRESULT DeletePassword(BSTR url, BSTR userName) override;
    HRESULT Info(BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal) override;
    HRESULT List(BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal) override;
    HRESULT Move(BSTR url, BSTR destinationUrl, VARIANT_BOOL overwrite, BSTR userName, BSTR password) override;
    HRESULT Copy(BSTR url, BSTR destinationUrl, VARIANT_BOOL overwrite, BSTR userName, BSTR password) override;
    HRESULT MakeFolder(BSTR url, BSTR userName, BSTR password) override;
    HRESULT RemoveFolder(BSTR url, VARIANT_BOOL recursive, BSTR userName, BSTR password) override;
    HRESULT ResumeDownload(BSTR url, BSTR localPathname, BSTR userName, BSTR password, int* pRetVal) override;
    HRESULT ListPasswords(IDispatch** pRetVal) override;
};

// Hands a failure text to the caller's error object as Remote's.
HRESULT ReportRemoteError(const std::u16string& message);
