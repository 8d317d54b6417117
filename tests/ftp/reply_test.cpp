// The FTP reply log alone: lines in, replies out, and the reply and code a
// step reports. Each case is fed as libcurl hands lines over, and again as
// raw bytes cut into pieces of every size, which must give the same replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/wininet.h>

#include "internet/ftp_reply.h"

using molvane::internet::FtpReply;
using molvane::internet::FtpReplyLog;
using molvane::internet::FtpStepEnd;

namespace {

// Feeds server lines to an FtpReplyLog and checks which replies it makes of them, whether one is a
// refusal, whether a final reply is still due and whether the other side speaks FTP. Two tests
// share the table kLogCases through Start and Expect: one hands over lines with AddLine, the other
// hands over the joined bytes in pieces with AddBytes. NewConnection has to come before the lines
// of a greeting, as text without a code counts against the server only there. The last two tests
// cover what outlives a step and how ReportStep picks the error and text.
constexpr int kNone = -1;

struct LogCase {
    const char* name;
    bool greeting;  // the lines open a new connection
    std::vector<std::string> lines;
    // Zero differs from kNone: there is a last reply, but its text is a greeting that is not FTP
    // and so has no code.
    int lastCode;  // kNone: no reply
    std::string lastText;
    // Kept apart from lastText because a later reply may follow the refusal: after "550 no" and
    // "221 bye" the last reply is 221 and the refusal is still "550 no".
    std::string refusal;  // empty: none
    // True when the last reply is a preliminary one, such as "150 here", which promises another.
    bool finalDue;
    // Stays true once set on a connection: a "220 too late" after an SSH greeting becomes the last
    // reply but does not take the verdict back.
    bool notFtp;
};

// Has to stay longer than kMaxText, or the cases that expect a cut would test none. It also has to
// stand above kLogCases, which reads it while being initialized in order of definition.
const std::string kLong(20000, 'x');

// A reply ends at a line with a code and a space. Its lines are joined by "\n" without their own
// line breaks, so "200-a" and "250 b" give code 250 and text "200-a\n250 b". A bare "150" neither
// ends a reply nor gets lost: it becomes the first line of the next one.
const LogCase kLogCases[] = {
    {"one line", false, {"550 Failed to open file.\r\n"}, 550, "550 Failed to open file.", "550 Failed to open file.",
     false, false},
    {"multi-line, any middle line", false, {"552-Quota exceeded\r\n", "  1 Kb used\r\n", "552 try again\r\n"}, 552,
     "552-Quota exceeded\n  1 Kb used\n552 try again", "552-Quota exceeded\n  1 Kb used\n552 try again", false, false},
    {"a bare code ends nothing", false, {"150\r\n", "226 ok\r\n"}, 226, "150\n226 ok", "", false, false},
    {"any code ends a multi-line reply", false, {"200-a\r\n", "250 b\r\n"}, 250, "200-a\n250 b", "", false, false},
    {"a coded line inside continues it", false, {"211-a\r\n", "211-b\r\n", "211 c\r\n"}, 211, "211-a\n211-b\n211 c",
     "", false, false},
    {"libcurl's own lines are no reply", false, {"213 5\r\n", "Content-Length: 5\r\n", "Accept-ranges: bytes\r\n"},
     213, "213 5", "", false, false},
    {"the answer to QUIT hides no refusal", false, {"550 no\r\n", "221 bye\r\n"}, 221, "221 bye", "550 no", false,
     false},
    {"a success then QUIT is no refusal", false, {"226 ok\r\n", "221 bye\r\n"}, 221, "221 bye", "", false, false},
    {"preliminary: the final reply is due", false, {"229 (|||5000|)\r\n", "150 here\r\n"}, 150, "150 here", "", true,
     false},
    {"an unfinished reply is no reply", false, {"226-almost\r\n"}, kNone, "", "", false, false},
    {"line breaks of any kind", false, {"500 a\n", "501 b\r\r\n", "502 c"}, 502, "502 c", "502 c", false, false},
    {"a long reply is cut", false, {"500-" + kLong + "\r\n", "500 end\r\n"}, 500,
     ("500-" + kLong).substr(0, FtpReplyLog::kMaxText), ("500-" + kLong).substr(0, FtpReplyLog::kMaxText), false,
     false},
    {"greeting", true, {"220 ready\r\n"}, 220, "220 ready", "", false, false},
    {"greeting over lines", true, {"220-Welcome\r\n", "to the server\r\n", "220 ready\r\n"}, 220,
     "220-Welcome\nto the server\n220 ready", "", false, false},
    {"blank lines before a greeting", true, {"\r\n", "  \r\n", "220 ready\r\n"}, 220, "220 ready", "", false, false},
    {"greeting with a code of no FTP", true, {"999 hello\r\n"}, 999, "999 hello", "", false, false},
    {"greeting refused", true, {"421 Too many connections\r\n"}, 421, "421 Too many connections",
     "421 Too many connections", false, false},
    {"greeting of another protocol", true, {"SSH-2.0-OpenSSH_9.2\r\n", "220 too late\r\n"}, 220, "220 too late", "",
     false, true},
    {"greeting of HTTP", true, {"HTTP/1.1 400 Bad Request\r\n"}, 0, "HTTP/1.1 400 Bad Request", "", false, true},
    {"greeting with digits run on", true, {"220hello\r\n"}, 0, "220hello", "", false, true},
    {"greeting of another protocol, cut", true, {kLong + "\r\n"}, 0, kLong.substr(0, FtpReplyLog::kMaxText), "", false,
     true},
    {"no greeting due: other text is ignored", false, {"SSH-2.0-OpenSSH_9.2\r\n"}, kNone, "", "", false, false},
};

void Expect(const FtpReplyLog& log, const LogCase& c)
{
    const FtpReply* last = log.Last();
    if (c.lastCode == kNone) {
        EXPECT_EQ(last, nullptr);
    } else {
        // Stops Expect before the null pointer is used; the remaining checks of this case are then
        // left out.
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->code, c.lastCode);
        EXPECT_EQ(last->text, c.lastText);
    }
    const FtpReply* refusal = log.Refusal();
    // A null refusal is turned into an empty string, the table's sign for none.
    EXPECT_EQ(refusal ? refusal->text : "", c.refusal);
    EXPECT_EQ(log.FinalDue(), c.finalDue);
    EXPECT_EQ(log.NotFtp(), c.notFtp);
}

// Gives each run a fresh log, since replies and greeting state would otherwise carry over from the
// run before.
FtpReplyLog Start(const LogCase& c)
{
    FtpReplyLog log;
    if (c.greeting) log.NewConnection();
    return log;
}

TEST(FtpReplyLog, LinesMakeReplies)
{
    for (const auto& c : kLogCases) {
        SCOPED_TRACE(c.name);
        FtpReplyLog log = Start(c);
        int completed = 0;
        for (const auto& line : c.lines) {
            // A zero return leaves completed as it was, so it ends up with the code of the latest
            // finished reply: 550 and then 221 leaves 221.
            if (const int code = log.AddLine(line)) completed = code;
        }
        Expect(log, c);
        // AddLine tells the code of the reply a line completes.
        if (c.lastCode > 0) {
            // Codes of zero and kNone are left out, because a zero from AddLine cannot be told
            // from a line that completes nothing.
            EXPECT_EQ(completed, c.lastCode);
        }
    }
}

TEST(FtpReplyLog, BytesCutAnywhereMakeTheSameReplies)
{
    for (const auto& c : kLogCases) {
        std::string bytes;
        for (const auto& line : c.lines) bytes += line;
        // The last line counts once its line break has come.
        if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
        // Pieces of one byte part every "\r" from its "\n", and the full length hands over all
        // lines at once.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            FtpReplyLog log = Start(c);
            // substr stops at the end of the data, so the last piece may be shorter. The 17 bytes
            // of "550 no\r\n221 bye\r\n" go in as 7, 7 and 3, and the first cut falls between "\r"
            // and "\n"; the log has to carry the unfinished line over to the next call.
            for (std::size_t at = 0; at < bytes.size(); at += piece) log.AddBytes(std::string_view(bytes).substr(at, piece));
            Expect(log, c);
        }
    }
}

TEST(FtpReplyLog, KeepsTheLatestRepliesAndClearsPerStep)
{
    FtpReplyLog log;
    log.NewConnection();
    log.AddLine("220 hi\r\n");
    // Clear drops the replies but not the fact that the greeting has come. Otherwise the SSH line
    // below would be taken for a bad greeting.
    log.Clear();
    // Once the greeting has come, other text stays out, cleared or not.
    log.AddLine("SSH-2.0-x\r\n");
    EXPECT_FALSE(log.NotFtp());
    EXPECT_EQ(log.Last(), nullptr);
    // Sends the codes 210 to 219 in order; however many replies the log keeps, the newest has to
    // be among them.
    for (int i = 0; i < 10; ++i) log.AddLine("2" + std::to_string(10 + i) + " reply\r\n");
    ASSERT_NE(log.Last(), nullptr);
    EXPECT_EQ(log.Last()->code, 219);
    // A new connection mid-reply starts over with its greeting.
    log.AddLine("250-half\r\n");
    // Without the fresh start, "220 again" would end the open reply, as any code followed by a
    // space does, and the text would be "250-half\n220 again".
    log.NewConnection();
    log.AddLine("220 again\r\n");
    EXPECT_EQ(log.Last()->text, "220 again");
}

TEST(FtpReplyLog, TheStepReportsTheReasonAndItsCode)
{
    struct Case {
        const char* name;
        bool greeting;
        std::vector<std::string> lines;
        FtpStepEnd end;
        // What the caller passes to ReportStep as its own error; it is the reported error only
        // where the log offers no better reason.
        DWORD failure;
        // responseError is set when a reply is itself the reason. With an UnexpectedReply end and
        // an empty log, error is still kExtended but responseError is 0.
        DWORD error, responseError;
        // The refusal if that is the reason, otherwise the last reply, even after a success or a
        // timeout; empty when nothing was answered.
        std::string text;
    };
    const DWORD kExtended = ERROR_INTERNET_EXTENDED_ERROR;
    // The cases fix which reason wins. A refusal replaces the connection error it came with, and a
    // greeting that is not FTP replaces even a cancelled operation. A local failure keeps its own
    // code: 112 stays 112 although the server answered 426.
    const Case cases[] = {
        {"success", false, {"150 go\r\n", "226 ok\r\n"}, FtpStepEnd::Succeeded, 0, 0, 0, "226 ok"},
        {"refusal", false, {"550 no\r\n"}, FtpStepEnd::Failed, ERROR_INTERNET_CONNECTION_ABORTED, kExtended,
         kExtended, "550 no"},
        {"refusal before QUIT", false, {"552-full\r\n", "552 quota\r\n", "221 bye\r\n"}, FtpStepEnd::Failed,
         ERROR_INTERNET_CONNECTION_RESET, kExtended, kExtended, "552-full\n552 quota"},
        {"a reset with no reply", false, {"150 go\r\n"}, FtpStepEnd::Failed, ERROR_INTERNET_CONNECTION_RESET,
         ERROR_INTERNET_CONNECTION_RESET, 0, "150 go"},
        {"nothing answered", false, {}, FtpStepEnd::Failed, ERROR_INTERNET_CANNOT_CONNECT,
         ERROR_INTERNET_CANNOT_CONNECT, 0, ""},
        {"the local file failed", false, {"150 go\r\n", "426 aborted\r\n"}, FtpStepEnd::LocalFailure, 112, 112, 0,
         "426 aborted"},
        {"a reply the client cannot go on from", true, {"999 hello\r\n"}, FtpStepEnd::UnexpectedReply, kExtended,
         kExtended, kExtended, "999 hello"},
        {"a positive reply out of place", true, {"200 hello\r\n"}, FtpStepEnd::UnexpectedReply, kExtended, kExtended,
         kExtended, "200 hello"},
        {"no FTP, whatever the failure", true, {"SSH-2.0-OpenSSH_9.2\r\n"}, FtpStepEnd::Failed,
         ERROR_INTERNET_OPERATION_CANCELLED, kExtended, kExtended, "SSH-2.0-OpenSSH_9.2"},
        {"unexpected, with nothing to show", false, {}, FtpStepEnd::UnexpectedReply, kExtended, kExtended, 0, ""},
        {"a timeout after a preliminary reply", false, {"150 go\r\n"}, FtpStepEnd::Failed, ERROR_INTERNET_TIMEOUT,
         ERROR_INTERNET_TIMEOUT, 0, "150 go"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpReplyLog log;
        if (c.greeting) log.NewConnection();
        for (const auto& line : c.lines) log.AddLine(line);
        const molvane::internet::FtpStepReport report = molvane::internet::ReportStep(log, c.end, c.failure);
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.responseError, c.responseError);
        EXPECT_EQ(report.text, c.text);
    }
}

}  // namespace
