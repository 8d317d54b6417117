// The server's last reply, kept per thread.
#include <string>

#include "platform/kernel.h"
#include "platform/wininet.h"

namespace {
thread_local std::u16string t_text;
thread_local DWORD t_error = 0;
}  // namespace

MVAPI void MvSetLastResponseInfo(DWORD dwError, LPCWSTR lpszText)
{
    t_error = dwError;
    if (lpszText) {
        t_text = lpszText;
    } else {
        t_text.clear();
    }
}

// A size query (buffer too small or absent) sets the length to the characters
// needed including the terminator and fails with ERROR_INSUFFICIENT_BUFFER; a
// copy sets it to the characters copied. No text: length 0 and success.
MVAPI BOOL InternetGetLastResponseInfoW(LPDWORD lpdwError, LPWSTR lpszBuffer,
                                        LPDWORD lpdwBufferLength)
{
    if (!lpdwError || !lpdwBufferLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpdwError = t_error;
    const DWORD needed = t_text.empty() ? 0 : static_cast<DWORD>(t_text.size() + 1);
    if (needed == 0) {
        if (lpszBuffer && *lpdwBufferLength > 0) lpszBuffer[0] = 0;
        *lpdwBufferLength = 0;
        return TRUE;
    }
    if (!lpszBuffer || *lpdwBufferLength < needed) {
        *lpdwBufferLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    t_text.copy(lpszBuffer, t_text.size());
    lpszBuffer[t_text.size()] = 0;
    *lpdwBufferLength = static_cast<DWORD>(t_text.size());
    return TRUE;
}
