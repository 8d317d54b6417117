// On the server, over WebDAV: MOVE and COPY with the caller's choice of
// overwriting, a folder made with its missing parents (MKCOL), a folder
// removed (DELETE), refused when it is not empty unless recursive is asked.
#include <vector>

#include "remote/dav.h"
#include "remote/ftp.h"
#include "remote/operations.h"
#include "transfer/error.h"

namespace {

bool Succeeded(int status) { return status >= 200 && status <= 299; }

// "/a/b/c/" -> "/a/", "/a/b/", "/a/b/c/"; the query left off.
std::vector<std::u16string> FolderSteps(std::u16string path)
{
    const auto query = path.find_first_of(u"?#");
    if (query != path.npos) path.resize(query);
    std::vector<std::u16string> steps;
    // The search starts behind the leading slash, and an empty segment adds no step: "/a//b" gives
    // "/a/" and "/a//b/", and "/" gives none.
    for (std::size_t at = 1; at < path.size();) {
        std::size_t slash = path.find(u'/', at);
        if (slash == path.npos) slash = path.size();
        if (slash > at) steps.push_back(path.substr(0, slash) + u"/");
        at = slash + 1;
    }
    return steps;
}

std::u16string AsFolder(std::u16string path)
{
    if (path.empty() || path.back() != u'/') path += u'/';
    return path;
}

}  // namespace

void ServerCopyBody(CRemoteObj& obj, const WCHAR* verb, BSTR url, BSTR destinationUrl, bool overwrite,
                    BSTR userName, BSTR password, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    if (split.scheme == INTERNET_SCHEME_FTP) {
        // The view compares the text, not the pointers. FtpCopyBody does not return, so only MOVE
        // reaches the line below.
        if (verb != std::u16string_view(u"MOVE")) FtpCopyBody();
        return FtpMoveBody(obj, split, destinationUrl, overwrite, userName, password, h);
    }
    SplitTransferUrl(destinationUrl);  // a destination that is no URL fails before anything is sent
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    // The overwrite check is the server's: with F it refuses a destination that exists, by status
    // 412, and that status fails the call below.
    const std::u16string headers =
        u"Destination: " + HeaderUrl(destinationUrl) + u"\r\nOverwrite: " + (overwrite ? u"T" : u"F") + u"\r\n";
    const int status = SendVerb(split, verb, split.path, headers, h);
    if (!Succeeded(status)) ThrowVerbStatus(verb, status);
    obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseInternetHandles(h);
}

void MakeFolderBody(CRemoteObj& obj, BSTR url, BSTR userName, BSTR password, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    if (split.scheme == INTERNET_SCHEME_FTP) return FtpMakeFolderBody(obj, split, userName, password, h);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    // Most folders have their parents: one MKCOL. A 409 says one is missing;
    // then each step from the top, a standing one (405) passed over.
    const std::vector<std::u16string> steps = FolderSteps(split.path);
    // A path of "/" alone has no steps, and back() needs at least one.
    if (steps.empty()) throw CMyException(u"MakeFolder failed: the URL names no folder below the server's root");
    int status = SendVerb(split, u"MKCOL", steps.back(), u"", h);
    if (status == 409) {
        // The last step is the wanted folder itself, sent again now that its parents stand. Any
        // other refusal ends the loop; folders made before it stay.
        for (const std::u16string& step : steps) {
            status = SendVerb(split, u"MKCOL", step, u"", h);
            if (!Succeeded(status) && status != 405) ThrowVerbStatus(u"MKCOL", status);
        }
    } else if (!Succeeded(status) && status != 405) {
        ThrowVerbStatus(u"MKCOL", status);
    }
    obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseInternetHandles(h);
}

namespace {

// What the PROPFIND answer says of the folder: whether it lists the folder itself, as what kind,
// and how many other resources.
struct Emptiness {
    std::u16string folder;
    bool self = false, selfIsFolder = false;
    std::size_t others = 0;
};

BOOL CountEntry(const MV_DAV_ENTRYW* response, void* context)
{
    auto* e = static_cast<Emptiness*>(context);
    try {
        if (!e->self && ResourcePath(response->lpszHref) == e->folder) {
            e->self = true;
            e->selfIsFolder = response->fCollection;
        } else {
            ++e->others;
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        // The exception must not pass through the reader that calls this. FALSE stops the reading,
        // and RemoveFolderBody turns the cancelled code back into bad_alloc.
        return FALSE;
    }
}

}  // namespace

void RemoveFolderBody(CRemoteObj& obj, BSTR url, bool recursive, BSTR userName, BSTR password, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    if (split.scheme == INTERNET_SCHEME_FTP) return FtpRemoveFolderBody(obj, split, recursive, userName, password, h);
    OpenHttpConnection(obj.Events(), split, userName, password, h);

    // What stands there first: a folder, and (unless recursive) an empty one.
    const int listed = SendPropfind(split, recursive ? u"0" : u"1", h);
    if (listed != 207) ThrowPropfindStatus(listed);
    Emptiness e;
    e.folder = ResourcePath(split.path);
    if (!MvDavReadEntriesW(h.hRequest, CountEntry, &e)) {
        const DWORD code = GetLastError();
        if (code == ERROR_INTERNET_OPERATION_CANCELLED) throw std::bad_alloc();
        throw CMyException(CodeMessageEx(u"Reading the PROPFIND answer failed: error code ", code));
    }
    // DELETE removes a file as readily as a folder, so this check comes before it, recursive or
    // not.
    if (e.self && !e.selfIsFolder) throw CMyException(u"RemoveFolder failed: the URL names a file, not a folder");
    if (!recursive && e.others > 0)
        throw CMyException(u"RemoveFolder failed: the folder is not empty (it holds " + DecimalText(e.others) +
                           u"), and removing what it holds was not asked for");

    // One DELETE takes the folder with all it holds, which is why the count has to be judged
    // first. SendVerb closes the PROPFIND request, so its answer must have been read by now.
    const int status = SendVerb(split, u"DELETE", AsFolder(split.path), u"", h);
    if (!Succeeded(status)) ThrowVerbStatus(u"DELETE", status);
    obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseInternetHandles(h);
}
