// The wire trace: libcurl's debug reports, masked and escaped, as lines.
#include "internet/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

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
        while (!text.empty()) {
            const ssize_t n = ::write(m_fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int m_fd;
    mutable std::mutex m_lock;
};

namespace {

constexpr std::string_view kMasked = "***";

bool StartsWithBlind(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && SameNameBlind(text.substr(0, prefix.size()), prefix);
}

// "Authorization: Digest username=..." keeps its scheme and loses the rest;
// "PASS secret" keeps its command. A server's Authentication-Info proves
// that it knows the password as much as a Digest answer does: masked too.
std::string MaskCredentials(curl_infotype type, std::string_view line)
{
    const bool sent = type == CURLINFO_HEADER_OUT;
    for (std::string_view header : {"Authorization:", "Proxy-Authorization:"}) {
        if (!sent || !StartsWithBlind(line, header)) continue;
        std::size_t at = header.size();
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

// The password of every "scheme://user:password@host" in the line, as in a
// proxy named by the environment.
std::string MaskUrlPasswords(std::string line)
{
    static constexpr std::string_view kStops = "/?#'\" \t>";
    for (std::size_t from = 0;;) {
        const std::size_t scheme = line.find("://", from);
        if (scheme == std::string::npos) return line;
        const std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < line.size() && kStops.find(line[end]) == std::string_view::npos) ++end;
        const std::string_view authority(line.data() + start, end - start);
        const std::size_t at = authority.rfind('@');
        const std::size_t colon = authority.find(':');
        if (at != std::string_view::npos && colon < at) {
            line.replace(start + colon + 1, at - colon - 1, kMasked);
            end = start + colon + 1 + kMasked.size() + 1;  // just past the '@'
        }
        from = end;
    }
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* context)
{
    TraceText(static_cast<const Trace*>(context), type, std::string_view(data, size));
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
        const std::string masked = MaskUrlPasswords(MaskCredentials(type, line));
        out += prefix;
        core::AppendShown(out, masked, false);
        out += '\n';
    }
    return out;
}

bool TraceFromEnvironment(const Trace** trace)
{
    *trace = nullptr;
    const char* value = std::getenv("MOLVANE_TRACE");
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
    const int fd = ::open(value, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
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
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, const_cast<Trace*>(trace));
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

}  // namespace molvane::internet
