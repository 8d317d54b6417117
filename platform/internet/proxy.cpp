/*
 * Picks the proxy for a host from the environment's proxy variables and its list of exceptions.
 * FromEnvironment copies the variables into an object; For then asks NamedByNoProxy first, next
 * looks at the variable for the scheme, and last at the one for all schemes. Exceptions are
 * matched by network prefix when the host is a numeric address, and by domain suffix when it is a
 * name.
 */
#include "internet/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "internet/http_response.h"

namespace molvane::internet {
namespace {

// The first of the variables that is set, and whether one was.
bool ReadFirst(std::initializer_list<const char*> names, std::string& value)
{
    for (const char* name : names) {
        if (const char* text = std::getenv(name)) {
            // A variable that is set but empty still ends the search and counts as set, so an
            // empty https_proxy keeps For from falling back to all_proxy.
            value = text;
            return true;
        }
    }
    return false;
}

// An address of either family, in network order, and its length in bits.
struct Address {
    unsigned char bytes[16] = {};
    int bits = 0;
};

bool ParseAddress(const std::string& text, Address& out)
{
    if (inet_pton(AF_INET, text.c_str(), out.bytes) == 1) {
        out.bits = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out.bytes) == 1) {
        out.bits = 128;
        return true;
    }
    return false;
}

// Whether `entry` (an address, optionally with /bits) covers `host`.
bool CoversAddress(const std::string& entry, const Address& host)
{
    std::string text = entry;
    int prefix = host.bits;
    if (const auto slash = text.find('/'); slash != std::string::npos) {
        char* end = nullptr;
        const long bits = std::strtol(text.c_str() + slash + 1, &end, 10);
        if (*end != 0 || bits < 0) return false;
        if (bits > 0) prefix = static_cast<int>(bits);
        text.resize(slash);
    }
    text = Unbracketed(std::move(text));
    Address net;
    if (!ParseAddress(text, net) || net.bits != host.bits || prefix > host.bits) return false;
    const int whole = prefix / 8;
    if (std::memcmp(net.bytes, host.bytes, static_cast<std::size_t>(whole)) != 0) return false;
    const int rest = prefix % 8;
    // With a prefix of 128, whole is 16, and this return keeps the lines below from reading past
    // the array.
    if (rest == 0) return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (net.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment()
{
    ProxyEnvironment env;
    // HTTP_PROXY in capitals is not read: under CGI that name carries a request's Proxy header.
    env.httpSet = ReadFirst({"http_proxy"}, env.http);
    env.httpsSet = ReadFirst({"https_proxy", "HTTPS_PROXY"}, env.https);
    env.allSet = ReadFirst({"all_proxy", "ALL_PROXY"}, env.all);
    ReadFirst({"no_proxy", "NO_PROXY"}, env.noProxy);
    return env;
}

std::string ProxyEnvironment::For(bool secure, const std::string& host) const
{
    if (NamedByNoProxy(noProxy, host)) return {};
    if (secure ? httpsSet : httpSet) return secure ? https : http;
    return allSet ? all : std::string();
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
        const std::size_t end = std::min(noProxy.find_first_of(", \t", pos), noProxy.size());
        std::string entry = LowerAscii(noProxy.substr(pos, end - pos));
        pos = end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // An address is not compared as text, or the entry "0.1" would match the end of 10.0.0.1.
        if (isAddress) {
            if (CoversAddress(entry, address)) return true;
            continue;
        }
        if (entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

}  // namespace molvane::internet
