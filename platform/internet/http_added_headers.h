// The header lines a caller adds to a request (HttpAddRequestHeadersW and
// the headers of a send), and how they replace or add to those it added
// before.
#pragma once

#include <string>
#include <vector>

#include "internet/http_response.h"
#include "platform/kernel.h"
#include "platform/wininet.h"

namespace molvane::internet {

// Adds the CRLF-separated lines of `text` to `added` as `modifiers` say
// (HTTP_ADDREQ_FLAG_*). False, with the last error set, for a line that
// cannot stand in a request head or a header that may be added only if new.
bool AddRequestHeaders(std::vector<HeaderLine>& added, const std::u16string& text, DWORD modifiers);

}  // namespace molvane::internet
