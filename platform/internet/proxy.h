// The proxies the environment names, read the way libcurl reads them, and
// the choice of one for a request: the client decides it itself and hands
// libcurl the result, because the request line's form depends on it (an
// absolute URL to a forwarding proxy, the path alone to a server or through
// a tunnel).
#pragma once

#include <string>

namespace molvane::internet {

struct ProxyEnvironment {
    std::string http;     // http_proxy (lower case only: a web server lets its
                          // clients set HTTP_PROXY in a CGI program's environment)
    std::string https;    // https_proxy, else HTTPS_PROXY
    std::string all;      // all_proxy, else ALL_PROXY
    std::string noProxy;  // no_proxy, else NO_PROXY
    std::string ftp;      // ftp_proxy, else FTP_PROXY (libcurl applies it itself)
    bool httpSet = false;
    bool ftpSet = false;
    bool httpsSet = false;
    bool allSet = false;

    // The variables as the environment holds them now.
    static ProxyEnvironment FromEnvironment();

    // The proxy URL for a request to `host` (a name or an address without
    // brackets) over https or http; empty for a direct connection. A variable
    // that is set but empty means no proxy for its scheme.
    std::string For(bool secure, const std::string& host) const;

    // The proxy URL libcurl takes for FTP when no_proxy does not name the
    // host: checked before an FTP login, so that one it cannot read fails
    // the call instead of sending it direct.
    std::string ForFtp() const { return ftpSet ? ftp : (allSet ? all : std::string()); }
};

// Whether a proxy URL can be used as written: a known scheme (or none), no
// blank or control character, a user part whose escapes decode to no
// control character (libcurl would give such a URL up and connect
// directly), a host and a port of digits. An empty URL (no proxy) is valid.
bool ValidProxyUrl(const std::string& proxyUrl);

// Whether a proxy URL names a forwarding HTTP(S) proxy (which takes an http
// request as an absolute URL) rather than a SOCKS tunnel.
bool ForwardsHttp(const std::string& proxyUrl);

// Whether `host` is one the no_proxy list names: "*" names every host; each
// entry (separated by commas or blanks, a leading and a trailing dot ignored)
// names that host and the domain below it, or, for an address, that address
// or (with /bits, /0 for all) the network it starts. Addresses compare as
// addresses: "127.1", "2130706433", "0x7f000001" and "::ffff:127.0.0.1" are
// all 127.0.0.1.
bool NamedByNoProxy(const std::string& noProxy, const std::string& host);

}  // namespace molvane::internet
