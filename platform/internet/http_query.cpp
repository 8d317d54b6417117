// HttpQueryInfoW's levels over the answer's header block.
#include "internet/http_request.h"

#include <cstring>

#include "core/utf.h"

namespace molvane::internet {

bool HttpRequest::Query(DWORD level, LPVOID buffer, LPDWORD bufferLength, LPDWORD index)
{
    if (m_state != State::Response && m_state != State::GoAhead) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    if (!bufferLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const DWORD modifiers = level & 0xF0000000u & ~HTTP_QUERY_FLAG_NUMBER;
    const bool asNumber = (level & HTTP_QUERY_FLAG_NUMBER) != 0;
    const bool asNumber64 = (level & HTTP_QUERY_FLAG_NUMBER64) != 0;
    const DWORD what = level & 0x0000FFFFu;
    if (modifiers != 0 || (level & 0x0FFF0000u & ~HTTP_QUERY_FLAG_NUMBER64) != 0) {
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return false;
    }
    std::string text;
    if (m_state == State::GoAhead && what != HTTP_QUERY_STATUS_CODE) {
        // The answer to the upload is still to come.
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return false;
    }
    switch (what) {
    case HTTP_QUERY_STATUS_CODE:
        if (m_state == State::GoAhead) {
            text = std::to_string(kGoAhead);
            break;
        }
        if (!m_response.reader.complete()) {
            SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
            return false;
        }
        text = std::to_string(m_response.reader.status());
        break;
    case HTTP_QUERY_STATUS_TEXT:
        text = m_response.reader.reason();
        break;
    case HTTP_QUERY_CONTENT_LENGTH:
    case HTTP_QUERY_LAST_MODIFIED:
    case HTTP_QUERY_ETAG:
    case HTTP_QUERY_CUSTOM: {
        std::string name = what == HTTP_QUERY_CONTENT_LENGTH  ? "Content-Length"
                           : what == HTTP_QUERY_LAST_MODIFIED ? "Last-Modified"
                           : what == HTTP_QUERY_ETAG          ? "ETag"
                                                              : "";
        if (what == HTTP_QUERY_CUSTOM) {
            const auto* asked = static_cast<const WCHAR*>(buffer);
            const std::size_t room = *bufferLength / sizeof(WCHAR);
            std::size_t n = 0;
            while (asked && n < room && asked[n]) ++n;
            if (!asked || n == 0 || n == room) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            name = core::Utf8FromUtf16(std::u16string(asked, n));
        }
        const HeaderLine* h = m_response.reader.Find(name, index ? *index : 0);
        if (!h) {
            SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
            return false;
        }
        text = h->value;
        break;
    }
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        text = m_response.reader.RawBlock();
        break;
    default:
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return false;
    }
    if (asNumber || asNumber64) {
        // Text that is no number (Content-Length: abc) gives no number, and
        // the caller's buffer stays as it was.
        unsigned long long value = 0;
        if (ReadContentLength(text, value) != LengthReading::Number) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        const DWORD size = asNumber64 ? 8 : 4;
        if (!buffer || *bufferLength < size) {
            *bufferLength = size;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        if (asNumber64) {
            std::memcpy(buffer, &value, 8);
        } else {
            // The low 32 bits, as a 32-bit number can hold them.
            const DWORD low = static_cast<DWORD>(value);
            std::memcpy(buffer, &low, 4);
        }
        *bufferLength = size;
        return true;
    }
    const std::u16string wide = core::Utf16FromUtf8(text);
    const DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    if (!buffer || *bufferLength < needed) {
        *bufferLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, wide.c_str(), needed);
    *bufferLength = needed - sizeof(WCHAR);
    return true;
}

}  // namespace molvane::internet
