// The pieces of molvane that decide what a person reads or what it does:
// the result-code table against the platform header, the progress bar, the
// command line, what is retried, the names it suggests (its text conversions
// are the platform's codec, tested with it).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "failures.h"
#include "local_file.h"
#include "members.h"
#include "options.h"
#include "progress.h"
#include "result_text.h"
#include "retry.h"

using namespace molvane_cli;

namespace {

// A file that cannot be opened is not reported: the stream yields nothing and the result is an
// empty string, so the caller has to check for empty before it draws any conclusion from the text.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every result code and error code that the platform header defines has a
// name and a meaning in molvane's table, with the header's value.
TEST(ResultText, TablesCoverEveryCodeOfThePlatformHeader)
{
    const std::string header = ReadFile(MOLVANE_SOURCE_DIR "/platform/include/platform/types.h");
    ASSERT_FALSE(header.empty());
    std::map<std::string, std::uint32_t> results, errors;
    // Both patterns accept only capitals and underscores in a name, so a define with a digit in
    // its name is not collected. An error code must also carry the u suffix after its decimal
    // value.
    const std::regex hr(R"(#define\s+([A-Z_]+)\s+MV_HR\((0x[0-9A-Fa-f]+)\))");
    const std::regex win32(R"(#define\s+(ERROR_[A-Z_]+)\s+([0-9]+)u)");
    // Failure codes have the top bit set, so 0x80004005 would not fit a signed int; stoul reads
    // them unsigned, and base 16 accepts the 0x prefix.
    for (auto it = std::sregex_iterator(header.begin(), header.end(), hr); it != std::sregex_iterator(); ++it)
        results[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
    for (auto it = std::sregex_iterator(header.begin(), header.end(), win32); it != std::sregex_iterator(); ++it)
        errors[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2]));
    // If the header's layout changed and a pattern stopped matching, the map would be empty and
    // the comparison below would pass without comparing anything. These floors make that case
    // fail.
    ASSERT_GT(results.size(), 30u);
    ASSERT_GT(errors.size(), 30u);

    // The comparison runs one way: each name found in the header must be in the table with the
    // same value, while a table entry the header lacks is tolerated. Entries are keyed by name, so
    // two names may share a code.
    auto check = [](const std::map<std::string, std::uint32_t>& defined, std::span<const CodeText> table) {
        std::map<std::string, std::uint32_t> listed;
        for (const auto& e : table) {
            // emplace returns false when the name is already there and keeps the first entry, so a
            // second row with the same name fails here even if its code agrees.
            EXPECT_TRUE(listed.emplace(e.name, e.code).second) << "listed twice: " << e.name;
            EXPECT_NE(std::string(e.meaning), "") << e.name;
        }
        for (const auto& [name, code] : defined) {
            auto it = listed.find(name);
            // Reports the name and goes on, so that one run lists all the missing entries and the
            // end iterator is not dereferenced below.
            if (it == listed.end()) {
                ADD_FAILURE() << name << " has no entry";
                continue;
            }
            EXPECT_EQ(it->second, code) << name;
        }
    };
    check(results, ResultCodeTable());
    check(errors, ErrorCodeTable());
}

TEST(ResultText, Describe)
{
    // The rows go through the fallbacks in turn. A result with its own name shows name and
    // meaning. One that wraps a system error shows the error from its low 16 bits: 0x7E is 126,
    // which has a name, while 0x1092 is 4242, which has none and is shown as a number. Anything
    // else is the bare hexadecimal value.
    const struct {
        HRESULT hr;
        const char* text;
    } cases[] = {
        {E_FAIL, "0x80004005 E_FAIL (unspecified failure)"},
        {REGDB_E_WRITEREGDB, "0x80040151 REGDB_E_WRITEREGDB (the registry could not be written)"},
        {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND),
         "0x8007007E (ERROR_MOD_NOT_FOUND: the module was not found)"},
        {HRESULT_FROM_WIN32(4242), "0x80071092 (error 4242)"},
        {MV_HR(0x8123ABCD), "0x8123ABCD"},
    };
    for (const auto& c : cases) EXPECT_EQ(DescribeResult(c.hr), c.text);
}

// On a terminal, control characters other than line end and tab are shown
// escaped; elsewhere the text is written exactly.
TEST(ResultText, TextForStderrEscapesControlsOnATerminalOnly)
{
    // The strings are std::string because one holds a zero byte and needs its length, 8, given
    // explicitly. U+0080 to U+009F are controls too and take two bytes in UTF-8, C2 80 to C2 9F,
    // so both bytes are escaped, while C2 A0 just above that range stays. The literal is split
    // after \x9B because a hex escape would otherwise swallow the 2 that follows.
    const struct {
        std::string text, shown;
    } cases[] = {
        {"550 gone\n\tsee log", "550 gone\n\tsee log"},
        {"550 \x1b]0;owned\x07\x1b[2Jgone", "550 \\x1B]0;owned\\x07\\x1B[2Jgone"},
        {"over\rwrite", "over\\x0Dwrite"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7F"},
        {"c1 \xC2\x9B" "2J \xC2\x85 kept: \xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC",
         "c1 \\xC2\\x9B2J \\xC2\\x85 kept: \xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC"},
        {"not UTF-8: \xFF\xC3", "not UTF-8: \\xFF\\xC3"},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the input in the failure message, so a failing case does not send
        // its control characters to the terminal of whoever runs the tests.
        EXPECT_EQ(TextForStderr(c.text, true), c.shown) << testing::PrintToString(c.text);
        EXPECT_EQ(TextForStderr(c.text, false), c.text) << testing::PrintToString(c.text);
    }
}

TEST(Progress, EventLineIsTheThreeValuesAsReceived)
{
    EXPECT_EQ(EventLine(3, 1048576, 10240), "OnProgress 3 1048576 10240");
    // The event values are signed 32-bit numbers and are printed without being widened or
    // corrected, so the lowest one comes out negative. It is spelled as a subtraction because
    // 2147483648 is not itself an int.
    EXPECT_EQ(EventLine(3, -2147483647 - 1, -1), "OnProgress 3 -2147483648 -1");
}

TEST(Progress, BarLines)
{
    // Time left is the missing bytes divided by the given rate: 786432 / 262144 gives 3 seconds in
    // the first row, and 786432 / 786432 gives 1 in the second. A negative rate means not known
    // yet and drops both figures. In the done row 2048 bytes in 2 seconds give 1.0 KiB/s, and the
    // 99999 passed in is ignored. At width 70 the figures take 46 columns, which leaves 24 for the
    // bar with its brackets; at 40 the text is cut to exactly 40.
    const struct {
        std::uint64_t total, soFar;
        double rate, seconds;
        bool done;
        int width;
        const char* line;
    } cases[] = {
        // Known total: bar, percentage, bytes, rate and time left.
        {1048576, 262144, 262144, 1.0, false, 120,
         "[##########------------------------------]  25%  256.0 KiB / 1.0 MiB  256.0 KiB/s  0:03 left"},
        // The rate shown is the one given (the current one), not the average.
        {1048576, 262144, 786432, 1.0, false, 120,
         "[##########------------------------------]  25%  256.0 KiB / 1.0 MiB  768.0 KiB/s  0:01 left"},
        // Unknown total: bytes and rate only.
        {0, 5000, 2500, 2.0, false, 80, "4.9 KiB  2.4 KiB/s"},
        // No rate yet.
        {2048, 1024, -1, 0.05, false, 80, "[####################--------------------]  50%  1.0 KiB / 2.0 KiB"},
        // The final line gives the average over the whole transfer.
        {2048, 2048, 99999, 2.0, true, 120,
         "[########################################] 100%  2.0 KiB / 2.0 KiB  1.0 KiB/s  done in 0:02"},
        // Past 4 GiB.
        {5ull << 30, 9ull << 29, 1ull << 30, 4.5, false, 120,
         "[####################################----]  90%  4.5 GiB / 5.0 GiB  1.0 GiB/s  0:01 left"},
        // The bar shrinks to the room left; a narrow terminal drops it and
        // cuts the figures.
        {2048, 1024, 1024, 1.0, false, 70, "[###########-----------]  50%  1.0 KiB / 2.0 KiB  1.0 KiB/s  0:01 left"},
        {2048, 1024, 1024, 1.0, false, 40, " 50%  1.0 KiB / 2.0 KiB  1.0 KiB/s  0:01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatBar(c.total, c.soFar, c.rate, c.seconds, c.done, c.width), c.line);
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds; the hours part appears here though shorter
    // times above show minutes and seconds alone. 1023 is the last count before the unit changes
    // to KiB.
    EXPECT_EQ(FormatDuration(3725), "1:02:05");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
}

// The 32-bit figures of the events, read back past 4 GiB.
TEST(Progress, CountsAndTotalsPastFourGiB)
{
    constexpr std::uint64_t kGiB = 1ull << 30;
    // Reduces a true count to what an event can carry, the low 32 bits read as signed: 5 GiB
    // becomes 1 GiB, and 3 GiB becomes minus 1 GiB.
    auto low = [](std::uint64_t v) { return static_cast<LONG>(static_cast<std::uint32_t>(v)); };
    // One object is used for the whole run because it has to remember the previous count: a low
    // part smaller than the last one is the sign that the 32 bits wrapped. That works as long as
    // consecutive counts are less than 4 GiB apart.
    ByteCount count;
    std::uint64_t last = 0;
    // Steps far below 4 GiB, as the events come (every 10 KiB), up to 9 GiB.
    for (std::uint64_t v = 0; v <= 9 * kGiB; v += 1 << 20) {
        last = count.Update(low(v));
        // Stops at the first wrong count, since each later one builds on it and would fail as
        // well.
        ASSERT_EQ(last, v);
    }
    EXPECT_EQ(last, 9 * kGiB);

    // Unlike the count, the total is widened without memory, from its low 32 bits and the bytes so
    // far. The expected value is the smallest one with those low bits that is not below the count.
    // For 9 GiB the low part is 1 GiB; with just over 8 GiB done, 1 and 5 are too small, so the
    // answer is 9.
    const struct {
        std::uint64_t total, soFar, widened;
    } totals[] = {
        {0, 5 * kGiB, 0},                  // unknown stays unknown
        {3 * kGiB, 1 * kGiB, 3 * kGiB},    // below 4 GiB as it is
        {5 * kGiB, kGiB / 2, 1 * kGiB},    // a 5 GiB total looks like 1 GiB at first...
        {5 * kGiB, 2 * kGiB, 5 * kGiB},    // ...and is right once the count passes that
        {5 * kGiB, 5 * kGiB, 5 * kGiB},
        {9 * kGiB, 8 * kGiB + 1, 9 * kGiB},
    };
    for (const auto& t : totals)
        EXPECT_EQ(WidenTotal(low(t.total), t.soFar), t.widened) << t.total << " " << t.soFar;
}

TEST(Progress, RateIsTheRecentOne)
{
    RateMeter meter;
    // A negative rate means that none can be given yet, the same sign FormatBar takes for leaving
    // out the rate and the time left. With no samples there is nothing to measure.
    EXPECT_LT(meter.Rate(), 0);
    meter.Add(0.0, 0);
    meter.Add(0.1, 1000);
    EXPECT_LT(meter.Rate(), 0) << "too short a time to say";
    // 1 MB/s for ten seconds, then 10 MB/s: after three seconds more the
    // rate shown is the new one, not the average.
    for (int i = 1; i <= 100; ++i) meter.Add(i * 0.1, static_cast<std::uint64_t>(i) * 100000);
    // Time and count go on from where the first loop ended, 10 seconds and 10000000 bytes, so
    // neither runs backwards.
    for (int i = 1; i <= 30; ++i) meter.Add(10.0 + i * 0.1, 10000000 + static_cast<std::uint64_t>(i) * 1000000);
    // The average over all 13 seconds would be 40000000 / 13, about 3.1 MB/s, far outside the
    // tolerance of 0.5 MB/s. Samples from the slow stretch must therefore no longer count after
    // three seconds.
    EXPECT_NEAR(meter.Rate(), 10e6, 0.5e6);
}

// Runs a bar against a temporary file and returns the bytes it wrote. The feed supplies the events
// and Finish is called here, so a feed must not call it itself. Without a temporary file the
// result is a readable text that matches no expected output.
std::string Drawn(bool escapes, std::uint64_t knownTotal, const std::function<void(ProgressBar&)>& feed)
{
    std::FILE* out = std::tmpfile();
    if (!out) return "(no tmpfile)";
    {
        ProgressBar bar(out, escapes, knownTotal);
        feed(bar);
        bar.Finish();
    }
    // A stream open for both directions must be repositioned between writing and reading. The bar
    // has already gone out of scope here, so nothing more can be written behind the reader.
    std::rewind(out);
    std::string text;
    // fgetc returns an int so that EOF differs from a 0xFF byte; stored in a char, the two could
    // not be told apart.
    for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(out);
    return text;
}

// What the bar writes: escape codes only for a terminal that takes them;
// a dumb one gets what a longer line left overwritten with spaces.
TEST(Progress, DumbTerminalGetsNoEscapes)
{
    // The argument is a terminal type as the TERM variable holds it. Null is what getenv returns
    // for an unset variable, and it counts as a terminal without escapes.
    EXPECT_FALSE(TerminalTakesEscapes(nullptr));
    EXPECT_FALSE(TerminalTakesEscapes(""));
    EXPECT_FALSE(TerminalTakesEscapes("dumb"));
    EXPECT_TRUE(TerminalTakesEscapes("xterm-256color"));
    // These states draw plain words without rate or time, so the output does not depend on how
    // fast the test runs and can be compared byte for byte.
    auto feed = [](ProgressBar& bar) {
        bar.OnProgress(cnvConnecting, 0, 0);
        bar.OnProgress(cnvSendingRequest, 0, 0);
        bar.OnProgress(cnvComplete, 0, 0);
    };
    // Each drawing starts with a carriage return to go back over the line, and the sequence after
    // the text erases what is left of the older one. The line end comes once, although cnvComplete
    // is followed by Finish.
    EXPECT_EQ(Drawn(true, 0, feed), "\rconnecting\x1b[K\rsending request\x1b[K\rdone\x1b[K\n");
    // "sending request" has 15 characters and "done" has 4, so 11 spaces are needed to cover the
    // rest. "connecting" is shorter than its successor and needs no padding.
    EXPECT_EQ(Drawn(false, 0, feed), "\rconnecting\rsending request\rdone           \n");
}

// An upload of 6 GiB: the events say 2 GiB of total, and their count wraps
// at 4 GiB; the bar shows the local file's size and the true count.
TEST(Progress, UploadPastFourGiBShowsItsTrueSize)
{
    constexpr std::uint64_t kSize = 6ull << 30;
    // 6 GiB modulo 4 GiB is 2 GiB, which as a signed 32-bit value is -2147483648. The bar
    // therefore receives a negative total with each event.
    const auto total32 = static_cast<LONG>(static_cast<std::uint32_t>(kSize));
    const std::string text = Drawn(false, kSize, [&](ProgressBar& bar) {
        bar.OnProgress(cnvTransferring, total32, 0);
        for (std::uint64_t v = 10240; v < kSize; v += 10240)
            bar.OnProgress(cnvTransferring, total32, static_cast<LONG>(static_cast<std::uint32_t>(v)));
        // 6 GiB is not a multiple of 10240, so the loop ends 6144 bytes short. This event carries
        // the last step, with the count again reduced to its low 32 bits.
        bar.OnProgress(cnvComplete, total32, total32);
    });
    // Each redraw begins with a carriage return, so what follows the last one is the final state
    // of the line. Earlier drawings would show lower percentages.
    const std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_TRUE(last.starts_with("[####")) << last;
    // The comparison ends after the sizes because the average rate and the duration that follow
    // depend on the machine running the test.
    EXPECT_NE(last.find("#] 100%  6.0 GiB / 6.0 GiB  "), std::string::npos) << last;
    // 2.0 GiB of 2.0 GiB is what a bar would reach if it trusted the events' total instead of the
    // size it was given.
    EXPECT_EQ(text.find("2.0 GiB / 2.0 GiB"), std::string::npos);
}

TEST(Options, CommandLines)
{
    // The error text is compared in each row, method and arguments only where the result is Run. A
    // value may follow as the next word or after an equals sign, and the next word is taken even
    // if it starts with a dash, which is why -1 is reported as a bad number and not as an unknown
    // option. The limit of 2147483 seconds comes from milliseconds in 32 signed bits: 2147483000
    // fits, 2147484000 does not.
    const struct {
        std::vector<std::string> words;
        Parsed parsed;
        std::string method;
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--events", "Delete", "u"}, Parsed::Run, "Delete", {"u"}, ""},
        // Options after METHOD, between the arguments, and -- to end them.
        {{"Delete", "--events", "u", "-q"}, Parsed::Run, "Delete", {"u"}, ""},
        {{"Delete", "--", "--events", "-"}, Parsed::Run, "Delete", {"--events", "-"}, ""},
        {{"--", "-odd-method"}, Parsed::Run, "-odd-method", {}, ""},
        // - alone is an argument (standard input).
        {{"StorePassword", "u", "-", "-"}, Parsed::Run, "StorePassword", {"u", "-", "-"}, ""},
        {{"-vq", "Delete"}, Parsed::Run, "Delete", {}, ""},
        {{"Delete", "--help"}, Parsed::Help, "", {}, ""},
        {{"-h"}, Parsed::Help, "", {}, ""},
        {{"--version", "Delete"}, Parsed::Version, "", {}, ""},
        {{"--retry=3", "--retry-delay", "0.25", "--timeout", "1.5", "Delete"}, Parsed::Run, "Delete", {}, ""},
        {{}, Parsed::Usage, "", {}, "no method given"},
        {{"--events", "--"}, Parsed::Usage, "", {}, "no method given"},
        {{"-x", "Delete"}, Parsed::Usage, "", {}, "unknown option -x"},
        {{"--bogus=1", "Delete"}, Parsed::Usage, "", {}, "unknown option --bogus"},
        {{"--fail=yes", "Delete"}, Parsed::Usage, "", {}, "--fail takes no value"},
        {{"Delete", "--retry"}, Parsed::Usage, "", {}, "--retry needs a number N"},
        {{"--retry", "-1", "Delete"}, Parsed::Usage, "", {}, "--retry takes a whole number from 0 to 1000, not '-1'"},
        {{"--retry", "1001", "Delete"}, Parsed::Usage, "", {}, "--retry takes a whole number from 0 to 1000, not '1001'"},
        {{"--retry-delay", "1e3", "Delete"}, Parsed::Usage, "", {},
         "--retry-delay takes seconds from 0 to 3600 (such as 2 or 0.5), not '1e3'"},
        {{"--timeout", "0", "Delete"}, Parsed::Usage, "", {},
         "--timeout takes seconds above 0, at most 2147483 (such as 10 or 0.5), not '0'"},
        {{"--connect-timeout=", "Delete"}, Parsed::Usage, "", {},
         "--connect-timeout takes seconds above 0, at most 2147483 (such as 10 or 0.5), not ''"},
        {{"--connect-timeout", "2147484", "Delete"}, Parsed::Usage, "", {},
         "--connect-timeout takes seconds above 0, at most 2147483 (such as 10 or 0.5), not '2147484'"},
        {{"--progid", "", "Delete"}, Parsed::Usage, "", {}, "--progid needs a PROGID"},
    };
    for (const auto& c : cases) {
        // A fresh object for each row, so that no method, argument or error text is carried over
        // from the row before.
        Options opt;
        std::string error;
        EXPECT_EQ(ParseCommandLine(c.words, opt, error), c.parsed) << testing::PrintToString(c.words);
        EXPECT_EQ(error, c.error) << testing::PrintToString(c.words);
        if (c.parsed == Parsed::Run) {
            EXPECT_EQ(opt.method, c.method);
            EXPECT_EQ(opt.args, c.args);
        }
    }
    // The second half checks that values land in the right fields, with the options behind the
    // method and both ways of writing a value mixed.
    Options opt;
    std::string error;
    ASSERT_EQ(ParseCommandLine({"Delete", "--retry", "3", "--retry-delay=0.25", "--timeout", "1.5",
                                "--connect-timeout=2", "--fail", "-v", "--quiet", "--events",
                                "--stored-password", "--progid=X.Y"},
                               opt, error),
              Parsed::Run);
    EXPECT_EQ(opt.retries, 3);
    EXPECT_EQ(opt.retryDelayMs, 250);
    // --timeout sets the receive timeout and leaves the connect timeout to its own option; the two
    // different values, 1500 and 2000, would show a swap.
    EXPECT_EQ(opt.receiveTimeoutMs, 1500);
    EXPECT_EQ(opt.connectTimeoutMs, 2000);
    EXPECT_TRUE(opt.fail && opt.verbose && opt.quiet && opt.events && opt.storedPassword);
    EXPECT_EQ(opt.progid, "X.Y");
}

TEST(Options, Numbers)
{
    // Fractions below a millisecond are rounded up: 0.0001 seconds is 0.1 ms and becomes 1, and
    // 1.0009 becomes 1001. A positive time thus never turns into 0. Text that is no plain decimal
    // number gives nullopt, which is distinct from a valid 0; signs, exponents and leading spaces
    // are refused.
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } seconds[] = {
        {"2", 2000}, {"0.5", 500}, {".25", 250}, {"3.", 3000}, {"0.0001", 1}, {"1.0009", 1001},
        {"0", 0}, {"", std::nullopt}, {".", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
        {"1e3", std::nullopt}, {" 1", std::nullopt}, {"1.2.3", std::nullopt}, {"99999999999", std::nullopt},
    };
    for (const auto& c : seconds) EXPECT_EQ(ParseSeconds(c.text), c.ms) << c.text;
    // This check is for whole milliseconds, from 1 to the largest signed 32-bit value. The entire
    // text must be digits, so a trailing space is enough to refuse it.
    for (const char* good : {"1", "30000", "2147483647"}) EXPECT_TRUE(ValidTimeoutMs(good)) << good;
    for (const char* bad : {"0", "abc", "-5", "2147483648", "1.5", "10 ", ""})
        EXPECT_FALSE(ValidTimeoutMs(bad)) << bad;
}

TEST(Retry, TransientFailures)
{
    // The expected text is the reason shown to the user. A code may come as a name or as digits,
    // so 12007 is recognised here, unlike the digits 12029 in the failure table. The extended FTP
    // error says nothing by itself; the reply on the second line decides, and 421 is retried while
    // 550 is not.
    const struct {
        const char* description;
        const char* reason;  // null: not retried
    } cases[] = {
        {"HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT",
         "connection refused (ERROR_INTERNET_CANNOT_CONNECT)"},
        {"InternetReadFile failed: error code ERROR_INTERNET_CONNECTION_RESET",
         "connection reset (ERROR_INTERNET_CONNECTION_RESET)"},
        {"HttpSendRequest failed: error code ERROR_INTERNET_TIMEOUT", "timed out (ERROR_INTERNET_TIMEOUT)"},
        {"HttpSendRequest failed: error code 12007", "name not resolved (ERROR_INTERNET_NAME_NOT_RESOLVED)"},
        {"FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n421 Timeout.",
         "the FTP server answered 421 (try again later)"},
        {"FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 Failed to open file.", nullptr},
        {"Failed to open local file '/x' : error code ERROR_PATH_NOT_FOUND", nullptr},
        {"HttpSendRequest failed: error code ERROR_INTERNET_SEC_INVALID_CERT", nullptr},
        // Only the first line names the code: server text below it does not count.
        {"FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n530 error code ERROR_INTERNET_TIMEOUT",
         nullptr},
        {"The url parameter must be specified.", nullptr},
    };
    for (const auto& c : cases) {
        const auto reason = TransientFailure(c.description);
        if (c.reason) {
            EXPECT_EQ(reason, std::string(c.reason)) << c.description;
        } else {
            EXPECT_EQ(reason, std::nullopt) << c.description;
        }
    }
    EXPECT_TRUE(TransientStatus(503));
    EXPECT_FALSE(TransientStatus(404));
    // The second argument is the number of the retry, counted from 1, and the delay doubles with
    // each: 250, 500, 1000. The fortieth would be astronomically long, so it stops at 600000 ms,
    // ten minutes. A base of 0 stays 0.
    EXPECT_EQ(RetryDelayMs(250, 1), 250);
    EXPECT_EQ(RetryDelayMs(250, 3), 1000);
    EXPECT_EQ(RetryDelayMs(1000, 40), 600000);
    EXPECT_EQ(RetryDelayMs(0, 5), 0);
    EXPECT_EQ(FormatDelay(1000), "1 s");
    EXPECT_EQ(FormatDelay(250), "0.25 s");
    EXPECT_EQ(FormatDelay(1500), "1.5 s");
}

// Which kind a failed call's text is: the step, the code (as a name, or as
// digits where the component has no name for it), the FTP reply, the method.
TEST(Failures, KindsOfTexts)
{
    struct Case {
        const char* method;
        const char* text;
        int status;  // 0: no row
    };
    // The same error can mean different things by step and method: a reset is 56 while reading and
    // 55 while writing, and a local path that is not found is 23 for a download but 26 for an
    // upload. The lower-case downloadfile shows that the method is matched without regard to case.
    const Case cases[] = {
        {"Delete", "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT", 7},
        {"DownloadFile", "HttpSendRequest failed: error code ERROR_INTERNET_NAME_NOT_RESOLVED", 6},
        {"DownloadFile", "InternetReadFile failed: error code ERROR_INTERNET_TIMEOUT", 28},
        {"DownloadFile", "InternetReadFile failed: error code ERROR_INTERNET_CONNECTION_RESET", 56},
        {"UploadFile", "InternetWriteFile failed: error code ERROR_INTERNET_CONNECTION_RESET", 55},
        {"DownloadFile", "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_CA", 60},
        {"DownloadFile", "WriteFile failed: error code 112", 23},
        {"DownloadFile", "WriteFile failed: error code 109", 23},
        {"downloadfile", "Failed to open local file '/a/b' : error code ERROR_PATH_NOT_FOUND", 23},
        {"UploadFile", "Failed to open local file '/a/b' : error code ERROR_PATH_NOT_FOUND", 26},
        {"FTPGetFile", "FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 No such file.", 78},
        {"FTPPutFile", "FtpPutFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n553 Could not create.", 9},
        {"FTPGetFile", "Failed to connect to FTP server: error code ERROR_INTERNET_EXTENDED_ERROR\n530 Login "
                       "incorrect.", 67},
        {"StorePassword", "Failed to open LSA policy: error code ERROR_ACCESS_DENIED", 1},
        // The digits of a code with a name of its own are not that code.
        {"Delete", "HttpSendRequest failed: error code 12029", 0},
        {"FTPGetFile", "FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n226 Fine.", 0},
        {"RetrievePassword", "No password stored for hostname 'h', user 'u'.", 0},
        {"DownloadFile", "The url and localPathname parameters must both be specified.", 0},
    };
    for (const auto& c : cases) {
        // A null row means that the text belongs to no known kind, which the table above writes as
        // 0.
        const FailureRow* row = ClassifyFailure(c.method, c.text);
        EXPECT_EQ(row ? row->status : 0, c.status) << c.method << ": " << c.text;
    }
}

TEST(Failures, WhatWasTried)
{
    struct Case {
        const char* method;
        const char* url;
        std::vector<std::pair<const char*, const char*>> env;
        const char* tried;
    };
    // User name and password are left out of the host and of the proxy. http_proxy does not apply
    // to an https URL, while all_proxy does. Entries in no_proxy may have spaces after the comma,
    // and one with a leading dot covers the hosts below that domain.
    const Case cases[] = {
        {"DownloadFile", "https://example.test/a", {}, "tried example.test:443"},
        {"DownloadFile", "http://u:pw@[::1]:8080/a?b", {}, "tried [::1]:8080"},
        // FTP connects to 21 whatever the URL says.
        {"FTPGetFile", "ftp://example.test:2121/a", {}, "tried example.test:21"},
        {"Delete", "http://example.test/a", {{"http_proxy", "http://bob:pw@proxy.test:3128"}},
         "tried example.test:80 through the proxy http://proxy.test:3128"},
        {"Delete", "https://example.test/a", {{"http_proxy", "http://p:1"}}, "tried example.test:443"},
        {"Delete", "https://example.test/a", {{"all_proxy", "socks5://p:1"}},
         "tried example.test:443 through the proxy socks5://p:1"},
        {"Delete", "http://www.example.test/a", {{"http_proxy", "http://p:1"}, {"no_proxy", "x.test, .example.test"}},
         "tried www.example.test:80"},
        {"Delete", "not a url", {}, "tried the URL's host"},
    };
    const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY", "ftp_proxy"};
    for (const auto& c : cases) {
        // Proxy settings of the machine running the tests, or of the previous row, would change
        // the text, so all of these are cleared before the row's own are set. A variable that a
        // new row uses must be in this list as well.
        for (const char* n : names) ::unsetenv(n);
        for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
        EXPECT_EQ(FillHint("{tried}", AttemptFor(c.method, c.url)), c.tried) << c.url;
    }
    // The environment belongs to the whole process, so the last row's values are removed before
    // other tests run. Values that were set before this test are not put back.
    for (const char* n : names) ::unsetenv(n);
}

TEST(LocalFile, RemoteNameStaysInTheCurrentFolder)
{
    // Query and fragment are cut off before the last slash is looked for; otherwise ?x=/y#z/w
    // would yield w. A dot or two dots give an empty name, meaning the URL offers none, because
    // they would name a folder. Percent escapes are not decoded, so %2e%2e remains an ordinary
    // file name.
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a/b.txt", "b.txt"},  {"http://h/b.txt?x=/y#z/w", "b.txt"}, {"ftp://u:p@h/d/f", "f"},
        {"http://h/a/", ""},            {"http://h/..", ""},                   {"http://h/a/.", ""},
        {"http://h", ""},               {"http://h?x=/a.txt", ""},             {"http://h/%2e%2e", "%2e%2e"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(RemoteName(url), name) << url;
}

TEST(Retry, RetryAfterValues)
{
    // The clock is passed in, so dates can be checked against a fixed moment. A date ten seconds
    // later gives 10000 ms and one already past gives 0. Large values stop at the same ten minutes
    // as RetryDelayMs, and unreadable ones give nullopt rather than a delay of 0.
    const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(RetryAfterMs("5", now), 5000);
    EXPECT_EQ(RetryAfterMs(" 0 ", now), 0);
    EXPECT_EQ(RetryAfterMs("99999999999", now), 600000);
    EXPECT_EQ(RetryAfterMs("Sun, 06 Nov 1994 08:49:47 GMT", now), 10000);
    EXPECT_EQ(RetryAfterMs("Sun, 06 Nov 1994 08:49:00 GMT", now), 0);
    EXPECT_EQ(RetryAfterMs("-1", now), std::nullopt);
    EXPECT_EQ(RetryAfterMs("soon", now), std::nullopt);
    EXPECT_EQ(RetryAfterMs("", now), std::nullopt);
}

TEST(Members, NearestNames)
{
    const std::vector<std::string> names = {"DownloadFile", "UploadFile", "Delete", "CreateFolder",
                                            "FTPGetFile", "FTPPutFile", "FTPDeleteFile",
                                            "StorePassword", "RetrievePassword"};
    // Case is ignored, and several results come in the order expected here, which the comparison
    // checks. A part of a name is enough when nothing is close in spelling: "password" finds both
    // methods that contain it. "Delet" is one letter from Delete, so FTPDeleteFile is not offered.
    const struct {
        const char* typed;
        std::vector<std::string> nearest;
    } cases[] = {
        {"DownlodFile", {"DownloadFile"}},
        {"downloadfiel", {"DownloadFile"}},
        {"Delet", {"Delete"}},  // a near name hides those that merely contain it
        {"FTPGetFil", {"FTPGetFile", "FTPPutFile"}},
        {"Download", {"DownloadFile"}},
        {"password", {"StorePassword", "RetrievePassword"}},
        {"Frobnicate", {}},
        {"x", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NearestNames(c.typed, names), c.nearest) << c.typed;
    // With no suggestion the text is empty, so a caller can append it to a message without testing
    // first.
    EXPECT_EQ(DidYouMean({}), "");
    EXPECT_EQ(DidYouMean({"A"}), "; did you mean A?");
    EXPECT_EQ(DidYouMean({"A", "B", "C"}), "; did you mean A, B or C?");
    // The number after the names says how many parameters are required; those beyond it are put in
    // brackets.
    EXPECT_EQ(UsageLine({"DownloadFile", {"url", "localPathname", "userName", "password"}, 2}),
              "DownloadFile url localPathname [userName] [password]");
}

}  // namespace
