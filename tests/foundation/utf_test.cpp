// The one UTF-8/UTF-16 codec: names are converted strictly, shown text
// leniently, and the command line's conversions are the same code.
#include <gtest/gtest.h>

#include <string>

#include "core/utf.h"

namespace {

TEST(Utf, WellFormedTextRoundTrips)
{
    const std::u16string wide = u"h\u00E9llo \u20AC \U0001F600 \uFFFD";
    const std::string utf8 = "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD";
    EXPECT_EQ(molvane::core::Utf8FromUtf16(wide), utf8);
    EXPECT_EQ(molvane::core::Utf8FromUtf16Strict(wide), utf8);
    EXPECT_EQ(molvane::core::Utf16FromUtf8(utf8), wide);
    EXPECT_EQ(molvane::core::Utf16FromUtf8Strict(utf8), wide);
    std::string utf8Out = "old";
    std::u16string wideOut = u"old";
    EXPECT_TRUE(molvane::core::Utf8FromUtf16Strict(wide, &utf8Out));
    EXPECT_TRUE(molvane::core::Utf16FromUtf8Strict(utf8, &wideOut));
    EXPECT_EQ(utf8Out, utf8);
    EXPECT_EQ(wideOut, wide);
    EXPECT_TRUE(molvane::core::IsValidUtf16(wide));
    EXPECT_TRUE(molvane::core::IsValidUtf16(u""));
}

// A lone surrogate is refused where text names something; shown text gets
// U+FFFD in its place, which is what made a name point at another file.
TEST(Utf, LoneSurrogatesAreInvalidNamesAndShownAsReplacement)
{
    const struct {
        const char* what;
        std::u16string text;
        std::string shown;
    } cases[] = {
        {"high at the end", u"a" + std::u16string(1, char16_t(0xD83D)), "a\xEF\xBF\xBD"},
        {"low alone", u"a" + std::u16string(1, char16_t(0xDE00)) + u"b", "a\xEF\xBF\xBD" "b"},
        {"high before a letter", std::u16string(1, char16_t(0xDBFF)) + u"x", "\xEF\xBF\xBDx"},
        {"pair reversed", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs", std::u16string{char16_t(0xD800), char16_t(0xD800), char16_t(0xDC00)},
         "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(molvane::core::Utf8FromUtf16(c.text), c.shown) << c.what;
        EXPECT_EQ(molvane::core::Utf8FromUtf16Strict(c.text), std::nullopt) << c.what;
        std::string out;
        EXPECT_FALSE(molvane::core::Utf8FromUtf16Strict(c.text, &out)) << c.what;
        EXPECT_FALSE(molvane::core::IsValidUtf16(c.text)) << c.what;
    }
}

TEST(Utf, MalformedUtf8IsInvalidStrictlyAndReplacedByteByByte)
{
    const struct {
        std::string bytes;
        std::u16string shown;
    } cases[] = {
        {"\xC3", u"\uFFFD"},                      // cut short
        {"\xE2\x82", u"\uFFFD\uFFFD"},            // cut short, three bytes
        {"\xC0\xAF", u"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
        {"\xFF", u"\uFFFD"},
        {"a\x80", u"a\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(molvane::core::Utf16FromUtf8(c.bytes), c.shown) << testing::PrintToString(c.bytes);
        EXPECT_EQ(molvane::core::Utf16FromUtf8Strict(c.bytes), std::nullopt) << testing::PrintToString(c.bytes);
        std::u16string out;
        EXPECT_FALSE(molvane::core::Utf16FromUtf8Strict(c.bytes, &out)) << testing::PrintToString(c.bytes);
    }
}

// What a terminal is shown: controls, C1 controls and bytes that are not
// UTF-8 as \xNN; line ends kept only when asked.
TEST(Utf, ShownTextEscapesWhatCouldDriveATerminal)
{
    const std::string text = "a\tb\nc\x1b[2J\x07 \xC2\x9B \xC3\xA9 \xFF";
    std::string kept, escaped;
    molvane::core::AppendShown(kept, text, true);
    molvane::core::AppendShown(escaped, text, false);
    EXPECT_EQ(kept, "a\tb\nc\\x1B[2J\\x07 \\xC2\\x9B \xC3\xA9 \\xFF");
    EXPECT_EQ(escaped, "a\tb\\x0Ac\\x1B[2J\\x07 \\xC2\\x9B \xC3\xA9 \\xFF");
}

}  // namespace
