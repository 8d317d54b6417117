// InternetOpenW and InternetConnectW: a session from the environment's
// settings, and a connection handed to the service it names.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/environment.h"
#include "core/guarded.h"
#include "core/utf.h"
#include "internet/curl_memory.h"
#include "internet/ftp_client.h"
#include "internet/http_client.h"
#include "internet/session.h"
#include "internet/trace.h"
#include "platform/kernel.h"

namespace molvane::internet {
namespace {

// False for a value that is not a whole number of milliseconds in range;
// unset or empty leaves the default.
bool TimeoutFromEnv(const char* name, long* value)
{
    const char* text = core::Setting(name);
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
    const char* text = core::Setting(name);
    return text ? std::string(text) : std::string();
}

}  // namespace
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
