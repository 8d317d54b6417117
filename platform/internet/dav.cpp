// WebDAV answers read for the component: the multistatus body of a sent
// PROPFIND, through the reader of internet/multistatus.h, and HTTP dates.
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "core/utf.h"
#include "internet/multistatus.h"
#include "platform/kernel.h"
#include "platform/wininet.h"

namespace {

using molvane::internet::DavEntry;
using molvane::internet::MultistatusReader;

// Turns WebDAV response bodies and HTTP date texts into the structures of the C interface. A body
// flows from InternetReadFile in blocks to the multistatus reader, which calls back per entry;
// ReadEntries converts that entry to UTF-16, passes it on and frees its strings straight
// afterwards. Both exported readers run on that loop, one forwarding entries to a callback, the
// other keeping copies of the first. Failures come back as FALSE with the last error set. Empty
// texts become empty strings here, so a null pointer means that memory ran out.
LPWSTR Copy(const std::string& text)
{
    const std::u16string wide = molvane::core::Utf16FromUtf8(text);
    auto* out = new (std::nothrow) WCHAR[wide.size() + 1];
    if (!out) return nullptr;
    std::memcpy(out, wide.data(), wide.size() * sizeof(WCHAR));
    out[wide.size()] = 0;
    return out;
}

// Copies the terminator along with the text, hence n + 1. Expects a non-null `text`; null comes
// back only when the allocation fails.
LPWSTR CopyWide(const WCHAR* text)
{
    std::size_t n = 0;
    while (text[n]) ++n;
    auto* out = new (std::nothrow) WCHAR[n + 1];
    if (out) std::memcpy(out, text, (n + 1) * sizeof(WCHAR));
    return out;
}

// Gives 1 to 12, or 0 for no match, which ParseHttpDate rejects. The comparison is case-sensitive.
int MonthOf(std::string_view s)
{
    static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i)
        if (s == kMonths[i]) return i + 1;
    return 0;
}

// The limit of four digits keeps the value at 9999 or less, so it fits an int here and a WORD
// later. Signs and blanks are refused, and an empty text is no number rather than 0.
std::optional<int> Digits(std::string_view s)
{
    if (s.empty() || s.size() > 4) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "08:49:37"
bool ReadClock(std::string_view s, SYSTEMTIME& t)
{
    // The fixed length and colon positions make the three substr calls below valid. Second 60 is
    // let through for leap seconds, and `t` is changed only once all three parts have passed.
    if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
    const auto h = Digits(s.substr(0, 2)), m = Digits(s.substr(3, 2)), sec = Digits(s.substr(6, 2));
    if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return false;
    t.wHour = static_cast<WORD>(*h);
    t.wMinute = static_cast<WORD>(*m);
    t.wSecond = static_cast<WORD>(*sec);
    return true;
}

// The three forms of an HTTP date, with blanks between their words:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994".
bool ParseHttpDate(std::string_view text, SYSTEMTIME& t)
{
    std::string_view w[6];
    int n = 0;
    // Runs of blanks count as one separator, so the padded day in "Nov  6" still gives five words
    // in the third form. The word count then helps to choose the form.
    for (std::size_t i = 0; i < text.size() && n < 6;) {
        while (i < text.size() && text[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        if (i > start) w[n++] = text.substr(start, i - start);
    }
    t = SYSTEMTIME{};
    std::optional<int> day, year;
    int month = 0;
    // Words found are never empty, so back() is valid for each form tested here.
    if (n == 6 && w[0].size() == 4 && w[0].back() == ',' && w[5] == "GMT") {
        day = Digits(w[1]);
        month = MonthOf(w[2]);
        year = Digits(w[3]);
        if (!year || w[3].size() != 4 || !ReadClock(w[4], t)) return false;
    } else if (n == 4 && w[0].back() == ',' && w[3] == "GMT" && w[1].size() == 9 && w[1][2] == '-' &&
               w[1][6] == '-') {
        day = Digits(w[1].substr(0, 2));
        month = MonthOf(w[1].substr(3, 3));
        // Two-digit years pivot at 70: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
        year = Digits(w[1].substr(7, 2));
        if (!year || !ReadClock(w[2], t)) return false;
        *year += *year < 70 ? 2000 : 1900;
    } else if (n == 5 && w[0].size() == 3) {
        month = MonthOf(w[1]);
        day = Digits(w[2]);
        year = Digits(w[4]);
        if (!year || w[4].size() != 4 || !ReadClock(w[3], t)) return false;
    } else {
        return false;
    }
    if (!day || *day < 1 || *day > 31 || month == 0) return false;
    t.wYear = static_cast<WORD>(*year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(*day);
    // Day of the week from the date itself (Sakamoto's rule), not the text.
    static constexpr int kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count as part of the year before, so that a leap day falls at the end
    // of the counted year. For 6 November 1994 the sum is 1994 + 498 - 19 + 4 + 2 + 6 = 2485, and
    // 2485 % 7 = 0, which is Sunday in SYSTEMTIME.
    const int y = *year - (month < 3 ? 1 : 0);
    t.wDayOfWeek = static_cast<WORD>((y + y / 4 - y / 100 + y / 400 + kOffsets[month - 1] + *day) % 7);
    return true;
}

}  // namespace

MVAPI BOOL InternetTimeToSystemTimeW(LPCWSTR lpszTime, LPSYSTEMTIME pst, DWORD dwReserved)
{
    if (!lpszTime || !pst || dwReserved != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string text;
    for (const WCHAR* p = lpszTime; *p; ++p) {
        // Only ASCII gets past this check, so the narrowing to char below loses nothing.
        if (*p > 0x7E) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        text += static_cast<char>(*p);
    }
    // Parsed into a local first, so the caller's structure keeps its old content when the text is
    // refused.
    SYSTEMTIME t{};
    if (!ParseHttpDate(text, t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *pst = t;
    return TRUE;
}

namespace {

// Reads the body to its end through the reader, each entry to `onEntry`
// (false: stop). Sets the last error and gives FALSE on a failure.
template <class OnEntry>
BOOL ReadEntries(HINTERNET hRequest, OnEntry onEntry)
{
    try {
        bool stopped = false, none = true, outOfMemory = false;
        MultistatusReader reader([&](DavEntry&& e) {
            none = false;
            // One Feed can deliver several entries, so those that follow a stop or a failed
            // allocation have to be dropped here, before the loop below gets to see the flags.
            if (stopped || outOfMemory) return;
            MV_DAV_ENTRYW entry{};
            entry.dwStatus = static_cast<DWORD>(e.status);
            entry.fCollection = e.collection;
            entry.fHasSize = e.hasLength;
            entry.ullSize = e.length;
            entry.lpszHref = Copy(e.href);
            entry.lpszLastModified = Copy(e.lastModified);
            entry.lpszETag = Copy(e.etag);
            if (!entry.lpszHref || !entry.lpszLastModified || !entry.lpszETag) {
                outOfMemory = true;
            } else if (!onEntry(entry)) {
                stopped = true;
            }
            // Runs whether or not the entry was accepted, and also after a partial copy. The
            // strings therefore live only as long as the onEntry call, and whoever wants them
            // longer must copy them.
            MvDavFreeEntry(&entry);
        });
        char buffer[16 * 1024];
        bool ok = true;
        for (;;) {
            DWORD got = 0;
            if (!InternetReadFile(hRequest, buffer, sizeof(buffer), &got)) return FALSE;  // its own code
            // A read of 0 bytes marks the end of the body, and is still fed so that the reader
            // learns that the input is complete.
            ok = reader.Feed(std::string_view(buffer, got), got == 0);
            if (!ok || got == 0 || stopped || outOfMemory) break;
        }
        // Both flags are looked at before the reader's verdict, because they end the loop early,
        // with the document possibly only half read. Entries may already have reached onEntry when
        // any of these failures is reported.
        if (outOfMemory) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        if (stopped) {
            SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
            return FALSE;
        }
        std::string fault = ok ? "" : reader.Fault();
        // A body that parses but has no entry is an error too; MvDavReadFirstEntryW relies on
        // this, as success then means that an entry was taken.
        if (ok && none) fault = "the multistatus holds no response";
        if (!fault.empty()) {
            const std::u16string text = u"The PROPFIND answer is unusable: " + molvane::core::Utf16FromUtf8(fault);
            MvSetLastResponseInfo(0, text.c_str());
            SetLastError(ERROR_INTERNET_EXTENDED_ERROR);
            return FALSE;
        }
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

}  // namespace

MVAPI BOOL MvDavReadEntriesW(HINTERNET hRequest, MV_DAV_ENTRY_CALLBACK lpfnEntry, void* lpContext)
{
    if (!lpfnEntry) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A callback that returns FALSE ends the reading, and the call then fails with
    // ERROR_INTERNET_OPERATION_CANCELLED.
    return ReadEntries(hRequest, [&](const MV_DAV_ENTRYW& e) { return lpfnEntry(&e, lpContext) != FALSE; });
}

MVAPI BOOL MvDavReadFirstEntryW(HINTERNET hRequest, MV_DAV_ENTRYW* lpEntry)
{
    if (!lpEntry) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpEntry = MV_DAV_ENTRYW{};
    bool taken = false, outOfMemory = false;
    // The rest of the body is read all the same: the request ends cleanly.
    const BOOL ok = ReadEntries(hRequest, [&](const MV_DAV_ENTRYW& e) {
        if (taken) return true;
        taken = true;
        *lpEntry = e;
        // The assignment above borrowed pointers that ReadEntries frees after this lambda returns,
        // so all three are replaced by copies the caller owns and releases with MvDavFreeEntry.
        lpEntry->lpszHref = CopyWide(e.lpszHref);
        lpEntry->lpszLastModified = CopyWide(e.lpszLastModified);
        lpEntry->lpszETag = CopyWide(e.lpszETag);
        outOfMemory = !lpEntry->lpszHref || !lpEntry->lpszLastModified || !lpEntry->lpszETag;
        return true;
    });
    // A fault later in the body also discards the first entry already taken. ReadEntries has set
    // the last error in that case, so only the failed copy sets its own.
    if (!ok || outOfMemory) {
        MvDavFreeEntry(lpEntry);
        if (ok) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

// Frees the strings but not the structure itself. Null strings are fine for delete[], which covers
// partly filled entries, and the final reset makes a second call on the same entry harmless.
MVAPI void MvDavFreeEntry(MV_DAV_ENTRYW* lpEntry)
{
    if (!lpEntry) return;
    delete[] lpEntry->lpszHref;
    delete[] lpEntry->lpszLastModified;
    delete[] lpEntry->lpszETag;
    *lpEntry = MV_DAV_ENTRYW{};
}
