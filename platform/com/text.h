// UTF-8 <-> UTF-16 for the component runtime's own use (paths, names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mvp::com {

// Invalid input (lone surrogates, bad UTF-8) gives nullopt.
std::optional<std::string> ToUtf8(std::u16string_view text);
std::optional<std::u16string> ToUtf16(std::string_view text);

inline std::u16string_view View(const char16_t* s)
{
    return s ? std::u16string_view(s) : std::u16string_view();
}

}  // namespace mvp::com
