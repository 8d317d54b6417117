#include "internet/host_name.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace molvane::internet {

bool AsciiHostName(const std::string& host, std::string* ascii)
{
    // What would end the host in a URL or a Host header (and so name
    // another server, or smuggle a line) names no host.
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7F || std::string_view("/?#@\\[]").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        *ascii = host;
        return true;
    }
    char* out = nullptr;
    if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(host.c_str()), reinterpret_cast<uint8_t**>(&out),
                       IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !out)
        return false;
    ascii->assign(out);
    idn2_free(out);
    return true;
}

}  // namespace molvane::internet
