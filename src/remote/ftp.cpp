// Remote's calls over FTP: Info from SIZE and MDTM, List from MLSD (LIST on
// servers without it), Move as RNFR/RNTO, folders made (MKD, each missing
// parent first) and removed (RMD; what they hold first on the caller's
// explicit choice). FTP has no copy on the server: Copy is refused. Paths
// go to the server as the URL writes them, relative to the login folder.
#include "remote/ftp.h"

#include <vector>

#include "remote/dav.h"
#include "remote/entries.h"
#include "transfer/error.h"

namespace {

RemoteEntryData EntryOf(const WIN32_FIND_DATAW& d)
{
    RemoteEntryData data;
    data.name = d.cFileName;
    data.exists = true;
    data.folder = (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    data.size = static_cast<long long>((static_cast<unsigned long long>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
    SYSTEMTIME t{};
    if ((d.ftLastWriteTime.dwLowDateTime || d.ftLastWriteTime.dwHighDateTime) &&
        FileTimeToSystemTime(&d.ftLastWriteTime, &t))
        data.modified = IsoTime(t);
    return data;
}

// The remote path of an FTP URL, a final separator taken off.
std::u16string FolderPath(const SplitUrl& split)
{
    std::u16string path = FtpRemotePath(split.path);
    while (path.size() > 1 && path.back() == u'/') path.pop_back();
    return path;
}

std::u16string NameOf(const std::u16string& path)
{
    const auto slash = path.find_last_of(u'/');
    return slash == path.npos ? path : path.substr(slash + 1);
}

// Host names compare without regard to ASCII case.
bool SameHost(const std::u16string& a, const std::u16string& b)
{
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

void Connect(CRemoteObj& obj, const SplitUrl& split, BSTR userName, BSTR password, OperationHandles& h)
{
    OpenFtpConnection(obj.Events(), split.host, split.port, userName, password, h);
}

void Done(CRemoteObj& obj, OperationHandles& h)
{
    obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseInternetHandles(h);
}

[[noreturn]] void ThrowStep(const char16_t* step)
{
    throw CMyException(CodeMessageEx(step, GetLastError()));
}

// What stands at `path`: true with `data` filled, false when nothing does.
bool Lookup(OperationHandles& h, const std::u16string& path, RemoteEntryData* data)
{
    WIN32_FIND_DATAW d{};
    if (MvFtpGetFileInfoW(h.hConnect, path.c_str(), &d)) {
        *data = EntryOf(d);
        return true;
    }
    if (GetLastError() != ERROR_FILE_NOT_FOUND) ThrowStep(u"MvFtpGetFileInfo failed: error code ");
    return false;
}

// The entries of a folder, in the server's order.
RemoteEntryList ListOf(OperationHandles& h, const std::u16string& folder)
{
    RemoteEntryList entries;
    WIN32_FIND_DATAW d{};
    HINTERNET find = FtpFindFirstFileW(h.hConnect, folder.c_str(), &d, 0, 0);
    if (!find) {
        if (GetLastError() == ERROR_NO_MORE_FILES) return entries;
        ThrowStep(u"FtpFindFirstFile failed: error code ");
    }
    InternetCloseHandle(h.hRequest);
    h.hRequest = find;
    do {
        entries.push_back(EntryOf(d));
    } while (InternetFindNextFileW(find, &d));
    if (GetLastError() != ERROR_NO_MORE_FILES) ThrowStep(u"InternetFindNextFile failed: error code ");
    InternetCloseHandle(h.hRequest);
    h.hRequest = nullptr;
    return entries;
}

std::u16string Child(const std::u16string& folder, const std::u16string& name)
{
    if (folder.empty()) return name;
    return folder.back() == u'/' ? folder + name : folder + u"/" + name;
}

// Deeper than any tree that is not a listing going round in a loop.
constexpr int kMostFoldersDeep = 128;

// A name that a listing gives for one of its folder's entries: anything that
// would lead elsewhere (the folder itself, its parent, a path) is none.
bool OneEntryName(const std::u16string& name)
{
    return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"/\\") == name.npos;
}

// Removes what `folder` holds, folders depth first; a link is removed, never
// followed. Nothing of a folder is removed while its listing names anything
// outside it.
void RemoveContents(OperationHandles& h, const std::u16string& folder, int depth = 1)
{
    if (depth > kMostFoldersDeep)
        throw CMyException(u"RemoveFolder failed: the folders go more than " +
                           DecimalText(static_cast<unsigned>(kMostFoldersDeep)) +
                           u" deep (a listing that loops); nothing below that was removed");
    const RemoteEntryList entries = ListOf(h, folder);
    for (const RemoteEntryData& e : entries)
        if (!OneEntryName(e.name))
            throw CMyException(u"RemoveFolder failed: the listing of '" + QuotedText(folder) + u"' names '" +
                               QuotedText(e.name) + u"', which is no entry of that folder; nothing of it was removed");
    for (const RemoteEntryData& e : entries) {
        const std::u16string path = Child(folder, e.name);
        if (e.folder) {
            RemoveContents(h, path, depth + 1);
            if (!FtpRemoveDirectoryW(h.hConnect, path.c_str())) ThrowStep(u"FtpRemoveDirectory failed: error code ");
        } else if (!FtpDeleteFileW(h.hConnect, path.c_str())) {
            ThrowStep(u"FtpDeleteFile failed: error code ");
        }
    }
}

}  // namespace

void FtpInfoBody(CRemoteObj& obj, const SplitUrl& split, BSTR userName, BSTR password, IDispatch** pRetVal,
                 OperationHandles& h)
{
    Connect(obj, split, userName, password, h);
    const std::u16string path = FolderPath(split);
    RemoteEntryData data;
    Lookup(h, path, &data);
    // The name the caller asked for.
    data.name = NameOf(path);

    IDispatch* result = nullptr;
    if (FAILED(CreateRemoteEntry(std::move(data), &result))) throw std::bad_alloc();
    Done(obj, h);
    *pRetVal = result;
}

void FtpListBody(CRemoteObj& obj, const SplitUrl& split, BSTR userName, BSTR password, IDispatch** pRetVal,
                 OperationHandles& h)
{
    Connect(obj, split, userName, password, h);
    RemoteEntryList entries = ListOf(h, FolderPath(split));

    IDispatch* result = nullptr;
    if (FAILED(CreateRemoteEntries(std::move(entries), &result))) throw std::bad_alloc();
    Done(obj, h);
    *pRetVal = result;
}

void FtpMoveBody(CRemoteObj& obj, const SplitUrl& split, BSTR destinationUrl, bool overwrite, BSTR userName,
                 BSTR password, OperationHandles& h)
{
    const SplitUrl to = SplitTransferUrl(destinationUrl);
    // RNTO renames on the same server only.
    if (to.scheme != INTERNET_SCHEME_FTP || !SameHost(to.host, split.host) || to.port != split.port)
        throw CMyException(u"Move failed: over FTP the destination must be on the same server");
    Connect(obj, split, userName, password, h);

    const std::u16string from = FolderPath(split), target = FolderPath(to);
    // RNTO replaces a file that stands there: asked first, unless replacing
    // it is the caller's choice.
    RemoteEntryData standing;
    if (!overwrite && Lookup(h, target, &standing))
        throw CMyException(u"Move failed: the destination exists, and overwriting it was not asked for");
    if (!FtpRenameFileW(h.hConnect, from.c_str(), target.c_str())) ThrowStep(u"FtpRenameFile failed: error code ");
    Done(obj, h);
}

[[noreturn]] void FtpCopyBody()
{
    throw CMyException(u"Copy failed: FTP has no copy on the server (download the file and upload it again)");
}

void FtpMakeFolderBody(CRemoteObj& obj, const SplitUrl& split, BSTR userName, BSTR password, OperationHandles& h)
{
    const std::u16string path = FolderPath(split);
    if (path.empty() || path == u"/")
        throw CMyException(u"MakeFolder failed: the URL names no folder below the login folder");
    Connect(obj, split, userName, password, h);

    // Most folders have their parents: one MKD. Else each step from the
    // top, a folder that stands passed over.
    if (!FtpCreateDirectoryW(h.hConnect, path.c_str())) {
        for (std::size_t at = path.find(u'/', 1);; at = path.find(u'/', at + 1)) {
            const std::u16string step = path.substr(0, at);
            RemoteEntryData standing;
            if (Lookup(h, step, &standing)) {
                if (!standing.folder)
                    throw CMyException(u"MakeFolder failed: '" + QuotedText(step) + u"' is a file, not a folder");
            } else if (!FtpCreateDirectoryW(h.hConnect, step.c_str())) {
                ThrowStep(u"FtpCreateDirectory failed: error code ");
            }
            if (at == path.npos) break;
        }
    }
    Done(obj, h);
}

// Whether a path has a segment "." or "..": through one, a path may name the
// login folder, the root or any folder above what it seems to.
bool HasDotSegment(const std::u16string& path)
{
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find(u'/', at);
        if (end == path.npos) end = path.size();
        const std::u16string_view segment(path.data() + at, end - at);
        if (segment == u"." || segment == u"..") return true;
        at = end + 1;
    }
    return false;
}

void FtpRemoveFolderBody(CRemoteObj& obj, const SplitUrl& split, bool recursive, BSTR userName, BSTR password,
                         OperationHandles& h)
{
    const std::u16string path = FolderPath(split);
    if (path.empty() || path == u"/")
        throw CMyException(u"RemoveFolder failed: the URL names no folder below the login folder");
    if (HasDotSegment(path))
        throw CMyException(u"RemoveFolder failed: the URL's path holds a segment . or .., which may name the login "
                           u"folder or one above it; name the folder itself");
    Connect(obj, split, userName, password, h);

    // A file is not removed for a folder, recursive or not.
    RemoteEntryData standing;
    if (Lookup(h, path, &standing) && !standing.folder)
        throw CMyException(u"RemoveFolder failed: the URL names a file, not a folder");
    if (recursive) RemoveContents(h, path);
    if (!FtpRemoveDirectoryW(h.hConnect, path.c_str())) ThrowStep(u"FtpRemoveDirectory failed: error code ");
    Done(obj, h);
}
