// A size as servers write it in listings and replies: decimal digits only,
// at most 19 of them, and no more than a file can be (a signed 64-bit size).
#pragma once

#include <optional>
#include <string_view>

namespace molvane::internet {

inline std::optional<unsigned long long> SizeText(std::string_view s)
{
    if (s.empty() || s.size() > 19) return std::nullopt;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 0x7FFFFFFFFFFFFFFFull) return std::nullopt;
    return v;
}

}  // namespace molvane::internet
