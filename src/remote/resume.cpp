// ResumeDownload: DownloadFile that goes on from the end of a partial local
// file. The file keeps, in a tag beside its bytes, the validator of the
// answer they came from (its strong entity tag, else its Last-Modified date);
// the rest is asked for only while the resource is still that one
// (If-Range), so that a changed resource comes whole (200) and is written
// from the start, never spliced onto the old bytes. A file without the tag
// (written by another program, or on a file system that keeps no tags) is
// fetched whole: nothing says its bytes are the resource's. Over FTP the
// tag holds the file's SIZE and MDTM, and the platform plays If-Range.
#include <platform/kernel.h>

#include "remote/dav.h"
#include "remote/operations.h"
#include "transfer/error.h"
#include "transfer/session.h"

namespace {

constexpr const char16_t* kValidatorTag = u"validator";

// What tells this version of the resource from any other: a strong entity
// tag, else the date (a weak tag may not stand in If-Range).
std::u16string ValidatorOf(HINTERNET hRequest)
{
    const std::u16string etag = HeaderText(hRequest, HTTP_QUERY_ETAG);
    if (!etag.empty() && !etag.starts_with(u"W/")) return etag;
    return HeaderText(hRequest, HTTP_QUERY_LAST_MODIFIED);
}

// The first byte of "bytes FIRST-LAST/LENGTH" (or of "bytes */LENGTH", the
// length); -1 when the text is neither.
long long RangeNumber(const std::u16string& range, bool wantLength)
{
    const std::u16string_view prefix = u"bytes ";
    if (!range.starts_with(prefix)) return -1;
    std::size_t at = prefix.size();
    if (wantLength) {
        const auto slash = range.find(u'/');
        if (slash == range.npos) return -1;
        at = slash + 1;
    }
    long long value = 0;
    std::size_t digits = 0;
    for (; at < range.size() && range[at] >= u'0' && range[at] <= u'9' && digits < 18; ++at, ++digits)
        value = value * 10 + (range[at] - u'0');
    return digits ? value : -1;
}

// A tag this code could have written: a strong entity tag ("..." of visible
// ASCII) or an HTTP date. Anything else (a line break that would add a
// header line of its own, a tag planted by whoever could write the file) is
// no validator, and the file is fetched whole.
bool UsableValidator(const std::u16string& tag)
{
    for (const char16_t c : tag)
        if (c < 0x20 || c > 0x7E) return false;
    if (tag.size() >= 2 && tag.front() == u'"' && tag.back() == u'"')
        return tag.find(u'"', 1) == tag.size() - 1;
    SYSTEMTIME t{};
    return !tag.empty() && InternetTimeToSystemTimeW(tag.c_str(), &t, 0);
}

// Where the tag is set or taken away: a file system that keeps no tags has
// none to go stale, and its files are fetched whole next time.
void RecordValidator(const std::u16string& validator, OperationHandles& h)
{
    if (!MvSetFileTagW(h.hFile, kValidatorTag, validator.empty() ? nullptr : validator.c_str()) &&
        GetLastError() != ERROR_NOT_SUPPORTED)
        throw CMyException(CodeMessage(u"Failed to record what the local file was fetched from: error code ",
                                       GetLastError()));
}

[[noreturn]] void ThrowLocalFile(BSTR localPathname)
{
    throw CMyException(LocalFileMessage(localPathname, GetLastError()));
}

// The partial local file, held from here on, and what its bytes came from:
// a file without the tag counts as empty.
struct PartialFile {
    long long have = 0;
    std::u16string validator;
};

PartialFile OpenPartialFile(BSTR localPathname, OperationHandles& h)
{
    PartialFile partial;
    h.hFile = CreateFileW(localPathname, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h.hFile == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) ThrowLocalFile(localPathname);
    if (h.hFile != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h.hFile, &size)) ThrowLocalFile(localPathname);
        WCHAR tag[1024];
        DWORD length = 1024;
        if (size.QuadPart > 0 && MvGetFileTagW(h.hFile, kValidatorTag, tag, &length)) {
            partial.have = size.QuadPart;
            partial.validator.assign(tag, length);
        }
    }
    return partial;
}

// Only the rest of the very bytes the file holds may be appended.
void AppendToFile(OperationHandles& h)
{
    LARGE_INTEGER end{};
    if (!SetFilePointerEx(h.hFile, end, nullptr, FILE_END))
        throw CMyException(CodeMessage(u"WriteFile failed: error code ", GetLastError()));
}

// The whole resource: the file starts over, and first records what its
// bytes will come from, so that a break leaves it resumable.
void StartFileOver(BSTR localPathname, const std::u16string& validator, OperationHandles& h)
{
    if (h.hFile == INVALID_HANDLE_VALUE) {
        h.hFile = CreateFileW(localPathname, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (h.hFile == INVALID_HANDLE_VALUE) ThrowLocalFile(localPathname);
    } else {
        LARGE_INTEGER start{};
        if (!SetFilePointerEx(h.hFile, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h.hFile))
            throw CMyException(CodeMessage(u"WriteFile failed: error code ", GetLastError()));
    }
    RecordValidator(validator, h);
}

// A file that holds the whole resource already: complete, nothing moved.
void AlreadyComplete(CRemoteObj& obj, OperationHandles& h)
{
    obj.Fire_OnProgress(cnvComplete, 0, 0);
    CloseHandle(h.hFile);
    h.hFile = INVALID_HANDLE_VALUE;
    CloseInternetHandles(h);
}

// Over FTP the platform keeps to the file's version itself (its SIZE and
// MDTM): it sends the rest only of the version the tag names. The status
// reads as over HTTP: 206 appended, 200 whole, 416 held whole already.
void ResumeOverFtp(CRemoteObj& obj, const SplitUrl& split, BSTR localPathname, const PartialFile& partial,
                   BSTR userName, BSTR password, int* pRetVal, OperationHandles& h)
{
    OpenFtpConnection(obj.Events(), split.host, split.port, userName, password, h);
    MV_FTP_OPENED_FILEW opened{};
    const std::u16string path = FtpRemotePath(split.path);
    h.hRequest = MvFtpOpenFileFromW(h.hConnect, path.c_str(), static_cast<ULONGLONG>(partial.have),
                                    partial.validator.c_str(), &opened);
    if (!h.hRequest) throw CMyException(CodeMessageEx(u"MvFtpOpenFileFrom failed: error code ", GetLastError()));

    const bool resumed = partial.have > 0 && opened.ullStart == static_cast<ULONGLONG>(partial.have);
    const ULONGLONG left = opened.ullFileSize > opened.ullStart ? opened.ullFileSize - opened.ullStart : 0;
    if (resumed && left == 0) {
        *pRetVal = 416;
        AlreadyComplete(obj, h);
        return;
    }
    *pRetVal = resumed ? 206 : 200;
    if (resumed)
        AppendToFile(h);
    else
        StartFileOver(localPathname, opened.szValidator, h);
    ReceiveToFile(obj.Events(), h, static_cast<DWORD>(left));
    CloseInternetHandles(h);
}

}  // namespace

void ResumeDownloadBody(CRemoteObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                        int* pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    const PartialFile partial = OpenPartialFile(localPathname, h);
    if (split.scheme == INTERNET_SCHEME_FTP) {
        ResumeOverFtp(obj, split, localPathname, partial, userName, password, pRetVal, h);
        return;
    }

    OpenHttpConnection(obj.Events(), split, userName, password, h);
    // Over HTTP the tag goes into a header line: only one this code could
    // have written asks for the rest.
    const bool ranged = partial.have > 0 && UsableValidator(partial.validator);
    const std::u16string headers =
        ranged ? u"Range: bytes=" + DecimalText(static_cast<unsigned long long>(partial.have)) + u"-\r\nIf-Range: " +
                     partial.validator + u"\r\n"
               : u"";
    const int status = SendVerb(split, u"GET", split.path, headers, h);
    *pRetVal = status;

    if (ranged && status == 206) {
        const long long first = RangeNumber(HeaderText(h.hRequest, HTTP_QUERY_CUSTOM, u"Content-Range"), false);
        if (first != partial.have)
            throw CMyException(u"ResumeDownload failed: the server sent a part that does not begin where the "
                               u"local file ends; the local file is as it was");
        const std::u16string now = ValidatorOf(h.hRequest);
        if (!now.empty() && now != partial.validator)
            throw CMyException(u"ResumeDownload failed: the server sent part of a changed resource (its entity "
                               u"tag or date is no longer the partial file's); the local file is as it was");
        AppendToFile(h);
    } else if (status == 200) {
        StartFileOver(localPathname, ValidatorOf(h.hRequest), h);
    } else {
        // 416 under a matching If-Range: the file holds the whole resource
        // already, complete with nothing to move. Apache says no length
        // with it; a length that is said must be the file's. Any other
        // status leaves the file as it was.
        const std::u16string range = HeaderText(h.hRequest, HTTP_QUERY_CUSTOM, u"Content-Range");
        if (ranged && status == 416 && (range.empty() || RangeNumber(range, true) == partial.have)) {
            AlreadyComplete(obj, h);
            return;
        }
        CloseHandle(h.hFile);
        h.hFile = INVALID_HANDLE_VALUE;
        CloseInternetHandles(h);
        return;
    }

    ReceiveToFile(obj.Events(), h);
    CloseInternetHandles(h);
}
