#include "error.h"

#include <memory>
#include <new>

#include <molvane/molvane.h>
#include <platform/wininet.h>

namespace {

struct ErrorCodeName {
    DWORD code;
    const char16_t* name;
};

// The platform's names of the codes that a failing step can report. Codes not
// listed here are shown as numbers.
constexpr ErrorCodeName kErrorCodeNames[] = {
    {2, u"ERROR_FILE_NOT_FOUND"},
    {3, u"ERROR_PATH_NOT_FOUND"},
    {5, u"ERROR_ACCESS_DENIED"},
    {32, u"ERROR_SHARING_VIOLATION"},
    {12001, u"ERROR_INTERNET_OUT_OF_HANDLES"},
    {12002, u"ERROR_INTERNET_TIMEOUT"},
    {12003, u"ERROR_INTERNET_EXTENDED_ERROR"},
    {12004, u"ERROR_INTERNET_INTERNAL_ERROR"},
    {12005, u"ERROR_INTERNET_INVALID_URL"},
    {12006, u"ERROR_INTERNET_UNRECOGNIZED_SCHEME"},
    {12007, u"ERROR_INTERNET_NAME_NOT_RESOLVED"},
    {12008, u"ERROR_INTERNET_PROTOCOL_NOT_FOUND"},
    {12009, u"ERROR_INTERNET_INVALID_OPTION"},
    {12010, u"ERROR_INTERNET_BAD_OPTION_LENGTH"},
    {12011, u"ERROR_INTERNET_OPTION_NOT_SETTABLE"},
    {12012, u"ERROR_INTERNET_SHUTDOWN"},
    {12013, u"ERROR_INTERNET_INCORRECT_USER_NAME"},
    {12014, u"ERROR_INTERNET_INCORRECT_PASSWORD"},
    {12015, u"ERROR_INTERNET_LOGIN_FAILURE"},
    {12016, u"ERROR_INTERNET_INVALID_OPERATION"},
    {12017, u"ERROR_INTERNET_OPERATION_CANCELLED"},
    {12018, u"ERROR_INTERNET_INCORRECT_HANDLE_TYPE"},
    {12019, u"ERROR_INTERNET_INCORRECT_HANDLE_STATE"},
    {12020, u"ERROR_INTERNET_NOT_PROXY_REQUEST"},
    {12021, u"ERROR_INTERNET_REGISTRY_VALUE_NOT_FOUND"},
    {12022, u"ERROR_INTERNET_BAD_REGISTRY_PARAMETER"},
    {12023, u"ERROR_INTERNET_NO_DIRECT_ACCESS"},
    {12024, u"ERROR_INTERNET_NO_CONTEXT"},
    {12025, u"ERROR_INTERNET_NO_CALLBACK"},
    {12026, u"ERROR_INTERNET_REQUEST_PENDING"},
    {12027, u"ERROR_INTERNET_INCORRECT_FORMAT"},
    {12028, u"ERROR_INTERNET_ITEM_NOT_FOUND"},
    {12029, u"ERROR_INTERNET_CANNOT_CONNECT"},
    {12030, u"ERROR_INTERNET_CONNECTION_ABORTED"},
    {12031, u"ERROR_INTERNET_CONNECTION_RESET"},
    {12032, u"ERROR_INTERNET_FORCE_RETRY"},
    {12033, u"ERROR_INTERNET_INVALID_PROXY_REQUEST"},
    {12034, u"ERROR_INTERNET_NEED_UI"},
    {12036, u"ERROR_INTERNET_HANDLE_EXISTS"},
    {12037, u"ERROR_INTERNET_SEC_CERT_DATE_INVALID"},
    {12038, u"ERROR_INTERNET_SEC_CERT_CN_INVALID"},
    {12039, u"ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR"},
    {12040, u"ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR"},
    {12041, u"ERROR_INTERNET_MIXED_SECURITY"},
    {12042, u"ERROR_INTERNET_CHG_POST_IS_NON_SECURE"},
    {12043, u"ERROR_INTERNET_POST_IS_NON_SECURE"},
    {12044, u"ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED"},
    {12045, u"ERROR_INTERNET_INVALID_CA"},
    {12046, u"ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP"},
    {12047, u"ERROR_INTERNET_ASYNC_THREAD_FAILED"},
    {12048, u"ERROR_INTERNET_REDIRECT_SCHEME_CHANGE"},
    {12049, u"ERROR_INTERNET_DIALOG_PENDING"},
    {12050, u"ERROR_INTERNET_RETRY_DIALOG"},
    {12052, u"ERROR_INTERNET_HTTPS_HTTP_SUBMIT_REDIR"},
    {12053, u"ERROR_INTERNET_INSERT_CDROM"},
    {12150, u"ERROR_HTTP_HEADER_NOT_FOUND"},
    {12151, u"ERROR_HTTP_DOWNLEVEL_SERVER"},
    {12152, u"ERROR_HTTP_INVALID_SERVER_RESPONSE"},
    {12153, u"ERROR_HTTP_INVALID_HEADER"},
    {12154, u"ERROR_HTTP_INVALID_QUERY_REQUEST"},
    {12155, u"ERROR_HTTP_HEADER_ALREADY_EXISTS"},
    {12156, u"ERROR_HTTP_REDIRECT_FAILED"},
    {12157, u"ERROR_INTERNET_SECURITY_CHANNEL_ERROR"},
    {12158, u"ERROR_INTERNET_UNABLE_TO_CACHE_FILE"},
    {12159, u"ERROR_INTERNET_TCPIP_NOT_INSTALLED"},
    {12160, u"ERROR_HTTP_NOT_REDIRECTED"},
    {12161, u"ERROR_HTTP_COOKIE_NEEDS_CONFIRMATION"},
    {12162, u"ERROR_HTTP_COOKIE_DECLINED"},
    {12163, u"ERROR_INTERNET_DISCONNECTED"},
    {12164, u"ERROR_INTERNET_SERVER_UNREACHABLE"},
    {12165, u"ERROR_INTERNET_PROXY_SERVER_UNREACHABLE"},
    {12166, u"ERROR_INTERNET_BAD_AUTO_PROXY_SCRIPT"},
    {12167, u"ERROR_INTERNET_UNABLE_TO_DOWNLOAD_SCRIPT"},
    {12168, u"ERROR_HTTP_REDIRECT_NEEDS_CONFIRMATION"},
    {12169, u"ERROR_INTERNET_SEC_INVALID_CERT"},
    {12170, u"ERROR_INTERNET_SEC_CERT_REVOKED"},
    {12171, u"ERROR_INTERNET_FAILED_DUETOSECURITYCHECK"},
};

std::u16string Decimal(DWORD value)
{
    char16_t digits[10];
    int n = 0;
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

std::u16string GetErrorCodeText(DWORD code)
{
    for (const auto& entry : kErrorCodeNames) {
        if (entry.code == code) return entry.name;
    }
    return Decimal(code);
}

std::u16string GetExtendedErrorDesc(DWORD code)
{
    if (code != ERROR_INTERNET_EXTENDED_ERROR) return {};

    DWORD responseError = 0;
    DWORD length = 0;
    InternetGetLastResponseInfoW(&responseError, nullptr, &length);
    if (length == 0) return {};

    // One more character than asked for, so the text is terminated whatever
    // the copy reports.
    const std::size_t capacity = static_cast<std::size_t>(length) + 1;
    std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[capacity]());
    if (!buffer) throw CMyException(u"GetExtendedErrorDesc failed to allocate memory.");

    if (!InternetGetLastResponseInfoW(&responseError, buffer.get(), &length)) {
        return u"\nGetExtendedErrorDesc failed to get extended error description. Error code: " +
               Decimal(responseError);
    }
    std::size_t end = 0;
    while (end < capacity && buffer[end] != 0) ++end;
    std::u16string text;
    text.reserve(end + 1);
    text.push_back(u'\n');
    text.append(buffer.get(), end);
    return text;
}

HRESULT ReportError(const std::u16string& message)
{
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create)) || !create) return E_FAIL;

    create->SetGUID(IID_IConveyor);

    LPOLESTR progId = nullptr;
    if (SUCCEEDED(ProgIDFromCLSID(CLSID_Conveyor, &progId)) && progId) create->SetSource(progId);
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

std::u16string LocalFileMessage(const OLECHAR* localPathname, DWORD code)
{
    std::u16string text = u"Failed to open local file '";
    if (localPathname) text += localPathname;
    text += u"' : error code ";
    text += GetErrorCodeText(code);
    return text;
}
