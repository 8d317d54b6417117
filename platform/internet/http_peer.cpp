// The request target as it goes out, and a proxy URL's account taken apart.
#include "internet/http_peer.h"

#include <cstring>

#include "core/utf.h"
#include "internet/curl_owners.h"

namespace molvane::internet {

std::string RequestTarget(const std::u16string& objectName)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string raw;
    if (!core::Utf8FromUtf16Strict(objectName, &raw)) return {};
    std::string out;
    out.reserve(raw.size() + 1);
    if (raw.empty() || raw[0] != '/') out += '/';
    for (unsigned char c : raw) {
        if (Printable(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

void SplitProxyUrl(const std::string& proxy, ProxyAccount& out)
{
    out.url = proxy;
    out.hasCredentials = false;
    const UrlPtr url = NewUrl();
    const std::string full = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
    if (!UrlOk(curl_url_set(url.get(), CURLUPART_URL, full.c_str(), CURLU_NON_SUPPORT_SCHEME))) return;
    CurlText user, password, bare;
    if (!UrlOk(curl_url_get(url.get(), CURLUPART_USER, &user.text, CURLU_URLDECODE))) return;
    UrlOk(curl_url_get(url.get(), CURLUPART_PASSWORD, &password.text, CURLU_URLDECODE));
    if (!UrlOk(curl_url_set(url.get(), CURLUPART_USER, nullptr, 0)) ||
        !UrlOk(curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0)) ||
        !UrlOk(curl_url_get(url.get(), CURLUPART_URL, &bare.text, 0)))
        return;
    out.url = bare.str();
    out.hasCredentials = true;
    out.user = user.str();
    out.password = password.str();
    if (password.text) explicit_bzero(password.text, std::strlen(password.text));
}

}  // namespace molvane::internet
