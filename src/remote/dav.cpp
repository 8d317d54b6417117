#include "remote/dav.h"

#include <algorithm>
#include <climits>
#include <new>

#include "transfer/error.h"

namespace {

// The properties asked for, and nothing else: servers then need not
// compute the ones that cost them (quota, locks).
constexpr char kPropfindBody[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/>"
    "<D:getlastmodified/><D:getetag/></D:prop></D:propfind>\r\n";

int HexValue(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Escapes decoded as UTF-8; text whose escapes make no UTF-8 stays as it
// was written.
std::u16string Decoded(std::u16string_view segment)
{
    std::string bytes;
    bool plain = true;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        const char16_t c = segment[i];
        if (c == u'%' && i + 2 < segment.size() && HexValue(segment[i + 1]) >= 0 && HexValue(segment[i + 2]) >= 0) {
            bytes += static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2]));
            i += 2;
        } else if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else {
            plain = false;
            break;
        }
    }
    if (!plain) return std::u16string(segment);
    std::u16string decoded;
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + static_cast<std::size_t>(n) > bytes.size()) return std::u16string(segment);
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k) {
            const unsigned char cont = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((cont >> 6) != 2) return std::u16string(segment);
            cp = (cp << 6) | (cont & 0x3F);
        }
        i += static_cast<std::size_t>(n);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            decoded += static_cast<char16_t>(0xD800 + (cp >> 10));
            decoded += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            decoded += static_cast<char16_t>(cp);
        }
    }
    return decoded;
}

std::u16string Digits(unsigned value, int width)
{
    std::u16string out(static_cast<std::size_t>(width), u'0');
    for (int i = width - 1; i >= 0; --i, value /= 10) out[static_cast<std::size_t>(i)] = static_cast<char16_t>(u'0' + value % 10);
    return out;
}

// An HTTP date as ISO 8601 in UTC; empty for none, or for one that is no date.
std::u16string IsoDate(const WCHAR* httpDate)
{
    SYSTEMTIME t{};
    if (!httpDate || !*httpDate || !InternetTimeToSystemTimeW(httpDate, &t, 0)) return {};
    return IsoTime(t);
}

}  // namespace

std::u16string IsoTime(const SYSTEMTIME& t)
{
    return Digits(t.wYear, 4) + u"-" + Digits(t.wMonth, 2) + u"-" + Digits(t.wDay, 2) + u"T" + Digits(t.wHour, 2) +
           u":" + Digits(t.wMinute, 2) + u":" + Digits(t.wSecond, 2) + u"Z";
}

int SendPropfind(const SplitUrl& split, const char16_t* depth, OperationHandles& h)
{
    DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE;
    if (split.scheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
    const std::u16string headers =
        u"Depth: " + std::u16string(depth) + u"\r\nContent-Type: application/xml; charset=utf-8\r\n";
    auto send = [&](const std::u16string& path) {
        InternetCloseHandle(h.hRequest);
        h.hRequest = HttpOpenRequestW(h.hConnect, u"PROPFIND", path.c_str(), u"HTTP/1.1", nullptr, nullptr, flags, 0);
        if (!h.hRequest) throw CMyException(CodeMessage(u"HttpOpenRequest failed: error code ", GetLastError()));
        if (!HttpSendRequestW(h.hRequest, headers.c_str(), static_cast<DWORD>(headers.size()),
                              const_cast<char*>(kPropfindBody), sizeof(kPropfindBody) - 1))
            throw CMyException(CodeMessage(u"HttpSendRequest failed: error code ", GetLastError()));
        return QueryStatusCode(h.hRequest);
    };
    const int status = send(split.path);
    // A folder named without its final slash is redirected to the name with
    // it (Apache): that one is asked once more, on the same connection.
    const bool redirected = status == 301 || status == 302 || status == 307 || status == 308;
    const auto query = split.path.find_first_of(u"?#");
    const std::u16string path = split.path.substr(0, query);
    if (!redirected || path.empty() || path.back() == u'/') return status;
    return send(path + u"/" + (query == split.path.npos ? u"" : split.path.substr(query)));
}

void ThrowPropfindStatus(int status)
{
    // Without WebDAV a server refuses the method (nginx without its
    // extension answers 405).
    std::u16string text = u"PROPFIND failed: HTTP status " + DecimalText(static_cast<unsigned long long>(status));
    if (status == 405 || status == 501) text += u" (the server offers no WebDAV properties here)";
    throw CMyException(std::move(text));
}

std::u16string LastSegment(std::u16string_view path)
{
    const std::u16string resource = ResourcePath(path);
    const auto slash = resource.find_last_of(u'/');
    return slash == resource.npos ? resource : resource.substr(slash + 1);
}

std::u16string ResourcePath(std::u16string_view path)
{
    // "http://host:port/a/b" names "/a/b".
    const auto scheme = path.find(u"://");
    if (scheme != path.npos && scheme < 8) {
        const auto slash = path.find(u'/', scheme + 3);
        path = slash == path.npos ? std::u16string_view(u"/") : path.substr(slash);
    }
    const auto query = path.find_first_of(u"?#");
    if (query != path.npos) path = path.substr(0, query);
    while (path.size() > 1 && path.back() == u'/') path.remove_suffix(1);
    return Decoded(path);
}

RemoteEntryData EntryOf(const MV_DAV_ENTRYW& response)
{
    RemoteEntryData data;
    data.name = LastSegment(response.lpszHref);
    data.exists = response.dwStatus == 0 || (response.dwStatus >= 200 && response.dwStatus <= 299);
    if (!data.exists) return data;
    data.folder = response.fCollection;
    data.size = response.fHasSize && !response.fCollection ? static_cast<long long>(response.ullSize) : 0;
    data.modified = IsoDate(response.lpszLastModified);
    data.etag = response.lpszETag;
    return data;
}

std::u16string HeaderText(HINTERNET hRequest, DWORD level, const char16_t* name)
{
    WCHAR text[1024] = {};
    if (name) std::u16string_view(name).copy(text, 1023);
    DWORD size = sizeof(text) - sizeof(WCHAR);
    if (!HttpQueryInfoW(hRequest, level, text, &size, nullptr)) return {};
    return std::u16string(text, size / sizeof(WCHAR));
}

namespace {

bool Slashed(std::u16string_view url)
{
    url = url.substr(0, url.find_first_of(u"?#"));
    return !url.empty() && url.back() == u'/';
}

// Whether the answer at hand sends `path` on to itself with a final slash,
// as servers send a folder's name.
bool SentOnToFolder(std::u16string_view path, int status, HINTERNET hRequest)
{
    if (status < 300 || status > 399 || Slashed(path)) return false;
    const std::u16string location = HeaderText(hRequest, HTTP_QUERY_CUSTOM, u"Location");
    return Slashed(location) && ResourcePath(location) == ResourcePath(path);
}

}  // namespace

RemoteEntryData InfoFromHead(const SplitUrl& split, OperationHandles& h)
{
    const std::u16string& path = split.path;
    const int status = SendVerb(split, u"HEAD", path, u"", h);
    RemoteEntryData data;
    if (status >= 200 && status <= 299) {
        data.exists = true;
        data.folder = Slashed(path);
        // A folder's answer is its index page: its length, date and tag are
        // the page's, not the folder's.
        if (data.folder) return data;
        ULONGLONG length = 0;
        DWORD size = sizeof(length);
        // No resource is longer than a signed 64-bit size: a longer one has none.
        if (HttpQueryInfoW(h.hRequest, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER64, &length, &size, nullptr) &&
            length <= static_cast<ULONGLONG>(LLONG_MAX))
            data.size = static_cast<long long>(length);
        data.modified = IsoDate(HeaderText(h.hRequest, HTTP_QUERY_LAST_MODIFIED).c_str());
        data.etag = HeaderText(h.hRequest, HTTP_QUERY_ETAG);
        return data;
    }
    bool folder = SentOnToFolder(path, status, h.hRequest);
    const auto query = path.find_first_of(u"?#");
    const std::u16string_view plain = std::u16string_view(path).substr(0, query);
    if (!folder && (status == 403 || status == 404) && plain.size() > 1 && plain.back() == u'/') {
        // A folder without an index page may be refused under its slashed
        // name (nginx: 403) or not found (404); its bare name is still sent
        // on to it.
        const std::u16string bare =
            std::u16string(plain.substr(0, plain.size() - 1)) + (query == path.npos ? u"" : path.substr(query));
        const int again = SendVerb(split, u"HEAD", bare, u"", h);
        folder = SentOnToFolder(bare, again, h.hRequest);
    }
    if (folder) {
        data.exists = data.folder = true;
        return data;
    }
    if (status == 404 || status == 410) return data;
    std::u16string text = u"HEAD failed: HTTP status " + DecimalText(static_cast<unsigned long long>(status));
    if (status == 405 || status == 501) text += u" (the server offers neither WebDAV properties nor HEAD here)";
    throw CMyException(std::move(text));
}

int SendVerb(const SplitUrl& split, const char16_t* verb, const std::u16string& path,
             const std::u16string& headers, OperationHandles& h)
{
    InternetCloseHandle(h.hRequest);
    h.hRequest = nullptr;
    DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE;
    if (split.scheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
    h.hRequest = HttpOpenRequestW(h.hConnect, verb, path.c_str(), u"HTTP/1.1", nullptr, nullptr, flags, 0);
    if (!h.hRequest) throw CMyException(CodeMessage(u"HttpOpenRequest failed: error code ", GetLastError()));
    if (!HttpSendRequestW(h.hRequest, headers.empty() ? nullptr : headers.c_str(),
                          static_cast<DWORD>(headers.size()), nullptr, 0))
        throw CMyException(CodeMessage(u"HttpSendRequest failed: error code ", GetLastError()));
    return QueryStatusCode(h.hRequest);
}

void ThrowVerbStatus(const char16_t* verb, int status)
{
    std::u16string text = std::u16string(verb) + u" failed: HTTP status " + DecimalText(static_cast<unsigned long long>(status));
    if (status == 412) text += u" (the destination exists, and overwriting it was not asked for)";
    if (status == 502) text += u" (the destination is on another server)";
    if (status == 409) text += u" (a folder on the way is missing)";
    if (status == 405 || status == 501) text += u" (the server does not offer this here)";
    throw CMyException(std::move(text));
}

std::u16string HeaderUrl(std::u16string_view url)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string out;
    // The URL names a place, never as whom: a user and password written into
    // it would go to the source's server in clear, whatever host it names.
    if (const auto scheme = url.find(u"://"); scheme != url.npos) {
        const std::size_t host = scheme + 3;
        const std::size_t end = std::min(url.find_first_of(u"/?#", host), url.size());
        const auto at = url.substr(host, end - host).rfind(u'@');
        if (at != url.npos) {
            out = url.substr(0, host);
            url.remove_prefix(host + at + 1);
        }
    }
    auto escape = [&](unsigned byte) {
        out += u'%';
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
    };
    for (std::size_t i = 0; i < url.size(); ++i) {
        char32_t c = url[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < url.size() && url[i + 1] >= 0xDC00 && url[i + 1] <= 0xDFFF)
            c = 0x10000 + ((c - 0xD800) << 10) + (url[++i] - 0xDC00);
        if (c > 0x20 && c < 0x7F) {
            out += static_cast<char16_t>(c);
        } else if (c < 0x80) {
            escape(static_cast<unsigned>(c));
        } else if (c < 0x800) {
            escape(0xC0 | (c >> 6));
            escape(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            escape(0xE0 | (c >> 12));
            escape(0x80 | ((c >> 6) & 0x3F));
            escape(0x80 | (c & 0x3F));
        } else {
            escape(0xF0 | (c >> 18));
            escape(0x80 | ((c >> 12) & 0x3F));
            escape(0x80 | ((c >> 6) & 0x3F));
            escape(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string DecimalText(unsigned long long value)
{
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value);
    return digits;
}
