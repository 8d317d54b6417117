// What Info and List share over WebDAV: the PROPFIND they send, and what a
// response of its answer says about one resource.
#pragma once

#include <string>

#include "remote/entry.h"
#include "transfer/operations.h"
#include "transfer/session.h"

// Opens and sends a PROPFIND of the depth ("0" or "1") for the split URL on
// the open connection; the answer's status.
int SendPropfind(const SplitUrl& split, const char16_t* depth, OperationHandles& h);

// Fails the call for a status that gives no properties.
[[noreturn]] void ThrowPropfindStatus(int status);

// Opens and sends one bodiless request of the verb for `path` on the open
// connection, with the header lines given (each ending in CR LF), after
// closing the operation's earlier request; the answer's status.
int SendVerb(const SplitUrl& split, const char16_t* verb, const std::u16string& path,
             const std::u16string& headers, OperationHandles& h);

// "MOVE failed: HTTP status 412", with what the status means where it says
// more than the number.
[[noreturn]] void ThrowVerbStatus(const char16_t* verb, int status);

// A number in decimal digits, for messages (an HTTP status, a count).
std::u16string DecimalText(unsigned long long value);

// A URL as a header may carry it: a user and password in it left off,
// blanks, controls and characters beyond ASCII percent-encoded (as UTF-8),
// everything else as the caller wrote it.
std::u16string HeaderUrl(std::u16string_view url);

// The last segment of a path ("/dav/a%20b.txt" -> "a b.txt", "/dav/f/" ->
// "f"), its escapes decoded.
std::u16string LastSegment(std::u16string_view path);

// A path as it names a resource: escapes decoded, the scheme and host of a
// full URL and a final slash taken off.
std::u16string ResourcePath(std::u16string_view hrefOrPath);

// A calendar time in UTC as ISO 8601 ("2027-01-04T10:00:00Z").
std::u16string IsoTime(const SYSTEMTIME& t);

// One response of a multistatus, as an entry.
RemoteEntryData EntryOf(const MV_DAV_ENTRYW& response);

// A response header's value (HTTP_QUERY_CUSTOM: of the header `name`);
// empty when the answer has none.
std::u16string HeaderText(HINTERNET hRequest, DWORD level, const char16_t* name = nullptr);

// Info of the split URL from HEAD, for a server without PROPFIND: 404 and
// 410 say that nothing is there; a 2xx names a file, or a folder where the
// path ends in '/'; a redirect of "/f" to "/f/" names a folder. Fails the
// call for any other answer.
RemoteEntryData InfoFromHead(const SplitUrl& split, OperationHandles& h);
