// The answer as it comes: the header block, the body buffered ahead of the
// reader, the framing rule, and the receiving thread that takes over a long
// body's rest.
#include "internet/http_request.h"

#include <algorithm>
#include <cstring>

namespace molvane::internet {

namespace {

// Every Transfer-Encoding line of the answer, in order, as one list.
std::string TransferCodings(const HttpResponse& response)
{
    std::string codings;
    for (std::size_t i = 0; const HeaderLine* h = response.Find("Transfer-Encoding", i); ++i)
        codings += h->value + ",";
    return codings;
}

}  // namespace

size_t HttpRequest::OnHeader(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    const std::size_t n = size * count;
    self->m_response.moved += n;
    HttpResponse& response = self->m_response.reader;
    const bool wasComplete = response.complete();
    const bool wasTrailing = response.trailing();
    try {
        if (!response.AddLine(std::string_view(data, n))) {
            self->m_response.error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
            return 0;
        }
        if (response.trailing() && !wasTrailing) self->m_response.trailersStart = Clock::now();
        if (response.complete() && !wasComplete) {
            self->m_body.received = 0;
            self->m_decoding.Reset();
            if (response.transferCoded()) self->m_decoding.Start(TransferCodings(response));
        }
    } catch (const std::bad_alloc&) {
        self->m_response.error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    return n;
}

size_t HttpRequest::OnBody(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    const std::size_t n = size * count;
    if (!self->m_response.reader.complete()) {
        // Bytes that libcurl takes for a body where no final answer stands.
        self->m_response.error = ERROR_HTTP_INVALID_SERVER_RESPONSE;
        return 0;
    }
    self->m_response.ready = true;
    // Past the announced length: not this answer's (libcurl drops them too).
    if (self->m_body.ended) return n;
    Body& b = self->m_body;
    if (self->m_decoding.active()) {
        // Coded bytes wait, at most about one receive of them, for the
        // reader, who inflates them as it reads (FillDecoded).
        if (self->m_decoding.held() >= kReceiveBuffer) {
            b.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        try {
            self->m_decoding.Feed(data, n);
        } catch (const std::bad_alloc&) {
            self->m_response.error = ERROR_NOT_ENOUGH_MEMORY;
            return 0;
        }
        return n;
    }
    Pump& pump = self->m_pump;
    const bool pumped = pump.running;
    std::vector<char>& buffer = pumped ? pump.ring.filling() : b.buffer;
    // A full piece waits in `filling` while the ring has no room for it; a
    // reader that asks for more than the buffer ahead holds gets its count.
    if (pumped ? buffer.size() >= kPumpPiece
               : buffer.size() - b.head >= std::max(kReceiveHighWater, b.wanted)) {
        b.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    self->m_response.moved += n;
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
    if (pumped && buffer.size() >= kPumpPiece) pump.ring.Offer();
    return n;
}

std::optional<unsigned long long> HttpRequest::FramedLength() const
{
    const int status = m_response.reader.status();
    if (!m_response.reader.complete() || m_response.reader.length() != HttpResponse::Length::Known ||
        m_response.reader.transferCoded() || verb == "HEAD" || status == 204 || status == 304)
        return std::nullopt;
    return m_response.reader.contentLength();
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
    p.ring.Reset();
    p.running = true;
    try {
        // A piece grows past its size by at most one receive.
        p.ring.Reserve(kPumpPiece + kReceiveBuffer);
        p.thread = std::thread([this] { RunPump(); });
    } catch (...) {
        p.running = false;  // no thread: the reader goes on driving
    }
}

// The receiving thread: drives the transfer while there is room for what
// comes, waits for the reader while there is none (the reader's pace is no
// stall), and ends with the transfer or when told to stop.
void HttpRequest::RunPump()
{
    ReceiveRing& ring = m_pump.ring;
    const auto timeout = std::chrono::milliseconds(peer->settings.receiveTimeoutMs);
    m_response.watch.Resume(Clock::now());
    while (!m_response.done) {
        if (CancelledOut()) break;
        if (!ring.Resume(m_body.paused)) break;
        if (m_body.paused) {
            m_body.paused = false;
            // Only a body that came faster than it was read fills the ring.
            m_response.watch.Restart(Clock::now(), m_response.moved);
            curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
        }
        PerformRound();
        if (m_response.done || m_body.paused) continue;
        if (StalledOut(timeout)) break;
        ring.BeforePoll();
        curl_multi_poll(m_multi.get(), nullptr, 0, 200, nullptr);
    }
    ring.Finish();
}

void HttpRequest::StopPump()
{
    Pump& p = m_pump;
    if (!p.thread.joinable()) return;
    p.ring.Stop();
    curl_multi_wakeup(m_multi.get());
    p.thread.join();
    p.running = false;
    // What the pump gathered and nobody read yet follows what the reader holds.
    Body& b = m_body;
    b.buffer.erase(b.buffer.begin(), b.buffer.begin() + static_cast<std::ptrdiff_t>(b.head));
    b.head = 0;
    p.ring.DrainInto(b.buffer);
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
            if (!m_pump.ring.Take(b.buffer, [this] { curl_multi_wakeup(m_multi.get()); })) {
                // The pump is over: its transfer, and what it held back,
                // are the reader's again.
                StopPump();
                ended = true;
                continue;
            }
            b.head = 0;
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

void HttpRequest::FillDecoded(DWORD length)
{
    Body& b = m_body;
    const std::size_t ahead = std::max<std::size_t>(kReceiveHighWater, length);
    while (b.buffer.size() - b.head < length) {
        // Fewer bytes are left than this read takes: moved to the front.
        if (b.head > 0) {
            const std::size_t left = b.buffer.size() - b.head;
            std::memmove(b.buffer.data(), b.buffer.data() + b.head, left);
            b.buffer.resize(left);
            b.head = 0;
        }
        TransferDecoding::Result result;
        try {
            result = m_decoding.Decode(b.buffer, ahead - b.buffer.size());
        } catch (const std::bad_alloc&) {
            FailDecoding(ERROR_NOT_ENOUGH_MEMORY);
            return;
        }
        if (result == TransferDecoding::Result::Full) continue;
        // Short of the room asked for, a decoder has taken all it was given.
        if (result == TransferDecoding::Result::Invalid || m_decoding.held() > 0) {
            FailDecoding(ERROR_HTTP_INVALID_SERVER_RESPONSE);
            return;
        }
        // All that came is decoded: more comes, or the body is over, and
        // then it must have ended where its codings do (a byte after their
        // end fails at the next decode).
        if (m_response.done) {
            if (m_response.result == CURLE_OK && !m_decoding.Complete())
                FailDecoding(ERROR_HTTP_INVALID_SERVER_RESPONSE);
            return;
        }
        if (b.paused) {
            b.paused = false;
            curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
        }
        Drive([this] { return m_decoding.held() > 0; });
    }
}

void HttpRequest::FailDecoding(DWORD error)
{
    m_response.error = error;
    m_response.done = true;
    m_response.result = CURLE_BAD_CONTENT_ENCODING;
    Detach();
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
    if (m_decoding.active()) {
        if (b.buffer.size() - b.head < length) FillDecoded(length);
    } else if (b.buffer.size() - b.head < length) {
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

}  // namespace molvane::internet
