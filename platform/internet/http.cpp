// HTTP connections and requests over libcurl's multi interface. Every call
// drives the transfer on the caller's thread until it has what it needs: the
// final response's headers for a send, the asked-for bytes for a read, room
// in a bounded buffer for a write. Bodies are never held whole.
#include "internet/http_client.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/curl_errors.h"
#include "internet/curl_owners.h"
#include "platform/kernel.h"

namespace mvnet {
namespace {

using Clock = std::chrono::steady_clock;

// Response bytes buffered ahead of the reader before libcurl is paused, and
// request bytes gathered before they are pushed out.
constexpr std::size_t kReceiveHighWater = 256 * 1024;
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr std::size_t kReceiveBuffer = 128 * 1024;
constexpr int kMaxRedirects = 10;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SameNameBlind(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string Trim(const std::string& s)
{
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

// The object name as the caller wrote it; only bytes that cannot stand in a
// request line (controls, CR, LF, blanks, non-ASCII) are percent-encoded, so a
// URL cannot smuggle header lines into the request. Empty when the name is
// not valid UTF-16.
std::string RequestTarget(const std::u16string& objectName)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string raw;
    if (!mvp::Utf8FromUtf16Strict(objectName, &raw)) return {};
    std::string out;
    out.reserve(raw.size() + 1);
    if (raw.empty() || raw[0] != '/') out += '/';
    for (unsigned char c : raw) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// An IPv6 address as a URL writes it, [::1], without its brackets.
std::string Unbracketed(std::string host)
{
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool ParseDecimal(const std::string& text, unsigned long long& value)
{
    const std::string t = Trim(text);
    if (t.empty() || t.size() > 19) return false;
    value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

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

    // Whether a URL's scheme, host and port are this server's, reached
    // securely or not: the origin the credentials belong to.
    bool IsOrigin(bool secure, const std::string& scheme, const std::string& otherHost,
                  const std::string& otherPort) const
    {
        return scheme == (secure ? "https" : "http") && SameNameBlind(Unbracketed(otherHost), host) &&
               otherPort == std::to_string(port);
    }
};

class HttpConnection : public Handle {
public:
    HttpConnection() : Handle(HandleKind::HttpConnect) {}
    std::shared_ptr<const Peer> peer;
};

struct HeaderLine {
    std::string name;
    std::string value;
};

class HttpRequest : public Handle {
public:
    HttpRequest() : Handle(HandleKind::HttpRequest) {}
    ~HttpRequest() override;

    bool Init();
    bool Send(const void* body, DWORD bodyLength);
    bool BeginUpload(unsigned long long total);
    // The length to announce: dwBufferTotal holds only 32 bits, so a
    // Content-Length header the caller added carries a longer file's full
    // length; the two must agree in the low part.
    bool BeginUploadChecked(unsigned long long bufferTotal)
    {
        unsigned long long total = bufferTotal;
        for (const auto& h : m_added) {
            if (!SameNameBlind(h.name, "Content-Length")) continue;
            unsigned long long value = 0;
            if (!ParseDecimal(h.value, value) || (value & 0xFFFFFFFFull) != bufferTotal) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            total = value;
        }
        return BeginUpload(total);
    }
    bool Write(const void* data, DWORD length, DWORD* written);
    bool EndUpload();
    bool Read(void* buffer, DWORD length, DWORD* read);
    bool Query(DWORD level, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);
    bool AddHeaders(const std::u16string& text, DWORD modifiers);

    std::shared_ptr<const Peer> peer;
    bool secure = false;
    std::string verb;
    std::string target;
    bool http10 = true;
    DWORD flags = 0;

private:
    enum class State { Fresh, Response, Uploading };

    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnUploadRead(char* data, size_t size, size_t count, void* self);
    static int OnPrereq(void* self, char*, char*, int, int);
    static int OnUploadSeek(void* self, curl_off_t offset, int origin);

    void Detach();
    bool Start(const std::string& url, bool useTarget, bool sendCredentials, const void* body,
               curl_off_t bodyLength, bool upload, curl_off_t uploadLength);
    // Drives the transfer until `ready` holds, it ends, or it stalls.
    template <class Ready>
    void Drive(Ready ready);
    bool Failed() const { return m_done && m_result != CURLE_OK; }
    DWORD FailureCode()
    {
        // The scheme is always http or https here: libcurl says "unsupported
        // protocol" only for an answer that is no HTTP at all (HTTP/0.9).
        if (m_result == CURLE_UNSUPPORTED_PROTOCOL) return ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return InternetErrorFromCurl(m_result, m_easy);
    }
    const HeaderLine* FindHeader(const std::string& name, DWORD index) const;
    std::string BaseUrl(bool withScheme = true) const;
    // The URL libcurl is given: its path is the request target without a
    // fragment, so what the Digest answer signs matches the request line.
    std::string TargetUrl() const { return BaseUrl() + target.substr(0, target.find('#')); }

    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    curl_slist* m_headerList = nullptr;
    bool m_attached = false;
    State m_state = State::Fresh;

    std::vector<HeaderLine> m_added;

    // Response of the current transfer.
    std::string m_statusLine;
    std::vector<HeaderLine> m_headers;
    bool m_responseReady = false;
    bool m_headersComplete = false;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;
    bool m_connected = false;
    Clock::time_point m_lastActivity;

    std::vector<char> m_body;
    std::size_t m_bodyHead = 0;
    bool m_bodyPaused = false;

    // Request body being pushed.
    std::vector<char> m_upload;
    std::size_t m_uploadHead = 0;
    bool m_uploadPaused = false;
    bool m_uploadEnded = false;
    bool m_readCalled = false;
    unsigned long long m_uploadTotal = 0;
    unsigned long long m_uploadAccepted = 0;
    std::vector<char> m_sendBody;
    bool m_uploadDiscarded = false;  // bytes already dropped from the upload buffer
    long m_learntAuth = 0;
};

HttpRequest::~HttpRequest()
{
    Detach();
    if (m_easy) curl_easy_cleanup(m_easy);
    if (m_multi) curl_multi_cleanup(m_multi);
    curl_slist_free_all(m_headerList);
}

bool HttpRequest::Init()
{
    m_multi = curl_multi_init();
    m_easy = curl_easy_init();
    return m_multi && m_easy;
}

void HttpRequest::Detach()
{
    if (m_attached) {
        curl_multi_remove_handle(m_multi, m_easy);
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

size_t HttpRequest::OnHeader(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    const std::size_t n = size * count;
    self->m_lastActivity = Clock::now();
    try {
        std::string line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response begins (after a challenge or an interim answer).
            self->m_statusLine = Trim(line);
            self->m_headers.clear();
            self->m_headersComplete = false;
            return n;
        }
        const std::string trimmed = Trim(line);
        if (trimmed.empty()) {
            if (!self->m_statusLine.empty()) self->m_headersComplete = true;
            return n;
        }
        const auto colon = trimmed.find(':');
        if (colon == std::string::npos) return n;
        self->m_headers.push_back({Trim(trimmed.substr(0, colon)), Trim(trimmed.substr(colon + 1))});
        return n;
    } catch (...) {
        return 0;
    }
}

size_t HttpRequest::OnBody(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    const std::size_t n = size * count;
    self->m_lastActivity = Clock::now();
    self->m_responseReady = true;
    if (self->m_body.size() - self->m_bodyHead >= kReceiveHighWater) {
        self->m_bodyPaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    try {
        if (self->m_bodyHead > 0 && self->m_bodyHead == self->m_body.size()) {
            self->m_body.clear();
            self->m_bodyHead = 0;
        }
        self->m_body.insert(self->m_body.end(), data, data + n);
    } catch (...) {
        return 0;
    }
    return n;
}

size_t HttpRequest::OnUploadRead(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    self->m_readCalled = true;
    self->m_lastActivity = Clock::now();
    const std::size_t available = self->m_upload.size() - self->m_uploadHead;
    if (available == 0) {
        if (self->m_uploadEnded) return 0;
        self->m_uploadPaused = true;
        return CURL_READFUNC_PAUSE;
    }
    const std::size_t n = std::min(available, size * count);
    std::memcpy(data, self->m_upload.data() + self->m_uploadHead, n);
    self->m_uploadHead += n;
    return n;
}

// A rewind (for a challenge answered mid-body) works while every byte pushed
// so far is still held.
int HttpRequest::OnUploadSeek(void* p, curl_off_t offset, int origin)
{
    auto* self = static_cast<HttpRequest*>(p);
    if (origin != SEEK_SET || offset != 0 || self->m_uploadDiscarded) return CURL_SEEKFUNC_CANTSEEK;
    self->m_uploadHead = 0;
    return CURL_SEEKFUNC_OK;
}

int HttpRequest::OnPrereq(void* p, char*, char*, int, int)
{
    auto* self = static_cast<HttpRequest*>(p);
    self->m_connected = true;
    self->m_lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

template <class Ready>
void HttpRequest::Drive(Ready ready)
{
    m_lastActivity = Clock::now();
    while (!m_done && !ready()) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m_multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == m_easy) {
                m_done = true;
                m_result = msg->data.result;
            }
        }
        if (mc != CURLM_OK && !m_done) {
            m_done = true;
            m_result = CURLE_OUT_OF_MEMORY;
        }
        if (m_done || ready()) break;
        if (m_connected &&
            Clock::now() - m_lastActivity >= std::chrono::milliseconds(peer->settings.receiveTimeoutMs)) {
            m_done = true;
            m_result = CURLE_OPERATION_TIMEDOUT;
            Detach();
            break;
        }
        curl_multi_poll(m_multi, nullptr, 0, 200, nullptr);
    }
}

bool HttpRequest::Start(const std::string& url, bool useTarget, bool sendCredentials,
                        const void* body, curl_off_t bodyLength, bool upload,
                        curl_off_t uploadLength)
{
    Detach();
    m_statusLine.clear();
    m_headers.clear();
    m_responseReady = false;
    m_headersComplete = false;
    m_done = false;
    m_result = CURLE_OK;
    m_connected = false;
    m_body.clear();
    m_bodyHead = 0;
    m_bodyPaused = false;
    m_upload.clear();
    m_uploadHead = 0;
    m_uploadPaused = false;
    m_uploadEnded = false;
    m_readCalled = false;
    m_uploadDiscarded = false;

    CURL* e = m_easy;
    // No curl_easy_reset: the handle keeps what it learnt of the server's
    // challenge (the Digest nonce) from one send to the next.
    ApplyCommonOptions(e, peer->settings);
    // Back to a plain GET (no upload, no body flags) before this send's method.
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &HttpRequest::OnUploadSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, useTarget ? target.c_str() : nullptr);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An ALPN offer of "http/1.0" is refused by common servers; none is needed.
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpRequest::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    // Large receives: fewer system calls and callbacks for a long body.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpRequest::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &HttpRequest::OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    // The handle keeps the previous send's user, password and chosen scheme,
    // so each send sets all three: to another origin, none at all.
    const bool answerChallenges = sendCredentials && peer->hasCredentials;
    curl_easy_setopt(e, CURLOPT_USERNAME, answerChallenges ? peer->user.c_str() : nullptr);
    curl_easy_setopt(e, CURLOPT_PASSWORD, answerChallenges ? peer->password.c_str() : nullptr);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    long schemes = CURLAUTH_NONE;
    if (answerChallenges) {
        // Once a challenge named the scheme, answer with it at once: a body
        // being pushed cannot always be sent a second time.
        schemes = CURLAUTH_BASIC | CURLAUTH_DIGEST;
        if (m_learntAuth & CURLAUTH_DIGEST) {
            schemes = CURLAUTH_DIGEST;
        } else if (m_learntAuth & CURLAUTH_BASIC) {
            schemes = CURLAUTH_BASIC;
        }
    }
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, schemes);

    if (verb == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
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

    curl_slist_free_all(m_headerList);
    m_headerList = nullptr;
    auto add = [this](const std::string& line) {
        curl_slist* next = curl_slist_append(m_headerList, line.c_str());
        if (!next) return false;
        m_headerList = next;
        return true;
    };
    bool ok = add("Accept:") && add("Expect:");
    if (flags & INTERNET_FLAG_KEEP_CONNECTION) ok = ok && add("Connection: Keep-Alive");
    for (const auto& h : m_added) {
        // The body length travels through libcurl's own header, exactly once.
        if (SameNameBlind(h.name, "Content-Length")) continue;
        ok = ok && add(h.name + ": " + h.value);
    }
    if (!ok) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, m_headerList);

    if (curl_multi_add_handle(m_multi, e) != CURLM_OK) {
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
    if (body && bodyLength) {
        m_sendBody.assign(static_cast<const char*>(body), static_cast<const char*>(body) + bodyLength);
    } else {
        m_sendBody.clear();
    }
    std::string url = TargetUrl();
    bool useTarget = true;
    bool credentials = true;
    const bool follow = verb == "GET" && !(flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
    for (int redirects = 0;; ++redirects) {
        if (!Start(url, useTarget, credentials, m_sendBody.data(),
                   static_cast<curl_off_t>(m_sendBody.size()), false, 0))
            return false;
        Drive([this] { return m_responseReady; });
        // A response whose headers came whole was sent; a failure after them
        // belongs to the body and surfaces at the reads.
        if (Failed() && !m_responseReady && !m_headersComplete) {
            SetLastError(FailureCode());
            m_state = State::Fresh;
            return false;
        }
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        // A status is three digits, and a response whose header block the
        // server cut short is no answer (libcurl takes either as one).
        if (status < 100 || status > 999 || (m_done && !m_headersComplete && !m_responseReady)) {
            SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
            m_state = State::Fresh;
            return false;
        }
        m_state = State::Response;
        // Only the named origin's challenge says how to answer it later.
        long offered = 0;
        if (credentials && curl_easy_getinfo(m_easy, CURLINFO_HTTPAUTH_AVAIL, &offered) == CURLE_OK &&
            offered)
            m_learntAuth = offered;
        char* location = nullptr;
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 ||
                               status == 308);
        if (!follow || !redirect ||
            curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location)
            return true;
        if (redirects >= kMaxRedirects) {
            SetLastError(ERROR_HTTP_REDIRECT_FAILED);
            return false;
        }
        const UrlPtr next(curl_url());
        if (!next || curl_url_set(next.get(), CURLUPART_URL, location, 0) != CURLUE_OK) {
            SetLastError(ERROR_HTTP_REDIRECT_FAILED);
            return false;
        }
        CurlText scheme, nextHost, nextPort;
        curl_url_get(next.get(), CURLUPART_SCHEME, &scheme.text, 0);
        curl_url_get(next.get(), CURLUPART_HOST, &nextHost.text, 0);
        curl_url_get(next.get(), CURLUPART_PORT, &nextPort.text, CURLU_DEFAULT_PORT);
        const std::string s = scheme.str();
        if (s != "http" && s != "https") {
            SetLastError(ERROR_HTTP_REDIRECT_FAILED);
            return false;
        }
        if (secure && s == "http") {
            // A secured exchange is never continued in the clear.
            SetLastError(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
            return false;
        }
        // Credentials go only to the origin they were given for, whichever
        // hop of the chain reaches it.
        credentials = peer->IsOrigin(secure, s, nextHost.str(), nextPort.str());
        url = location;
        useTarget = false;
    }
}

bool HttpRequest::BeginUpload(unsigned long long total)
{
    m_uploadTotal = total;
    m_uploadAccepted = 0;
    if (!Start(TargetUrl(), true, true, nullptr, 0, true, static_cast<curl_off_t>(total)))
        return false;
    m_state = State::Uploading;
    Drive([this] { return m_readCalled || m_responseReady; });
    if (Failed()) {
        SetLastError(FailureCode());
        return false;
    }
    return true;
}

bool HttpRequest::Write(const void* data, DWORD length, DWORD* written)
{
    if (written) *written = 0;
    if (m_state != State::Uploading || m_uploadEnded) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    if (Failed()) {
        SetLastError(FailureCode());
        return false;
    }
    if (length > m_uploadTotal - m_uploadAccepted) {
        // Never more bytes than the request announced.
        SetLastError(ERROR_INTERNET_INVALID_OPERATION);
        return false;
    }
    if (m_responseReady || m_done) {
        // The server has answered before the body was through (413 for a
        // body too large, say): nothing more is pushed from here on, so the
        // rest is not kept, and memory stays flat however long the file.
        m_uploadAccepted += length;
        if (written) *written = length;
        return true;
    }
    if (m_uploadHead > 0 && m_uploadHead == m_upload.size()) {
        m_upload.clear();
        m_uploadHead = 0;
        m_uploadDiscarded = true;
    }
    // A failed append leaves through InternetWriteFile as ERROR_NOT_ENOUGH_MEMORY.
    m_upload.insert(m_upload.end(), static_cast<const char*>(data),
                    static_cast<const char*>(data) + length);
    m_uploadAccepted += length;
    if (m_upload.size() - m_uploadHead >= kSendChunk) {
        if (m_uploadPaused) {
            m_uploadPaused = false;
            curl_easy_pause(m_easy, CURLPAUSE_CONT);
        }
        Drive([this] { return m_uploadHead == m_upload.size() || m_responseReady; });
        if (Failed()) {
            SetLastError(FailureCode());
            return false;
        }
    }
    if (written) *written = length;
    return true;
}

bool HttpRequest::EndUpload()
{
    if (m_state != State::Uploading) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    m_uploadEnded = true;
    if (m_uploadPaused && !m_done) {
        m_uploadPaused = false;
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }
    Drive([this] { return m_responseReady; });
    m_state = State::Response;
    if (Failed() && !m_responseReady && !m_headersComplete) {
        SetLastError(FailureCode());
        return false;
    }
    if (m_uploadAccepted != m_uploadTotal && !m_responseReady && m_statusLine.empty()) {
        SetLastError(ERROR_INTERNET_CONNECTION_ABORTED);
        return false;
    }
    return true;
}

bool HttpRequest::Read(void* buffer, DWORD length, DWORD* read)
{
    if (m_state != State::Response) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    // The whole count unless the body ends first, whatever the packet sizes.
    Drive([this, length] { return m_body.size() - m_bodyHead >= length; });
    const std::size_t available = m_body.size() - m_bodyHead;
    if (available == 0 && Failed()) {
        SetLastError(FailureCode());
        return false;
    }
    const std::size_t n = std::min<std::size_t>(available, length);
    if (n) std::memcpy(buffer, m_body.data() + m_bodyHead, n);
    m_bodyHead += n;
    if (m_bodyPaused && m_body.size() - m_bodyHead < kReceiveHighWater / 2) {
        if (m_bodyHead > 0) {
            m_body.erase(m_body.begin(), m_body.begin() + static_cast<std::ptrdiff_t>(m_bodyHead));
            m_bodyHead = 0;
        }
        m_bodyPaused = false;
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }
    *read = static_cast<DWORD>(n);
    return true;
}

const HeaderLine* HttpRequest::FindHeader(const std::string& name, DWORD index) const
{
    DWORD seen = 0;
    for (const auto& h : m_headers) {
        if (SameNameBlind(h.name, name)) {
            if (seen == index) return &h;
            ++seen;
        }
    }
    return nullptr;
}

bool HttpRequest::Query(DWORD level, LPVOID buffer, LPDWORD bufferLength, LPDWORD index)
{
    if (m_state != State::Response) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    if (!bufferLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const DWORD modifiers = level & 0xF0000000u & ~HTTP_QUERY_FLAG_NUMBER;
    const bool asNumber = (level & HTTP_QUERY_FLAG_NUMBER) != 0;
    const bool asNumber64 = (level & HTTP_QUERY_FLAG_NUMBER64) != 0;
    const DWORD what = level & 0x0000FFFFu;
    if (modifiers != 0 || (level & 0x0FFF0000u & ~HTTP_QUERY_FLAG_NUMBER64) != 0) {
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return false;
    }
    std::string text;
    switch (what) {
    case HTTP_QUERY_STATUS_CODE: {
        long status = 0;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
        if (status == 0) {
            SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
            return false;
        }
        text = std::to_string(status);
        break;
    }
    case HTTP_QUERY_STATUS_TEXT: {
        const auto first = m_statusLine.find(' ');
        const auto second = first == std::string::npos ? first : m_statusLine.find(' ', first + 1);
        text = second == std::string::npos ? std::string() : m_statusLine.substr(second + 1);
        break;
    }
    case HTTP_QUERY_CONTENT_LENGTH: {
        const HeaderLine* h = FindHeader("Content-Length", index ? *index : 0);
        if (!h) {
            SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
            return false;
        }
        text = h->value;
        break;
    }
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        text = m_statusLine + "\r\n";
        for (const auto& h : m_headers) text += h.name + ": " + h.value + "\r\n";
        text += "\r\n";
        break;
    default:
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return false;
    }
    if (asNumber || asNumber64) {
        unsigned long long value = 0;
        if (!ParseDecimal(text, value)) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        const DWORD size = asNumber64 ? 8 : 4;
        if (!buffer || *bufferLength < size) {
            *bufferLength = size;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return false;
        }
        if (asNumber64) {
            std::memcpy(buffer, &value, 8);
        } else {
            // The low 32 bits, as a 32-bit number can hold them.
            const DWORD low = static_cast<DWORD>(value);
            std::memcpy(buffer, &low, 4);
        }
        *bufferLength = size;
        return true;
    }
    const std::u16string wide = mvp::Utf16FromUtf8(text);
    const DWORD needed = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    if (!buffer || *bufferLength < needed) {
        *bufferLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    std::memcpy(buffer, wide.c_str(), needed);
    *bufferLength = needed - sizeof(WCHAR);
    return true;
}

bool HttpRequest::AddHeaders(const std::u16string& text, DWORD modifiers)
{
    const std::string all = mvp::Utf8FromUtf16(text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find("\r\n", pos);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) continue;
        if (line.find_first_of("\r\n") != std::string::npos) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        HeaderLine h{Trim(line.substr(0, colon)), Trim(line.substr(colon + 1))};
        for (char c : h.name) {
            if (c <= 0x20 || c >= 0x7F) {
                SetLastError(ERROR_HTTP_INVALID_HEADER);
                return false;
            }
        }
        auto same = [&h](const HeaderLine& other) { return SameNameBlind(other.name, h.name); };
        const bool exists = std::any_of(m_added.begin(), m_added.end(), same);
        if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
            m_added.erase(std::remove_if(m_added.begin(), m_added.end(), same), m_added.end());
            if (!h.value.empty()) m_added.push_back(h);
        } else if (modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) {
            if (exists) {
                SetLastError(ERROR_HTTP_HEADER_ALREADY_EXISTS);
                return false;
            }
            m_added.push_back(h);
        } else {
            m_added.push_back(h);
        }
    }
    return true;
}

}  // namespace

HINTERNET HttpConnect(Session& session, const std::u16string& host, INTERNET_PORT port,
                      LPCWSTR user, LPCWSTR password, DWORD)
{
    auto peer = std::make_shared<Peer>();
    peer->settings = session.settings;
    peer->host = Unbracketed(mvp::Utf8FromUtf16(host));
    peer->port = port == INTERNET_INVALID_PORT_NUMBER ? INTERNET_DEFAULT_HTTP_PORT : port;
    if (user && *user) {
        peer->hasCredentials = true;
        peer->user = mvp::Utf8FromUtf16(user);
        if (password) peer->password = mvp::Utf8FromUtf16(password);
    }
    auto c = std::make_unique<HttpConnection>();
    c->peer = std::move(peer);
    return RegisterHandle(std::move(c));
}

namespace {

// Runs `body(request)` for a request handle, inside the call's guard; the
// body returns whether the call succeeded, with the last error set if not.
template <class F>
BOOL OnRequest(HINTERNET h, F body)
{
    return mvp::GuardedCall(FALSE, [&] {
        auto* r = LookupAs<HttpRequest>(h, HandleKind::HttpRequest);
        if (!r) return FALSE;
        return body(*r) ? TRUE : FALSE;
    });
}

}  // namespace
}  // namespace mvnet

using namespace mvnet;
using mvp::GuardedCall;

MVAPI HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName,
                                 LPCWSTR lpszVersion, LPCWSTR, LPCWSTR*, DWORD dwFlags, DWORD_PTR)
{
    return GuardedCall(nullptr, [&]() -> HINTERNET {
        auto* c = LookupAs<HttpConnection>(hConnect, HandleKind::HttpConnect);
        if (!c) return nullptr;
        auto r = std::make_unique<HttpRequest>();
        if (!r->Init()) {
            SetLastError(ERROR_INTERNET_OUT_OF_HANDLES);
            return nullptr;
        }
        r->peer = c->peer;
        r->secure = (dwFlags & INTERNET_FLAG_SECURE) != 0;
        r->verb = (lpszVerb && *lpszVerb) ? mvp::Utf8FromUtf16(lpszVerb) : "GET";
        for (char ch : r->verb) {
            if (ch <= 0x20 || ch >= 0x7F) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
        }
        r->target = RequestTarget(lpszObjectName ? std::u16string(lpszObjectName) : u"");
        if (r->target.empty()) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return nullptr;
        }
        const std::u16string version = lpszVersion ? std::u16string(lpszVersion) : u"HTTP/1.1";
        r->http10 = version == u"HTTP/1.0";
        r->flags = dwFlags;
        return RegisterHandle(std::move(r));
    });
}

MVAPI BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                            LPVOID lpOptional, DWORD dwOptionalLength)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        if (lpszHeaders && !r.AddHeaders(WideArg(lpszHeaders, dwHeadersLength), HTTP_ADDREQ_FLAG_ADD))
            return false;
        return r.Send(lpOptional, dwOptionalLength);
    });
}

MVAPI BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer,
                          LPDWORD lpdwBufferLength, LPDWORD lpdwIndex)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        return r.Query(dwInfoLevel, lpBuffer, lpdwBufferLength, lpdwIndex);
    });
}

MVAPI BOOL HttpAddRequestHeadersW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                                  DWORD dwModifiers)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        if (!lpszHeaders) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return r.AddHeaders(WideArg(lpszHeaders, dwHeadersLength), dwModifiers);
    });
}

MVAPI BOOL HttpSendRequestExW(HINTERNET hRequest, LPINTERNET_BUFFERSW lpBuffersIn,
                              LPINTERNET_BUFFERSW, DWORD, DWORD_PTR)
{
    return OnRequest(hRequest, [&](HttpRequest& r) {
        if (lpBuffersIn && lpBuffersIn->dwStructSize != sizeof(INTERNET_BUFFERSW)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (lpBuffersIn && lpBuffersIn->lpcszHeader &&
            !r.AddHeaders(WideArg(lpBuffersIn->lpcszHeader, lpBuffersIn->dwHeadersLength),
                          HTTP_ADDREQ_FLAG_ADD))
            return false;
        const unsigned long long total = lpBuffersIn ? lpBuffersIn->dwBufferTotal : 0;
        return r.BeginUploadChecked(total);
    });
}

MVAPI BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD dwNumberOfBytesToWrite,
                             LPDWORD lpdwNumberOfBytesWritten)
{
    return OnRequest(hFile, [&](HttpRequest& r) {
        if (!lpBuffer && dwNumberOfBytesToWrite) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        return r.Write(lpBuffer, dwNumberOfBytesToWrite, lpdwNumberOfBytesWritten);
    });
}

MVAPI BOOL HttpEndRequestW(HINTERNET hRequest, LPINTERNET_BUFFERSW, DWORD, DWORD_PTR)
{
    return OnRequest(hRequest, [](HttpRequest& r) { return r.EndUpload(); });
}

MVAPI BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                            LPDWORD lpdwNumberOfBytesRead)
{
    // The count is checked and cleared before the handle is looked at.
    if (!lpdwNumberOfBytesRead || (!lpBuffer && dwNumberOfBytesToRead)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpdwNumberOfBytesRead = 0;
    return OnRequest(hFile, [&](HttpRequest& r) {
        return r.Read(lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
    });
}
