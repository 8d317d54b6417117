// List: a folder's entries from a PROPFIND of depth 1, each taken as the
// answer is read (never the whole answer at once); the folder's own
// response is not one of them.
#include "remote/dav.h"
#include "remote/entries.h"
#include "remote/ftp.h"
#include "remote/operations.h"
#include "transfer/error.h"

namespace {

struct Listing {
    std::u16string folder;  // the folder's own path, as ResourcePath gives it
    bool folderSeen = false;
    RemoteEntryList entries;
};

BOOL TakeEntry(const MV_DAV_ENTRYW* response, void* context)
{
    auto* listing = static_cast<Listing*>(context);
    try {
        if (!listing->folderSeen && ResourcePath(response->lpszHref) == listing->folder) {
            listing->folderSeen = true;
            return TRUE;
        }
        listing->entries.push_back(EntryOf(*response));
        return TRUE;
    } catch (const std::bad_alloc&) {
        return FALSE;  // the read stops; the body says why
    }
}

}  // namespace

void ListBody(CRemoteObj& obj, BSTR url, BSTR userName, BSTR password, IDispatch** pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    if (split.scheme == INTERNET_SCHEME_FTP) return FtpListBody(obj, split, userName, password, pRetVal, h);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    const int status = SendPropfind(split, u"1", h);
    if (status != 207) ThrowPropfindStatus(status);
    Listing listing;
    listing.folder = ResourcePath(split.path);
    if (!MvDavReadEntriesW(h.hRequest, TakeEntry, &listing)) {
        const DWORD code = GetLastError();
        if (code == ERROR_INTERNET_OPERATION_CANCELLED) throw std::bad_alloc();
        throw CMyException(CodeMessageEx(u"Reading the PROPFIND answer failed: error code ", code));
    }

    IDispatch* result = nullptr;
    if (FAILED(CreateRemoteEntries(std::move(listing.entries), &result))) throw std::bad_alloc();
    obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseInternetHandles(h);
    *pRetVal = result;
}
