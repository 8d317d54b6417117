/*
 * Turns the header block of an HTTP response into a status, a header list and a reading of the
 * body's length. Text arrives at AddLine as whole lines, or at AddBytes, which cuts raw bytes into
 * lines and passes them on to AddLine. A status line opens a block, header lines fill it, and an
 * empty line makes EndBlock either drop an interim answer and wait for the next status line, or
 * judge the length and mark the answer complete. The first fault sticks and stops further reading
 * until Reset.
 */
#include "internet/http_response.h"

namespace molvane::internet {
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool Blank(char c) { return c == ' ' || c == '\t'; }

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The line without its line end: LF, or CR LF.
std::string_view Content(std::string_view line)
{
    // The LF has to go first, since only then is the CR before it the last character. "\r\n" comes
    // out empty, which AddLine takes as the end of a block.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view TrimView(std::string_view s)
{
    while (!s.empty() && (Blank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (Blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// What a status line says: "HTTP/" and a version, blanks, three digits, then
// the end of the line or a blank and the reason phrase. 0 when it is no
// status line.
int StatusOf(std::string_view line)
{
    if (line.substr(0, 5) != "HTTP/") return 0;
    std::size_t p = 5;
    while (p < line.size() && !Blank(line[p])) ++p;
    if (p == 5) return 0;
    while (p < line.size() && Blank(line[p])) ++p;
    // p is at most the line's size here, so the subtraction cannot wrap.
    if (line.size() - p < 3 || !Digit(line[p]) || !Digit(line[p + 1]) || !Digit(line[p + 2])) return 0;
    // A fourth digit is refused: "HTTP/1.1 2000" gives 0, not 200.
    if (line.size() > p + 3 && !Blank(line[p + 3])) return 0;
    const int status = (line[p] - '0') * 100 + (line[p + 1] - '0') * 10 + (line[p + 2] - '0');
    return status >= 100 ? status : 0;
}

}  // namespace

bool SameNameBlind(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string Trim(std::string_view s) { return std::string(TrimView(s)); }

std::string LowerAscii(std::string s)
{
    for (char& c : s) c = LowerAscii(c);
    return s;
}

std::string Unbracketed(std::string host)
{
    // "[]" is left as it is, so a bracketed host never turns into an empty one.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool ParseDecimal(std::string_view text, unsigned long long& value)
{
    const std::string_view t = TrimView(text);
    // Nineteen nines are still below 2^64, so the sum below cannot overflow. A text refused here
    // leaves value untouched; one refused at a later character leaves the digits read so far, 12
    // for "12x".
    if (t.empty() || t.size() > 19) return false;
    value = 0;
    for (char c : t) {
        if (!Digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// "5, 5" is Number with length 5, "5, 6" is Conflict, and "5," is NotANumber because its last item
// is empty. length is meaningful only for Number.
LengthReading ReadContentLength(std::string_view value, unsigned long long& length)
{
    bool first = true;
    bool agree = true;
    for (;;) {
        const std::size_t comma = value.find(',');
        unsigned long long item = 0;
        if (!ParseDecimal(value.substr(0, comma), item)) return LengthReading::NotANumber;
        if (first) {
            length = item;
            first = false;
        } else if (item != length) {
            // The loop goes on after a disagreement, so that a later item that is no number still
            // decides: "5, 6, x" is NotANumber.
            agree = false;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return agree ? LengthReading::Number : LengthReading::Conflict;
}

void HttpResponse::Reset() { *this = HttpResponse(); }

bool HttpResponse::Fail(Fault fault)
{
    // Only the first fault is kept. The constant false lets callers fail and return in one
    // statement.
    if (m_fault == Fault::None) m_fault = fault;
    return false;
}

bool HttpResponse::StartAnswer(std::string_view line)
{
    const int status = StatusOf(line);
    if (status == 0) return Fail(Fault::NotHttp);
    if (status == 101) return Fail(Fault::UnrequestedSwitch);
    m_status = status;
    m_statusLine.assign(line);
    // m_bytes and m_interim are left alone, since they run across the interim answers of one
    // response.
    m_headers.clear();
    m_inBlock = true;
    return true;
}

bool HttpResponse::AddLine(std::string_view line)
{
    if (invalid()) return false;
    if (m_complete) {
        // Trailers of a chunked body belong to no answer, but count
        // against the block's size as its own lines do.
        if (line.substr(0, 5) != "HTTP/") {
            m_trailing = true;
            m_bytes += line.size();
            return m_bytes <= kMaxHeaderBytes || Fail(Fault::TooLarge);
        }
        // A new response starts with a fresh byte count and no trace of the old headers or
        // trailers.
        Reset();
    }
    m_bytes += line.size();
    if (m_bytes > kMaxHeaderBytes) return Fail(Fault::TooLarge);
    const std::string_view text = Content(line);
    // Outside a block only a status line will do, so an empty line there is NotHttp as well.
    if (!m_inBlock) return StartAnswer(text);
    if (text.empty()) {
        EndBlock();
        return !invalid();
    }
    if (Blank(text.front())) {
        // A folded line continues the header before it.
        const std::string_view more = TrimView(text);
        if (!m_headers.empty() && !more.empty()) {
            std::string& value = m_headers.back().value;
            // "a" followed by a folded "  b" becomes "a b"; an empty value gets no leading blank.
            if (!value.empty()) value += ' ';
            value.append(more);
        }
        return true;
    }
    const std::size_t colon = text.find(':');
    // A line without a name is passed over, as libcurl passes it over.
    if (colon == std::string_view::npos || colon == 0) return true;
    m_headers.push_back({Trim(text.substr(0, colon)), Trim(text.substr(colon + 1))});
    if (m_headers.back().name.empty()) m_headers.pop_back();
    return true;
}

void HttpResponse::EndBlock()
{
    m_inBlock = false;
    // m_complete stays false, so the next line must be a status line. The bytes already counted
    // stay counted, which keeps a long run of interim answers within kMaxHeaderBytes.
    if (m_status < 200) {
        ++m_interim;
        m_status = 0;
        m_statusLine.clear();
        m_headers.clear();
        return;
    }
    // Repeats of one length are the same length; any disagreement leaves
    // the body without a trustworthy end.
    std::string_view unusable;
    // "5" and then "5, 5" agree on 5. "abc" twice is Unusable, while "abc" beside "5" is a
    // conflict. unusable points into m_headers, which must not change during this loop.
    for (const HeaderLine& h : m_headers) {
        if (!SameNameBlind(h.name, "Content-Length")) continue;
        unsigned long long n = 0;
        const LengthReading reading = ReadContentLength(h.value, n);
        if (reading == LengthReading::Conflict) {
            Fail(Fault::ConflictingLength);
            return;
        }
        const bool number = reading == LengthReading::Number;
        const bool differs = m_length == Length::Known      ? !number || n != m_contentLength
                             : m_length == Length::Unusable ? number || h.value != unusable
                                                            : false;
        if (differs) {
            Fail(Fault::ConflictingLength);
            return;
        }
        m_length = number ? Length::Known : Length::Unusable;
        m_contentLength = number ? n : 0;
        unusable = h.value;
    }
    m_transferCoded = Find("Transfer-Encoding") != nullptr;
    m_complete = true;
}

std::size_t HttpResponse::AddBytes(std::string_view bytes)
{
    std::size_t taken = 0;
    while (taken < bytes.size() && !m_complete && !invalid()) {
        const std::size_t end = bytes.find('\n', taken);
        const std::size_t stop = end == std::string_view::npos ? bytes.size() : end + 1;
        // Checked before the bytes are stored, so a line that never ends cannot grow m_partial
        // past the limit. m_bytes covers only lines already given to AddLine.
        if (m_bytes + m_partial.size() + (stop - taken) > kMaxHeaderBytes) {
            Fail(Fault::TooLarge);
            break;
        }
        m_partial.append(bytes.substr(taken, stop - taken));
        taken = stop;
        // The unfinished piece counts as taken and waits in m_partial for the next call.
        if (end == std::string_view::npos) break;
        std::string line;
        // The line moves to its own storage and m_partial is left empty for the next one, before
        // AddLine changes any state.
        line.swap(m_partial);
        AddLine(line);
    }
    return taken;
}

std::string HttpResponse::reason() const
{
    std::size_t p = m_statusLine.find_first_of(" \t");
    if (p == std::string::npos) return {};
    while (p < m_statusLine.size() && Blank(m_statusLine[p])) ++p;
    // Skips the three digits that StatusOf has checked. In "HTTP/1.1 404 Not Found" p goes from 9
    // to 12, and the phrase starts at 13.
    p += 3;
    return p < m_statusLine.size() ? m_statusLine.substr(p + 1) : std::string();
}

const HeaderLine* HttpResponse::Find(std::string_view name, std::size_t index) const
{
    for (const HeaderLine& h : m_headers) {
        if (!SameNameBlind(h.name, name)) continue;
        // The pointer leads into m_headers and holds only until the reader takes more input or is
        // reset.
        if (index == 0) return &h;
        --index;
    }
    return nullptr;
}

// Built from the parsed headers, not the received bytes: folded lines come out joined, lines
// passed over are missing, and line ends are CRLF even where LF came in.
std::string HttpResponse::RawBlock() const
{
    std::string out = m_statusLine + "\r\n";
    for (const HeaderLine& h : m_headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace molvane::internet
