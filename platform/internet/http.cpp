// HTTP connections and requests over libcurl's multi interface. Every call
// drives the transfer on the caller's thread until it has what it needs: the
// final response's headers for a send, the asked-for bytes for a read, room
// in a bounded buffer for a write. Once a long body has been read for a
// while by a reader with work of its own between reads, a thread of the
// request's own receives the rest (see RunPump), so that the network's work
// and the reader's overlap. Bodies are never held whole.
#include "internet/http_client.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/guarded.h"
#include "core/utf.h"
#include "internet/curl_errors.h"
#include "internet/curl_owners.h"
#include "internet/host_name.h"
#include "internet/http_response.h"
#include "internet/proxy.h"
#include "platform/kernel.h"

namespace molvane::internet {
namespace {

using Clock = std::chrono::steady_clock;

// Response bytes buffered ahead of the reader before libcurl is paused, and
// request bytes gathered before they are pushed out.
constexpr std::size_t kReceiveHighWater = 256 * 1024;
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr std::size_t kReceiveBuffer = 128 * 1024;
// A body read this far may go on being received on a thread of its own:
// small bodies, most of them read whole before this, never start one. The
// thread pays when the reader's own work between reads (a file's writes)
// is a good part of what receiving costs, so that the two overlap; a reader
// that only waits for the network is better off receiving itself, since the
// bytes then stay in the cache of the one processor that moves them. Its
// pace is taken while the body is read from kPaceFrom to kPumpAfter.
constexpr unsigned long long kPaceFrom = 1024 * 1024;
constexpr unsigned long long kPumpAfter = 4 * 1024 * 1024;
// The pump hands the reader what has come in pieces of this much (less only
// when the reader waits and nothing more is coming just now), and holds at
// most kPumpPieces of them ahead of it: a reader woken for every TLS record,
// or for every receive, pays a switch for each.
constexpr std::size_t kPumpPiece = 256 * 1024;
constexpr std::size_t kPumpPieces = 2;
constexpr int kMaxRedirects = 10;
// libcurl builds a request's head in at most 1 MiB, and a Digest answer
// repeats the target in it: a longer target is refused before anything is
// sent, as a URL this client cannot send.
constexpr std::size_t kMaxRequestTarget = 448 * 1024;
// What a probe's send reports when the server takes the body: the status of
// the go-ahead it asked for. A server that says nothing to a head asking to
// continue is given the body after kExpectWait, as common clients do.
constexpr DWORD kGoAhead = 100;
constexpr long kExpectWaitMs = 1000;

// A byte that stands in a request line or a header name as it is: printable
// ASCII, no blank.
bool Printable(unsigned char c) { return c > 0x20 && c < 0x7F; }

bool AllPrintable(std::string_view text) { return std::all_of(text.begin(), text.end(), Printable); }

// The object name as the caller wrote it; only bytes that cannot stand in a
// request line (controls, CR, LF, blanks, non-ASCII) are percent-encoded, so a
// URL cannot smuggle header lines into the request. Empty when the name is
// not valid UTF-16.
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

// The challenge schemes answered here, and the one a challenge that offers
// several is answered with: Digest, which never shows the password.
constexpr long kAnsweredSchemes = CURLAUTH_BASIC | CURLAUTH_DIGEST;
long AnswerScheme(long offered)
{
    if (offered & CURLAUTH_DIGEST) return CURLAUTH_DIGEST;
    if (offered & CURLAUTH_BASIC) return CURLAUTH_BASIC;
    return CURLAUTH_NONE;
}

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

class HttpRequest : public Handle {
public:
    explicit HttpRequest(std::shared_ptr<CancelSignal> cancel)
        : Handle(HandleKind::HttpRequest, std::move(cancel))
    {
        this->cancel().Watch(m_multi.get());
    }
    ~HttpRequest() override;

    bool Send(const void* body, DWORD bodyLength);
    bool BeginUpload(unsigned long long total);
    // A bodiless send of a PUT that announces its length: the head goes out
    // asking to continue, and the send returns once the server has said
    // whether it takes the body (see kGoAhead).
    bool Probe(unsigned long long total);
    bool LearnChallenge(const Hop& hop);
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
        if (m_state == State::GoAhead) {
            // The probe's request goes on: the body follows its head.
            if (total != m_push.total) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            m_state = State::Uploading;
            return true;
        }
        return BeginUpload(total);
    }
    // The length that the caller's Content-Length header announces, if any.
    std::optional<unsigned long long> AnnouncedLength() const;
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
    // GoAhead: a probe's head is out and the server takes the body (or,
    // for an empty one, has taken the whole request); the next
    // HttpSendRequestExW continues that request.
    enum class State { Fresh, Response, GoAhead, Uploading };

    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnUploadRead(char* data, size_t size, size_t count, void* self);
    static int OnPrereq(void* self, char*, char*, int, int);
    static int OnUploadSeek(void* self, curl_off_t offset, int origin);

    void Detach();
    // The whole request is out: from here on the server owes an answer, and
    // the wait for it is timed.
    void AnswerDue()
    {
        if (!m_response.answerTimed) m_response.answerStart = Clock::now();
        m_response.answerTimed = true;
    }
    void SetResponseOptions();
    // The body's length when the final answer's Content-Length frames it.
    std::optional<unsigned long long> FramedLength() const;
    // After each step of the transfer: ends it once the framed body is in.
    void AfterPerform();
    // Where the answer's Location points, read against the URL it answers;
    // empty when it names nowhere.
    std::string RedirectUrl(const std::string& answered) const;
    bool Start(const Hop& hop, const void* body, curl_off_t bodyLength, bool upload,
               curl_off_t uploadLength);
    // The parts of Start that say where a send goes and who it says it is.
    bool ApplyTarget(const Hop& hop);
    void ApplyCredentials(const Hop& hop);
    // After a send's answer: learns what a challenge (401 from the named
    // origin, 407 from a forwarding proxy) offered, and says whether the
    // send is to be made again to answer it. Each is answered once: a
    // challenge to credentials already sent refuses them.
    bool AnswerChallenge(const Hop& hop);
    // Drives the transfer until `ready` holds, it ends, or it stalls.
    template <class Ready>
    void Drive(Ready ready);
    // One round of libcurl's work, and what it says: the transfer ended.
    void PerformRound();
    // Ends the transfer when it stalled past the receive timeout, or when
    // its session was cancelled.
    bool StalledOut(std::chrono::milliseconds timeout);
    bool CancelledOut();
    // The body's rest on a thread of its own (see RunPump).
    bool ShouldPump() const;
    void StartPump();
    void RunPump();
    // With the lock held: hands `filling` over when the ring has room, and
    // says whether the reader waits for it.
    bool HandOver();
    bool TakePiece();
    void StopPump();
    bool ReadPumped(char* buffer, DWORD length, DWORD* read);
    bool Failed() const { return m_response.done && m_response.result != CURLE_OK; }
    DWORD FailureCode()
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
    std::string BaseUrl(bool withScheme = true) const;
    // The URL libcurl is given for a target without a fragment (see Start
    // for one with a fragment).
    std::string TargetUrl() const { return BaseUrl() + target.substr(0, target.find('#')); }
    Hop NamedHop() const { return {TargetUrl(), secure, peer->host, true, true}; }
    bool AnswersChallenges(const Hop& hop) const { return hop.credentials && peer->hasCredentials; }

    // The answer to the current send and how its transfer stands.
    struct Response {
        HttpResponse reader;
        DWORD error = 0;     // an answer refused here rather than by libcurl
        bool ready = false;  // the caller may have the answer
        // The wait for the final answer, interim answers included, is bounded
        // as a whole; it is timed from when the request is all out.
        bool answerTimed = false;
        Clock::time_point answerStart;
        bool done = false;
        CURLcode result = CURLE_OK;
        bool connected = false;
        Clock::time_point lastActivity;
    };
    // The answer's body, buffered ahead of the reader: the bytes not yet
    // read are buffer[head, end). A read takes from the front by moving head;
    // the bytes left are moved to the front only when new ones come and
    // fewer are left than were read.
    struct Body {
        std::vector<char> buffer;
        std::size_t head = 0;
        std::size_t wanted = 0;  // the count the reader waits for
        bool paused = false;
        unsigned long long received = 0;
        bool ended = false;  // the framed body is all in
        unsigned long long taken = 0;  // bytes the reader has had
        // The reader's pace: its time between the transfer's drives, and in them.
        Clock::duration own{};
        Clock::duration driving{};
        Clock::time_point driven{};
    };
    // The body's rest received on a thread of its own: while it runs,
    // libcurl is that thread's alone. Its callbacks fill `filling`, which is
    // handed over whole by swapping it into `ring`; the reader swaps its
    // drained buffer for the oldest piece there, and the pump fills that
    // buffer next, so no byte is copied between them and no piece is
    // allocated again. Each side wakes the other only when it says it
    // waits. ring, its counts and the flags are shared, under lock; filling
    // and the transfer's own state are the pump's until it has been joined.
    struct Pump {
        bool running = false;
        std::thread thread;
        std::mutex lock;
        std::condition_variable room;   // room in the ring, or stop
        std::condition_variable bytes;  // a piece in the ring, or the end
        std::vector<char> filling;
        std::vector<char> ring[kPumpPieces];
        std::size_t first = 0;  // the oldest piece handed over
        std::size_t count = 0;  // pieces handed over, not yet taken
        bool readerWaits = false;
        bool pumpWaits = false;
        bool polling = false;  // waiting for the network with bytes not handed over
        bool done = false;
        bool stop = false;
    };
    // The request body being pushed (HttpSendRequestExW, InternetWriteFile).
    struct Push {
        std::vector<char> buffer;
        std::size_t head = 0;
        bool paused = false;
        bool ended = false;
        bool readCalled = false;
        unsigned long long total = 0;
        unsigned long long accepted = 0;
        bool discarded = false;  // bytes already dropped from the buffer
    };

    State m_state = State::Fresh;
    std::vector<HeaderLine> m_added;
    std::vector<char> m_sendBody;
    // The schemes the named origin's and the forwarding proxy's challenges
    // offered, and whether this send carries credentials for each.
    long m_learntAuth = 0;
    long m_learntProxyAuth = 0;
    bool m_sentCredentials = false;
    bool m_sentProxyCredentials = false;
    bool m_httpProxy = false;  // this send goes through a forwarding HTTP proxy
    ProxyAccount m_proxyAccount;
    bool m_asksToContinue = false;  // the next upload's head asks to continue (Probe)

    // Each send starts these afresh.
    Response m_response;
    Body m_body;
    Push m_push;
    Pump m_pump;

    // Last, so that the handles go first, while what their options and
    // callbacks point at is still there.
    ListPtr m_headerList;
    UrlPtr m_fragmentUrl;  // what libcurl is given for a target with a fragment
    MultiPtr m_multi = NewMulti();
    EasyPtr m_easy = NewEasy();
    bool m_attached = false;
};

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

size_t HttpRequest::OnHeader(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    const std::size_t n = size * count;
    self->m_response.lastActivity = Clock::now();
    HttpResponse& response = self->m_response.reader;
    const bool wasComplete = response.complete();
    try {
        if (!response.AddLine(std::string_view(data, n))) {
            self->m_response.error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        self->m_response.error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    if (response.complete() && !wasComplete) self->m_body.received = 0;
    return n;
}

size_t HttpRequest::OnBody(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    const std::size_t n = size * count;
    self->m_response.lastActivity = Clock::now();
    if (!self->m_response.reader.complete()) {
        // Bytes that libcurl takes for a body where no final answer stands.
        self->m_response.error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return 0;
    }
    self->m_response.ready = true;
    // Past the announced length: not this answer's (libcurl drops them too).
    if (self->m_body.ended) return n;
    Body& b = self->m_body;
    Pump& pump = self->m_pump;
    const bool pumped = pump.running;
    std::vector<char>& buffer = pumped ? pump.filling : b.buffer;
    // A full piece waits in `filling` while the ring has no room for it; a
    // reader that asks for more than the buffer ahead holds gets its count.
    if (pumped ? buffer.size() >= kPumpPiece
               : buffer.size() - b.head >= std::max(kReceiveHighWater, b.wanted)) {
        b.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t take = n;
    if (const auto framed = self->FramedLength()) {
        if (*framed - b.received <= take) {
            take = static_cast<std::size_t>(*framed - b.received);
            b.ended = true;
        }
    }
    try {
        if (!pumped && b.head > 0 && buffer.size() - b.head <= b.head) {
            // Reads drain the buffer before the transfer is driven again, so
            // what is moved here is at most the rest of one read.
            const std::size_t left = buffer.size() - b.head;
            std::memmove(buffer.data(), buffer.data() + b.head, left);
            buffer.resize(left);
            b.head = 0;
        }
        buffer.insert(buffer.end(), data, data + take);
    } catch (const std::bad_alloc&) {
        self->m_body.ended = false;
        self->m_response.error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    b.received += take;
    if (pumped && buffer.size() >= kPumpPiece) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(pump.lock);
            wake = self->HandOver();
        }
        if (wake) pump.bytes.notify_one();
    }
    return n;
}

size_t HttpRequest::OnUploadRead(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    self->m_push.readCalled = true;
    self->m_response.lastActivity = Clock::now();
    const std::size_t available = self->m_push.buffer.size() - self->m_push.head;
    if (available == 0) {
        if (self->m_push.ended) {
            self->AnswerDue();
            return 0;
        }
        self->m_push.paused = true;
        return CURL_READFUNC_PAUSE;
    }
    const std::size_t n = std::min(available, size * count);
    std::memcpy(data, self->m_push.buffer.data() + self->m_push.head, n);
    self->m_push.head += n;
    // libcurl asks no more once the announced length is out.
    if (self->m_push.ended && self->m_push.head == self->m_push.buffer.size()) self->AnswerDue();
    return n;
}

// A rewind (for a challenge answered mid-body) works while every byte pushed
// so far is still held.
int HttpRequest::OnUploadSeek(void* p, curl_off_t offset, int origin)
{
    auto* self = static_cast<HttpRequest*>(p);
    if (origin != SEEK_SET || offset != 0 || self->m_push.discarded) return CURL_SEEKFUNC_CANTSEEK;
    self->m_push.head = 0;
    return CURL_SEEKFUNC_OK;
}

int HttpRequest::OnPrereq(void* p, char*, char*, int, int)
{
    auto* self = static_cast<HttpRequest*>(p);
    self->m_response.connected = true;
    self->m_response.lastActivity = Clock::now();
    // A request without a pushed body (or with an empty one) is out as soon
    // as it is sent; a pushed body is timed by the stall rule until its last
    // byte is handed over.
    self->m_response.answerStart = self->m_response.lastActivity;
    self->m_response.answerTimed = self->m_state != State::Uploading || self->m_push.ended;
    return CURL_PREREQFUNC_OK;
}

std::optional<unsigned long long> HttpRequest::FramedLength() const
{
    const int status = m_response.reader.status();
    if (!m_response.reader.complete() || m_response.reader.length() != HttpResponse::Length::Known ||
        m_response.reader.transferCoded() || verb == "HEAD" || status == 204 || status == 304)
        return std::nullopt;
    return m_response.reader.contentLength();
}

std::string HttpRequest::RedirectUrl(const std::string& answered) const
{
    const HeaderLine* location = m_response.reader.Find("Location");
    if (!location || location->value.empty()) return {};
    const UrlPtr url = NewUrl();
    CurlText text;
    if (!UrlOk(curl_url_set(url.get(), CURLUPART_URL, answered.c_str(), 0)) ||
        !UrlOk(curl_url_set(url.get(), CURLUPART_URL, location->value.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS)) ||
        !UrlOk(curl_url_get(url.get(), CURLUPART_URL, &text.text, 0)))
        return {};
    return text.str();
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
    const bool stalled = m_response.connected && now - m_response.lastActivity >= timeout;
    const bool unanswered =
        m_response.answerTimed && !m_response.reader.complete() && now - m_response.answerStart >= timeout;
    if (!stalled && !unanswered) return false;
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

template <class Ready>
void HttpRequest::Drive(Ready ready)
{
    m_response.lastActivity = Clock::now();
    const auto timeout = std::chrono::milliseconds(peer->settings.receiveTimeoutMs);
    while (!m_response.done && !ready()) {
        if (CancelledOut()) break;
        PerformRound();
        if (m_response.done || ready()) break;
        if (StalledOut(timeout)) break;
        curl_multi_poll(m_multi.get(), nullptr, 0, 200, nullptr);
    }
}

// A body framed by its length (or by the connection's end), of an answer
// that no challenge can replace, once the reader has had enough of it to be
// a long one, and has spent at least half as long on its own work as on
// driving the transfer (see kPumpAfter).
bool HttpRequest::ShouldPump() const
{
    const Body& b = m_body;
    const int status = m_response.reader.status();
    return b.taken >= kPumpAfter && b.own * 2 >= b.driving && !m_response.done && !b.ended &&
           m_response.reader.complete() && !m_response.reader.transferCoded() && status != 401 && status != 407;
}

void HttpRequest::StartPump()
{
    Pump& p = m_pump;
    p.filling.clear();
    for (auto& piece : p.ring) piece.clear();
    p.first = 0;
    p.count = 0;
    p.readerWaits = p.pumpWaits = p.polling = false;
    p.done = false;
    p.stop = false;
    p.running = true;
    try {
        // A piece grows past its size by at most one receive.
        p.filling.reserve(kPumpPiece + kReceiveBuffer);
        for (auto& piece : p.ring) piece.reserve(kPumpPiece + kReceiveBuffer);
        p.thread = std::thread([this] { RunPump(); });
    } catch (...) {
        p.running = false;  // no thread: the reader goes on driving
    }
}

bool HttpRequest::HandOver()
{
    Pump& p = m_pump;
    if (p.filling.empty() || p.count == kPumpPieces) return false;
    std::vector<char>& slot = p.ring[(p.first + p.count) % kPumpPieces];
    slot.swap(p.filling);
    p.filling.clear();  // the reader's drained buffer, filled next
    ++p.count;
    return p.readerWaits;
}

// The receiving thread: drives the transfer while there is room for what
// comes, waits for the reader while there is none (the reader's pace is no
// stall), and ends with the transfer or when told to stop.
void HttpRequest::RunPump()
{
    Pump& p = m_pump;
    const auto timeout = std::chrono::milliseconds(peer->settings.receiveTimeoutMs);
    m_response.lastActivity = Clock::now();
    while (!m_response.done) {
        if (CancelledOut()) break;
        bool wake = false;
        {
            std::unique_lock<std::mutex> lock(p.lock);
            p.polling = false;
            if (m_body.paused) {
                p.pumpWaits = true;
                p.room.wait(lock, [&p] { return p.stop || p.count < kPumpPieces; });
                p.pumpWaits = false;
                if (!p.stop) wake = HandOver();
            }
            if (p.stop) break;
        }
        if (wake) p.bytes.notify_one();
        if (m_body.paused) {
            m_body.paused = false;
            m_response.lastActivity = Clock::now();
            curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
        }
        PerformRound();
        if (m_response.done || m_body.paused) continue;
        if (StalledOut(timeout)) break;
        {
            // Nothing more to take just now: a reader that waits gets what
            // has come, one that does not yet will wake this poll first.
            std::lock_guard<std::mutex> lock(p.lock);
            if (p.readerWaits) wake = HandOver();
            p.polling = !p.filling.empty();
        }
        if (wake) p.bytes.notify_one();
        curl_multi_poll(m_multi.get(), nullptr, 0, 200, nullptr);
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        // What the ring has no room for, StopPump hands to the reader.
        if (!p.stop) HandOver();
        p.polling = false;
        p.done = true;
        wake = p.readerWaits;
    }
    if (wake) p.bytes.notify_one();
}

void HttpRequest::StopPump()
{
    Pump& p = m_pump;
    if (!p.thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(p.lock);
        p.stop = true;
    }
    p.room.notify_one();
    curl_multi_wakeup(m_multi.get());
    p.thread.join();
    p.running = false;
    // What the pump gathered and nobody read yet follows what the reader holds.
    Body& b = m_body;
    b.buffer.erase(b.buffer.begin(), b.buffer.begin() + static_cast<std::ptrdiff_t>(b.head));
    b.head = 0;
    for (; p.count > 0; --p.count, p.first = (p.first + 1) % kPumpPieces) {
        std::vector<char>& piece = p.ring[p.first];
        b.buffer.insert(b.buffer.end(), piece.begin(), piece.end());
        piece.clear();
    }
    b.buffer.insert(b.buffer.end(), p.filling.begin(), p.filling.end());
    p.filling.clear();
}

// Swaps the reader's drained buffer for the oldest piece the pump handed
// over, waiting for one; false once the pump has ended and handed over all
// it could.
bool HttpRequest::TakePiece()
{
    Pump& p = m_pump;
    Body& b = m_body;
    bool wake = false;
    {
        std::unique_lock<std::mutex> lock(p.lock);
        if (p.count == 0 && !p.done) {
            p.readerWaits = true;
            // The pump waits for the network with bytes in hand: it hands
            // them over once woken.
            if (p.polling) curl_multi_wakeup(m_multi.get());
            p.bytes.wait(lock, [&p] { return p.count > 0 || p.done; });
            p.readerWaits = false;
        }
        if (p.count == 0) return false;
        b.buffer.clear();
        b.head = 0;
        b.buffer.swap(p.ring[p.first]);
        p.first = (p.first + 1) % kPumpPieces;
        --p.count;
        wake = p.pumpWaits;
    }
    if (wake) p.room.notify_one();
    return true;
}

// A read while the pump runs: the reader takes from its own buffer and, when
// that is drained, swaps it for a piece the pump has gathered, so the two meet
// once per piece rather than once per read.
bool HttpRequest::ReadPumped(char* buffer, DWORD length, DWORD* read)
{
    Body& b = m_body;
    std::size_t n = 0;
    bool ended = false;
    while (n < length) {
        if (b.head == b.buffer.size()) {
            if (ended) break;
            if (!TakePiece()) {
                // The pump is over: its transfer, and what it held back,
                // are the reader's again.
                StopPump();
                ended = true;
                continue;
            }
        }
        const std::size_t take = std::min<std::size_t>(length - n, b.buffer.size() - b.head);
        std::memcpy(buffer + n, b.buffer.data() + b.head, take);
        b.head += take;
        n += take;
    }
    if (ended && n == 0 && Failed()) {
        SetLastError(FailureCode());
        return false;
    }
    b.taken += n;
    *read = static_cast<DWORD>(n);
    return true;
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
}

void HttpRequest::SetResponseOptions()
{
    CURL* e = m_easy.get();
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpRequest::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    // The body's length is kept here (see AfterPerform).
    curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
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
        const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 ||
                               status == 308);
        std::string location = RedirectUrl(hop.url);
        if (!follow || !redirect || location.empty()) return true;
        if (redirects++ >= kMaxRedirects) {
            SetLastError(ERROR_HTTP_REDIRECT_FAILED);
            return false;
        }
        const UrlPtr next = NewUrl();
        if (!UrlOk(curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0))) {
            SetLastError(ERROR_HTTP_REDIRECT_FAILED);
            return false;
        }
        CurlText scheme, nextHost, nextPort;
        UrlOk(curl_url_get(next.get(), CURLUPART_SCHEME, &scheme.text, 0));
        UrlOk(curl_url_get(next.get(), CURLUPART_HOST, &nextHost.text, 0));
        UrlOk(curl_url_get(next.get(), CURLUPART_PORT, &nextPort.text, CURLU_DEFAULT_PORT));
        const std::string s = scheme.str();
        if (s != "http" && s != "https") {
            SetLastError(ERROR_HTTP_REDIRECT_FAILED);
            return false;
        }
        if (hop.secure && s == "http") {
            // A secured exchange is never continued in the clear.
            SetLastError(ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
            return false;
        }
        // A name the redirect gives in Unicode goes out in its ASCII form.
        std::string bare;
        if (!AsciiHostName(Unbracketed(nextHost.str()), &bare)) {
            SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
            return false;
        }
        if (bare != Unbracketed(nextHost.str())) {
            CurlText ascii;
            if (!UrlOk(curl_url_set(next.get(), CURLUPART_HOST, bare.c_str(), 0)) ||
                !UrlOk(curl_url_get(next.get(), CURLUPART_URL, &ascii.text, 0))) {
                SetLastError(ERROR_HTTP_REDIRECT_FAILED);
                return false;
            }
            location = ascii.str();
        }
        // Credentials go only to the origin they were given for, whichever
        // hop of the chain reaches it.
        const bool origin = peer->IsOrigin(secure, s, bare, nextPort.str());
        hop = {location, s == "https", std::move(bare), false, origin};
    }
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

std::optional<unsigned long long> HttpRequest::AnnouncedLength() const
{
    std::optional<unsigned long long> total;
    for (const auto& h : m_added) {
        unsigned long long value = 0;
        if (SameNameBlind(h.name, "Content-Length") && ParseDecimal(h.value, value)) total = value;
    }
    return total;
}

// One request for the whole upload, so that nothing reaches the server's
// file before the server has taken the body: a refusal, a redirect or a
// challenge that the credentials cannot answer comes back as the answer to
// the head, with no byte of the body sent; a challenge they answer gets the
// head again with them (on a new connection: libcurl closes the one left
// with the announced body unsent). An empty body has nothing to wait for:
// its request is whole at once, and an answer that took it counts as the
// go-ahead, kept for HttpEndRequestW.
bool HttpRequest::Probe(unsigned long long total)
{
    const Hop hop = NamedHop();
    if (!LearnChallenge(hop)) return false;
    m_asksToContinue = true;
    for (;;) {
        if (!Start(hop, nullptr, 0, true, static_cast<curl_off_t>(total))) return false;
        m_push.total = total;
        m_push.ended = total == 0;
        m_state = State::Uploading;
        Drive([this] { return m_push.readCalled || m_response.ready; });
        if (m_push.readCalled && !m_response.ready && !m_response.done) {
            m_state = State::GoAhead;
            return true;
        }
        if (Failed() && !m_response.reader.complete()) {
            SetLastError(FailureCode());
            m_state = State::Fresh;
            return false;
        }
        if (!m_response.reader.complete()) {
            SetLastError(ERROR_HTTP_INVALID_SERVER_RESPONSE);
            m_state = State::Fresh;
            return false;
        }
        m_state = State::Response;
        // A server that will not be asked to continue (417) gets the head
        // again without asking, and the body at once.
        if (m_asksToContinue && m_response.reader.status() == 417) {
            m_asksToContinue = false;
            continue;
        }
        if (!AnswerChallenge(hop)) break;
    }
    const int status = m_response.reader.status();
    if (total == 0 && status >= 200 && status < 300) m_state = State::GoAhead;
    return true;
}

bool HttpRequest::BeginUpload(unsigned long long total)
{
    m_asksToContinue = false;
    if (!Start(NamedHop(), nullptr, 0, true, static_cast<curl_off_t>(total)))
        return false;
    m_push.total = total;
    m_state = State::Uploading;
    Drive([this] { return m_push.readCalled || m_response.ready; });
    if (Failed()) {
        SetLastError(FailureCode());
        return false;
    }
    return true;
}

bool HttpRequest::Write(const void* data, DWORD length, DWORD* written)
{
    if (written) *written = 0;
    if (m_state != State::Uploading || m_push.ended) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
        return false;
    }
    if (Failed()) {
        SetLastError(FailureCode());
        return false;
    }
    if (length > m_push.total - m_push.accepted) {
        // Never more bytes than the request announced.
        SetLastError(ERROR_INTERNET_INVALID_OPERATION);
        return false;
    }
    if (m_response.ready || m_response.done) {
        // The server has answered before the body was through (413 for a
        // body too large, say): nothing more is pushed from here on, so the
        // rest is not kept, and memory stays flat however long the file.
        m_push.accepted += length;
        if (written) *written = length;
        return true;
    }
    if (m_push.head > 0 && m_push.head == m_push.buffer.size()) {
        m_push.buffer.clear();
        m_push.head = 0;
        m_push.discarded = true;
    }
    // A failed append leaves through InternetWriteFile as ERROR_NOT_ENOUGH_MEMORY.
    m_push.buffer.insert(m_push.buffer.end(), static_cast<const char*>(data),
                    static_cast<const char*>(data) + length);
    m_push.accepted += length;
    if (m_push.buffer.size() - m_push.head >= kSendChunk) {
        if (m_push.paused) {
            m_push.paused = false;
            curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
        }
        Drive([this] { return m_push.head == m_push.buffer.size() || m_response.ready; });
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
    m_push.ended = true;
    if (m_push.accepted < m_push.total && !m_response.ready && !m_response.done) {
        // A body shorter than announced would leave the server waiting for
        // the rest: the request is given up at once, and the server never
        // gets a whole body.
        StopPump();
        Detach();
        m_state = State::Response;
        SetLastError(ERROR_INTERNET_INVALID_OPERATION);
        return false;
    }
    if (m_push.head == m_push.buffer.size()) AnswerDue();
    if (m_push.paused && !m_response.done) {
        m_push.paused = false;
        curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
    }
    Drive([this] { return m_response.ready; });
    m_state = State::Response;
    if (Failed() && !m_response.reader.complete()) {
        SetLastError(FailureCode());
        return false;
    }
    if (!m_response.reader.complete()) {
        SetLastError(m_push.accepted != m_push.total ? ERROR_INTERNET_CONNECTION_ABORTED
                                                       : ERROR_HTTP_INVALID_SERVER_RESPONSE);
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
    if (!m_pump.running && ShouldPump()) StartPump();
    if (m_pump.running) return ReadPumped(static_cast<char*>(buffer), length, read);
    // The whole count unless the body ends first, whatever the packet sizes.
    // Only a read that the bytes ahead cannot fill drives the transfer (and
    // reads the clock); a paused transfer goes on from here, so that what it
    // held back comes when little is left to move.
    Body& b = m_body;
    if (b.buffer.size() - b.head < length) {
        b.wanted = length;
        if (b.paused && !m_response.done) {
            b.paused = false;
            curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
        }
        const auto filled = [&b, length] { return b.buffer.size() - b.head >= length; };
        if (b.taken >= kPumpAfter) {
            Drive(filled);
        } else {
            // The reader's pace, while it may still decide the thread.
            const auto start = Clock::now();
            Drive(filled);
            const auto end = Clock::now();
            if (b.taken >= kPaceFrom) {
                b.own += start - b.driven;
                b.driving += end - start;
            }
            b.driven = end;
        }
    }
    const std::size_t available = b.buffer.size() - b.head;
    if (available == 0 && Failed()) {
        SetLastError(FailureCode());
        return false;
    }
    const std::size_t n = std::min<std::size_t>(available, length);
    if (n) std::memcpy(buffer, b.buffer.data() + b.head, n);
    b.head += n;
    b.taken += n;
    *read = static_cast<DWORD>(n);
    return true;
}

bool HttpRequest::Query(DWORD level, LPVOID buffer, LPDWORD bufferLength, LPDWORD index)
{
    if (m_state != State::Response && m_state != State::GoAhead) {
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
    if (m_state == State::GoAhead && what != HTTP_QUERY_STATUS_CODE) {
        // The answer to the upload is still to come.
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return false;
    }
    switch (what) {
    case HTTP_QUERY_STATUS_CODE:
        if (m_state == State::GoAhead) {
            text = std::to_string(kGoAhead);
            break;
        }
        if (!m_response.reader.complete()) {
            SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
            return false;
        }
        text = std::to_string(m_response.reader.status());
        break;
    case HTTP_QUERY_STATUS_TEXT:
        text = m_response.reader.reason();
        break;
    case HTTP_QUERY_CONTENT_LENGTH:
    case HTTP_QUERY_LAST_MODIFIED:
    case HTTP_QUERY_ETAG:
    case HTTP_QUERY_CUSTOM: {
        std::string name = what == HTTP_QUERY_CONTENT_LENGTH  ? "Content-Length"
                           : what == HTTP_QUERY_LAST_MODIFIED ? "Last-Modified"
                           : what == HTTP_QUERY_ETAG          ? "ETag"
                                                              : "";
        if (what == HTTP_QUERY_CUSTOM) {
            const auto* asked = static_cast<const WCHAR*>(buffer);
            const std::size_t room = *bufferLength / sizeof(WCHAR);
            std::size_t n = 0;
            while (asked && n < room && asked[n]) ++n;
            if (!asked || n == 0 || n == room) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
            name = core::Utf8FromUtf16(std::u16string(asked, n));
        }
        const HeaderLine* h = m_response.reader.Find(name, index ? *index : 0);
        if (!h) {
            SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
            return false;
        }
        text = h->value;
        break;
    }
    case HTTP_QUERY_RAW_HEADERS_CRLF:
        text = m_response.reader.RawBlock();
        break;
    default:
        SetLastError(ERROR_HTTP_INVALID_QUERY_REQUEST);
        return false;
    }
    if (asNumber || asNumber64) {
        // Text that is no number (Content-Length: abc) gives no number, and
        // the caller's buffer stays as it was.
        unsigned long long value = 0;
        if (ReadContentLength(text, value) != LengthReading::Number) {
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
    const std::u16string wide = core::Utf16FromUtf8(text);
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
    const std::string all = core::Utf8FromUtf16(text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find("\r\n", pos);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) continue;
        // A lone CR or LF would leave the rest to stand as a line of its own;
        // libcurl would end the line at a NUL.
        if (line.find_first_of("\r\n", 0, 3) != std::string::npos) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        HeaderLine h{Trim(line.substr(0, colon)), Trim(line.substr(colon + 1))};
        if (!AllPrintable(h.name)) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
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
    // The credentials reach the request head inside a Digest answer: a line
    // break there would end the head and begin a request of the caller's
    // text, so such a name is refused before anything is sent.
    for (auto [text, error] : {std::pair{user, ERROR_INTERNET_INCORRECT_USER_NAME},
                               std::pair{password, ERROR_INTERNET_INCORRECT_PASSWORD}}) {
        if (text && std::u16string_view(text).find_first_of(u"\r\n") != std::u16string_view::npos) {
            SetLastError(error);
            return nullptr;
        }
    }
    auto peer = std::make_shared<Peer>();
    peer->settings = session.settings;
    if (!AsciiHostName(Unbracketed(core::Utf8FromUtf16(host)), &peer->host)) {
        SetLastError(ERROR_INTERNET_NAME_NOT_RESOLVED);
        return nullptr;
    }
    peer->port = port == INTERNET_INVALID_PORT_NUMBER ? INTERNET_DEFAULT_HTTP_PORT : port;
    if (user && *user) {
        peer->hasCredentials = true;
        peer->user = core::Utf8FromUtf16(user);
        if (password) peer->password = core::Utf8FromUtf16(password);
    }
    auto c = std::make_unique<HttpConnection>(session.cancelShared());
    c->peer = std::move(peer);
    return RegisterHandle(std::move(c));
}

namespace {

// Runs `body(request)` for a request handle, inside the call's guard; the
// body returns whether the call succeeded, with the last error set if not.
template <class F>
BOOL OnRequest(HINTERNET h, F body)
{
    return core::GuardedCall(FALSE, [&] {
        auto* r = LookupAs<HttpRequest>(h, HandleKind::HttpRequest);
        if (!r || r->Cancelled()) return FALSE;
        return body(*r) ? TRUE : FALSE;
    });
}

}  // namespace
}  // namespace molvane::internet

using namespace molvane::internet;
using molvane::core::GuardedCall;

MVAPI HINTERNET HttpOpenRequestW(HINTERNET hConnect, LPCWSTR lpszVerb, LPCWSTR lpszObjectName,
                                 LPCWSTR lpszVersion, LPCWSTR, LPCWSTR*, DWORD dwFlags, DWORD_PTR)
{
    return GuardedCall(nullptr, [&]() -> HINTERNET {
        auto* c = LookupAs<HttpConnection>(hConnect, HandleKind::HttpConnect);
        if (!c || c->Cancelled()) return nullptr;
        auto r = std::make_unique<HttpRequest>(c->cancelShared());
        r->peer = c->peer;
        r->secure = (dwFlags & INTERNET_FLAG_SECURE) != 0;
        r->verb = (lpszVerb && *lpszVerb) ? molvane::core::Utf8FromUtf16(lpszVerb) : "GET";
        if (!AllPrintable(r->verb)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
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
