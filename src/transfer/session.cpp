#include "session.h"

#include <molvane/molvane.h>
#include <platform/kernel.h>

#include "conveyor.h"
#include "error.h"

namespace {

// A URL quoted in a message shows no password: messages are shown and logged.
// The URL failed to parse, so its password is taken to run from the first
// ':' after the scheme to the last '@', whatever '/', '?' or '#' it holds.
std::u16string MaskUserInfoPassword(const std::u16string& url)
{
    const auto schemeEnd = url.find(u"://");
    if (schemeEnd == std::u16string::npos) return url;
    const auto authorityStart = schemeEnd + 3;
    const auto at = url.rfind(u'@');
    if (at == std::u16string::npos || at < authorityStart) return url;
    const auto colon = url.find(u':', authorityStart);
    if (colon == std::u16string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + u"***" + url.substr(at);
}

[[noreturn]] void ThrowParseFailure(BSTR url, DWORD code)
{
    std::u16string text = u"Failed to parse the URL '";
    text += QuotedText(MaskUserInfoPassword(url ? std::u16string(url) : std::u16string()));
    text += u"': error code ";
    text += GetErrorCodeText(code);
    throw CMyException(std::move(text));
}

}  // namespace

SplitUrl SplitTransferUrl(BSTR url)
{
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof(parts);
    // A null pointer with a nonzero length asks for a pointer into the URL itself instead of a
    // copy. The host is therefore not null-terminated and must be taken with its length.
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    if (!InternetCrackUrlW(url, 0, 0, &parts)) ThrowParseFailure(url, GetLastError());

    SplitUrl split;
    if (parts.lpszHostName) split.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    // Copied up to the URL's terminating null, so a query such as "?x=1" stays part of the path.
    if (parts.lpszUrlPath) split.path.assign(parts.lpszUrlPath);
    split.scheme = parts.nScheme;
    split.port = parts.nPort;
    return split;
}

std::u16string SplitHostName(BSTR url)
{
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = 1;
    if (!InternetCrackUrlW(url, 0, 0, &parts)) ThrowParseFailure(url, GetLastError());
    if (!parts.lpszHostName) return {};
    return std::u16string(parts.lpszHostName, parts.dwHostNameLength);
}

void OpenHttpConnection(CProxy_IConveyorEvents& events, const SplitUrl& split, BSTR userName,
                        BSTR password, OperationHandles& h)
{
    h.hSession = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!h.hSession) throw CMyException(CodeMessage(u"InternetOpen failed: error code ", GetLastError()));
    h.SessionOpened();

    events.Fire_OnProgress(cnvConnecting, 0, 0);

    h.hConnect = InternetConnectW(h.hSession, split.host.c_str(), split.port, userName, password,
                                  INTERNET_SERVICE_HTTP, 0, 0);
    if (!h.hConnect)
        throw CMyException(CodeMessage(u"Failed to connect to web server: error code ", GetLastError()));

    events.Fire_OnProgress(cnvSendingRequest, 0, 0);
}

std::u16string FtpRemotePath(const std::u16string& path)
{
    if (!path.empty() && (path.front() == u'/' || path.front() == u'\\')) return path.substr(1);
    return path;
}

void OpenFtpConnection(CProxy_IConveyorEvents& events, const std::u16string& host, INTERNET_PORT port,
                       BSTR userName, BSTR password, OperationHandles& h)
{
    h.hSession = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!h.hSession) throw CMyException(CodeMessageEx(u"InternetOpen failed: error code ", GetLastError()));
    h.SessionOpened();

    events.Fire_OnProgress(cnvConnecting, 0, 0);

    h.hConnect = InternetConnectW(h.hSession, host.c_str(), port, userName, password, INTERNET_SERVICE_FTP,
                                  INTERNET_FLAG_PASSIVE, 0);
    if (!h.hConnect)
        throw CMyException(CodeMessageEx(u"Failed to connect to FTP server: error code ", GetLastError()));

    events.Fire_OnProgress(cnvSendingRequest, 0, 0);
}

void OpenRequest(const SplitUrl& split, const WCHAR* verb, DWORD httpFlags, const WCHAR* version,
                 OperationHandles& h)
{
    DWORD flags = httpFlags;
    if (split.scheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;

    h.hRequest = HttpOpenRequestW(h.hConnect, verb, split.path.c_str(), version, nullptr,
                                  nullptr, flags, 0);
    if (!h.hRequest)
        throw CMyException(CodeMessage(u"HttpOpenRequest failed: error code ", GetLastError()));
}

int SendRequest(OperationHandles& h)
{
    if (!HttpSendRequestW(h.hRequest, nullptr, 0, nullptr, 0))
        throw CMyException(CodeMessage(u"HttpSendRequest failed: error code ", GetLastError()));

    return QueryStatusCode(h.hRequest);
}

int OpenAndSendRequest(const SplitUrl& split, const WCHAR* verb, DWORD httpFlags,
                       OperationHandles& h)
{
    OpenRequest(split, verb, httpFlags, u"HTTP/1.0", h);
    return SendRequest(h);
}

int QueryStatusCode(HINTERNET hRequest)
{
    DWORD status = 0;
    DWORD length = sizeof(status);
    // The number flag delivers the status as a DWORD instead of text, which is why the buffer is
    // one. A status such as 404 is returned, not thrown.
    if (!HttpQueryInfoW(hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                        nullptr))
        throw CMyException(
            CodeMessage(u"HttpQueryInfo failed to get STATUS_CODE: error code ", GetLastError()));
    return static_cast<int>(status);
}

void CloseInternetHandles(OperationHandles& h)
{
    InternetCloseHandle(h.hRequest);
    h.hRequest = nullptr;
    InternetCloseHandle(h.hConnect);
    h.hConnect = nullptr;
    h.CloseSession();
}
