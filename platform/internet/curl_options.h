// The libcurl options every transfer of the client carries, HTTP and FTP
// alike.
#pragma once

#include <curl/curl.h>

#include "internet/session.h"

namespace molvane::internet {

// Options every libcurl transfer of the client carries: timeouts, trust
// anchors (for servers and HTTPS proxies alike), no signals, the wire trace.
void ApplyCommonOptions(CURL* easy, const Settings& settings);

}  // namespace molvane::internet
