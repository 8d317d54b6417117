// UTF-8 (the command line, the terminal) to UTF-16 (automation strings) and
// back.
#pragma once

#include <string>
#include <string_view>

namespace molvane_cli {

// False when the input is not well-formed UTF-8 (overlong forms, surrogates
// and values above U+10FFFF included); out is then unspecified.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);

// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);

}  // namespace molvane_cli
