// InternetCrackUrlW: splits a URL into scheme, user, password, host, port,
// path and extra information. Nothing is decoded or escaped.
#include <algorithm>
#include <string_view>

#include "core/utf.h"
#include "internet/handles.h"
#include "platform/kernel.h"

namespace {

// hasAuthority picks the parse path: true requires "//" and a host after the colon, false hands
// everything after the colon to the path and extra information.
struct SchemeInfo {
    std::u16string_view name;
    INTERNET_SCHEME scheme;
    INTERNET_PORT defaultPort;
    bool hasAuthority;
};

// Names are matched without regard to case and the search runs through the whole table, so if a
// name were listed twice the later row would win.
constexpr SchemeInfo kSchemes[] = {
    {u"http", INTERNET_SCHEME_HTTP, INTERNET_DEFAULT_HTTP_PORT, true},
    {u"https", INTERNET_SCHEME_HTTPS, INTERNET_DEFAULT_HTTPS_PORT, true},
    {u"ftp", INTERNET_SCHEME_FTP, INTERNET_DEFAULT_FTP_PORT, true},
    {u"gopher", INTERNET_SCHEME_GOPHER, 70, true},
    {u"file", INTERNET_SCHEME_FILE, INTERNET_INVALID_PORT_NUMBER, false},
    {u"news", INTERNET_SCHEME_NEWS, INTERNET_INVALID_PORT_NUMBER, false},
    {u"mailto", INTERNET_SCHEME_MAILTO, INTERNET_INVALID_PORT_NUMBER, false},
};

// Folds ASCII letters only, so the result does not depend on the locale. 'A' (65) plus 32 is 'a'
// (97).
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameBlind(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// One requested component: a pointer into the URL and its length when the
// caller passed no buffer, else a copy into the caller's buffer.
bool Deliver(LPCWSTR url, std::size_t start, std::size_t length, LPWSTR& field, DWORD& fieldLength,
             DWORD& error)
{
    // With no buffer, the incoming length is only a flag: any nonzero value asks for a pointer.
    // That pointer aims into the caller's URL, so it lives no longer than the URL and has no null
    // after the component; the length marks its end.
    if (field == nullptr) {
        if (fieldLength == 0) return true;  // not asked for
        field = const_cast<LPWSTR>(url + start);
        fieldLength = static_cast<DWORD>(length);
        return true;
    }
    // The null needs room too, so equality is already too small. A host of 11 characters with a
    // buffer of 11 fails and reports 12, the size to allocate.
    if (fieldLength <= length) {
        fieldLength = static_cast<DWORD>(length + 1);
        error = ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    std::copy(url + start, url + start + length, field);
    field[length] = 0;
    // On success the length leaves out the null, unlike the size reported on failure.
    fieldLength = static_cast<DWORD>(length);
    return true;
}

}  // namespace

MVAPI BOOL InternetCrackUrlW(LPCWSTR lpszUrl, DWORD dwUrlLength, DWORD, LPURL_COMPONENTSW parts)
{
    if (!lpszUrl || !parts || parts->dwStructSize != sizeof(URL_COMPONENTSW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A length of 0 means the URL is null-terminated and has to be measured.
    const std::u16string_view url(lpszUrl, dwUrlLength ? dwUrlLength : molvane::internet::WideLength(lpszUrl));
    // A URL names a host and a path: one that is not text names nothing.
    if (!molvane::core::IsValidUtf16(url)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }

    // Scheme: letters, digits, '+', '-', '.', starting with a letter, then ':'.
    std::size_t colon = 0;
    while (colon < url.size()) {
        const char16_t c = url[colon];
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
        if (!(letter || (colon > 0 && other))) break;
        ++colon;
    }
    // Refuses an empty scheme ("://h"), text that ends before a colon ("http") and any other
    // character where the colon should be ("ht_tp:").
    if (colon == 0 || colon >= url.size() || url[colon] != u':') {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return FALSE;
    }
    const SchemeInfo* info = nullptr;
    for (const auto& s : kSchemes)
        if (SameBlind(s.name, url.substr(0, colon))) info = &s;
    if (!info) {
        SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
        return FALSE;
    }

    std::size_t userStart = 0, userLen = 0, passStart = 0, passLen = 0;
    // These defaults stand for schemes without an authority: "mailto:a@b" yields an empty host and
    // the path "a@b".
    std::size_t hostStart = colon + 1, hostLen = 0, pathStart = colon + 1;
    INTERNET_PORT port = info->defaultPort;

    if (info->hasAuthority) {
        // colon is below url.size() here, so substr cannot throw. A URL that ends too early gives
        // a shorter piece, which does not match either.
        if (url.substr(colon + 1, 2) != u"//") {
            SetLastError(ERROR_INTERNET_INVALID_URL);
            return FALSE;
        }
        const std::size_t authStart = colon + 3;
        std::size_t authEnd = url.find_first_of(u"/?#", authStart);
        if (authEnd == std::u16string_view::npos) authEnd = url.size();
        pathStart = authEnd;

        std::size_t hostPortStart = authStart;
        // The last '@' ends the credentials and the first ':' splits them, so a password may
        // contain both characters. "u:p@q:r@h" gives user "u", password "p@q:r" and host "h".
        const std::size_t at = url.substr(authStart, authEnd - authStart).rfind(u'@');
        if (at != std::u16string_view::npos) {
            const std::size_t atPos = authStart + at;
            const std::size_t sep = url.substr(authStart, atPos - authStart).find(u':');
            userStart = authStart;
            if (sep == std::u16string_view::npos) {
                userLen = atPos - authStart;
            } else {
                // sep counts from authStart, so it is the user's length as it stands; passStart
                // needs authStart added to become an index into the URL.
                userLen = sep;
                passStart = authStart + sep + 1;
                passLen = atPos - passStart;
            }
            hostPortStart = atPos + 1;
        }

        std::size_t portStart = std::u16string_view::npos;
        // Brackets keep the colons of an IPv6 address apart from the one before the port:
        // "[::1]:80" gives host "::1", without brackets, and port 80.
        if (hostPortStart < authEnd && url[hostPortStart] == u'[') {
            const std::size_t close = url.substr(0, authEnd).find(u']', hostPortStart);
            if (close == std::u16string_view::npos) {
                SetLastError(ERROR_INTERNET_INVALID_URL);
                return FALSE;
            }
            hostStart = hostPortStart + 1;
            hostLen = close - hostStart;
            // After the bracket only the end of the authority or a colon may follow; "[::1]x" is
            // refused.
            if (close + 1 < authEnd) {
                if (url[close + 1] != u':') {
                    SetLastError(ERROR_INTERNET_INVALID_URL);
                    return FALSE;
                }
                portStart = close + 2;
            }
        } else {
            hostStart = hostPortStart;
            // The first colon ends the host. A second one lands in the port text and fails the
            // digit check below.
            const std::size_t sep = url.substr(0, authEnd).find(u':', hostPortStart);
            hostLen = (sep == std::u16string_view::npos ? authEnd : sep) - hostStart;
            if (sep != std::u16string_view::npos) portStart = sep + 1;
        }
        if (hostLen == 0) {
            SetLastError(ERROR_INTERNET_INVALID_URL);
            return FALSE;
        }
        // Refuses control characters, space, DEL and stray brackets, such as the second '[' in
        // "[[::1]".
        for (std::size_t i = hostStart; i < hostStart + hostLen; ++i) {
            if (url[i] <= u' ' || url[i] == 0x7F || url[i] == u'[' || url[i] == u']') {
                SetLastError(ERROR_INTERNET_INVALID_URL);
                return FALSE;
            }
        }
        if (portStart != std::u16string_view::npos && portStart < authEnd) {
            unsigned long value = 0;
            for (std::size_t i = portStart; i < authEnd; ++i) {
                // At most five digits, leading zeros included, so value stays at 99999 or below
                // and cannot overflow before the range check.
                if (url[i] < u'0' || url[i] > u'9' || i - portStart >= 5) {
                    SetLastError(ERROR_INTERNET_INVALID_URL);
                    return FALSE;
                }
                value = value * 10 + (url[i] - u'0');
            }
            if (value == 0 || value > 65535) {
                SetLastError(ERROR_INTERNET_INVALID_URL);
                return FALSE;
            }
            port = static_cast<INTERNET_PORT>(value);
        }
    }

    // The '?' or '#' itself belongs to the extra information. Without either, that component is
    // empty and starts at the end of the URL.
    std::size_t extraStart = url.find_first_of(u"?#", pathStart);
    if (extraStart == std::u16string_view::npos) extraStart = url.size();

    DWORD error = ERROR_SUCCESS;
    // Deliver stands before "&& ok" in the calls that follow, so each one still runs after a
    // failure and one call reports the size needed for every buffer that is too small.
    bool ok = Deliver(lpszUrl, 0, colon, parts->lpszScheme, parts->dwSchemeLength, error);
    ok = Deliver(lpszUrl, hostStart, hostLen, parts->lpszHostName, parts->dwHostNameLength, error) && ok;
    ok = Deliver(lpszUrl, userStart, userLen, parts->lpszUserName, parts->dwUserNameLength, error) && ok;
    ok = Deliver(lpszUrl, passStart, passLen, parts->lpszPassword, parts->dwPasswordLength, error) && ok;
    ok = Deliver(lpszUrl, pathStart, extraStart - pathStart, parts->lpszUrlPath,
                 parts->dwUrlPathLength, error) && ok;
    ok = Deliver(lpszUrl, extraStart, url.size() - extraStart, parts->lpszExtraInfo,
                 parts->dwExtraInfoLength, error) && ok;
    // Set even when a buffer was too small; a URL refused further up leaves them untouched.
    parts->nScheme = info->scheme;
    parts->nPort = port;
    if (!ok) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}
