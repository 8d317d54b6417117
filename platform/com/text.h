// Text helpers for the component runtime's own use; conversions are in
// core/utf.h.
#pragma once

#include <string_view>

namespace molvane::com {

inline std::u16string_view View(const char16_t* s)
{
    return s ? std::u16string_view(s) : std::u16string_view();
}

}  // namespace molvane::com
