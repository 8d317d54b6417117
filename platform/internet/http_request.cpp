// A request's send: where it goes, its head, the drive loop over libcurl's
// multi handle, and the redirects a GET follows (by http_redirect.h's rule).
#include "internet/http_request.h"

#include "internet/curl_errors.h"
#include "internet/curl_options.h"
#include "internet/http_redirect.h"
#include "internet/proxy.h"

namespace molvane::internet {

HttpRequest::~HttpRequest()
{
    StopPump();
    Detach();
    cancel().Unwatch(m_multi.get());
}

void HttpRequest::Detach()
{
    if (m_attached) {
        curl_multi_remove_handle(m_multi.get(), m_easy.get());
        m_attached = false;
    }
}

std::string HttpRequest::BaseUrl(bool withScheme) const
{
    std::string url = withScheme ? (secure ? "https://" : "http://") : "";
    if (peer->host.find(':') != std::string::npos) {
        url += "[" + peer->host + "]";
    } else {
        url += peer->host;
    }
    url += ":" + std::to_string(peer->port);
    return url;
}

// libcurl is told to ignore Content-Length, so that a length that is no
// number leaves a body read to the end of the connection instead of failing
// the answer; the length that is a number is kept here, and the answer is
// over once its block has ended and that many bytes are in. A challenge
// (401, 407) ends the same way: libcurl never answers one itself here (see
// ApplyCredentials), so it is the answer to this send, and Send repeats the
// request with the credentials.
void HttpRequest::AfterPerform()
{
    if (m_response.done) return;
    const auto framed = FramedLength();
    if (!framed) return;
    if (m_body.ended || *framed == 0) {
        // The transfer stays attached, unperformed, until the next send or the
        // handle's end: libcurl forgets what it learnt of the answer (where a
        // redirect points) once the transfer is taken off.
        m_body.ended = true;
        m_response.ready = true;
        m_response.done = true;
        m_response.result = CURLE_OK;
    }
}

void HttpRequest::PerformRound()
{
    int running = 0;
    CURLMcode mc = curl_multi_perform(m_multi.get(), &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy.get()) {
            m_response.done = true;
            m_response.result = msg->data.result;
            const auto framed = FramedLength();
            // The connection ended before the announced length.
            if (m_response.result == CURLE_OK && framed && !m_body.ended && m_body.received < *framed)
                m_response.result = CURLE_PARTIAL_FILE;
        }
    }
    if (mc != CURLM_OK && !m_response.done) {
        m_response.done = true;
        m_response.result = CURLE_OUT_OF_MEMORY;
    }
    AfterPerform();
}

bool HttpRequest::StalledOut(std::chrono::milliseconds timeout)
{
    const auto now = Clock::now();
    const bool stalled = m_response.connected && m_response.watch.Stalled(now, m_response.moved, timeout);
    // The wait for the answer is bounded as a whole, however the server
    // trickles its interim answers.
    const bool unanswered =
        m_response.answerTimed && !m_response.reader.complete() && now - m_response.answerStart >= timeout;
    // Trailers reach no reader, however fast they come: they too are
    // bounded as a whole.
    const bool trailing = m_response.reader.trailing() && now - m_response.trailersStart >= timeout;
    if (!stalled && !unanswered && !trailing) return false;
    m_response.done = true;
    m_response.result = CURLE_OPERATION_TIMEDOUT;
    Detach();
    return true;
}

bool HttpRequest::CancelledOut()
{
    if (!cancel().IsSet()) return false;
    m_response.done = true;
    m_response.result = CURLE_ABORTED_BY_CALLBACK;
    m_response.error = ERROR_INTERNET_OPERATION_CANCELLED;
    Detach();
    return true;
}


DWORD HttpRequest::FailureCode()
{
    if (m_response.error) return m_response.error;
    // The scheme is always http or https here: libcurl says "unsupported
    // protocol" only for an answer that is no HTTP at all (HTTP/0.9).
    if (m_response.result == CURLE_UNSUPPORTED_PROTOCOL) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    // A proxy that refused the tunnel: for want of its credentials, or
    // because it would not (or could not) reach the server.
    long tunnel = 0;
    if (curl_easy_getinfo(m_easy.get(), CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK && tunnel >= 300)
        return tunnel == 407 ? ERROR_INTERNET_LOGIN_FAILURE : ERROR_INTERNET_CANNOT_CONNECT;
    // libcurl refuses a header line longer than its buffer as "out of memory".
    if (m_response.result == CURLE_OUT_OF_MEMORY && !m_response.reader.complete())
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    return InternetErrorFromCurl(m_response.result, m_easy.get());
}

bool HttpRequest::ApplyTarget(const Hop& hop)
{
    CURL* e = m_easy.get();
    // libcurl's URL drops a fragment that the request line carries, and a
    // Digest answer signs libcurl's path. So where credentials may answer a
    // challenge, a target with a fragment is handed over whole as the path,
    // and the request line is that path as libcurl holds it: the same text,
    // but for the hex digits of escapes in lower case (the same URI).
    std::string ownTarget = target;
    if (hop.ownTarget && AnswersChallenges(hop) && target.find('#') != std::string::npos) {
        m_fragmentUrl = NewUrl();
        CurlText held;
        if (!UrlOk(curl_url_set(m_fragmentUrl.get(), CURLUPART_URL, BaseUrl().c_str(), 0)) ||
            !UrlOk(curl_url_set(m_fragmentUrl.get(), CURLUPART_PATH, target.c_str(), 0)) ||
            !UrlOk(curl_url_get(m_fragmentUrl.get(), CURLUPART_PATH, &held.text, 0))) {
            SetLastError(ERROR_INTERNET_INVALID_URL);
            return false;
        }
        ownTarget = held.str();
        curl_easy_setopt(e, CURLOPT_CURLU, m_fragmentUrl.get());
    } else {
        curl_easy_setopt(e, CURLOPT_CURLU, nullptr);
        Copied(curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str()));
    }
    // The proxy is chosen here, once, so libcurl applies no no_proxy of its own.
    const std::string proxy = peer->settings.proxies.For(hop.secure, hop.host);
    // A proxy setting that cannot be read never means going direct.
    if (!ValidProxyUrl(proxy)) {
        SetLastError(ERROR_INTERNET_INVALID_PROXY_REQUEST);
        return false;
    }
    m_httpProxy = !proxy.empty() && ForwardsHttp(proxy);
    if (m_httpProxy) {
        SplitProxyUrl(proxy, m_proxyAccount);
    } else {
        m_proxyAccount = {};
        m_proxyAccount.url = proxy;  // SOCKS: its credentials stay in its URL
    }
    Copied(curl_easy_setopt(e, CURLOPT_PROXY, m_proxyAccount.url.c_str()));
    Copied(curl_easy_setopt(e, CURLOPT_NOPROXY, ""));
    // A forwarding proxy takes an http request's target as an absolute URL;
    // a server, or a tunnel (https, SOCKS), takes the path.
    const bool absolute = !hop.secure && m_httpProxy;
    const std::string requestTarget = absolute ? BaseUrl() + ownTarget : ownTarget;
    if (hop.ownTarget && requestTarget.size() > kMaxRequestTarget) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return false;
    }
    Copied(curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, hop.ownTarget ? requestTarget.c_str() : nullptr));
    return true;
}

void HttpRequest::SetResponseOptions()
{
    CURL* e = m_easy.get();
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpRequest::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    // The body's length is kept here (see AfterPerform).
    curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    // libcurl takes the chunked framing off; a transfer coding is undone
    // here, into buffers of fixed size (see FillDecoded): libcurl's own
    // decoding holds all that one receive inflates to.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Large receives: fewer system calls and callbacks for a long body.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpRequest::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
}

bool HttpRequest::Start(const Hop& hop, const void* body, curl_off_t bodyLength, bool upload,
                        curl_off_t uploadLength)
{
    StopPump();
    Detach();
    m_response = {};
    m_body = {};
    m_push = {};
    m_decoding.Reset();

    CURL* e = m_easy.get();
    // No curl_easy_reset: the handle keeps what it learnt of the server's
    // challenge (the Digest nonce) from one send to the next.
    ApplyCommonOptions(e, peer->settings);
    // Back to a plain GET (no upload, no body flags) before this send's method.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &HttpRequest::OnUploadSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    if (!ApplyTarget(hop)) return false;
    // The proxy's answer to CONNECT is not the server's response.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    Copied(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An ALPN offer of "http/1.0" is refused by common servers; none is needed.
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    SetResponseOptions();
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpRequest::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    ApplyCredentials(hop);

    if (verb == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        Copied(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str()));
    }
    // A server may close a kept-alive connection at any moment, even as the
    // next request goes out; libcurl then sends that request again on a new
    // one, which needs the body from its start. A body no longer than one
    // chunk is still held whole at that point; a longer one is pushed on a
    // connection of its own, unless its head asks to continue: then no byte
    // of it has gone before the server's go-ahead. (An answer framed by
    // Content-Length is ended here, and its connection closed with it; one
    // that libcurl ends itself, a 204, a chunked body or the answer to a
    // HEAD, leaves its connection for the next send.)
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT,
                     upload && !m_asksToContinue && uploadLength > static_cast<curl_off_t>(kSendChunk) ? 1L : 0L);
    if (upload) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpRequest::OnUploadRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, uploadLength);
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);
    } else if (body && bodyLength > 0) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodyLength);
    }

    // The previous send's list is freed only once the handle holds the new one.
    ListPtr headers;
    Append(headers, "Accept:");
    // Only a probe waits for a go-ahead: libcurl asks for one on an HTTP/1.1
    // upload of one byte or more, and answers 417 by asking again without.
    if (upload && m_asksToContinue) {
        curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectWaitMs);
    } else {
        Append(headers, "Expect:");
    }
    // A bodiless send of a verb that carries a body says so: some servers
    // refuse a PUT or POST without a length.
    if (!upload && !(body && bodyLength > 0) && (verb == "PUT" || verb == "POST"))
        Append(headers, "Content-Length: 0");
    if (flags & INTERNET_FLAG_KEEP_CONNECTION) Append(headers, "Connection: Keep-Alive");
    for (const auto& h : m_added) {
        // The body length travels through libcurl's own header, exactly once.
        if (SameNameBlind(h.name, "Content-Length")) continue;
        Append(headers, h.name + ": " + h.value);
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    m_headerList = std::move(headers);

    if (curl_multi_add_handle(m_multi.get(), e) != CURLM_OK) {
        SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
        return false;
    }
    m_attached = true;
    return true;
}

bool HttpRequest::Send(const void* body, DWORD bodyLength)
{
    if (m_state == State::Uploading) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    if (verb == "PUT" && !(body && bodyLength)) {
        if (const auto total = AnnouncedLength()) return Probe(*total);
    }
    if (body && bodyLength) {
        m_sendBody.assign(static_cast<const char*>(body), static_cast<const char*>(body) + bodyLength);
    } else {
        m_sendBody.clear();
    }
    Hop hop = NamedHop();
    const bool follow = verb == "GET" && !(flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
    for (int redirects = 0;;) {
        if (!Start(hop, m_sendBody.data(),
                   static_cast<curl_off_t>(m_sendBody.size()), false, 0))
            return false;
        Drive([this] { return m_response.ready; });
        // A response whose headers came whole was sent; a failure after them
        // belongs to the body and surfaces at the reads.
        if (Failed() && !m_response.reader.complete()) {
            SetLastError(FailureCode());
            m_state = State::Fresh;
            return false;
        }
        // Interim answers alone, or a header block the server cut short, are
        // no answer.
        const long status = m_response.reader.status();
        if (!m_response.reader.complete()) {
            SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
            m_state = State::Fresh;
            return false;
        }
        m_state = State::Response;
        if (AnswerChallenge(hop)) continue;
        if (!follow) return true;
        const HeaderLine* location = m_response.reader.Find("Location");
        RedirectStep step = NextHop(status, location ? location->value : std::string(), hop, redirects, *peer, secure);
        if (step.error) {
            SetLastError(step.error);
            return false;
        }
        if (!step.follow) return true;
        ++redirects;
        hop = std::move(step.next);
    }
}

}  // namespace molvane::internet
