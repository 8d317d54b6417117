// The exported HTTP calls (HttpOpenRequestW ... InternetReadFile) and the
// HTTP service of InternetConnectW: argument checks, then the request's own
// steps (internet/http_request.h).
#include "internet/http_client.h"

#include <memory>
#include <utility>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/ftp_client.h"
#include "internet/host_name.h"
#include "internet/http_request.h"

namespace molvane::internet {

HINTERNET HttpConnect(Session& session, const std::u16string& host, INTERNET_PORT port,
                      LPCWSTR user, LPCWSTR password, DWORD)
{
    // The credentials reach the request head inside a Digest answer: a line
    // break there would end the head and begin a request of the caller's
    // text, so such a name is refused before anything is sent.
    for (auto [text, error] : {std::pair{user, ERROR_INTERNET_INCORRECT_USER_NAME},
                               std::pair{password, ERROR_INTERNET_INCORRECT_PASSWORD}}) {
        if (text && std::u16string_view(text).find_first_of(u"\r\n") != std::u16string_view::npos) {
            SetLastError(error);
            return nullptr;
        }
    }
    auto peer = std::make_shared<Peer>();
    peer->settings = session.settings;
    if (!AsciiHostName(Unbracketed(core::Utf8FromUtf16(host)), &peer->host)) {
        SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
        return nullptr;
    }
    peer->port = port == INTERNET_INVALID_PORT_NUMBER ? INTERNET_DEFAULT_HTTP_PORT : port;
    if (user && *user) {
        peer->hasCredentials = true;
        peer->user = core::Utf8FromUtf16(user);
        if (password) peer->password = core::Utf8FromUtf16(password);
    }
    auto c = std::make_unique<HttpConnection>(session.cancelShared());
    c->peer = std::move(peer);
    return RegisterHandle(std::move(c));
}

namespace {

// Runs `body(request)` for a request handle, inside the call's guard; the
// body returns whether the call succeeded, with the last error set if not.
template <class F>
BOOL OnRequest(HINTERNET h, F body)
{
    return core::GuardedCall(FALSE, [&] {
        auto* r = LookupAs<HttpRequest>(h, HandleKind::HttpRequest);
        if (!r || r->Cancelled()) return FALSE;
        return body(*r) ? TRUE : FALSE;
    });
}

}  // namespace
}  // namespace molvane::internet

using namespace molvane::internet;
using molvane::core::GuardedCall;

MVAPI HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName,
                                 LPCWSTR lpszVersion, LPCWSTR, LPCWSTR*, DWORD dwFlags, DWORD_PTR)
{
    return GuardedCall(nullptr, [&]() -> HINTERNET {
        auto* c = LookupAs<HttpConnection>(hConnect, HandleKind::HttpConnect);
        if (!c || c->Cancelled()) return nullptr;
        auto r = std::make_unique<HttpRequest>(c->cancelShared());
        r->peer = c->peer;
        r->secure = (dwFlags & INTERNET_FLAG_SECURE) != 0;
        r->verb = (lpszVerb && *lpszVerb) ? molvane::core::Utf8FromUtf16(lpszVerb) : "GET";
        if (!AllPrintable(r->verb)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        r->target = RequestTarget(lpszObjectName ? std::u16string(lpszObjectName) : u"");
        if (r->target.empty()) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }
        const std::u16string version = lpszVersion ? std::u16string(lpszVersion) : u"HTTP/1.1";
        r->http10 = version == u"HTTP/1.0";
        r->flags = dwFlags;
        return RegisterHandle(std::move(r));
    });
}

MVAPI BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                            LPVOID lpOptional, DWORD dwOptionalLength)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        if (lpszHeaders && !r.AddHeaders(WideArg(lpszHeaders, dwHeadersLength), HTTP_ADDREQ_FLAG_ADD))
            return false;
        return r.Send(lpOptional, dwOptionalLength);
    });
}

MVAPI BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer,
                          LPDWORD lpdwBufferLength, LPDWORD lpdwIndex)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        return r.Query(dwInfoLevel, lpBuffer, lpdwBufferLength, lpdwIndex);
    });
}

MVAPI BOOL HttpAddRequestHeadersW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                  DWORD dwModifiers)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        if (!lpszHeaders) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return r.AddHeaders(WideArg(lpszHeaders, dwHeadersLength), dwModifiers);
    });
}

MVAPI BOOL HttpSendRequestExW(HINTERNET hRequest, LPINTERNET_BUFFERSW lpBuffersIn,
                              LPINTERNET_BUFFERSW, DWORD, DWORD_PTR)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        if (lpBuffersIn && lpBuffersIn->dwStructSize != sizeof(INTERNET_BUFFERSW)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (lpBuffersIn && lpBuffersIn->lpcszHeader &&
            !r.AddHeaders(WideArg(lpBuffersIn->lpcszHeader, lpBuffersIn->dwHeadersLength),
                          HTTP_ADDREQ_FLAG_ADD))
            return false;
        const unsigned long long total = lpBuffersIn ? lpBuffersIn->dwBufferTotal : 0;
        return r.BeginUploadChecked(total);
    });
}

MVAPI BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                             LPDWORD lpdwNumberOfBytesWritten)
{
    return OnRequest(hFile, [&](HttpRequest& r) {
        if (!lpBuffer && dwNumberOfBytesToWrite) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return r.Write(lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten);
    });
}

MVAPI BOOL HttpEndRequestW(HINTERNET hRequest, LPINTERNET_BUFFERSW, DWORD, DWORD_PTR)
{
    return OnRequest(hRequest, [](HttpRequest& r) { return r.EndUpload(); });
}

MVAPI BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                            LPDWORD lpdwNumberOfBytesRead)
{
    // The count is checked and cleared before the handle is looked at.
    if (!lpdwNumberOfBytesRead || (!lpBuffer && dwNumberOfBytesToRead)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpdwNumberOfBytesRead = 0;
    if (const Handle* h = LookupHandle(hFile); h && h->kind() == HandleKind::FtpStream)
        return GuardedCall(FALSE, [&] { return ReadFtpFile(hFile, lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead); });
    return OnRequest(hFile, [&](HttpRequest& r) {
        return r.Read(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
    });
}
