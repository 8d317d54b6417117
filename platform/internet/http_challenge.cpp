// Credentials and the challenges that ask for them: the schemes answered,
// what a send offers, and what an answer's challenge teaches the next send.
#include "internet/http_request.h"

namespace molvane::internet {

// The challenge schemes answered here, and the one a challenge that offers
// several is answered with: Digest, which never shows the password.
constexpr long kAnsweredSchemes = CURLAUTH_BASIC | CURLAUTH_DIGEST;
long AnswerScheme(long offered)
{
    if (offered & CURLAUTH_DIGEST) return CURLAUTH_DIGEST;
    if (offered & CURLAUTH_BASIC) return CURLAUTH_BASIC;
    return CURLAUTH_NONE;
}

void HttpRequest::ApplyCredentials(const Hop& hop)
{
    CURL* e = m_easy.get();
    // Credentials go only once a challenge asked for them, in its scheme, and
    // from then on at once (a body being pushed cannot always be sent a second
    // time). Until then libcurl holds them with no scheme to answer in: it
    // notes the challenge (a Digest nonce) but does not answer it itself,
    // which it would do only once the challenge's body had ended by the
    // connection's close (it is told to ignore Content-Length), and a server
    // that keeps the connection open never closes it.
    const bool answers = AnswersChallenges(hop);
    const long scheme = answers ? AnswerScheme(m_learntAuth) : CURLAUTH_NONE;
    m_sentCredentials = scheme != CURLAUTH_NONE;
    // The handle keeps the previous send's user, password and chosen scheme,
    // so each send sets all three: to another origin, none at all.
    Copied(curl_easy_setopt(e, CURLOPT_USERNAME, answers ? peer->user.c_str() : nullptr));
    Copied(curl_easy_setopt(e, CURLOPT_PASSWORD, answers ? peer->password.c_str() : nullptr));
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, scheme);

    // A forwarded request's challenge from the proxy is answered as the
    // server's is. A tunnel's CONNECT is libcurl's own exchange, framed by
    // itself: until a challenge has named the scheme, libcurl answers the
    // proxy there, in the scheme asked for.
    const ProxyAccount& proxy = m_proxyAccount;
    const bool proxyAnswers = m_httpProxy && proxy.hasCredentials;
    long proxyScheme = proxyAnswers ? AnswerScheme(m_learntProxyAuth) : CURLAUTH_NONE;
    if (proxyAnswers && hop.secure && proxyScheme == CURLAUTH_NONE) proxyScheme = kAnsweredSchemes;
    m_sentProxyCredentials = proxyScheme != CURLAUTH_NONE;
    Copied(curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyAnswers ? proxy.user.c_str() : nullptr));
    Copied(curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyAnswers ? proxy.password.c_str() : nullptr));
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, proxyScheme);
    const bool tunnelAnswers = proxyAnswers && hop.secure;
    m_tunnel = {};
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, tunnelAnswers ? &HttpRequest::OnTunnelProgress : nullptr);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, tunnelAnswers ? 0L : 1L);
}

// Refusals of a tunnel that libcurl answers before the send fails.
constexpr int kMaxTunnelRefusals = 4;

// libcurl answers a tunnel's challenges itself, and for as long as the proxy
// asks: a Digest challenge that calls every answer stale is answered again at
// once, without end, as fast as the proxy refuses. A few refusals are enough
// for any proxy that means to let the tunnel through (a first challenge, a
// stale nonce); past them the send fails as a refused tunnel does.
int HttpRequest::OnTunnelProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto* self = static_cast<HttpRequest*>(p);
    if (self->m_response.reader.complete()) return 0;
    CURL* e = self->m_easy.get();
    long code = 0;
    long requestBytes = 0;
    if (curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK || code != 407 ||
        curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK ||
        requestBytes == self->m_tunnel.requestBytes)
        return 0;
    self->m_tunnel.requestBytes = requestBytes;
    if (++self->m_tunnel.refusals <= kMaxTunnelRefusals) return 0;
    self->m_response.error = ERROR_INTERNET_LOGIN_FAILURE;
    return 1;
}

bool HttpRequest::AnswerChallenge(const Hop& hop)
{
    const long status = m_response.reader.status();
    long offered = 0;
    // The proxy's challenge: one to a tunnel's CONNECT libcurl has answered
    // already, and the next tunnel answers it at once.
    if (m_httpProxy && curl_easy_getinfo(m_easy.get(), CURLINFO_PROXYAUTH_AVAIL, &offered) == CURLE_OK && offered)
        m_learntProxyAuth = offered;
    if (status == 407)
        return !hop.secure && !m_sentProxyCredentials && m_proxyAccount.hasCredentials &&
               AnswerScheme(m_learntProxyAuth) != CURLAUTH_NONE;
    // Only the named origin's challenge says how to answer it later.
    offered = 0;
    if (status != 401 || !hop.credentials ||
        curl_easy_getinfo(m_easy.get(), CURLINFO_HTTPAUTH_AVAIL, &offered) != CURLE_OK || !offered)
        return false;
    m_learntAuth = offered;
    return !m_sentCredentials && AnswersChallenges(hop) && AnswerScheme(offered) != CURLAUTH_NONE;
}

// With credentials to offer and no challenge learnt yet, a HEAD of the
// target asks for one first. A reverse proxy that takes a body before its
// server sees the request (nginx does) says go ahead itself, and the
// server's challenge then answers a body that cannot be sent again; the
// HEAD changes nothing, and its answer's connection serves the upload.
bool HttpRequest::LearnChallenge(const Hop& hop)
{
    if (!AnswersChallenges(hop) || m_learntAuth != 0) return true;
    const std::string put = verb;
    verb = "HEAD";
    const bool started = Start(hop, nullptr, 0, false, 0);
    if (started) Drive([this] { return m_response.ready; });
    verb = put;
    if (!started) return false;
    if (Failed() && !m_response.reader.complete()) {
        SetLastError(FailureCode());
        m_state = State::Fresh;
        return false;
    }
    if (m_response.reader.complete()) AnswerChallenge(hop);
    return true;
}

}  // namespace molvane::internet
