// The platform's HTTP client against any response: a loopback server sends
// the input as the whole answer and closes. Status, headers and body are
// queried the way the operations do, plus the text queries with buffers of
// every interesting size.
#include <platform/kernel.h>
#include <platform/wininet.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "internet/transfer_coding.h"
#include "loopback.h"

namespace {

using molvane::internet::TransferDecoding;

std::mutex g_lock;
std::string g_response;

void PlayResponse(int fd)
{
    // The request first (it ends with a blank line), then the answer.
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && fuzz::Readable(fd, 1000)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string response;
    {
        std::lock_guard<std::mutex> g(g_lock);
        response = g_response;
    }
    fuzz::SendAll(fd, response.data(), response.size());
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the socket goes.
    while (fuzz::Readable(fd, 1000) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

fuzz::LoopbackServer* g_server = nullptr;

void QueryText(HINTERNET req, DWORD level)
{
    DWORD need = 0;
    if (HttpQueryInfoW(req, level, nullptr, &need, nullptr)) return;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return;
    fuzz::Check(need % 2 == 0 && need >= 2, "odd size asked for text");
    for (DWORD room : {need - 2, need}) {
        // Exactly the room offered, so that a write past it is caught.
        std::vector<char16_t> out(room / 2 ? room / 2 : 1);
        DWORD len = room;
        const BOOL ok = HttpQueryInfoW(req, level, out.data(), &len, nullptr);
        if (room < need) {
            fuzz::Check(!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER, "short buffer filled");
        } else {
            fuzz::Check(ok && len == need - 2 && out[len / 2] == 0, "text query length");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(v);
    ::setenv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS", "2000", 1);
    g_server = new fuzz::LoopbackServer(PlayResponse);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024) return 0;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_response.assign(reinterpret_cast<const char*>(data), size);
    }
    HINTERNET session = InternetOpenW(u"Molvane", 0, nullptr, nullptr, 0);
    fuzz::Check(session != nullptr, "no session");
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(g_server->port()),
                                            u"", u"", INTERNET_SERVICE_HTTP, 0, 0);
    fuzz::Check(connection != nullptr, "no connection");
    // Redirects are never followed: the only server is this one.
    HINTERNET request = HttpOpenRequestW(connection, u"GET", u"/fuzz", u"HTTP/1.0", nullptr, nullptr,
                                         INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT, 0);
    fuzz::Check(request != nullptr, "no request");
    if (HttpSendRequestW(request, nullptr, 0, nullptr, 0)) {
        DWORD status = 0, len = sizeof status;
        if (HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr))
            fuzz::Check(status <= 999, "status beyond three digits");
        DWORD total = 0;
        len = sizeof total;
        HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &total, &len, nullptr);
        QueryText(request, HTTP_QUERY_STATUS_TEXT);
        QueryText(request, HTTP_QUERY_RAW_HEADERS_CRLF);
        QueryText(request, HTTP_QUERY_CONTENT_LENGTH);
        char chunk[1024];
        std::size_t body = 0;
        while (true) {
            DWORD got = 0;
            if (!InternetReadFile(request, chunk, sizeof chunk, &got)) break;
            if (got == 0) break;
            fuzz::Check(got <= sizeof chunk, "read past the buffer");
            body += got;
            // A transfer coding inflates, by at most deflate's own ceiling.
            fuzz::Check(body <= size * TransferDecoding::kMaxExpansion + TransferDecoding::kExpansionStart,
                        "more body than the codings allow");
        }
    }
    InternetCloseHandle(request);
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
    return 0;
}
