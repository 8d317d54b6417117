// The codec's exported calls, for client programs that link the platform
// library only (<molvane/client.hpp>).
#include <string.h>

#include <cstring>
#include <string>

#include "core/utf.h"
#include "platform/kernel.h"
#include "platform/oleauto.h"

namespace {

// Hands the converted text over to the caller's buffer and wipes the
// conversion's own copy, converted or not.
template <class Char>
BOOL HandOver(bool converted, std::basic_string<Char>& text, Char* out, std::size_t room, std::size_t* length)
{
    BOOL handed = FALSE;
    if (!converted) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    } else if (text.size() > room || (!out && !text.empty()) || !length) {
        SetLastError(!length ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    } else {
        if (!text.empty()) std::memcpy(out, text.data(), text.size() * sizeof(Char));
        *length = text.size();
        handed = TRUE;
    }
    ::explicit_bzero(text.data(), text.capacity() * sizeof(Char));
    return handed;
}

}  // namespace

MVAPI BOOL MvUtf16FromUtf8(LPCSTR lpText, std::size_t cbText, LPWSTR lpOut, std::size_t cchOut,
                           std::size_t* pcchOut)
{
    if (!lpText && cbText != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string text;
    const bool converted = molvane::core::Utf16FromUtf8Strict(std::string_view(lpText ? lpText : "", cbText), &text);
    return HandOver(converted, text, lpOut, cchOut, pcchOut);
}

MVAPI BOOL MvUtf8FromUtf16(LPCWSTR lpText, std::size_t cchText, BOOL fReplace, LPSTR lpOut, std::size_t cbOut,
                           std::size_t* pcbOut)
{
    if (!lpText && cchText != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string_view in(lpText ? lpText : u"", cchText);
    std::string text;
    bool converted = true;
    if (fReplace) {
        text = molvane::core::Utf8FromUtf16(in);  // reserved ahead: never moved while it grows
    } else {
        converted = molvane::core::Utf8FromUtf16Strict(in, &text);
    }
    return HandOver(converted, text, lpOut, cbOut, pcbOut);
}
