/*
 * Decides whether a failed call is worth repeating, how long to wait and how to print that wait.
 * TransientFailure works on the description's text alone: the first line gives the error code, and
 * the second counts only when that code announces a server reply. Nothing here keeps state, so the
 * caller counts the retries.
 */
#include "retry.h"

#include <platform/wininet.h>

#include <algorithm>
#include <cstdio>

namespace molvane_cli {

namespace {

struct TransientCode {
    std::uint32_t code;
    const char* name;
    const char* reason;
};

// The # operator takes the constant's name unexpanded, so number and name come from one spelling.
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
    // The whole word must match, so the code ends at a blank, or at the CR of a CR LF line end.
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
        // Three digits starting with 4 are required; a 5xx reply falls through to nullopt.
        if (reply.size() >= 3 && reply[0] == '4' && reply[1] >= '0' && reply[1] <= '9' &&
            reply[2] >= '0' && reply[2] <= '9')
            return "the FTP server answered " + std::string(reply.substr(0, 3)) + " (try again later)";
    }
    return std::nullopt;
}

std::int64_t RetryDelayMs(std::int64_t firstMs, int retry)
{
    std::int64_t ms = firstMs;
    // Doubling stops at the limit, so a large retry number cannot overflow. From 1000 ms, retry 3
    // waits 4000, retry 10 waits 512000, and retry 11 reaches 1024000 and is cut to 600000.
    for (int i = 1; i < retry && ms < kLongestDelayMs; ++i) ms *= 2;
    return std::min(ms, kLongestDelayMs);
}

std::string FormatDelay(std::int64_t ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    // The decimal point ends the stripping of zeros, so 10000 ms goes from "10.000" to "10." and
    // then "10", not "1".
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown + " s";
}

}  // namespace molvane_cli
