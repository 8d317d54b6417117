// UTF-16 <-> UTF-8 at the edges (paths, URLs, names handed to libraries that
// speak UTF-8, the command line): the one codec of the platform and of the
// client programs.
//
// Text that names something (a local path, a host, a user, a URL, a
// registry key, a store entry) is converted strictly: a lone surrogate made
// into U+FFFD would name something else, a different file for instance.
// The lenient forms are for text that is only shown (server replies,
// messages).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace molvane::core {

// Shown text: lone surrogates become U+FFFD.
std::string Utf8FromUtf16(std::u16string_view text);

// Names: lone surrogates make the text invalid.
std::optional<std::string> Utf8FromUtf16Strict(std::u16string_view text);

// Shown text: what is not UTF-8 text becomes U+FFFD, a byte at a time.
std::u16string Utf16FromUtf8(std::string_view text);

// Names: bad UTF-8 (overlong forms, surrogates, values past U+10FFFF,
// cut-short sequences) makes the text invalid.
std::optional<std::u16string> Utf16FromUtf8Strict(std::string_view text);

// The strict forms written straight into *out, with room for all of it
// reserved first: no other copy of the text is left behind for a caller
// that wipes *out after use (a password). False when the text is invalid;
// *out then holds part of it.
bool Utf8FromUtf16Strict(std::u16string_view text, std::string* out);
bool Utf16FromUtf8Strict(std::string_view text, std::u16string* out);

// True when every surrogate in the text is one half of a pair.
bool IsValidUtf16(std::u16string_view text);

// UTF-8 text as a terminal may be shown it, appended to out: bytes below
// 0x20 but tab, DEL, the C1 controls (U+0080 to U+009F) and bytes that are
// not UTF-8 become \xNN, so that text from elsewhere cannot drive the
// terminal; line ends too, unless they are kept. The rest passes.
void AppendShown(std::string& out, std::string_view text, bool keepLineEnds);

}  // namespace molvane::core
