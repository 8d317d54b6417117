// What an HTTP request is sent to: the server a connection names with the
// caller's credentials, the proxy's account, the request target as it goes
// out, and the hop one send takes.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internet/session.h"
#include "internet/http_response.h"

namespace molvane::internet {

// A byte that stands in a request line or a header name as it is: printable
// ASCII, no blank.
inline bool Printable(unsigned char c) { return c > 0x20 && c < 0x7F; }

inline bool AllPrintable(std::string_view text) { return std::all_of(text.begin(), text.end(), Printable); }

// The object name as the caller wrote it; only bytes that cannot stand in a
// request line (controls, CR, LF, blanks, non-ASCII) are percent-encoded, so a
// URL cannot smuggle header lines into the request. Empty when the name is
// not valid UTF-16.
std::string RequestTarget(const std::u16string& objectName);

// An HTTP proxy's URL without its user information, and that information
// decoded: the credentials are handed to libcurl apart from the URL, so
// that they go only when the proxy asks, in the scheme it asks for.
struct ProxyAccount {
    std::string url;
    bool hasCredentials = false;
    std::string user;
    std::string password;
    ~ProxyAccount() { explicit_bzero(password.data(), password.size()); }
};

// A URL that cannot be read is left whole: libcurl then refuses it.
void SplitProxyUrl(const std::string& proxy, ProxyAccount& out);

// The server a connection names and the caller's credentials for it, held
// once and shared by the connection's requests (which may outlive it).
struct Peer {
    Settings settings;
    std::string host;  // UTF-8, no brackets
    INTERNET_PORT port = 0;
    bool hasCredentials = false;
    std::string user;
    std::string password;
    ~Peer() { explicit_bzero(password.data(), password.size()); }

    // Whether a URL's scheme, host (no brackets) and port are this server's,
    // reached securely or not: the origin the credentials belong to.
    bool IsOrigin(bool secure, const std::string& scheme, const std::string& otherHost,
                  const std::string& otherPort) const
    {
        return scheme == (secure ? "https" : "http") && SameNameBlind(otherHost, host) &&
               otherPort == std::to_string(port);
    }
};

class HttpConnection : public Handle {
public:
    explicit HttpConnection(std::shared_ptr<CancelSignal> cancel)
        : Handle(HandleKind::HttpConnect, std::move(cancel))
    {
    }
    std::shared_ptr<const Peer> peer;
};

// Where one send goes: the request's own origin with its target as written,
// or the URL a redirect named.
struct Hop {
    std::string url;       // for libcurl; the target, when it is ours, goes separately
    bool secure = false;
    std::string host;      // no brackets
    bool ownTarget = false;
    bool credentials = false;  // the origin the caller named
};

}  // namespace molvane::internet
