// The wire trace: libcurl's debug reports, masked and escaped, as lines.
#include "internet/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/environment.h"
#include "core/trace_file.h"
#include "core/utf.h"
#include "internet/http_response.h"
#include "platform/kernel.h"

namespace molvane::internet {

class Trace {
public:
    explicit Trace(int fd) : m_fd(fd) {}

    // One write per report, so that the lines of transfers on several
    // threads do not interleave. A trace that cannot be written is dropped:
    // it must never fail the transfer it describes.
    void Write(std::string_view text) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        WriteLocked(text);
    }

    // One report of libcurl's about a transfer. libcurl hands a long request
    // head over in pieces, cut wherever its buffer ends, so the part of a
    // line after the last line feed waits for the rest of its line: a line
    // is masked and written only once it is whole, and a header that began
    // in one piece is masked in the next as well.
    void Report(const void* source, curl_infotype type, std::string_view data) const
    {
        if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_OUT && type != CURLINFO_HEADER_IN) return;
        std::lock_guard<std::mutex> guard(m_lock);
        const auto key = std::make_pair(source, type);
        std::string joined;
        if (auto it = m_pending.find(key); it != m_pending.end()) {
            joined = std::move(it->second);
            m_pending.erase(it);
            joined.append(data);
            data = joined;
        }
        const std::size_t end = data.rfind('\n');
        const std::size_t whole = end == std::string_view::npos ? 0 : end + 1;
        if (whole < data.size() && data.size() - whole <= kMaxPending) {
            m_pending.emplace(key, std::string(data.substr(whole)));
            data = data.substr(0, whole);
        }
        WriteLocked(FormatTrace(type, data));
    }

    // A transfer starts afresh: what an earlier one left unfinished (a head
    // cut short by a failed send) is not the start of its lines.
    void Forget(const void* source) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (auto type : {CURLINFO_TEXT, CURLINFO_HEADER_OUT, CURLINFO_HEADER_IN})
            m_pending.erase(std::make_pair(source, type));
    }

private:
    // More than a request head can be (libcurl builds one in at most 1 MiB)
    // is written as it comes, masked by where its line began.
    static constexpr std::size_t kMaxPending = 4 * 1024 * 1024;

    void WriteLocked(std::string_view text) const
    {
        while (!text.empty()) {
            const ssize_t n = ::write(m_fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int m_fd;
    mutable std::mutex m_lock;
    mutable std::map<std::pair<const void*, curl_infotype>, std::string> m_pending;
};

namespace {

constexpr std::string_view kMasked = "***";

bool StartsWithBlind(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameNameBlind(text.substr(0, prefix.size()), prefix);
}

std::size_t FindBlind(std::string_view text, std::string_view what)
{
    for (std::size_t at = 0; at + what.size() <= text.size(); ++at)
        if (SameNameBlind(text.substr(at, what.size()), what)) return at;
    return std::string_view::npos;
}

// "Authorization: Digest username=..." keeps its scheme and loses the rest;
// "PASS secret" keeps its command. A server's Authentication-Info proves
// that it knows the password as much as a Digest answer does: masked too.
// A credentials header found further into a sent line (one that a cut head
// joined to another) is masked from where it stands.
std::string MaskCredentials(curl_infotype type, std::string_view line)
{
    const bool sent = type == CURLINFO_HEADER_OUT;
    for (std::string_view header : {"Proxy-Authorization:", "Authorization:"}) {
        if (!sent) continue;
        const std::size_t start = FindBlind(line, header);
        if (start == std::string_view::npos) continue;
        std::size_t at = start + header.size();
        if (start != 0) return std::string(line.substr(0, at)) + " " + std::string(kMasked);
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::size_t scheme = at;
        while (scheme < line.size() && line[scheme] != ' ' && line[scheme] != '\t') ++scheme;
        if (scheme == line.size()) return std::string(header) + " " + std::string(kMasked);
        return std::string(line.substr(0, scheme)) + " " + std::string(kMasked);
    }
    for (std::string_view header : {"Authentication-Info:", "Proxy-Authentication-Info:"}) {
        if (!sent && StartsWithBlind(line, header)) return std::string(header) + " " + std::string(kMasked);
    }
    for (std::string_view command : {"PASS", "ACCT"}) {
        if (sent && StartsWithBlind(line, command) &&
            (line.size() == command.size() || line[command.size()] == ' '))
            return std::string(line.substr(0, command.size())) + " " + std::string(kMasked);
    }
    return std::string(line);
}

// Masks the password of the user part in line[start, end): from the first
// ':' to the last '@'.
std::size_t MaskUserPart(std::string& line, std::size_t start, std::size_t end)
{
    const std::string_view span(line.data() + start, end - start);
    const std::size_t at = span.rfind('@');
    const std::size_t colon = span.find(':');
    if (at == std::string_view::npos || colon >= at) return end;
    line.replace(start + colon + 1, at - colon - 1, kMasked);
    return start + colon + 1 + kMasked.size() + 1;  // just past the '@'
}

// The password of every "scheme://user:password@host" in the line, as in a
// proxy named by the environment, and, in libcurl's own notes, of every
// quoted 'user:password@host' (a proxy written without a scheme, or one
// libcurl could not parse), up to the quote, whatever '/', '?' or '#' the
// password holds.
std::string MaskUrlPasswords(curl_infotype type, std::string line)
{
    static constexpr std::string_view kStops = "/?#'\" \t>";
    for (std::size_t from = 0;;) {
        const std::size_t scheme = line.find("://", from);
        if (scheme == std::string::npos) break;
        const std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < line.size() && kStops.find(line[end]) == std::string_view::npos) ++end;
        from = MaskUserPart(line, start, end);
    }
    if (type != CURLINFO_TEXT) return line;
    for (std::size_t from = 0;;) {
        const std::size_t open = line.find('\'', from);
        if (open == std::string::npos) return line;
        const std::size_t close = line.find('\'', open + 1);
        if (close == std::string::npos) return line;
        std::size_t start = open + 1;
        if (const std::size_t scheme = line.find("://", start); scheme < close) start = scheme + 3;
        const std::size_t end = MaskUserPart(line, start, close);
        from = line.find('\'', end) + 1;
    }
}

int OnDebug(CURL* easy, curl_infotype type, char* data, size_t size, void* context)
{
    try {
        static_cast<const Trace*>(context)->Report(easy, type, std::string_view(data, size));
    } catch (...) {
        // Out of memory while tracing: the transfer goes on untraced.
    }
    return 0;
}

DWORD OpenFailure(int error)
{
    return (error == ENOENT || error == ENOTDIR) ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
}

}  // namespace

std::string FormatTrace(curl_infotype type, std::string_view data)
{
    std::string_view prefix;
    switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    default: return {};  // bodies and TLS records
    }
    std::string out;
    while (!data.empty()) {
        const std::size_t end = data.find('\n');
        std::string_view line = data.substr(0, end);
        data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string masked = MaskUrlPasswords(type, MaskCredentials(type, line));
        out += prefix;
        core::AppendShown(out, masked, false);
        out += '\n';
    }
    return out;
}

bool TraceFromEnvironment(const Trace** trace)
{
    *trace = nullptr;
    const char* value = core::Setting("MOLVANE_TRACE");
    const std::string_view text = value ? value : "";
    if (text.empty() || text == "0") return true;
    static const Trace standardError(STDERR_FILENO);
    if (text == "1" || text == "stderr") {
        *trace = &standardError;
        return true;
    }
    if (text.find('/') == std::string_view::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Files stay open for the life of the process, one descriptor each.
    static std::mutex lock;
    static auto* files = new std::vector<std::pair<std::string, const Trace*>>();
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [path, open] : *files) {
        if (path == text) {
            *trace = open;
            return true;
        }
    }
    const int fd = core::OpenTraceFile(value);
    if (fd < 0) {
        SetLastError(OpenFailure(errno));
        return false;
    }
    try {
        auto* made = new Trace(fd);
        files->emplace_back(std::string(text), made);
        *trace = made;
    } catch (...) {
        ::close(fd);
        throw;
    }
    return true;
}

void TraceText(const Trace* trace, curl_infotype type, std::string_view data)
{
    if (!trace) return;
    try {
        const std::string text = FormatTrace(type, data);
        if (!text.empty()) trace->Write(text);
    } catch (...) {
        // Out of memory while tracing: the transfer goes on untraced.
    }
}

void InstallTrace(CURL* easy, const Trace* trace)
{
    if (!trace) {
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, nullptr);
        return;
    }
    trace->Forget(easy);
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, const_cast<Trace*>(trace));
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

}  // namespace molvane::internet
