// Handle registry, sessions, closing, and the options all transfers share.
#include "internet/handles.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/guarded.h"
#include "core/handle_table.h"
#include "core/utf.h"
#include "internet/curl_owners.h"
#include "internet/ftp_client.h"
#include "internet/http_client.h"
#include "internet/trace.h"
#include "platform/kernel.h"

namespace molvane::internet {
namespace {

constinit core::HandleTable<Handle> g_handles;

// False for a value that is not a whole number of milliseconds in range;
// unset or empty leaves the default.
bool TimeoutFromEnv(const char* name, long* value)
{
    const char* text = std::getenv(name);
    if (!text || !*text) return true;
    long long ms = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        ms = ms * 10 + (*p - '0');
        if (ms > 2147483647) return false;
    }
    if (ms == 0) return false;
    *value = static_cast<long>(ms);
    return true;
}

std::string EnvOrEmpty(const char* name)
{
    const char* text = std::getenv(name);
    return text ? std::string(text) : std::string();
}

}  // namespace

void CancelSignal::Set()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_set.store(true, std::memory_order_release);
    for (CURLM* multi : m_watched) curl_multi_wakeup(multi);
}

void CancelSignal::Watch(CURLM* multi)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_watched.push_back(multi);
}

void CancelSignal::Unwatch(CURLM* multi)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_watched.erase(std::remove(m_watched.begin(), m_watched.end(), multi), m_watched.end());
}

bool Handle::Cancelled() const
{
    if (!m_cancel->IsSet()) return false;
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return true;
}

HINTERNET RegisterHandle(std::unique_ptr<Handle> handle)
{
    if (!handle) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A registry that cannot grow has run out of handles.
    return core::GuardedCall(nullptr, ERROR_INTERNET_OUT_OF_HANDLES,
                            [&]() -> HINTERNET { return g_handles.Add(std::move(handle)); });
}

Handle* LookupHandle(HINTERNET h) { return g_handles.Find(h); }

void ApplyCommonOptions(CURL* easy, const Settings& settings)
{
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A transfer ended while its name is still being resolved (cancelled, or
    // out of time) leaves the resolver's thread to finish alone, instead of
    // waiting out the name server's timeout.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    if (!settings.agent.empty()) Copied(curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.agent.c_str()));
    InstallTrace(easy, settings.trace);
    // Debian's libcurl carries its own bundle path and ignores these in-process.
    if (!settings.caFile.empty()) {
        Copied(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caFile.c_str()));
        Copied(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, settings.caFile.c_str()));
    }
    if (!settings.caPath.empty()) {
        Copied(curl_easy_setopt(easy, CURLOPT_CAPATH, settings.caPath.c_str()));
        Copied(curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings.caPath.c_str()));
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL's own suites, in the order browsers offer them: AES-128-GCM
    // first, which a server that takes the client's order then uses, and
    // which costs both ends fewer rounds per byte than AES-256-GCM. The TLS
    // 1.2 list is the default set (security level included), reordered.
    Copied(curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS,
                            "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256"));
    Copied(curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                            "ALL:!COMPLEMENTOFDEFAULT:!eNULL"));
}

std::size_t WideLength(LPCWSTR text)
{
    std::size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

std::u16string WideArg(LPCWSTR text, DWORD length)
{
    if (!text) return {};
    if (length == static_cast<DWORD>(-1)) return std::u16string(text, WideLength(text));
    return std::u16string(text, length);
}

}  // namespace molvane::internet

using namespace molvane::internet;
using molvane::core::GuardedCall;

MVAPI HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR, LPCWSTR,
                              DWORD dwFlags)
{
    return GuardedCall(nullptr, [&]() -> HINTERNET {
        if (dwFlags & INTERNET_FLAG_ASYNC) {
            // Only the synchronous mode is offered.
            SetLastError(ERROR_INTERNET_INVALID_OPERATION);
            return nullptr;
        }
        if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG &&
            dwAccessType != INTERNET_OPEN_TYPE_DIRECT) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!EnsureCurl()) {
            SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
            return nullptr;
        }
        Settings s;
        s.agent = molvane::core::Utf8FromUtf16(lpszAgent ? lpszAgent : u"");
        // The agent is a header's value: a line break would start a header
        // (or a request) of the caller's text.
        if (s.agent.find_first_of("\r\n") != std::string::npos) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!TimeoutFromEnv("MOLVANE_INTERNET_CONNECT_TIMEOUT_MS", &s.connectTimeoutMs) ||
            !TimeoutFromEnv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS", &s.receiveTimeoutMs)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        if (!TraceFromEnvironment(&s.trace)) return nullptr;
        s.caFile = EnvOrEmpty("SSL_CERT_FILE");
        s.caPath = EnvOrEmpty("SSL_CERT_DIR");
        if (dwAccessType == INTERNET_OPEN_TYPE_PRECONFIG) s.proxies = ProxyEnvironment::FromEnvironment();
        return RegisterHandle(std::make_unique<Session>(std::move(s)));
    });
}

MVAPI HINTERNET InternetConnectW(HINTERNET hInternet, LPCWSTR lpszServerName,
                                 INTERNET_PORT nServerPort, LPCWSTR lpszUserName,
                                 LPCWSTR lpszPassword, DWORD dwService, DWORD dwFlags, DWORD_PTR)
{
    return GuardedCall(nullptr, [&]() -> HINTERNET {
        auto* session = LookupAs<Session>(hInternet, HandleKind::Session);
        if (!session || session->Cancelled()) return nullptr;
        if (!lpszServerName || !*lpszServerName) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        const std::u16string host(lpszServerName);
        // The host and the credentials name a server and an account; text
        // that is not valid UTF-16 would name another once converted.
        for (LPCWSTR name : {lpszServerName, lpszUserName, lpszPassword}) {
            if (name && !molvane::core::IsValidUtf16(name)) {
                SetLastError(ERROR_NO_UNICODE_TRANSLATION);
                return nullptr;
            }
        }
        switch (dwService) {
        case INTERNET_SERVICE_HTTP:
            return HttpConnect(*session, host, nServerPort, lpszUserName, lpszPassword, dwFlags);
        case INTERNET_SERVICE_FTP:
            return FtpConnect(*session, host,
                              nServerPort == INTERNET_INVALID_PORT_NUMBER
                                  ? static_cast<INTERNET_PORT>(INTERNET_DEFAULT_FTP_PORT)
                                  : nServerPort,
                              lpszUserName, lpszPassword, dwFlags);
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    });
}

MVAPI BOOL InternetCloseHandle(HINTERNET hInternet)
{
    std::unique_ptr<Handle> doomed = g_handles.Take(hInternet);
    if (!doomed) return FALSE;
    // Destroyed outside the registry lock: a request's teardown may take a while.
    try {
        doomed.reset();
    } catch (...) {
    }
    return TRUE;
}

MVAPI BOOL MvInternetCancel(HINTERNET hInternet)
{
    // Under the registry's lock: the handle cannot be closed (and its value
    // handed out again) while its signal is set.
    return GuardedCall(FALSE, [&] {
        return g_handles.Visit(hInternet, [](Handle& h) { h.cancel().Set(); }) ? TRUE : FALSE;
    });
}

MVAPI DWORD MvInternetOpenHandleCount()
{
    return static_cast<DWORD>(g_handles.Count());
}

// Until the FTP service is linked in, its connect reports an unsupported operation.
namespace molvane::internet {
__attribute__((weak)) HINTERNET FtpConnect(Session&, const std::u16string&, INTERNET_PORT, LPCWSTR,
                                           LPCWSTR, DWORD)
{
    SetLastError(ERROR_INTERNET_INVALID_OPERATION);
    return nullptr;
}
}  // namespace molvane::internet
