// The pieces of molvane that decide what a person reads: the result-code
// table against the platform header and the progress bar's line (its text
// conversions are the platform's codec, tested with it).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "progress.h"
#include "result_text.h"

using namespace molvane_cli;

namespace {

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
    const std::regex hr(R"(#define\s+([A-Z_]+)\s+MV_HR\((0x[0-9A-Fa-f]+)\))");
    const std::regex win32(R"(#define\s+(ERROR_[A-Z_]+)\s+([0-9]+)u)");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), hr); it != std::sregex_iterator(); ++it)
        results[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2], nullptr, 16));
    for (auto it = std::sregex_iterator(header.begin(), header.end(), win32); it != std::sregex_iterator(); ++it)
        errors[(*it)[1]] = static_cast<std::uint32_t>(std::stoul((*it)[2]));
    ASSERT_GT(results.size(), 30u);
    ASSERT_GT(errors.size(), 30u);

    auto check = [](const std::map<std::string, std::uint32_t>& defined, std::span<const CodeText> table) {
        std::map<std::string, std::uint32_t> listed;
        for (const auto& e : table) {
            EXPECT_TRUE(listed.emplace(e.name, e.code).second) << "listed twice: " << e.name;
            EXPECT_NE(std::string(e.meaning), "") << e.name;
        }
        for (const auto& [name, code] : defined) {
            auto it = listed.find(name);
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
    const struct {
        std::string text, shown;
    } cases[] = {
        {"550 gone\n\tsee log", "550 gone\n\tsee log"},
        {"550 \x1b]0;owned\x07\x1b[2Jgone", "550 \\x1b]0;owned\\x07\\x1b[2Jgone"},
        {"over\rwrite", "over\\x0dwrite"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xC2\x9B" "2J \xC2\x85 kept: \xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC",
         "c1 \\u009b2J \\u0085 kept: \xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextForStderr(c.text, true), c.shown) << testing::PrintToString(c.text);
        EXPECT_EQ(TextForStderr(c.text, false), c.text) << testing::PrintToString(c.text);
    }
}

TEST(Progress, EventLineIsTheThreeValuesAsReceived)
{
    EXPECT_EQ(EventLine(3, 1048576, 10240), "OnProgress 3 1048576 10240");
    EXPECT_EQ(EventLine(3, -2147483647 - 1, -1), "OnProgress 3 -2147483648 -1");
}

TEST(Progress, BarLines)
{
    const struct {
        std::uint64_t total, soFar;
        double seconds;
        bool done;
        int width;
        const char* line;
    } cases[] = {
        // Known total: bar, percentage, bytes, rate and time left.
        {1048576, 262144, 1.0, false, 120,
         "[##########------------------------------]  25%  256.0 KiB / 1.0 MiB  256.0 KiB/s  0:03 left"},
        // Unknown total: bytes and rate only.
        {0, 5000, 2.0, false, 80, "4.9 KiB  2.4 KiB/s"},
        // Too early for a rate.
        {2048, 1024, 0.05, false, 80, "[####################--------------------]  50%  1.0 KiB / 2.0 KiB"},
        {2048, 2048, 2.0, true, 120,
         "[########################################] 100%  2.0 KiB / 2.0 KiB  1.0 KiB/s  done in 0:02"},
        // The bar shrinks to the room left; a narrow terminal drops it and
        // cuts the figures.
        {2048, 1024, 1.0, false, 70, "[###########-----------]  50%  1.0 KiB / 2.0 KiB  1.0 KiB/s  0:01 left"},
        {2048, 1024, 1.0, false, 40, " 50%  1.0 KiB / 2.0 KiB  1.0 KiB/s  0:01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatBar(c.total, c.soFar, c.seconds, c.done, c.width), c.line);
    EXPECT_EQ(FormatDuration(3725), "1:02:05");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
}

}  // namespace
