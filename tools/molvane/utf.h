// UTF-8 (the command line, the terminal) to UTF-16 (automation strings) and
// back, over the platform's codec.
#pragma once

#include <string>
#include <string_view>

#include "core/utf.h"

namespace molvane_cli {

// False when the input is not well-formed UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included); out is then unspecified. Written
// straight into out, so that wiping it leaves no copy.
inline bool Utf16FromUtf8(std::string_view in, std::u16string& out) { return molvane::core::Utf16FromUtf8Strict(in, &out); }

// For text that is shown: unpaired surrogates become U+FFFD.
inline std::string Utf8FromUtf16(std::u16string_view in) { return molvane::core::Utf8FromUtf16(in); }

}  // namespace molvane_cli
