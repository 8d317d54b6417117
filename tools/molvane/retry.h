// Which failed calls molvane makes again under --retry, and how long it
// waits before each. The object itself never retries: each try is one
// whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local_file.h"

namespace molvane_cli {

// Why a call that failed with this description may well succeed when made
// again ("connection refused (ERROR_INTERNET_CANNOT_CONNECT)"): the error
// code after "error code " on its first line names a refused or reset
// connection, a timeout or a name not resolved; or the FTP server's reply
// that follows is a 4xx, its own "try again later". Nothing otherwise.
std::optional<std::string> TransientFailure(std::string_view description);

// Under --fail, a server's 5xx is worth another try as well.
inline bool TransientStatus(long status) { return status >= 500 && status <= 599; }

// A status with which the server itself asks to be asked again later:
// retried with or without --fail.
inline bool RetryableStatus(long status) { return status == 408 || status == 429 || status == 503; }

// The wait before retry number `retry` (from 1): the first wait, doubled
// for each retry after it, at most ten minutes.
std::int64_t RetryDelayMs(std::int64_t firstMs, int retry);

// A Retry-After value (seconds, or an HTTP date, against now) in
// milliseconds, at most the longest wait; nothing for any other form.
std::optional<std::int64_t> RetryAfterMs(std::string_view value, std::int64_t nowSeconds);

// The headers of the answers the platform receives, read from a wire trace
// that goes to a file of this command's own: the object hands out only the
// status, and a server's Retry-After is in the headers.
class HeaderTap {
public:
    HeaderTap() = default;
    HeaderTap(const HeaderTap&) = delete;
    HeaderTap& operator=(const HeaderTap&) = delete;
    ~HeaderTap();

    // Points MOLVANE_TRACE at a new file of its own; false (and nothing
    // changed) when none can be made.
    bool Start();
    // Once a call has opened the file (the platform keeps it open), its
    // name goes, so that nothing is left behind however the command ends.
    void ForgetName();
    // The last Retry-After of the answers since the previous look.
    std::optional<std::string> LastRetryAfter();

private:
    HeldFolder m_folder;  // TMPDIR, where the file is
    int m_fd = -1;
    std::string m_path;
};

// "1 s", "0.25 s", "1.5 s".
std::string FormatDelay(std::int64_t ms);

}  // namespace molvane_cli
