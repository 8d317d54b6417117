// The redirect rule (see http_redirect.h).
#include "internet/http_redirect.h"

#include <utility>

#include "internet/curl_owners.h"
#include "internet/host_name.h"
#include "internet/http_response.h"

namespace molvane::internet {
namespace {

// Where the answer's Location points, read against the URL it answers;
// empty when it names nowhere.
std::string ResolvedLocation(const std::string& answered, const std::string& location)
{
    if (location.empty()) return {};
    const UrlPtr url = NewUrl();
    CurlText text;
    if (!UrlOk(curl_url_set(url.get(), CURLUPART_URL, answered.c_str(), 0)) ||
        !UrlOk(curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                            CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS)) ||
        !UrlOk(curl_url_get(url.get(), CURLUPART_URL, &text.text, 0)))
        return {};
    return text.str();
}

RedirectStep Failure(DWORD error) { return {false, error, {}}; }

}  // namespace

RedirectStep NextHop(long status, const std::string& locationValue, const Hop& answered, int redirects,
                     const Peer& peer, bool secure)
{
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
    std::string location = ResolvedLocation(answered.url, locationValue);
    if (!redirect || location.empty()) return {};
    if (redirects >= kMaxRedirects) return Failure(ERROR_HTTP_REDIRECT_FAILED);
    const UrlPtr next = NewUrl();
    if (!UrlOk(curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0)))
        return Failure(ERROR_HTTP_REDIRECT_FAILED);
    CurlText scheme, nextHost, nextPort;
    UrlOk(curl_url_get(next.get(), CURLUPART_SCHEME, &scheme.text, 0));
    UrlOk(curl_url_get(next.get(), CURLUPART_HOST, &nextHost.text, 0));
    UrlOk(curl_url_get(next.get(), CURLUPART_PORT, &nextPort.text, CURLU_DEFAULT_PORT));
    const std::string s = scheme.str();
    if (s != "http" && s != "https") return Failure(ERROR_HTTP_REDIRECT_FAILED);
    // A secured exchange is never continued in the clear.
    if (answered.secure && s == "http") return Failure(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
    // A name the redirect gives in Unicode goes out in its ASCII form.
    std::string bare;
    if (!AsciiHostName(Unbracketed(nextHost.str()), &bare))
        return Failure(ERROR_INTERNET_NAME_NOT_RESOLVED);
    if (bare != Unbracketed(nextHost.str())) {
        CurlText ascii;
        if (!UrlOk(curl_url_set(next.get(), CURLUPART_HOST, bare.c_str(), 0)) ||
            !UrlOk(curl_url_get(next.get(), CURLUPART_URL, &ascii.text, 0)))
            return Failure(ERROR_HTTP_REDIRECT_FAILED);
        location = ascii.str();
    }
    // Credentials go only to the origin they were given for, whichever
    // hop of the chain reaches it.
    const bool origin = peer.IsOrigin(secure, s, bare, nextPort.str());
    return {true, 0, {location, s == "https", std::move(bare), false, origin}};
}

}  // namespace molvane::internet
