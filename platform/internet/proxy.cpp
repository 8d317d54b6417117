/*
 * Reads the proxy variables of the environment, picks the proxy for one request and checks that a
 * proxy URL can be used. ProxyEnvironment::For asks NamedByNoProxy first, so an exempted host goes
 * direct whatever the other variables say. NamedByNoProxy decides once whether the host is an
 * address: an address is compared bit by bit through ParseAddress and CoversAddress, a name by its
 * ending. ValidProxyUrl and ForwardsHttp look at the URL text alone and share no state with the
 * rest.
 */
#include "internet/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <cstring>
#include <utility>

#include "core/environment.h"
#include "internet/http_response.h"

namespace molvane::internet {
namespace {

// The first of the variables that is set, and whether one was.
bool ReadFirst(std::initializer_list<const char*> names, std::string& value)
{
    // A variable set to an empty string ends the search too: an empty lower-case name hides a
    // filled upper-case one.
    for (const char* name : names) {
        if (const char* text = core::Setting(name)) {
            value = text;
            return true;
        }
    }
    return false;
}

// An address of either family, in network order, and its length in bits.
struct Address {
    // An IPv4 address fills the first 4 bytes and leaves the rest zero; bits is then 32, against
    // 128 for IPv6.
    unsigned char bytes[16] = {};
    int bits = 0;
};

// An IPv4 address in any form the resolver takes ("127.1", "2130706433",
// "0x7f000001", "0177.0.0.1"), as libcurl normalises a URL's host; an IPv6
// one that maps an IPv4 address ("::ffff:127.0.0.1") is that IPv4 address
// (bits counts what of a prefix remains).
bool ParseAddress(const std::string& text, Address& out)
{
    // inet_aton may accept text that follows a blank, so only digits, hex letters, x and dots
    // reach it, and a leading digit keeps a name such as "cafe" out.
    const bool ipv4Form = !text.empty() && text.find_first_not_of("0123456789abcdefxABCDEFX.") == std::string::npos &&
                          text.front() >= '0' && text.front() <= '9';
    in_addr v4{};
    if (ipv4Form && inet_aton(text.c_str(), &v4) != 0) {
        std::memcpy(out.bytes, &v4, 4);
        out.bits = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
        static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        out.bits = 128;
        if (std::memcmp(out.bytes, kMapped, sizeof kMapped) == 0) {
            std::memmove(out.bytes, out.bytes + 12, 4);
            std::memset(out.bytes + 4, 0, 12);
            out.bits = 32;
        }
        return true;
    }
    return false;
}

// Whether `entry` (an address, optionally with /bits) covers `host`; /0
// covers every address of its family.
bool CoversAddress(const std::string& entry, const Address& host)
{
    std::string text = entry;
    // -1 stands for an entry without a slash, which must match in full; 0 can't serve, as /0 is a
    // valid prefix.
    int prefix = -1;
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        const std::string digits = text.substr(slash + 1);
        // At most three digits keeps atoi far from overflow; a malformed prefix makes the entry
        // cover nothing.
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        prefix = std::atoi(digits.c_str());
        text.resize(slash);
    }
    text = Unbracketed(std::move(text));
    while (!text.empty() && text.back() == '.') text.pop_back();
    Address net;
    if (!ParseAddress(text, net)) return false;
    if (prefix < 0) {
        prefix = net.bits;
    } else if (net.bits == 32 && text.find(':') != std::string::npos) {
        // A mapped network written in IPv6 ("::ffff:10.0.0.0/104").
        prefix -= 96;
        // The prefix counted the 96 mapped bits as well: /104 becomes /8 of the IPv4 address. One
        // shorter than 96 would reach beyond the mapped range, so it covers nothing.
        if (prefix < 0) return false;
    }
    if (net.bits != host.bits || prefix > host.bits) return false;
    const int whole = prefix / 8;
    if (std::memcmp(net.bytes, host.bytes, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (net.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a URL's user part, once its escapes are decoded, holds no control
// character and no broken escape.
bool CleanUserInfo(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // An escape needs two characters after the percent sign, so "%4" at the end is broken.
            if (i + 2 >= text.size()) return false;
            const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<unsigned char>(hi * 16 + lo);
            i += 2;
        }
        // Tests the decoded byte, so "%0a" (10) is refused just like a raw line feed; bytes from
        // 0x80 up pass.
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment()
{
    ProxyEnvironment env;
    env.httpSet = ReadFirst({"http_proxy"}, env.http);
    env.httpsSet = ReadFirst({"https_proxy", "HTTPS_PROXY"}, env.https);
    env.allSet = ReadFirst({"all_proxy", "ALL_PROXY"}, env.all);
    env.ftpSet = ReadFirst({"ftp_proxy", "FTP_PROXY"}, env.ftp);
    // No flag is kept here: an unset list and an empty one both exempt no host.
    ReadFirst({"no_proxy", "NO_PROXY"}, env.noProxy);
    return env;
}

std::string ProxyEnvironment::For(bool secure, const std::string& host) const
{
    if (NamedByNoProxy(noProxy, host)) return {};
    // The flag decides, not the text: an empty https_proxy returns an empty URL and does not fall
    // back to all_proxy.
    if (secure ? httpsSet : httpSet) return secure ? https : http;
    return allSet ? all : std::string();
}

bool ValidProxyUrl(const std::string& proxyUrl)
{
    if (proxyUrl.empty()) return true;
    for (unsigned char c : proxyUrl)
        if (c <= 0x20 || c >= 0x7F) return false;
    std::string_view rest(proxyUrl);
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        const std::string name = LowerAscii(std::string(rest.substr(0, scheme)));
        static const char* const kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
        if (std::none_of(std::begin(kSchemes), std::end(kSchemes), [&name](const char* s) { return name == s; }))
            return false;
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last @ ends the user part, so an unescaped @ in a password stays out of the host.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        if (!CleanUserInfo(rest.substr(0, at))) return false;
        rest.remove_prefix(at + 1);
    }
    // The host: a name, an address or a bracketed IPv6 address, then an
    // optional port of digits.
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        // For "[::1]:8080" this leaves ":8080"; the colons inside the brackets are not taken for
        // the port's.
        port = rest.substr(close + 1);
        if (!port.empty() && port.front() != ':') return false;
    } else {
        const auto colon = rest.find(':');
        if (colon == 0 || rest.empty()) return false;
        // The first colon starts the port, so an IPv6 address without brackets fails: "fe80::1"
        // leaves ":1" as its port, which is not all digits.
        if (colon != std::string_view::npos) port = rest.substr(colon);
        if (rest.substr(0, colon).find_first_of("%@[]") != std::string_view::npos) return false;
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        // A colon with nothing after it is refused. Five digits at most keep atoi in range, and
        // the comparison then rejects 65536 to 99999.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
            std::atoi(std::string(port).c_str()) > 65535)
            return false;
    }
    return true;
}

bool ForwardsHttp(const std::string& proxyUrl)
{
    const auto scheme = proxyUrl.find("://");
    if (scheme == std::string::npos) return true;  // no scheme: an HTTP proxy
    const std::string name = LowerAscii(proxyUrl.substr(0, scheme));
    return name == "http" || name == "https";
}

bool NamedByNoProxy(const std::string& noProxy, const std::string& rawHost)
{
    std::string host = LowerAscii(rawHost);
    while (!host.empty() && host.back() == '.') host.pop_back();
    Address address;
    const bool isAddress = ParseAddress(host, address);
    std::size_t pos = 0;
    while (pos < noProxy.size()) {
        // Without a further separator the entry runs to the end of the list; pos then passes the
        // size and ends the loop.
        const std::size_t end = std::min(noProxy.find_first_of(", \t", pos), noProxy.size());
        std::string entry = LowerAscii(noProxy.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (isAddress) {
            if (CoversAddress(entry, address)) return true;
            continue;
        }
        if (host == entry) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace molvane::internet
