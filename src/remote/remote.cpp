/*
 * Turns calls on the Remote object into runs of the operation bodies, with exceptions kept inside
 * and failures handed back as an HRESULT. A call passes through the same stages: output pointer,
 * where there is one, then a reference and a handle set on the stack, then RunGuarded around a
 * lambda that checks the arguments and calls the body. The lambda and RunGuarded share one handle
 * set, so what a body opened is still reachable after it throws. Info and List share one template,
 * Move and Copy one helper.
 */
#include "remote/remote.h"

#include "transfer/error.h"
#include "transfer/frame.h"
#include "remote/entries.h"
#include "remote/operations.h"
#include "transfer/operations.h"

namespace {

// These texts go out through ReportRemoteError; each names exactly the parameters its IsMissing
// test covers, so text and test have to change together.
constexpr const char16_t* kNeedUrl = u"The url parameter must be specified.";
constexpr const char16_t* kNeedUrls = u"The url and destinationUrl parameters must both be specified.";
constexpr const char16_t* kNeedUrlPath = u"The url and localPathname parameters must both be specified.";
constexpr const char16_t* kNeedUrlUser = u"The url and userName parameters must be specified.";

}  // namespace

// Passed to RunGuarded as the reporter by the operations here; without it a failure would not
// carry the interface and class identifiers of Remote.
HRESULT ReportRemoteError(const std::u16string& message)
{
    return ReportErrorOf(message, IID_IRemote, CLSID_Remote);
}

CRemoteObj::CRemoteObj() = default;

CRemoteObj::~CRemoteObj() = default;

HRESULT CRemoteObj::DeletePassword(BSTR url, BSTR userName)
{
    // Declared before h, hence destroyed after it: the handle set goes away while this reference
    // still exists.
    const CallReference alive(static_cast<IRemote*>(this));
    OperationHandles h(Running());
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
    // Tested outside the guarded region, so a null result pointer yields a bare E_POINTER with no
    // error text. Clearing the result next means a failed call leaves null, since InfoBody and
    // ListBody store the object only as their last step.
    if (!pRetVal) return E_POINTER;
    *pRetVal = nullptr;
    const CallReference alive(static_cast<IRemote*>(&obj));
    OperationHandles h(obj.Running());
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

// Move and Copy: two URLs and the caller's choice of overwriting.
HRESULT RunServerCopy(CRemoteObj& obj, const WCHAR* verb, BSTR url, BSTR destinationUrl, VARIANT_BOOL overwrite,
                      BSTR userName, BSTR password)
{
    // The verb is all that separates the two operations on this path; MOVE and COPY go to the same
    // body with the same checks.
    const CallReference alive(static_cast<IRemote*>(&obj));
    OperationHandles h(obj.Running());
    return RunGuarded(
        h,
        [&] {
            if (IsMissing(url) || IsMissing(destinationUrl)) throw CMyException(kNeedUrls);
            // VARIANT_TRUE is -1, not 1, so the flag is compared with 0: -1 and 1 both become
            // true.
            ServerCopyBody(obj, verb, url, destinationUrl, overwrite != 0, userName, password, h);
        },
        ReportRemoteError);
}

HRESULT CRemoteObj::Move(BSTR url, BSTR destinationUrl, VARIANT_BOOL overwrite, BSTR userName, BSTR password)
{
    return RunServerCopy(*this, u"MOVE", url, destinationUrl, overwrite, userName, password);
}

HRESULT CRemoteObj::Copy(BSTR url, BSTR destinationUrl, VARIANT_BOOL overwrite, BSTR userName, BSTR password)
{
    return RunServerCopy(*this, u"COPY", url, destinationUrl, overwrite, userName, password);
}

HRESULT CRemoteObj::MakeFolder(BSTR url, BSTR userName, BSTR password)
{
    const CallReference alive(static_cast<IRemote*>(this));
    OperationHandles h(Running());
    return RunGuarded(
        h,
        [&] {
            if (IsMissing(url)) throw CMyException(kNeedUrl);
            MakeFolderBody(*this, url, userName, password, h);
        },
        ReportRemoteError);
}

HRESULT CRemoteObj::RemoveFolder(BSTR url, VARIANT_BOOL recursive, BSTR userName, BSTR password)
{
    const CallReference alive(static_cast<IRemote*>(this));
    OperationHandles h(Running());
    return RunGuarded(
        h,
        [&] {
            if (IsMissing(url)) throw CMyException(kNeedUrl);
            RemoveFolderBody(*this, url, recursive != 0, userName, password, h);
        },
        ReportRemoteError);
}

HRESULT CRemoteObj::ResumeDownload(BSTR url, BSTR localPathname, BSTR userName, BSTR password, int* pRetVal)
{
    // The result is not cleared here, so a failure before the server answers leaves the caller's
    // number as it was. With a tagged partial file of 5000 bytes, the HTTP body asks for
    // bytes=5000- and stores 206 if the rest comes, 200 if the file is rewritten whole. The number
    // is stored before a 206 is verified, so it counts only when the call succeeds.
    if (!pRetVal) return E_POINTER;
    const CallReference alive(static_cast<IRemote*>(this));
    OperationHandles h(Running());
    return RunGuarded(
        h,
        [&] {
            if (IsMissing(url) || IsMissing(localPathname)) throw CMyException(kNeedUrlPath);
            ResumeDownloadBody(*this, url, localPathname, userName, password, pRetVal, h);
        },
        ReportRemoteError);
}

HRESULT CRemoteObj::ListPasswords(IDispatch** pRetVal)
{
    if (!pRetVal) return E_POINTER;
    *pRetVal = nullptr;
    const CallReference alive(static_cast<IRemote*>(this));
    OperationHandles h(Running());
    return RunGuarded(
        h,
        [&] {
            // Host and user are moved, not copied, into the records the result object is built
            // from; no password is among them. A failed creation is thrown as bad_alloc, as
            // InfoBody and ListBody do, so that it too leaves through RunGuarded.
            std::vector<StoredPasswordData> stored;
            for (auto& [host, user] : ListPasswordsBody(h)) stored.push_back({std::move(host), std::move(user)});
            if (FAILED(CreateStoredPasswords(std::move(stored), pRetVal))) throw std::bad_alloc();
        },
        ReportRemoteError);
}
