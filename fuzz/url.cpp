// InternetCrackUrlW on any text: the parts it hands out lie inside the URL
// (pointer mode) or inside the caller's buffers (copy mode), and both modes
// agree.
#include <platform/kernel.h>
#include <platform/wininet.h>

#include <memory>
#include <string_view>
#include <vector>

#include "common.h"

namespace {

struct Span {
    const char16_t* p;
    DWORD n;
};

void CheckInside(std::u16string_view url, LPWSTR p, DWORD n, const char* what)
{
    if (!p) return;
    const char16_t* begin = url.data();
    const char16_t* end = url.data() + url.size();
    fuzz::Check(p >= begin && p <= end && n <= static_cast<std::size_t>(end - p), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024) return 0;
    const std::u16string url = fuzz::Wide(data, size);

    // The transfer operations' request: host and path as pointers, measured
    // up to the first NUL.
    URL_COMPONENTSW parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = 1;
    parts.dwUrlPathLength = 1;
    const BOOL ok = InternetCrackUrlW(url.c_str(), 0, 0, &parts);
    if (!ok) {
        const DWORD e = GetLastError();
        // A URL that is no valid UTF-16 (a lone surrogate) names nothing.
        fuzz::Check(e == ERROR_INTERNET_UNRECOGNIZED_SCHEME || e == ERROR_INTERNET_INVALID_URL ||
                        e == ERROR_NO_UNICODE_TRANSLATION,
                    "unexpected failure code");
        return 0;
    }
    const std::u16string measured(url.c_str());
    const std::u16string_view view(url.c_str(), measured.size());
    CheckInside(view, parts.lpszHostName, parts.dwHostNameLength, "host outside the URL");
    CheckInside(view, parts.lpszUrlPath, parts.dwUrlPathLength, "path outside the URL");
    // Schemes with an authority (http, https, ftp, gopher) always have a host.
    const bool authority = parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS ||
                           parts.nScheme == INTERNET_SCHEME_FTP;
    if (authority) fuzz::Check(parts.lpszHostName && parts.dwHostNameLength > 0, "empty host accepted");
    for (DWORD i = 0; i < parts.dwHostNameLength; ++i) {
        const char16_t c = parts.lpszHostName[i];
        fuzz::Check(c > u' ' && c != 0x7F, "blank or control character in a host");
    }

    // Every part, counted to the given length, as pointers.
    URL_COMPONENTSW all{};
    all.dwStructSize = sizeof all;
    all.dwSchemeLength = all.dwHostNameLength = all.dwUserNameLength = 1;
    all.dwPasswordLength = all.dwUrlPathLength = all.dwExtraInfoLength = 1;
    if (!InternetCrackUrlW(measured.c_str(), static_cast<DWORD>(measured.size()), 0, &all))
        fuzz::Fail("counted length refused what NUL-measured accepted");
    fuzz::Check(all.nPort == parts.nPort && all.nScheme == parts.nScheme, "modes disagree on port or scheme");
    fuzz::Check(all.lpszHostName == parts.lpszHostName - url.c_str() + measured.c_str() &&
                    all.dwHostNameLength == parts.dwHostNameLength,
                "modes disagree on the host");
    const Span spans[] = {{all.lpszScheme, all.dwSchemeLength},   {all.lpszHostName, all.dwHostNameLength},
                          {all.lpszUserName, all.dwUserNameLength}, {all.lpszPassword, all.dwPasswordLength},
                          {all.lpszUrlPath, all.dwUrlPathLength},   {all.lpszExtraInfo, all.dwExtraInfoLength}};
    for (const auto& s : spans) CheckInside(measured, const_cast<LPWSTR>(s.p), s.n, "part outside the URL");

    // Copy mode into exactly sized heap buffers: one character short must
    // be refused with the size needed, the right size must be filled.
    const DWORD hostLen = all.dwHostNameLength;
    for (DWORD room : {hostLen, hostLen + 1}) {
        auto buffer = std::make_unique<char16_t[]>(room ? room : 1);
        URL_COMPONENTSW copy{};
        copy.dwStructSize = sizeof copy;
        copy.lpszHostName = buffer.get();
        copy.dwHostNameLength = room;
        const BOOL copied = InternetCrackUrlW(measured.c_str(), 0, 0, &copy);
        if (room <= hostLen) {
            fuzz::Check(!copied && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
                            copy.dwHostNameLength == hostLen + 1,
                        "short buffer not refused with the size needed");
        } else {
            fuzz::Check(copied && copy.dwHostNameLength == hostLen && buffer[hostLen] == 0 &&
                            std::u16string(buffer.get()) == std::u16string(all.lpszHostName, hostLen),
                        "copied host differs");
        }
    }
    return 0;
}
