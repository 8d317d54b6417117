// One HTTP request over libcurl's multi interface. Every call drives the
// transfer on the caller's thread until it has what it needs: the final
// response's headers for a send, the asked-for bytes for a read, room in a
// bounded buffer for a write. Once a long body has been read for a while by
// a reader with work of its own between reads, a thread of the request's own
// receives the rest (see RunPump), so that the network's work and the
// reader's overlap. Bodies are never held whole.
//
// Its jobs live in rooms of their own: http_request.cpp (the target, the
// send and the drive loop), http_redirect.* (the redirect rule),
// http_challenge.cpp (credentials and challenges), http_receive.cpp (the
// answer's body and the receiving thread, which hands over through
// receive_ring.*; a body in a transfer coding is inflated as it is read,
// by transfer_coding.*), http_upload.cpp (pushed bodies), http_query.cpp (header
// queries) and http_added_headers.* (the caller's header lines).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internet/curl_owners.h"
#include "internet/handles.h"
#include "internet/http_added_headers.h"
#include "internet/http_peer.h"
#include "internet/http_response.h"
#include "internet/receive_ring.h"
#include "internet/stall_clock.h"
#include "internet/transfer_coding.h"
#include "platform/kernel.h"

namespace molvane::internet {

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
// most ReceiveRing::kPieces of them ahead of it: a reader woken for every TLS record,
// or for every receive, pays a switch for each.
constexpr std::size_t kPumpPiece = 256 * 1024;
// libcurl builds a request's head in at most 1 MiB, and a Digest answer
// repeats the target in it: a longer target is refused before anything is
// sent, as a URL this client cannot send.
constexpr std::size_t kMaxRequestTarget = 448 * 1024;
// What a probe's send reports when the server takes the body: the status of
// the go-ahead it asked for. A server that says nothing to a head asking to
// continue is given the body after kExpectWait, as common clients do.
constexpr DWORD kGoAhead = 100;
constexpr long kExpectWaitMs = 1000;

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
    bool BeginUploadChecked(unsigned long long bufferTotal);
    // The length that the caller's Content-Length header announces, if any.
    std::optional<unsigned long long> AnnouncedLength() const;
    bool Write(const void* data, DWORD length, DWORD* written);
    bool EndUpload();
    bool Read(void* buffer, DWORD length, DWORD* read);
    bool Query(DWORD level, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);
    bool AddHeaders(const std::u16string& text, DWORD modifiers)
    {
        return AddRequestHeaders(m_added, text, modifiers);
    }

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
    static int OnTunnelProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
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
    void StopPump();
    bool ReadPumped(char* buffer, DWORD length, DWORD* read);
    // A body in a transfer coding: the decoded bytes ahead of the reader
    // filled until there are `length` of them, the body ends, or it fails.
    void FillDecoded(DWORD length);
    // Ends the transfer of a coded body that cannot be read on, failing the
    // reads to come with `error`.
    void FailDecoding(DWORD error);
    bool Failed() const { return m_response.done && m_response.result != CURLE_OK; }
    DWORD FailureCode();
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
        Clock::time_point trailersStart;  // when the first trailer line came
        bool done = false;
        CURLcode result = CURLE_OK;
        bool connected = false;
        std::uint64_t moved = 0;  // head and body bytes in, body bytes out
        StallWatch watch;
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
    // libcurl is that thread's alone, and it hands what comes to the reader
    // through the ring; the transfer's own state is the thread's until it
    // has been joined.
    struct Pump {
        bool running = false;
        std::thread thread;
        ReceiveRing ring;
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
    // A tunnel's refusals (407 to a CONNECT) so far, told apart by the bytes
    // of CONNECT requests libcurl has sent after each.
    struct Tunnel {
        int refusals = 0;
        long requestBytes = 0;
    } m_tunnel;
    ProxyAccount m_proxyAccount;
    bool m_asksToContinue = false;  // the next upload's head asks to continue (Probe)

    // Each send starts these afresh.
    Response m_response;
    Body m_body;
    Push m_push;
    Pump m_pump;
    TransferDecoding m_decoding;

    // Last, so that the handles go first, while what their options and
    // callbacks point at is still there.
    ListPtr m_headerList;
    UrlPtr m_fragmentUrl;  // what libcurl is given for a target with a fragment
    MultiPtr m_multi = NewMulti();
    EasyPtr m_easy = NewEasy();
    bool m_attached = false;
};

template <class Ready>
void HttpRequest::Drive(Ready ready)
{
    // The time between drives is the caller's, not the transfer's.
    m_response.watch.Resume(Clock::now());
    const auto timeout = std::chrono::milliseconds(peer->settings.receiveTimeoutMs);
    while (!m_response.done && !ready()) {
        if (CancelledOut()) break;
        PerformRound();
        if (m_response.done || ready()) break;
        if (StalledOut(timeout)) break;
        curl_multi_poll(m_multi.get(), nullptr, 0, 200, nullptr);
    }
    m_response.watch.Hold(Clock::now());
}

}  // namespace molvane::internet
