// The header lines a caller adds to a request, and how they replace or add
// to those it added before.
#include "internet/http_added_headers.h"

#include <algorithm>

#include "core/utf.h"
#include "internet/http_peer.h"

namespace molvane::internet {

bool AddRequestHeaders(std::vector<HeaderLine>& added, const std::u16string& text, DWORD modifiers)
{
    const std::string all = core::Utf8FromUtf16(text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t end = all.find("\r\n", pos);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty()) continue;
        // A lone CR or LF would leave the rest to stand as a line of its own;
        // libcurl would end the line at a NUL.
        if (line.find_first_of("\r\n", 0, 3) != std::string::npos) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        HeaderLine h{Trim(line.substr(0, colon)), Trim(line.substr(colon + 1))};
        if (!AllPrintable(h.name)) {
            SetLastError(ERROR_HTTP_INVALID_HEADER);
            return false;
        }
        auto same = [&h](const HeaderLine& other) { return SameNameBlind(other.name, h.name); };
        const bool exists = std::any_of(added.begin(), added.end(), same);
        if (modifiers & HTTP_ADDREQ_FLAG_REPLACE) {
            added.erase(std::remove_if(added.begin(), added.end(), same), added.end());
            if (!h.value.empty()) added.push_back(h);
        } else if (modifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) {
            if (exists) {
                SetLastError(ERROR_HTTP_HEADER_ALREADY_EXISTS);
                return false;
            }
            added.push_back(h);
        } else {
            added.push_back(h);
        }
    }
    return true;
}

}  // namespace molvane::internet
