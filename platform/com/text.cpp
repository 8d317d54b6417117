/*
 * Forwards both conversions to the strict converters in core/utf.h, returning their optional
 * results unchanged.
 */
#include "com/text.h"

#include "core/utf.h"

namespace mvp::com {

std::optional<std::string> ToUtf8(std::u16string_view text) { return Utf8FromUtf16Strict(text); }

std::optional<std::u16string> ToUtf16(std::string_view text) { return Utf16FromUtf8Strict(text); }

}  // namespace mvp::com
