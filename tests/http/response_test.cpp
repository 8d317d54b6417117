// The response-header reader on its own: tables of header lines as libcurl
// hands them over, and raw bytes as a connection delivers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internet/http_response.h"

using molvane::internet::HttpResponse;
using Fault = HttpResponse::Fault;
using Length = HttpResponse::Length;

namespace {

HttpResponse Read(const std::vector<std::string>& lines)
{
    HttpResponse r;
    for (const auto& line : lines)
        if (!r.AddLine(line)) break;
    return r;
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kEnd = "\r\n";

TEST(HttpResponse, StatusHeadersAndInterimAnswersFromLines)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int status;
        std::size_t headers;
        bool complete;
        Fault fault;
        std::size_t interim;
    } cases[] = {
        {"plain", {kOk, "Server: x\r\n", "Content-Length: 2\r\n", kEnd}, 200, 2, true, Fault::None, 0},
        {"bare LF line ends", {"HTTP/1.0 404 Not Found\n", "A: 1\n", "\n"}, 404, 1, true, Fault::None, 0},
        {"no reason phrase", {"HTTP/1.0 204\r\n", kEnd}, 204, 0, true, Fault::None, 0},
        {"blanks before the code", {"HTTP/1.1   301 Moved\r\n", kEnd}, 301, 0, true, Fault::None, 0},
        {"not ended yet", {kOk, "A: 1\r\n"}, 0, 1, false, Fault::None, 0},
        {"nothing yet", {}, 0, 0, false, Fault::None, 0},
        {"100 then the answer", {"HTTP/1.1 100 Continue\r\n", kEnd, kOk, "A: 1\r\n", kEnd}, 200, 1, true,
         Fault::None, 1},
        {"103 hints are not the answer's headers",
         {"HTTP/1.1 103 Early Hints\r\n", "Link: </s.css>\r\n", kEnd, kOk, kEnd}, 200, 0, true, Fault::None, 1},
        {"interim answers only", {"HTTP/1.1 100 Continue\r\n", kEnd, "HTTP/1.1 102 Processing\r\n", kEnd}, 0, 0,
         false, Fault::None, 2},
        {"an interim answer cut short", {"HTTP/1.1 100 Continue\r\n"}, 0, 0, false, Fault::None, 0},
        {"interim lengths count for nothing",
         {"HTTP/1.1 100 Continue\r\n", "Content-Length: 5\r\n", "Content-Length: 3\r\n", kEnd, kOk, kEnd}, 200, 0,
         true, Fault::None, 1},
        {"101 that nothing asked for", {"HTTP/1.1 101 Switching Protocols\r\n", kEnd, kOk, kEnd}, 0, 0, false,
         Fault::UnrequestedSwitch, 0},
        {"two-digit status", {"HTTP/1.0 20 OK\r\n", kEnd}, 0, 0, false, Fault::NotHttp, 0},
        {"four-digit status", {"HTTP/1.0 2000 OK\r\n", kEnd}, 0, 0, false, Fault::NotHttp, 0},
        {"status below 100", {"HTTP/1.0 099 Odd\r\n", kEnd}, 0, 0, false, Fault::NotHttp, 0},
        {"digits run into the reason", {"HTTP/1.0 200OK\r\n", kEnd}, 0, 0, false, Fault::NotHttp, 0},
        {"no version", {"HTTP/ 200 OK\r\n", kEnd}, 0, 0, false, Fault::NotHttp, 0},
        {"no HTTP at all", {"SSH-2.0-OpenSSH_9.2\r\n"}, 0, 0, false, Fault::NotHttp, 0},
        {"no status line after an interim answer", {"HTTP/1.1 100 Continue\r\n", kEnd, "A: 1\r\n"}, 0, 0, false,
         Fault::NotHttp, 1},
        {"a line without a name is passed over", {kOk, "no colon here\r\n", ": no name\r\n", "A: 1\r\n", kEnd},
         200, 1, true, Fault::None, 0},
        {"a folded line joins its header", {kOk, "A: one\r\n", " two\r\n", "\tthree\r\n", kEnd}, 200, 1, true,
         Fault::None, 0},
        {"trailers after the answer", {kOk, "Transfer-Encoding: chunked\r\n", kEnd, "Trailer-Sum: 1\r\n", kEnd},
         200, 1, true, Fault::None, 0},
        {"a new answer after a challenge", {"HTTP/1.1 401 No\r\n", "A: 1\r\n", "B: 2\r\n", kEnd, kOk, "C: 3\r\n", kEnd},
         200, 1, true, Fault::None, 0},
    };
    for (const auto& c : cases) {
        const HttpResponse r = Read(c.lines);
        EXPECT_EQ(r.status(), c.status) << c.name;
        EXPECT_EQ(r.headers().size(), c.headers) << c.name;
        EXPECT_EQ(r.complete(), c.complete) << c.name;
        EXPECT_EQ(r.fault(), c.fault) << c.name;
        EXPECT_EQ(r.interimAnswers(), c.interim) << c.name;
    }
}

TEST(HttpResponse, ContentLengthIsANumberNoNumberOrAConflict)
{
    struct Case {
        std::vector<std::string> values;
        Length length;
        unsigned long long contentLength;
        Fault fault;
    } cases[] = {
        {{}, Length::Absent, 0, Fault::None},
        {{"5"}, Length::Known, 5, Fault::None},
        {{" 0 "}, Length::Known, 0, Fault::None},
        {{"9999999999999999999"}, Length::Known, 9999999999999999999ull, Fault::None},
        {{"abc"}, Length::Unusable, 0, Fault::None},
        {{""}, Length::Unusable, 0, Fault::None},
        {{"-5"}, Length::Unusable, 0, Fault::None},
        {{"+5"}, Length::Unusable, 0, Fault::None},
        {{"12abc"}, Length::Unusable, 0, Fault::None},
        {{"0x10"}, Length::Unusable, 0, Fault::None},
        {{"99999999999999999999"}, Length::Unusable, 0, Fault::None},
        {{"5,"}, Length::Unusable, 0, Fault::None},
        {{"5, 5"}, Length::Known, 5, Fault::None},
        {{"5", "5"}, Length::Known, 5, Fault::None},
        {{"5", "05"}, Length::Known, 5, Fault::None},
        {{"abc", "abc"}, Length::Unusable, 0, Fault::None},
        {{"5, 3"}, Length::Absent, 0, Fault::ConflictingLength},
        {{"5", "3"}, Length::Absent, 0, Fault::ConflictingLength},
        {{"5", "5", "3"}, Length::Absent, 0, Fault::ConflictingLength},
        {{"5", "abc"}, Length::Absent, 0, Fault::ConflictingLength},
        {{"abc", "5"}, Length::Absent, 0, Fault::ConflictingLength},
        {{"abc", "xyz"}, Length::Absent, 0, Fault::ConflictingLength},
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines{kOk};
        std::string name;
        for (const auto& v : c.values) {
            lines.push_back("content-LENGTH: " + v + "\r\n");
            name += "[" + v + "]";
        }
        lines.push_back(kEnd);
        const HttpResponse r = Read(lines);
        EXPECT_EQ(r.fault(), c.fault) << name;
        EXPECT_EQ(r.complete(), c.fault == Fault::None) << name;
        if (r.invalid()) continue;
        EXPECT_EQ(r.length(), c.length) << name;
        EXPECT_EQ(r.contentLength(), c.contentLength) << name;
    }
}

TEST(HttpResponse, QueriesByNameAndIndexAndTheRawBlock)
{
    const HttpResponse r = Read({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", kEnd, "HTTP/1.1 200  Fine  day\r\n",
                                 "Set-Cookie:a=1\r\n", "X-Other:   spaced out \t\r\n", "set-cookie: b=2\r\n",
                                 "Folded: one\r\n", "  two\r\n", kEnd});
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(r.reason(), " Fine  day");
    ASSERT_NE(r.Find("SET-COOKIE", 0), nullptr);
    EXPECT_EQ(r.Find("SET-COOKIE", 0)->value, "a=1");
    ASSERT_NE(r.Find("Set-Cookie", 1), nullptr);
    EXPECT_EQ(r.Find("Set-Cookie", 1)->value, "b=2");
    EXPECT_EQ(r.Find("Set-Cookie", 2), nullptr);
    EXPECT_EQ(r.Find("X-Interim"), nullptr);
    EXPECT_EQ(r.Find("X-Other")->value, "spaced out");
    EXPECT_EQ(r.Find("Folded")->value, "one two");
    EXPECT_EQ(r.RawBlock(), "HTTP/1.1 200  Fine  day\r\nSet-Cookie: a=1\r\nX-Other: spaced out\r\n"
                            "set-cookie: b=2\r\nFolded: one two\r\n\r\n");
    EXPECT_EQ(Read({"HTTP/1.0 204\r\n", kEnd}).reason(), "");
}

TEST(HttpResponse, AHeaderBlockBeyondTheCapIsRefused)
{
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    HttpResponse many;
    ASSERT_TRUE(many.AddLine(kOk));
    std::size_t taken = kOk.size();
    while (taken + line.size() <= HttpResponse::kMaxHeaderBytes) {
        ASSERT_TRUE(many.AddLine(line));
        taken += line.size();
    }
    EXPECT_FALSE(many.AddLine(line));
    EXPECT_EQ(many.fault(), Fault::TooLarge);
    EXPECT_FALSE(many.AddLine(kEnd));

    // Interim answers count towards the same cap.
    HttpResponse interim;
    const std::string hundred = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string flood;
    while (flood.size() <= HttpResponse::kMaxHeaderBytes) flood += hundred;
    EXPECT_LT(interim.AddBytes(flood), flood.size());
    EXPECT_EQ(interim.fault(), Fault::TooLarge);

    // One endless line is refused once it passes the cap, not held whole.
    HttpResponse endless;
    endless.AddBytes(kOk + "X-Big: ");
    const std::string mib(1 << 20, 'a');
    EXPECT_LT(endless.AddBytes(mib), mib.size());
    EXPECT_EQ(endless.fault(), Fault::TooLarge);
}

TEST(HttpResponse, RawBytesInAnyPiecesReadAsTheirLines)
{
    const std::string head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 4\n"
                             "A: 1\r\n B\r\n\r\n";
    const std::string all = head + "body";
    HttpResponse whole;
    EXPECT_EQ(whole.AddBytes(all), head.size());
    ASSERT_TRUE(whole.complete());
    EXPECT_EQ(whole.contentLength(), 4u);
    EXPECT_EQ(whole.Find("A")->value, "1 B");
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        HttpResponse pieces;
        const std::size_t first = pieces.AddBytes(std::string_view(all).substr(0, cut));
        const std::size_t second = pieces.AddBytes(std::string_view(all).substr(first));
        EXPECT_EQ(first + second, head.size()) << cut;
        EXPECT_EQ(pieces.RawBlock(), whole.RawBlock()) << cut;
        EXPECT_EQ(pieces.interimAnswers(), 1u) << cut;
    }
}

}  // namespace
