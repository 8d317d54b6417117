// ResumeDownload: DownloadFile that goes on from the end of a partial local
// file. The file keeps, in a tag beside its bytes, the validator of the
// answer they came from (its strong entity tag, else its Last-Modified date);
// the rest is asked for only while the resource is still that one
// (If-Range), so that a changed resource comes whole (200) and is written
// from the start, never spliced onto the old bytes. A file without the tag
// (written by another program, or on a file system that keeps no tags) is
// fetched whole: nothing says its bytes are the resource's.
#include <platform/kernel.h>

#include "remote/dav.h"
#include "remote/operations.h"
#include "transfer/error.h"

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

}  // namespace

void ResumeDownloadBody(CRemoteObj& obj, BSTR url, BSTR localPathname, BSTR userName, BSTR password,
                        int* pRetVal, OperationHandles& h)
{
    const SplitUrl split = SplitTransferUrl(url);
    if (split.scheme == INTERNET_SCHEME_FTP)
        throw CMyException(u"ResumeDownload is not supported over FTP yet");

    // The partial file, held from here on, and what its bytes came from.
    long long have = 0;
    std::u16string validator;
    h.hFile = CreateFileW(localPathname, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h.hFile == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) ThrowLocalFile(localPathname);
    if (h.hFile != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h.hFile, &size)) ThrowLocalFile(localPathname);
        WCHAR tag[1024];
        DWORD length = 1024;
        if (size.QuadPart > 0 && MvGetFileTagW(h.hFile, kValidatorTag, tag, &length)) {
            have = size.QuadPart;
            validator.assign(tag, length);
        }
    }

    OpenHttpConnection(obj.Events(), split, userName, password, h);
    const bool ranged = have > 0;
    const std::u16string headers =
        ranged ? u"Range: bytes=" + DecimalText(static_cast<unsigned long long>(have)) + u"-\r\nIf-Range: " +
                     validator + u"\r\n"
               : u"";
    const int status = SendVerb(split, u"GET", split.path, headers, h);
    *pRetVal = status;

    if (ranged && status == 206) {
        // Only the rest of the very bytes the file holds may be appended.
        const long long first = RangeNumber(HeaderText(h.hRequest, HTTP_QUERY_CUSTOM, u"Content-Range"), false);
        if (first != have)
            throw CMyException(u"ResumeDownload failed: the server sent a part that does not begin where the "
                               u"local file ends; the local file is as it was");
        const std::u16string now = ValidatorOf(h.hRequest);
        if (!now.empty() && now != validator)
            throw CMyException(u"ResumeDownload failed: the server sent part of a changed resource (its entity "
                               u"tag or date is no longer the partial file's); the local file is as it was");
        LARGE_INTEGER end{};
        if (!SetFilePointerEx(h.hFile, end, nullptr, FILE_END))
            throw CMyException(CodeMessage(u"WriteFile failed: error code ", GetLastError()));
    } else if (status == 200) {
        // The whole resource: the file starts over, and first records what
        // its bytes will come from, so that a break leaves it resumable.
        if (h.hFile == INVALID_HANDLE_VALUE) {
            h.hFile = CreateFileW(localPathname, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
            if (h.hFile == INVALID_HANDLE_VALUE) ThrowLocalFile(localPathname);
        } else {
            LARGE_INTEGER start{};
            if (!SetFilePointerEx(h.hFile, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h.hFile))
                throw CMyException(CodeMessage(u"WriteFile failed: error code ", GetLastError()));
        }
        RecordValidator(ValidatorOf(h.hRequest), h);
    } else {
        // 416 under a matching If-Range: the file holds the whole resource
        // already, complete with nothing to move. Apache says no length
        // with it; a length that is said must be the file's. Any other
        // status leaves the file as it was.
        const std::u16string range = HeaderText(h.hRequest, HTTP_QUERY_CUSTOM, u"Content-Range");
        if (ranged && status == 416 && (range.empty() || RangeNumber(range, true) == have))
            obj.Fire_OnProgress(cnvComplete, 0, 0);
        CloseHandle(h.hFile);
        h.hFile = INVALID_HANDLE_VALUE;
        CloseInternetHandles(h);
        return;
    }

    ReceiveToFile(obj.Events(), h);
    CloseInternetHandles(h);
}
