// Info: one resource's existence, size, date, entity tag and type, from a
// PROPFIND of depth 0, or from HEAD where the server refuses PROPFIND as a
// method it does not offer (405, 501). A missing resource (404, 410) is an
// answer, not a failure.
#include "remote/dav.h"
#include "remote/ftp.h"
#include "remote/operations.h"
#include "transfer/error.h"

void InfoBody(CRemoteObj& obj, BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    if (split.scheme == INTERNET_SCHEME_FTP) return FtpInfoBody(obj, split, userName, password, pRetVal, h);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    const int status = SendPropfind(split, u"0", h);
    RemoteEntryData data;
    if (status == 207) {
        MV_DAV_ENTRYW entry{};
        if (!MvDavReadFirstEntryW(h.hRequest, &entry))
            throw CMyException(CodeMessageEx(u"Reading the PROPFIND answer failed: error code ", GetLastError()));
        data = EntryOf(entry);
        MvDavFreeEntry(&entry);
    } else if (status == 405 || status == 501) {
        // A plain web server knows no PROPFIND; the head of its answer to
        // HEAD still tells what stands at the URL.
        data = InfoFromHead(split, h);
    } else if (status != 404 && status != 410) {
        ThrowPropfindStatus(status);
    }
    // The name the caller asked for, whatever the server's href says.
    data.name = LastSegment(split.path);

    IDispatch* result = nullptr;
    if (FAILED(CreateRemoteEntry(std::move(data), &result))) throw std::bad_alloc();
    obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseInternetHandles(h);
    *pRetVal = result;
}
