/*
 * Decides whether a failed call is worth repeating and how long to wait first. Failure text is
 * matched against a small table of codes; waits come from doubling or from a Retry-After value,
 * under one shared cap. HeaderTap finds that value in a trace file: Start sets the environment
 * variable that names the file, and later reads use the descriptor opened there, so the name can
 * go early.
 */
#include "retry.h"

#include <platform/wininet.h>

#include "local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace molvane_cli {

namespace {

struct TransientCode {
    std::uint32_t code;
    const char* name;
    const char* reason;
};

#define MV_TRANSIENT(name, reason) {name, #name, reason}
constexpr TransientCode kTransient[] = {
    MV_TRANSIENT(ERROR_INTERNET_CANNOT_CONNECT, "connection refused"),
    MV_TRANSIENT(ERROR_INTERNET_CONNECTION_RESET, "connection reset"),
    MV_TRANSIENT(ERROR_INTERNET_CONNECTION_ABORTED, "connection aborted"),
    MV_TRANSIENT(ERROR_INTERNET_TIMEOUT, "timed out"),
    MV_TRANSIENT(ERROR_INTERNET_NAME_NOT_RESOLVED, "name not resolved"),
};
#undef MV_TRANSIENT

constexpr std::int64_t kLongestDelayMs = 10 * 60 * 1000;

}  // namespace

std::optional<std::string> TransientFailure(std::string_view description)
{
    const std::size_t lineEnd = description.find('\n');
    const std::string_view first = description.substr(0, lineEnd);
    static constexpr std::string_view kMarker = "error code ";
    const std::size_t at = first.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view code = first.substr(at + kMarker.size());
    // The code ends at the first blank or carriage return, or runs to the line's end. It is then
    // compared whole, so a longer number that merely starts with a listed one does not match.
    code = code.substr(0, code.find_first_of(" \t\r"));
    for (const auto& t : kTransient) {
        if (code == t.name || code == std::to_string(t.code))
            return std::string(t.reason) + " (" + t.name + ")";
    }
    // The FTP server's reply follows on the next line: "421 Timeout."
    if ((code == "ERROR_INTERNET_EXTENDED_ERROR" ||
         code == std::to_string(ERROR_INTERNET_EXTENDED_ERROR)) &&
        lineEnd != std::string_view::npos) {
        const std::string_view reply = description.substr(lineEnd + 1);
        if (reply.size() >= 3 && reply[0] == '4' && reply[1] >= '0' && reply[1] <= '9' &&
            reply[2] >= '0' && reply[2] <= '9')
            return "the FTP server answered " + std::string(reply.substr(0, 3)) + " (try again later)";
    }
    return std::nullopt;
}

std::int64_t RetryDelayMs(std::int64_t firstMs, int retry)
{
    std::int64_t ms = firstMs;
    // Checking the cap before each doubling keeps the product from overflowing, however many
    // retries there are. From 1000, retry 4 doubles three times to 8000; retry 11 reaches 1024000
    // and is cut to 600000.
    for (int i = 1; i < retry && ms < kLongestDelayMs; ++i) ms *= 2;
    return std::min(ms, kLongestDelayMs);
}

std::optional<std::int64_t> RetryAfterMs(std::string_view value, std::int64_t nowSeconds)
{
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    if (value.find_first_not_of("0123456789") == std::string_view::npos) {
        // Longer digit strings skip conversion, as stoll throws on a number out of range; leading
        // zeros count towards the length. Nine digits times 1000 fit in 64 bits.
        if (value.size() > 9) return kLongestDelayMs;
        return std::min<std::int64_t>(std::stoll(std::string(value)) * 1000, kLongestDelayMs);
    }
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    std::tm when{};
    const std::string text(value);
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
    // Text left over after GMT makes the whole value invalid.
    if (!end || *end != '\0') return std::nullopt;
    const std::int64_t seconds = static_cast<std::int64_t>(::timegm(&when)) - nowSeconds;
    // A date already past gives 0, a retry without waiting; one 90 seconds ahead gives 90000.
    return std::clamp<std::int64_t>(seconds * 1000, 0, kLongestDelayMs);
}

HeaderTap::~HeaderTap()
{
    if (!m_path.empty()) ::unlink(m_path.c_str());
    if (m_fd >= 0) ::close(m_fd);
}

bool HeaderTap::Start()
{
    const char* tmp = std::getenv("TMPDIR");
    if (m_folder.Hold(std::string(tmp && *tmp ? tmp : "/tmp") + "/.") != 0) return false;
    std::string name = m_folder.PathOf("molvane-headers-XXXXXX");
    m_fd = MakeTemporary(name);
    if (m_fd < 0) return false;
    // Set only once the file exists, so after a failed start the destructor has no name to unlink.
    m_path = name;
    ::setenv("MOLVANE_TRACE", m_path.c_str(), 1);
    return true;
}

void HeaderTap::ForgetName()
{
    if (m_path.empty()) return;
    ::unlink(m_path.c_str());
    m_path.clear();
}

std::optional<std::string> HeaderTap::LastRetryAfter()
{
    if (m_fd < 0) return std::nullopt;
    ForgetName();
    std::string text;
    char block[8192];
    for (;;) {
        // Reading goes on from where the previous call stopped, which is why only newer answers
        // are seen. A read error ends the loop just as the end of the file does.
        const ssize_t n = ::read(m_fd, block, sizeof block);
        if (n <= 0) break;
        text.append(block, static_cast<std::size_t>(n));
    }
    std::optional<std::string> last;
    static constexpr std::string_view kHeader = "< retry-after:";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        if (line.size() > kHeader.size()) {
            bool match = true;
            for (std::size_t i = 0; i < kHeader.size() && match; ++i) {
                char c = line[i];
                // Header names are case-insensitive in HTTP, so ASCII capitals are lowered before
                // comparing.
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                match = c == kHeader[i];
            }
            // Later matches replace earlier ones. "< Retry-After: 120" leaves " 120", whose
            // leading space RetryAfterMs trims.
            if (match) last = std::string(line.substr(kHeader.size()));
        }
        start = end + 1;
    }
    return last;
}

std::string FormatDelay(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    // The zeros stop at the point, so 10000 goes from "10.000" to "10." and then "10", keeping its
    // own zero; 250 ends as "0.25".
    if (shown.back() == '.') shown.pop_back();
    return shown + " s";
}

}  // namespace molvane_cli
