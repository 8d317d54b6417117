// Which failed calls molvane makes again under --retry, and how long it
// waits before each. The object itself never retries: each try is one
// whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// "1 s", "0.25 s", "1.5 s".
std::string FormatDelay(std::int64_t ms);

}  // namespace molvane_cli
