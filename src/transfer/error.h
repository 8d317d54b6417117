// Failure texts: the component's one exception type, the error-code names
// and the hand-over of a text to the caller's error object.
#pragma once

#include <string>
#include <string_view>

#include <platform/oleauto.h>

// Carries the complete failure text, as the caller will see it.
class CMyException {
public:
    explicit CMyException(std::u16string text) : message(std::move(text)) {}
    std::u16string message;
};

// The code's name where the table knows it, else its unsigned decimal digits.
std::u16string GetErrorCodeText(DWORD code);

// Empty, or a line feed followed by the server's last reply, for
// ERROR_INTERNET_EXTENDED_ERROR only.
std::u16string GetExtendedErrorDesc(DWORD code);

// Installs the message in the calling thread's error object; always E_FAIL.
HRESULT ReportError(const std::u16string& message);

// The same for another class: the error object names its interface and the
// ProgID registered for its class.
HRESULT ReportErrorOf(const std::u16string& message, REFIID iid, REFCLSID clsid);

// Shape 2 and 3 of a failure text: prefix + code text (+ extended description).
std::u16string CodeMessage(const char16_t* prefix, DWORD code);
std::u16string CodeMessageEx(const char16_t* prefix, DWORD code);

// The caller's text as a message quotes it: as it is, except that a lone
// surrogate is written as \uD800 (and so on), so that the message stays
// valid text and never shows the name of another file in its place.
std::u16string QuotedText(std::u16string_view text);

// "Failed to open local file '<path>' : error code <code text>".
std::u16string LocalFileMessage(const OLECHAR* localPathname, DWORD code);
