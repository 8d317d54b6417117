/*
 * Converts text between UTF-16 and UTF-8 one code point at a time, and escapes UTF-8 text for
 * display on a terminal. Encode and Decode do the conversion for both policies: a strict flag
 * decides whether bad input ends the call or turns into U+FFFD, and the public converters only
 * choose that flag and the form of the result. DecodeOne alone judges what is valid UTF-8, for
 * Decode and AppendShown alike. No state is kept between calls.
 */
#include "core/utf.h"

namespace molvane::core {

namespace {

bool IsHigh(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Encodes text into *out; a lone surrogate gives false when strict, U+FFFD
// otherwise. Three bytes per unit are reserved, the most any unit takes.
bool Encode(std::u16string_view text, bool strict, std::string* out)
{
    out->clear();
    out->reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
            // Taking the low half with ++i here lets the loop's own step move past the pair. D83D
            // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (IsHigh(c) || IsLow(c)) {
            if (strict) return false;
            c = 0xFFFD;
        }
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// Decodes one sequence at text[i]; 0 when it is not text (overlong forms,
// surrogates, values past U+10FFFF, cut-short or broken sequences).
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t* out)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and fail
    // the range tests below.
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t c;
    if (b < 0x80) {
        c = b;
        extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
        c = b & 0x1F;
        extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
        c = b & 0x0F;
        extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
        c = b & 0x07;
        extra = 3;
    } else {
        // A continuation byte (80 to BF) or F8 and above cannot begin a sequence.
        return 0;
    }
    // i + extra is the index of the sequence's last byte, so this keeps the loop inside the text:
    // E2 82 at the very end has extra 2 and is refused.
    if (i + extra >= text.size()) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto n = static_cast<unsigned char>(text[i + k]);
        if ((n & 0xC0) != 0x80) return 0;
        c = (c << 6) | (n & 0x3F);
    }
    // The smallest value that needs each number of extra bytes. C0 AF decodes to 0x2F, which is
    // below 0x80, so this overlong slash is refused and a code point has just one accepted
    // spelling.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *out = c;
    return extra + 1;
}

// Decodes text into *out; what is not text gives false when strict, U+FFFD
// (one byte at a time) otherwise. No text takes more units than bytes.
bool Decode(std::string_view text, bool strict, std::u16string* out)
{
    out->clear();
    out->reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t length = DecodeOne(text, i, &c);
        if (length == 0) {
            if (strict) return false;
            c = 0xFFFD;
            // Decoding resumes at the very next byte, so valid text after a broken sequence is
            // kept: E2 82 41 gives U+FFFD, U+FFFD, then A.
            length = 1;
        }
        if (c >= 0x10000) {
            // The 20 bits left are split into two halves of ten: U+1F600 leaves 0xF600, which
            // gives D83D and DE00.
            c -= 0x10000;
            *out += static_cast<char16_t>(0xD800 + (c >> 10));
            *out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            *out += static_cast<char16_t>(c);
        }
        i += length;
    }
    return true;
}

// The lenient and the strict forms of one direction, over Encode or Decode.
template <class Out, class In>
Out Lenient(In text, bool (*convert)(In, bool, Out*))
{
    Out out;
    // The result needs no check, since both converters can return false only when strict.
    convert(text, false, &out);
    return out;
}

template <class Out, class In>
std::optional<Out> Strict(In text, bool (*convert)(In, bool, Out*))
{
    // The string is built inside the optional and filled there, so no second copy of the text is
    // made.
    std::optional<Out> out(std::in_place);
    if (!convert(text, true, &*out)) return std::nullopt;
    return out;
}

}  // namespace

std::string Utf8FromUtf16(std::u16string_view text) { return Lenient(text, Encode); }
std::optional<std::string> Utf8FromUtf16Strict(std::u16string_view text) { return Strict(text, Encode); }
bool Utf8FromUtf16Strict(std::u16string_view text, std::string* out) { return Encode(text, true, out); }

std::u16string Utf16FromUtf8(std::string_view text) { return Lenient(text, Decode); }
std::optional<std::u16string> Utf16FromUtf8Strict(std::string_view text) { return Strict(text, Decode); }
bool Utf16FromUtf8Strict(std::string_view text, std::u16string* out) { return Decode(text, true, out); }

bool IsValidUtf16(std::u16string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The pair test is the one Encode uses, so this accepts just the texts that the strict
        // conversion accepts, without building any output.
        if (IsHigh(text[i]) && i + 1 < text.size() && IsLow(text[i + 1])) ++i;
        else if (IsHigh(text[i]) || IsLow(text[i])) return false;
    }
    return true;
}

void AppendShown(std::string& out, std::string_view text, bool keepLineEnds)
{
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        // When decoding fails, c stays 0 and would count as a control; the length is what tells a
        // broken byte from a real NUL.
        const std::size_t length = DecodeOne(text, i, &c);
        const bool control = (c < 0x20 && c != '\t' && !(keepLineEnds && c == '\n')) || (c >= 0x7F && c <= 0x9F);
        if (length != 0 && !control) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        // Escaping goes byte by byte, not by code point: U+0085 is stored as C2 85 and shows as
        // \xC2\x85. A broken sequence escapes only its first byte, and the rest is then judged
        // afresh.
        for (const std::size_t end = i + (length == 0 ? 1 : length); i < end; ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        }
    }
}

}  // namespace molvane::core
