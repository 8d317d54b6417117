// The response-header reader in process, on any bytes: raw bytes in one
// piece or in three, and the same bytes as lines, read alike; a complete
// answer reads back the same from its own raw block; lengths, queries by
// name and index and the cap hold. (fuzz_http_response drives the whole
// client through a loopback server: slower, and a second layer.)
#include <string>
#include <string_view>

#include "common.h"
#include "internet/http_response.h"

namespace {

using molvane::internet::HttpResponse;
using molvane::internet::LengthReading;
using molvane::internet::ReadContentLength;
using molvane::internet::SameNameBlind;

bool Same(const HttpResponse& a, const HttpResponse& b)
{
    if (a.complete() != b.complete() || a.fault() != b.fault() || a.status() != b.status() ||
        a.interimAnswers() != b.interimAnswers())
        return false;
    if (!a.complete()) return true;
    return a.RawBlock() == b.RawBlock() && a.length() == b.length() && a.contentLength() == b.contentLength();
}

void CheckComplete(const HttpResponse& r)
{
    fuzz::Check(r.status() >= 200 && r.status() <= 999, "final status out of range");
    fuzz::Check(r.statusLine().rfind("HTTP/", 0) == 0, "status line without HTTP/");
    const std::string reason = r.reason();
    const std::string& line = r.statusLine();
    fuzz::Check(reason.size() < line.size() && line.compare(line.size() - reason.size(), reason.size(), reason) == 0,
                "reason is not the end of the status line");

    const auto& headers = r.headers();
    for (std::size_t j = 0; j < headers.size(); ++j) {
        fuzz::Check(!headers[j].name.empty(), "header without a name");
        // Each query walks the headers: the first ones suffice, and keep a
        // run linear in the input.
        if (j < 32) {
            std::size_t index = 0;
            for (std::size_t i = 0; i < j; ++i) index += SameNameBlind(headers[i].name, headers[j].name);
            fuzz::Check(r.Find(headers[j].name, index) == &headers[j], "query by name and index");
        }
        if (SameNameBlind(headers[j].name, "Content-Length")) {
            unsigned long long n = 0;
            const auto reading = ReadContentLength(headers[j].value, n);
            fuzz::Check(reading != LengthReading::Conflict, "complete with disagreeing lengths");
            fuzz::Check((reading == LengthReading::Number) == (r.length() == HttpResponse::Length::Known),
                        "length kind");
            if (reading == LengthReading::Number)
                fuzz::Check(n == r.contentLength(), "length value");
        }
    }
    fuzz::Check((r.length() == HttpResponse::Length::Absent) == (r.Find("Content-Length") == nullptr),
                "length without header");
    fuzz::Check(r.transferCoded() == (r.Find("Transfer-Encoding") != nullptr), "transfer coding");

    const std::string raw = r.RawBlock();
    fuzz::Check(raw.size() >= 4 && raw.compare(raw.size() - 4, 4, "\r\n\r\n") == 0, "raw block end");
    if (raw.size() > HttpResponse::kMaxHeaderBytes) return;
    HttpResponse again;
    fuzz::Check(again.AddBytes(raw) == raw.size(), "raw block not taken whole");
    fuzz::Check(again.complete() && again.RawBlock() == raw && again.status() == r.status() &&
                    again.length() == r.length() && again.contentLength() == r.contentLength(),
                "raw block reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 512 * 1024) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    HttpResponse whole;
    const std::size_t taken = whole.AddBytes(bytes);
    fuzz::Check(taken <= size, "took more than given");
    fuzz::Check(!(whole.complete() && whole.invalid()), "complete and invalid");
    if (whole.complete()) {
        fuzz::Check(taken > 0 && bytes[taken - 1] == '\n', "answer ends inside a line");
        CheckComplete(whole);
    }

    // Three pieces, cut anywhere.
    HttpResponse pieces;
    const std::size_t cut1 = size ? data[0] * size / 256 : 0;
    const std::size_t cut2 = cut1 + (size - cut1) / 2;
    std::size_t at = pieces.AddBytes(bytes.substr(0, cut1));
    at += pieces.AddBytes(bytes.substr(at, cut2 - std::min(at, cut2)));
    at += pieces.AddBytes(bytes.substr(at));
    fuzz::Check(at == taken && Same(whole, pieces), "pieces read otherwise");

    // Lines as libcurl hands them over; a line not ended is never handed over.
    HttpResponse lines;
    std::size_t pos = 0;
    while (pos < size && !lines.complete() && !lines.invalid()) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string_view::npos) break;
        lines.AddLine(bytes.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    if (whole.fault() == HttpResponse::Fault::TooLarge && lines.fault() != HttpResponse::Fault::TooLarge) {
        fuzz::Check(!lines.complete() && !lines.invalid(), "cap met only by raw bytes");
    } else {
        fuzz::Check(Same(whole, lines), "lines read otherwise");
    }
    return 0;
}
