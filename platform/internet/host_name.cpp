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
    // The conversion maps compatibility forms onto ASCII ("\uFF20" onto "@",
    // "\u2100" onto "a/c"): an ASCII form is letters, digits, hyphens and
    // dots, and one with anything else would say more than the name did.
    const std::string_view converted(out);
    const bool plain = std::all_of(converted.begin(), converted.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    if (plain) ascii->assign(converted);
    idn2_free(out);
    return plain;
}

}  // namespace molvane::internet
