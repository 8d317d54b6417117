// UTF-16 <-> UTF-8 at the platform's edges (paths, URLs, names handed to
// libraries that speak UTF-8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/old_names.h"

namespace molvane::core {

// Lone surrogates become U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

// Lone surrogates make the text invalid.
std::optional<std::string> Utf8FromUtf16Strict(std::u16string_view text);

// What is not UTF-8 text becomes U+FFFD, a byte at a time.
std::u16string Utf16FromUtf8(std::string_view text);

// Bad UTF-8 (overlong forms, surrogates, values past U+10FFFF, cut-short
// sequences) makes the text invalid.
std::optional<std::u16string> Utf16FromUtf8Strict(std::string_view text);

}  // namespace molvane::core
