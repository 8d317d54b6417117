// Pieces shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

// Bytes to UTF-16 text: each byte is one character, except that 0xFF takes
// the next two bytes as one character of any value (surrogates, NUL, ...).
// Corpus files stay readable this way.
inline std::u16string Wide(const uint8_t* data, std::size_t size)
{
    std::u16string out;
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFF && i + 2 < size) {
            out += static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8));
            i += 2;
        } else {
            out += static_cast<char16_t>(data[i]);
        }
    }
    return out;
}

[[noreturn]] inline void Fail(const char* what)
{
    __builtin_fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void Check(bool ok, const char* what)
{
    if (!ok) Fail(what);
}

}  // namespace fuzz
