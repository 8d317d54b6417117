#include "error.h"

#include <iterator>
#include <memory>
#include <new>

#include <molvane/molvane.h>
#include <platform/wininet.h>

namespace {

struct ErrorCodeName {
    DWORD code;
    const char16_t* name;
};

// The codes that a failing step can report by name; each name is the
// platform header's own, spelled once. Codes not listed here are shown as
// numbers.
#define NAMED(code) {code, u"" #code}
// The # operator takes the macro's name before it is expanded, so the text is the identifier and
// not its number; the empty u"" in front makes the joined literal UTF-16.
constexpr ErrorCodeName kErrorCodeNames[] = {
    NAMED(ERROR_FILE_NOT_FOUND),
    NAMED(ERROR_PATH_NOT_FOUND),
    NAMED(ERROR_ACCESS_DENIED),
    NAMED(ERROR_SHARING_VIOLATION),
    NAMED(ERROR_INTERNET_OUT_OF_HANDLES),
    NAMED(ERROR_INTERNET_TIMEOUT),
    NAMED(ERROR_INTERNET_EXTENDED_ERROR),
    NAMED(ERROR_INTERNET_INTERNAL_ERROR),
    NAMED(ERROR_INTERNET_INVALID_URL),
    NAMED(ERROR_INTERNET_UNRECOGNIZED_SCHEME),
    NAMED(ERROR_INTERNET_NAME_NOT_RESOLVED),
    NAMED(ERROR_INTERNET_PROTOCOL_NOT_FOUND),
    NAMED(ERROR_INTERNET_INVALID_OPTION),
    NAMED(ERROR_INTERNET_BAD_OPTION_LENGTH),
    NAMED(ERROR_INTERNET_OPTION_NOT_SETTABLE),
    NAMED(ERROR_INTERNET_SHUTDOWN),
    NAMED(ERROR_INTERNET_INCORRECT_USER_NAME),
    NAMED(ERROR_INTERNET_INCORRECT_PASSWORD),
    NAMED(ERROR_INTERNET_LOGIN_FAILURE),
    NAMED(ERROR_INTERNET_INVALID_OPERATION),
    NAMED(ERROR_INTERNET_OPERATION_CANCELLED),
    NAMED(ERROR_INTERNET_INCORRECT_HANDLE_TYPE),
    NAMED(ERROR_INTERNET_INCORRECT_HANDLE_STATE),
    NAMED(ERROR_INTERNET_NOT_PROXY_REQUEST),
    NAMED(ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND),
    NAMED(ERROR_INTERNET_BAD_REGISTRY_PARAMETER),
    NAMED(ERROR_INTERNET_NO_DIRECT_ACCESS),
    NAMED(ERROR_INTERNET_NO_CONTEXT),
    NAMED(ERROR_INTERNET_NO_CALLBACK),
    NAMED(ERROR_INTERNET_REQUEST_PENDING),
    NAMED(ERROR_INTERNET_INCORRECT_FORMAT),
    NAMED(ERROR_INTERNET_ITEM_NOT_FOUND),
    NAMED(ERROR_INTERNET_CANNOT_CONNECT),
    NAMED(ERROR_INTERNET_CONNECTION_ABORTED),
    NAMED(ERROR_INTERNET_CONNECTION_RESET),
    NAMED(ERROR_INTERNET_FORCE_RETRY),
    NAMED(ERROR_INTERNET_INVALID_PROXY_REQUEST),
    NAMED(ERROR_INTERNET_NEED_UI),
    NAMED(ERROR_INTERNET_HANDLE_EXISTS),
    NAMED(ERROR_INTERNET_SEC_CERT_DATE_INVALID),
    NAMED(ERROR_INTERNET_SEC_CERT_CN_INVALID),
    NAMED(ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR),
    NAMED(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR),
    NAMED(ERROR_INTERNET_MIXED_SECURITY),
    NAMED(ERROR_INTERNET_CHG_POST_IS_NON_SECURE),
    NAMED(ERROR_INTERNET_POST_IS_NON_SECURE),
    NAMED(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED),
    NAMED(ERROR_INTERNET_INVALID_CA),
    NAMED(ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP),
    NAMED(ERROR_INTERNET_ASYNC_THREAD_FAILED),
    NAMED(ERROR_INTERNET_REDIRECT_SCHEME_CHANGE),
    NAMED(ERROR_INTERNET_DIALOG_PENDING),
    NAMED(ERROR_INTERNET_RETRY_DIALOG),
    NAMED(ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR),
    NAMED(ERROR_INTERNET_INSERT_CDROM),
    NAMED(ERROR_HTTP_HEADER_NOT_FOUND),
    NAMED(ERROR_HTTP_DOWNLEVEL_SERVER),
    NAMED(ERROR_HTTP_INVALID_SERVER_RESPONSE),
    NAMED(ERROR_HTTP_INVALID_HEADER),
    NAMED(ERROR_HTTP_INVALID_QUERY_REQUEST),
    NAMED(ERROR_HTTP_HEADER_ALREADY_EXISTS),
    NAMED(ERROR_HTTP_REDIRECT_FAILED),
    NAMED(ERROR_INTERNET_SECURITY_CHANNEL_ERROR),
    NAMED(ERROR_INTERNET_UNABLE_TO_CACHE_FILE),
    NAMED(ERROR_INTERNET_TCPIP_NOT_INSTALLED),
    NAMED(ERROR_HTTP_NOT_REDIRECTED),
    NAMED(ERROR_HTTP_COOKIE_NEEDS_CONFIRMATION),
    NAMED(ERROR_HTTP_COOKIE_DECLINED),
    NAMED(ERROR_INTERNET_DISCONNECTED),
    NAMED(ERROR_INTERNET_SERVER_UNREACHABLE),
    NAMED(ERROR_INTERNET_PROXY_SERVER_UNREACHABLE),
    NAMED(ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT),
    NAMED(ERROR_INTERNET_UNABLE_TO_DOWNLOAD_SCRIPT),
    NAMED(ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION),
    NAMED(ERROR_INTERNET_SEC_INVALID_CERT),
    NAMED(ERROR_INTERNET_SEC_CERT_REVOKED),
    NAMED(ERROR_INTERNET_FAILED_DUETOSECURITYCHECK),
};
#undef NAMED

// Runs at compile time. Comparing with >= rejects an equal neighbour as well as a smaller one, so
// a code entered twice stops the build.
constexpr bool Ascending()
{
    for (std::size_t i = 1; i < std::size(kErrorCodeNames); ++i)
        if (kErrorCodeNames[i - 1].code >= kErrorCodeNames[i].code) return false;
    return true;
}
static_assert(Ascending(), "the names are kept in ascending order of code, each code once");

std::u16string Decimal(DWORD value)
{
    // Ten digits hold the largest 32-bit value, 4294967295.
    char16_t digits[10];
    int n = 0;
    // The digits come out lowest first: 12002 is stored as 2, 0, 0, 2, 1 and then read backwards.
    // Testing at the end of the loop lets 0 yield one digit instead of an empty text.
    do {
        digits[n++] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::u16string text;
    text.reserve(static_cast<std::size_t>(n));
    while (n > 0) text.push_back(digits[--n]);
    return text;
}

}  // namespace

// For example, 12002 gives ERROR_INTERNET_TIMEOUT, while 112, which is not in the table, gives
// "112".
std::u16string GetErrorCodeText(DWORD code)
{
    for (const auto& entry : kErrorCodeNames) {
        if (entry.code == code) return entry.name;
    }
    return Decimal(code);
}

std::u16string GetExtendedErrorDesc(DWORD code)
{
    // Only this code says that the server sent a text of its own; for others the empty result
    // leaves the caller's message unchanged.
    if (code != ERROR_INTERNET_EXTENDED_ERROR) return {};

    DWORD responseError = 0;
    DWORD length = 0;
    // Called without a buffer, this only asks for the length of the text; its return value is not
    // needed, since a length of 0 already means there is nothing to show.
    InternetGetLastResponseInfoW(&responseError, nullptr, &length);
    if (length == 0) return {};

    // One more character than asked for, so the text is terminated whatever
    // the copy reports.
    const std::size_t capacity = static_cast<std::size_t>(length) + 1;
    // The trailing () zeroes the buffer. The second call is told length, not capacity, so the
    // extra last character stays 0: for a length of 20, index 20 ends the text. With nothrow, a
    // failed allocation is reported with its own message below.
    std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[capacity]());
    if (!buffer) throw CMyException(u"GetExtendedErrorDesc failed to allocate memory.");

    if (!InternetGetLastResponseInfoW(&responseError, buffer.get(), &length)) {
        return u"\nGetExtendedErrorDesc failed to get extended error description. Error code: " +
               Decimal(responseError);
    }
    // The text is measured up to the first zero rather than by the length the call returns, and
    // the capacity bounds the scan.
    std::size_t end = 0;
    while (end < capacity && buffer[end] != 0) ++end;
    std::u16string text;
    text.reserve(end + 1);
    // The leading newline puts the server's text on a line of its own, below the message it is
    // appended to.
    text.push_back(u'\n');
    text.append(buffer.get(), end);
    return text;
}

HRESULT ReportError(const std::u16string& message)
{
    return ReportErrorOf(message, IID_IConveyor, CLSID_Conveyor);
}

HRESULT ReportErrorOf(const std::u16string& message, REFIID iid, REFCLSID clsid)
{
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return E_FAIL;

    create->SetGUID(iid);

    LPOLESTR progId = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(clsid, &progId)) && progId) create->SetSource(progId);
    CoTaskMemFree(progId);

    create->SetDescription(const_cast<LPOLESTR>(message.c_str()));

    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
        SetErrorInfo(0, info);
        info->Release();
    }
    create->Release();
    return E_FAIL;
}

std::u16string CodeMessage(const char16_t* prefix, DWORD code)
{
    return prefix + GetErrorCodeText(code);
}

std::u16string CodeMessageEx(const char16_t* prefix, DWORD code)
{
    return CodeMessage(prefix, code) + GetExtendedErrorDesc(code);
}

// Makes text fit for a message by replacing each unpaired surrogate with a visible escape, so the
// result is well-formed UTF-16. It adds no quotation marks; those come from the caller.
std::u16string QuotedText(std::u16string_view text)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        // A high surrogate directly followed by a low one is a valid pair. Both halves are copied,
        // and ++i keeps the second from being examined alone.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out += c;
            out += text[++i];
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            out += u"\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

std::u16string LocalFileMessage(const OLECHAR* localPathname, DWORD code)
{
    std::u16string text = u"Failed to open local file '";
    // A null path leaves the quotes empty. Code 5 on path a.txt gives: Failed to open local file
    // 'a.txt' : error code ERROR_ACCESS_DENIED.
    if (localPathname) text += QuotedText(localPathname);
    text += u"' : error code ";
    text += GetErrorCodeText(code);
    return text;
}
