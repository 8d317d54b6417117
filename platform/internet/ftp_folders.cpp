// The FTP folder calls: listings (MLSD, or LIST where the server lacks it)
// as find handles, a file's size and time, rename, and the folder commands,
// each on the connection's step (ftp_connection.h).
#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/curl_owners.h"
#include "internet/size_text.h"
#include "internet/ftp_commands.h"
#include "internet/ftp_connection.h"
#include "internet/ftp_list.h"
#include "internet/ftp_reply.h"
#include "platform/fileapi.h"
#include "platform/kernel.h"
#include "platform/wininet.h"

namespace molvane::internet {
namespace {

// A path argument of the folder and command calls as UTF-8, or an error code
// for one that cannot go into a command.
DWORD CommandPath(LPCWSTR path, std::string* bytes)
{
    if (!path) return ERROR_INVALID_PARAMETER;
    if (!core::Utf8FromUtf16Strict(path, bytes)) return ERROR_NO_UNICODE_TRANSLATION;
    if (HasLineBreak(*bytes)) return ERROR_INVALID_PARAMETER;
    return 0;
}

}  // namespace

// Sends one command on the control connection and gives its reply. A
// refusal does not drop the connection (libcurl's "*" prefix): the caller
// judges the reply. FALSE only when the step itself failed (the
// connection, a timeout), with the last error set.
BOOL Command(FtpConnection& c, const std::string& command, FtpReply* reply)
{
    CURL* easy = c.easy.get();
    ListPtr commands;
    Append(commands, "*" + command);
    struct Unquote {
        CURL* easy;
        ~Unquote() { curl_easy_setopt(easy, CURLOPT_QUOTE, nullptr); }
    } unquote{easy};
    PrepareStep(c, "");
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_QUOTE, commands.get());
    const CURLcode result = Perform(c);
    if (!Finish(c, result, 0)) return FALSE;
    const FtpReply* last = c.replies.LastAnswer();
    *reply = last ? *last : FtpReply{};
    return TRUE;
}

// A server that does not know a command (MLSD, SIZE, REST) says so.
bool UnknownCommand(const FtpReply* reply)
{
    return reply && (reply->code == 500 || reply->code == 502 || reply->code == 504);
}

// "213 20270104100000" (fractions of a second allowed) as a time.
bool MdtmTime(const std::string& text, FtpTime* t)
{
    if (text.size() < 18 || text.compare(0, 4, "213 ") != 0) return false;
    int v[6];
    const int widths[6] = {4, 2, 2, 2, 2, 2};
    std::size_t at = 4;
    for (int i = 0; i < 6; ++i) {
        v[i] = 0;
        for (int k = 0; k < widths[i]; ++k, ++at) {
            if (text[at] < '0' || text[at] > '9') return false;
            v[i] = v[i] * 10 + (text[at] - '0');
        }
    }
    *t = FtpTime{v[0], v[1], v[2], v[3], v[4], v[5]};
    return t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31 && t->hour <= 23 && t->minute <= 59 &&
           t->second <= 60;
}

// "213 1234" as a size.
bool SizeOf(const std::string& text, unsigned long long* size)
{
    if (text.size() < 5 || text.compare(0, 4, "213 ") != 0) return false;
    const std::size_t end = text.find_first_not_of("0123456789", 4);
    const auto v = SizeText(std::string_view(text).substr(4, end == std::string::npos ? end : end - 4));
    if (!v) return false;
    *size = *v;
    return true;
}

// 100-nanosecond intervals since 1601 for a calendar time in UTC.
unsigned long long FileTimeOf(const FtpTime& t)
{
    // Days since 1970-01-01 of a proleptic Gregorian date.
    const int y = t.year - (t.month <= 2 ? 1 : 0);
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned mp = static_cast<unsigned>(t.month + (t.month > 2 ? -3 : 9));
    const unsigned doy = (153 * mp + 2) / 5 + static_cast<unsigned>(t.day) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = static_cast<long long>(era) * 146097 + doe - 719468;
    const long long seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    constexpr long long kFrom1601 = 11644473600LL;
    return static_cast<unsigned long long>(seconds + kFrom1601) * 10000000ULL;
}

namespace {

// A reply that ends the call: ERROR_INTERNET_EXTENDED_ERROR with its text.
BOOL Refuse(const FtpReply& reply, DWORD code = ERROR_INTERNET_EXTENDED_ERROR)
{
    const std::u16string text = core::Utf16FromUtf8(reply.text);
    MvSetLastResponseInfo(ERROR_INTERNET_EXTENDED_ERROR, text.c_str());
    SetLastError(code);
    return FALSE;
}

// One command that must succeed (2xx, or 3xx where `intermediate`).
BOOL Expect(FtpConnection& c, const std::string& command, bool intermediate = false)
{
    FtpReply reply;
    if (!Command(c, command, &reply)) return FALSE;
    const bool ok = intermediate ? reply.code >= 300 && reply.code < 400 : reply.code >= 200 && reply.code < 300;
    return ok ? TRUE : Refuse(reply);
}

void SetFileTime(FILETIME& out, unsigned long long value)
{
    out.dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    out.dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// An entry as WIN32_FIND_DATAW; false for a name that does not fit.
bool FindDataOf(const FtpListEntry& e, WIN32_FIND_DATAW* out)
{
    *out = WIN32_FIND_DATAW{};
    const std::u16string name = core::Utf16FromUtf8(e.name);
    if (name.size() >= MAX_PATH) return false;
    std::copy(name.begin(), name.end(), out->cFileName);
    out->dwFileAttributes = e.folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (e.link) out->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    if (e.hasSize && !e.folder) {
        out->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
        out->nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFFu);
    }
    if (e.hasTime) SetFileTime(out->ftLastWriteTime, FileTimeOf(e.time));
    return true;
}

// A folder's listing as it arrives: each complete line parsed at once, so
// that the text is never held whole.
struct Listing {
    bool mlsd = true;
    FtpTime today;
    std::string line;
    std::vector<FtpListEntry> entries;
    bool failed = false;  // out of memory

    void Take(std::string_view text)
    {
        const auto entry = mlsd ? ParseMlsdLine(text) : ParseListLine(text, today);
        if (entry) entries.push_back(*entry);
    }
};

size_t OnListingData(char* data, size_t size, size_t count, void* user)
{
    auto* l = static_cast<Listing*>(user);
    const size_t total = size * count;
    try {
        std::string_view rest(data, total);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            if (end == rest.npos) {
                l->line.append(rest);
                break;
            }
            l->line.append(rest.substr(0, end));
            l->Take(l->line);
            l->line.clear();
            rest.remove_prefix(end + 1);
        }
    } catch (...) {
        l->failed = true;
        return 0;
    }
    return total;
}

// Lists `folder` (UTF-8, relative to the login folder) into `entries`: MLSD,
// then LIST if the server does not know it (`byList` then set).
BOOL ListFolder(FtpConnection& c, const std::string& folder, std::vector<FtpListEntry>* entries,
                bool* byList = nullptr)
{
    std::string path = EncodePath(folder);
    while (!path.empty() && path.back() == '/') path.pop_back();
    CURL* easy = c.easy.get();
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    for (const bool mlsd : {true, false}) {
        Listing listing;
        listing.mlsd = mlsd;
        listing.today = FtpTime{utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, 0, 0, 0};
        PrepareStep(c, path.empty() ? "" : path + "/");
        Copied(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, mlsd ? "MLSD" : nullptr));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnListingData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &listing);
        CURLcode result = Perform(c);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        if (listing.failed) throw std::bad_alloc();
        if (result == CURLE_OK && !listing.line.empty()) listing.Take(listing.line);
        if (mlsd && result != CURLE_OK && UnknownCommand(c.replies.LastAnswer())) continue;
        if (!Finish(c, result, 0)) return FALSE;
        *entries = std::move(listing.entries);
        if (byList) *byList = !mlsd;
        return TRUE;
    }
    return FALSE;  // not reached: LIST ends the loop
}

// Looks for `path` (no final separator) in its parent's listing: TRUE with
// `found` set (false when it is not there), FALSE when the listing failed.
// A parent that is missing itself shows as an empty listing or a refusal
// (550), and so as a name that is not there.
BOOL FindInParent(FtpConnection& c, const std::string& path, FtpListEntry* entry, bool* found)
{
    const auto slash = path.find_last_of('/');
    const std::string parent = slash == path.npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == path.npos ? path : path.substr(slash + 1);
    std::vector<FtpListEntry> entries;
    *found = false;
    if (!ListFolder(c, parent, &entries)) {
        const FtpReply* refusal = c.replies.Refusal();
        return refusal && refusal->code == 550 ? TRUE : FALSE;
    }
    for (FtpListEntry& e : entries) {
        if (e.name != name) continue;
        *entry = std::move(e);
        *found = true;
        break;
    }
    return TRUE;
}

class FtpFind : public Handle {
public:
    FtpFind(std::shared_ptr<CancelSignal> cancel, std::vector<FtpListEntry> e)
        : Handle(HandleKind::FtpFind, std::move(cancel)), entries(std::move(e))
    {
    }
    std::vector<FtpListEntry> entries;
    std::size_t next = 0;
};

// The next entry of a find handle into `out`; FALSE with the last error.
BOOL NextEntry(FtpFind& f, WIN32_FIND_DATAW* out)
{
    if (f.next >= f.entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    FtpListEntry& e = f.entries[f.next++];
    const bool fits = FindDataOf(e, out);
    // An entry handed out is the caller's: its name is not kept twice.
    std::string().swap(e.name);
    if (!fits) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

}  // namespace molvane::internet

using namespace molvane::internet;
using molvane::core::GuardedCall;

namespace {

// The connection of a folder or command call and its path argument, or
// null with the last error set.
FtpConnection* CommandConnection(HINTERNET hConnect, LPCWSTR path, std::string* bytes)
{
    FtpConnection* c = LookupFtp(hConnect);
    if (!c) return nullptr;
    if (const DWORD bad = CommandPath(path, bytes)) {
        SetLastError(bad);
        return nullptr;
    }
    return c;
}

}  // namespace

MVAPI HINTERNET FtpFindFirstFileW(HINTERNET hConnect, LPCWSTR lpszSearchFile, LPWIN32_FIND_DATAW lpFindFileData,
                                  DWORD, DWORD_PTR)
{
    return GuardedCall(static_cast<HINTERNET>(nullptr), [&]() -> HINTERNET {
        std::string folder;
        FtpConnection* c = CommandConnection(hConnect, lpszSearchFile ? lpszSearchFile : u"", &folder);
        if (!c) return nullptr;
        if (!lpFindFileData) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        std::vector<FtpListEntry> entries;
        {
            std::lock_guard<std::mutex> guard(c->lock);
            bool byList = false;
            if (!ListFolder(*c, folder, &entries, &byList)) return nullptr;
            // LIST of a missing folder is an empty listing on some servers
            // (vsftpd): an empty one counts only for a folder that stands.
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            if (entries.empty() && byList && !folder.empty() && folder != "/") {
                FtpListEntry self;
                bool found = false;
                if (!FindInParent(*c, folder, &self, &found)) return nullptr;
                if (!found || !self.folder) {
                    SetLastError(ERROR_PATH_NOT_FOUND);
                    return nullptr;
                }
            }
        }
        auto find = std::make_unique<FtpFind>(c->cancelShared(), std::move(entries));
        if (!NextEntry(*find, lpFindFileData)) return nullptr;
        return RegisterHandle(std::move(find));
    });
}

MVAPI BOOL InternetFindNextFileW(HINTERNET hFind, LPVOID lpvFindData)
{
    return GuardedCall(FALSE, [&] {
        FtpFind* f = LookupAs<FtpFind>(hFind, HandleKind::FtpFind);
        if (!f) return FALSE;
        if (!lpvFindData) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        return NextEntry(*f, static_cast<WIN32_FIND_DATAW*>(lpvFindData));
    });
}

MVAPI BOOL MvFtpGetFileInfoW(HINTERNET hConnect, LPCWSTR lpszFile, LPWIN32_FIND_DATAW lpFindFileData)
{
    return GuardedCall(FALSE, [&] {
        std::string path;
        FtpConnection* c = CommandConnection(hConnect, lpszFile, &path);
        if (!c) return FALSE;
        if (!lpFindFileData) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        std::lock_guard<std::mutex> guard(c->lock);
        // The login folder (or the root) is there: nothing to ask.
        if (path.empty() || path == "/") {
            *lpFindFileData = WIN32_FIND_DATAW{};
            lpFindFileData->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
            return TRUE;
        }
        // SIZE counts bytes only in binary mode (pyftpdlib refuses it else).
        FtpReply reply;
        if (!Command(*c, "TYPE I", &reply) || !Command(*c, "SIZE " + path, &reply)) return FALSE;
        unsigned long long size = 0;
        if (SizeOf(reply.text, &size)) {
            FtpListEntry e;
            const auto slash = path.find_last_of('/');
            e.name = slash == path.npos ? path : path.substr(slash + 1);
            e.hasSize = true;
            e.size = size;
            FtpReply modified;
            if (!Command(*c, "MDTM " + path, &modified)) return FALSE;
            e.hasTime = MdtmTime(modified.text, &e.time);
            if (!FindDataOf(e, lpFindFileData)) {
                SetLastError(ERROR_FILENAME_EXCED_RANGE);
                return FALSE;
            }
            return TRUE;
        }
        // Anything but a plain refusal of the name (or of SIZE itself, on a
        // server without it) is the answer.
        if (reply.code != 550 && !UnknownCommand(&reply)) return Refuse(reply);
        // A folder has no size: its parent's listing shows it.
        FtpListEntry e;
        bool found = false;
        if (!FindInParent(*c, path, &e, &found)) return FALSE;
        if (!found) return Refuse(reply, ERROR_FILE_NOT_FOUND);
        if (!FindDataOf(e, lpFindFileData)) {
            SetLastError(ERROR_FILENAME_EXCED_RANGE);
            return FALSE;
        }
        return TRUE;
    });
}

MVAPI BOOL FtpRenameFileW(HINTERNET hConnect, LPCWSTR lpszExisting, LPCWSTR lpszNew)
{
    return GuardedCall(FALSE, [&] {
        std::string from, to;
        FtpConnection* c = CommandConnection(hConnect, lpszExisting, &from);
        if (!c) return FALSE;
        if (const DWORD bad = CommandPath(lpszNew, &to)) {
            SetLastError(bad);
            return FALSE;
        }
        std::lock_guard<std::mutex> guard(c->lock);
        // RNTO only after RNFR's go-ahead (350): else a pending rename of
        // another file could be completed.
        if (!Expect(*c, "RNFR " + from, true)) return FALSE;
        return Expect(*c, "RNTO " + to);
    });
}

namespace {

// One command on a path that must succeed (MKD, RMD).
BOOL PathCommand(HINTERNET hConnect, LPCWSTR path, const char* verb)
{
    return GuardedCall(FALSE, [&] {
        std::string bytes;
        FtpConnection* c = CommandConnection(hConnect, path, &bytes);
        if (!c) return FALSE;
        std::lock_guard<std::mutex> guard(c->lock);
        return Expect(*c, std::string(verb) + " " + bytes);
    });
}

}  // namespace

MVAPI BOOL FtpCreateDirectoryW(HINTERNET hConnect, LPCWSTR lpszDirectory)
{
    return PathCommand(hConnect, lpszDirectory, "MKD");
}

MVAPI BOOL FtpRemoveDirectoryW(HINTERNET hConnect, LPCWSTR lpszDirectory)
{
    return PathCommand(hConnect, lpszDirectory, "RMD");
}

MVAPI BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime)
{
    if (!lpFileTime || !lpSystemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const unsigned long long ticks =
        (static_cast<unsigned long long>(lpFileTime->dwHighDateTime) << 32) | lpFileTime->dwLowDateTime;
    // The calendar ends with year 30827 there; a larger value is no time.
    if (ticks >= 0x8000000000000000ULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const unsigned long long seconds = ticks / 10000000ULL;
    const long long days1601 = static_cast<long long>(seconds / 86400);
    const unsigned rest = static_cast<unsigned>(seconds % 86400);
    // A civil date from days since 1970-01-01 (proleptic Gregorian).
    const long long z = days1601 - 134774 + 719468;
    const long long era = z / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const long long year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wDayOfWeek = static_cast<WORD>((days1601 + 1) % 7);  // 1601-01-01 was a Monday
    t.wHour = static_cast<WORD>(rest / 3600);
    t.wMinute = static_cast<WORD>(rest / 60 % 60);
    t.wSecond = static_cast<WORD>(rest % 60);
    t.wMilliseconds = static_cast<WORD>(ticks / 10000ULL % 1000);
    *lpSystemTime = t;
    return TRUE;
}
