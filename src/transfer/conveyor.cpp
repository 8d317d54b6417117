/*
 * Carries transfers, folder and delete requests and password storage from the Conveyor interface
 * to their bodies. A method rejects a null output pointer first, then sets up a reference and a
 * handle set, and lets RunGuarded run a lambda that checks the arguments before any body starts.
 * HTTP methods hand back the server's status through pRetVal, while the FTP ones have only their
 * HRESULT. Credentials are optional except where a stored password is written or looked up.
 */
#include "conveyor.h"

#include "error.h"
#include "frame.h"
#include "operations.h"

namespace {

// Thrown inside the guarded region, so a missing argument takes the same way out as a failing
// transfer step.
constexpr const char16_t* kNeedUrlAndPath =
    u"The url and localPathname parameters must both be specified.";
constexpr const char16_t* kNeedUrl = u"The url parameter must be specified.";
constexpr const char16_t* kNeedUrlUserPassword =
    u"The url, userName, and password parameters must all be specified.";
constexpr const char16_t* kNeedUrlUser = u"The url and userName parameters must be specified.";
}  // namespace

CConveyorObj::CConveyorObj() = default;

CConveyorObj::~CConveyorObj() = default;

HRESULT CConveyorObj::DownloadFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                                   int* pRetVal)
{
    // Comes before the guarded region because DownloadBody writes through this pointer without
    // testing it again.
    if (!pRetVal) return E_POINTER;
    const CallReference alive(static_cast<IConveyor*>(this));
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        if (IsMissing(url) || IsMissing(localPathname)) throw CMyException(kNeedUrlAndPath);
        // An HTTP error status is a result, not an exception: for a 404 the body stores 404 and
        // returns before it creates the local file, so an existing file keeps its contents. Only a
        // 200 replaces it.
        DownloadBody(*this, url, localPathname, userName, password, pRetVal, h);
    });
}

HRESULT CConveyorObj::UploadFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                                 int* pRetVal)
{
    if (!pRetVal) return E_POINTER;
    const CallReference alive(static_cast<IConveyor*>(this));
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        if (IsMissing(url) || IsMissing(localPathname)) throw CMyException(kNeedUrlAndPath);
        UploadBody(*this, url, localPathname, userName, password, pRetVal, h);
    });
}

// Shares SendVerbRequest with CreateFolder, the verb being the only difference; a change to the
// checks there affects both.
HRESULT CConveyorObj::Delete(BSTR url, BSTR userName, BSTR password, int* pRetVal)
{
    return SendVerbRequest(url, userName, password, u"DELETE", pRetVal);
}

HRESULT CConveyorObj::CreateFolder(BSTR url, BSTR userName, BSTR password, int* pRetVal)
{
    return SendVerbRequest(url, userName, password, u"MKCOL", pRetVal);
}

HRESULT CConveyorObj::SendVerbRequest(BSTR url, BSTR userName, BSTR password, const WCHAR* verb,
                                      int* pRetVal)
{
    if (!pRetVal) return E_POINTER;
    const CallReference alive(static_cast<IConveyor*>(this));
    // Lives outside the lambda, which captures it by reference, so the body and RunGuarded work on
    // the same handles; as the later local it is destroyed before alive.
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        if (IsMissing(url)) throw CMyException(kNeedUrl);
        VerbRequestBody(*this, url, userName, password, verb, pRetVal, h);
    });
}

HRESULT CConveyorObj::FTPGetFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password)
{
    const CallReference alive(static_cast<IConveyor*>(this));
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        if (IsMissing(url) || IsMissing(localPathname)) throw CMyException(kNeedUrlAndPath);
        // The FtpOperation value selects the direction: Get here, Put in FTPPutFile, with the same
        // argument order for both.
        FtpBody(*this, FtpOperation::Get, url, localPathname, userName, password, h);
    });
}

HRESULT CConveyorObj::FTPPutFile(BSTR url, BSTR localPathname, BSTR userName, BSTR password)
{
    const CallReference alive(static_cast<IConveyor*>(this));
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        if (IsMissing(url) || IsMissing(localPathname)) throw CMyException(kNeedUrlAndPath);
        FtpBody(*this, FtpOperation::Put, url, localPathname, userName, password, h);
    });
}

HRESULT CConveyorObj::FTPDeleteFile(BSTR url, BSTR userName, BSTR password)
{
    const CallReference alive(static_cast<IConveyor*>(this));
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        if (IsMissing(url)) throw CMyException(kNeedUrl);
        // A delete involves no local file, so nullptr stands in the path's place and only the url
        // is checked; FtpBody must not use the path for this operation.
        FtpBody(*this, FtpOperation::Delete, url, nullptr, userName, password, h);
    });
}

HRESULT CConveyorObj::StorePassword(BSTR url, BSTR userName, BSTR password)
{
    const CallReference alive(static_cast<IConveyor*>(this));
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        // The one method here that insists on a password, since it is the very thing to be stored.
        if (IsMissing(url) || IsMissing(userName) || IsMissing(password))
            throw CMyException(kNeedUrlUserPassword);
        StorePasswordBody(url, userName, password, h);
    });
}

HRESULT CConveyorObj::RetrievePassword(BSTR url, BSTR userName, BSTR* pRetVal)
{
    if (!pRetVal) return E_POINTER;
    const CallReference alive(static_cast<IConveyor*>(this));
    OperationHandles h(Running());
    return RunGuarded(h, [&] {
        // The password is the output here, so only the two values that identify it are required.
        if (IsMissing(url) || IsMissing(userName)) throw CMyException(kNeedUrlUser);
        RetrievePasswordBody(url, userName, pRetVal, h);
    });
}
