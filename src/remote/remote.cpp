#include "remote/remote.h"

#include "transfer/error.h"
#include "transfer/frame.h"
#include "remote/operations.h"
#include "transfer/operations.h"

namespace {

constexpr const char16_t* kNeedUrl = u"The url parameter must be specified.";
constexpr const char16_t* kNeedUrlUser = u"The url and userName parameters must be specified.";

}  // namespace

HRESULT ReportRemoteError(const std::u16string& message)
{
    return ReportErrorOf(message, IID_IRemote, CLSID_Remote);
}

CRemoteObj::CRemoteObj() = default;

CRemoteObj::~CRemoteObj() = default;

HRESULT CRemoteObj::DeletePassword(BSTR url, BSTR userName)
{
    OperationHandles h;
    return RunGuarded(
        h,
        [&] {
            if (IsMissing(url) || IsMissing(userName)) throw CMyException(kNeedUrlUser);
            DeletePasswordBody(url, userName, h);
        },
        ReportRemoteError);
}

// Info and List: a URL, optional credentials, an object as the result.
template <typename Body>
HRESULT RunLookup(CRemoteObj& obj, BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal, Body body)
{
    if (!pRetVal) return E_POINTER;
    *pRetVal = nullptr;
    OperationHandles h;
    return RunGuarded(
        h,
        [&] {
            if (IsMissing(url)) throw CMyException(kNeedUrl);
            body(obj, url, userName, password, pRetVal, h);
        },
        ReportRemoteError);
}

HRESULT CRemoteObj::Info(BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal)
{
    return RunLookup(*this, url, userName, password, pRetVal, InfoBody);
}

HRESULT CRemoteObj::List(BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal)
{
    return RunLookup(*this, url, userName, password, pRetVal, ListBody);
}
