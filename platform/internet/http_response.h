// One HTTP response's header block, read line by line as libcurl hands the
// lines over, or from the raw bytes of a connection. Interim answers (1xx)
// are skipped: their headers are not the response's. The reader knows
// nothing of requests or handles, so that it can be tested from tables of
// lines and fuzzed in process.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::internet {

struct HeaderLine {
    std::string name;
    std::string value;
};

// Header names compare without regard to ASCII case.
bool SameNameBlind(std::string_view a, std::string_view b);

// Without blanks, tabs and line ends at either end.
std::string Trim(std::string_view s);

// ASCII letters in lower case; other bytes as they are.
std::string LowerAscii(std::string s);

// An IPv6 address as a URL writes it, [::1], without its brackets.
std::string Unbracketed(std::string host);

// Decimal digits only (blanks around them allowed), at most 19 of them.
bool ParseDecimal(std::string_view text, unsigned long long& value);

// How a Content-Length value reads: a number (one, or a list of equal ones
// separated by commas), a list of numbers that disagree, or no number.
enum class LengthReading { Number, Conflict, NotANumber };
LengthReading ReadContentLength(std::string_view value, unsigned long long& length);

class HttpResponse {
public:
    // The whole header block, interim answers included, may not be larger.
    static constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

    enum class Fault {
        None,
        NotHttp,            // a status line that is no HTTP status line
        UnrequestedSwitch,  // 101: no request here ever asks to switch protocols
        ConflictingLength,  // Content-Length values that disagree
        TooLarge,           // a header block beyond kMaxHeaderBytes
    };
    // The final answer's Content-Length: none, a number, or text that is
    // no number (such a response has no usable length).
    enum class Length { Absent, Known, Unusable };

    void Reset();

    // One line with its line end (CRLF or LF). After a complete answer, a
    // status line begins a new response (the answer to a repeated request)
    // and other lines (trailers) are passed over. False once the response is
    // invalid.
    bool AddLine(std::string_view line);

    // Raw bytes of a connection: lines up to the end of the final answer's
    // block are taken; returns how many bytes were (the rest is body).
    std::size_t AddBytes(std::string_view bytes);

    // A final answer's block has ended and the response is valid.
    bool complete() const { return m_complete && m_fault == Fault::None; }
    bool invalid() const { return m_fault != Fault::None; }
    Fault fault() const { return m_fault; }

    // The final status (200..999), 0 until the answer is complete.
    int status() const { return complete() ? m_status : 0; }
    const std::string& statusLine() const { return m_statusLine; }
    // The reason phrase: the status line after its code and one blank.
    std::string reason() const;
    std::size_t interimAnswers() const { return m_interim; }
    // Trailer lines have come after the final answer's body.
    bool trailing() const { return m_trailing; }

    const std::vector<HeaderLine>& headers() const { return m_headers; }
    // The index-th header of that name (0 for the first), or null.
    const HeaderLine* Find(std::string_view name, std::size_t index = 0) const;
    // Status line and headers, each ending in CRLF, then the blank line.
    std::string RawBlock() const;

    Length length() const { return m_length; }
    unsigned long long contentLength() const { return m_contentLength; }
    // The body is framed by a transfer coding, not by Content-Length. Read
    // once, when the block ends: the client asks for every piece of body.
    bool transferCoded() const { return m_transferCoded; }

private:
    bool Fail(Fault fault);
    bool StartAnswer(std::string_view line);
    void EndBlock();

    Fault m_fault = Fault::None;
    std::size_t m_bytes = 0;  // header bytes taken since the response began
    bool m_inBlock = false;   // a status line has been read, its block goes on
    bool m_complete = false;
    bool m_trailing = false;
    int m_status = 0;
    std::size_t m_interim = 0;
    std::string m_statusLine;
    std::vector<HeaderLine> m_headers;
    std::string m_partial;  // raw bytes of a line not yet ended
    Length m_length = Length::Absent;
    unsigned long long m_contentLength = 0;
    bool m_transferCoded = false;
};

}  // namespace molvane::internet
