// HTTP dates as the platform reads them (InternetTimeToSystemTimeW): the
// three forms servers send, and text that is no date.
#include <gtest/gtest.h>
#include <platform/kernel.h>
#include <platform/wininet.h>

#include <array>

namespace {

// Runs InternetTimeToSystemTimeW over a table of texts and compares seven fields of the SYSTEMTIME
// it fills, or its refusal and error code. Three calls with a null or non-zero argument follow the
// table.
TEST(HttpDates, TheThreeFormsAndNothingElse)
{
    const struct {
        const char16_t* text;
        // Days of the week count from Sunday as 0. The two-digit years 94 and 70 become 1994 and
        // 1970 in the dashed form, while a plain 27 in the first form is refused.
        std::array<int, 7> want;  // year, month, day, hour, minute, second, day of week; year 0: refused
    } cases[] = {
        {u"Sun, 06 Nov 1994 08:49:37 GMT", {1994, 11, 6, 8, 49, 37, 0}},
        {u"Sunday, 06-Nov-94 08:49:37 GMT", {1994, 11, 6, 8, 49, 37, 0}},
        {u"Sun Nov  6 08:49:37 1994", {1994, 11, 6, 8, 49, 37, 0}},
        {u"Mon, 04 Jan 2027 10:00:00 GMT", {2027, 1, 4, 10, 0, 0, 1}},
        {u"Thursday, 01-Jan-70 00:00:00 GMT", {1970, 1, 1, 0, 0, 0, 4}},
        {u"Wed, 29 Feb 2028 23:59:60 GMT", {2028, 2, 29, 23, 59, 60, 2}},
        {u"Mon, 04 Jan 2027 10:00:00 UTC", {0}},
        {u"Mon, 04 Foo 2027 10:00:00 GMT", {0}},
        {u"Mon, 32 Jan 2027 10:00:00 GMT", {0}},
        {u"Mon, 04 Jan 2027 24:00:00 GMT", {0}},
        {u"Mon, 04 Jan 27 10:00:00 GMT", {0}},
        {u"2027-01-04T10:00:00Z", {0}},
        {u"", {0}},
        {u"Mon, 04 Jan 2027 10:00:00 GMT\u00e9", {0}},
    };
    for (const auto& c : cases) {
        // The label is the text's length, 29 for the first row, so rows of equal length share it.
        SCOPED_TRACE(std::u16string(c.text).size());
        SYSTEMTIME t{};
        const BOOL ok = InternetTimeToSystemTimeW(c.text, &t, 0);
        if (c.want[0] == 0) {
            EXPECT_FALSE(ok);
            // Read straight after the call, before another platform call can replace the code.
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ((std::array<int, 7>{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wDayOfWeek}),
                  c.want);
    }
    SYSTEMTIME t{};
    EXPECT_FALSE(InternetTimeToSystemTimeW(nullptr, &t, 0));
    EXPECT_FALSE(InternetTimeToSystemTimeW(u"Sun, 06 Nov 1994 08:49:37 GMT", nullptr, 0));
    // Good text and a good pointer, so only the last argument can cause the refusal.
    EXPECT_FALSE(InternetTimeToSystemTimeW(u"Sun, 06 Nov 1994 08:49:37 GMT", &t, 1));
}

}  // namespace
