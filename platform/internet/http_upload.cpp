// Request bodies pushed through InternetWriteFile: the probe that asks the
// server to continue, the body's buffer, and the request's end.
#include "internet/http_request.h"

#include <algorithm>
#include <cstring>

namespace molvane::internet {

size_t HttpRequest::OnUploadRead(char* data, size_t size, size_t count, void* p)
{
    auto* self = static_cast<HttpRequest*>(p);
    self->m_push.readCalled = true;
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
    self->m_response.moved += n;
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
    const Clock::time_point now = Clock::now();
    self->m_response.watch.Restart(now, self->m_response.moved);
    // A request without a pushed body (or with an empty one) is out as soon
    // as it is sent; a pushed body is timed by the stall rule until its last
    // byte is handed over.
    self->m_response.answerStart = now;
    self->m_response.answerTimed = self->m_state != State::Uploading || self->m_push.ended;
    return CURL_PREREQFUNC_OK;
}

bool HttpRequest::BeginUploadChecked(unsigned long long bufferTotal)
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

}  // namespace molvane::internet
