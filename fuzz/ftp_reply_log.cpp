// The FTP reply log in process: any control-connection bytes, fed both as
// the lines libcurl hands over and as raw pieces of changing sizes, must make
// the same replies, within the log's bounds, and every way a step can end
// must report a reply the log holds. The first byte says whether a greeting
// is due and how the step ends; the second sets the size of the pieces.
#include <string>
#include <string_view>

#include "common.h"
#include "internet/ftp_reply.h"
#include "platform/wininet.h"

namespace {

using molvane::internet::FtpReply;
using molvane::internet::FtpReplyLog;
using molvane::internet::FtpStepEnd;
using molvane::internet::FtpStepReport;
using molvane::internet::ReportStep;

bool Same(const FtpReply* a, const FtpReply* b)
{
    if (!a || !b) return a == b;
    return a->code == b->code && a->text == b->text;
}

void CheckReply(const FtpReply* reply)
{
    if (!reply) return;
    fuzz::Check(reply->text.size() <= FtpReplyLog::kMaxText, "reply over the cap");
    fuzz::Check(reply->code >= 0 && reply->code <= 999, "code out of range");
    fuzz::Check(reply->text.empty() || reply->text.back() != '\n', "reply ends in a line break");
    if (reply->code != 0) {
        const std::string& t = reply->text;
        fuzz::Check(t.size() >= 3 && t[0] >= '0' && t[0] <= '9' && t[1] >= '0' && t[1] <= '9' && t[2] >= '0' &&
                        t[2] <= '9',
                    "a coded reply's text does not begin with a code");
    } else {
        fuzz::Check(!reply->text.empty(), "a greeting that is no FTP shows nothing");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const bool greeting = data[0] & 1;
    const auto end = static_cast<FtpStepEnd>((data[0] >> 1) & 3);
    const unsigned seed = data[1];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    FtpReplyLog byLine, byPiece;
    if (greeting) {
        byLine.NewConnection();
        byPiece.NewConnection();
    }
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t nl = bytes.find('\n', at);
        if (nl == std::string_view::npos) break;  // a line counts once it has ended
        byLine.AddLine(bytes.substr(at, nl + 1 - at));
        at = nl + 1;
    }
    for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
        // Pieces from 1 byte to 2 KiB, their sizes changing along the way.
        const std::size_t piece = (std::size_t{1} << (seed % 12)) + i % 3;
        byPiece.AddBytes(bytes.substr(at, piece));
        at += piece;
    }

    fuzz::Check(Same(byLine.Last(), byPiece.Last()), "lines and pieces disagree on the last reply");
    fuzz::Check(Same(byLine.Refusal(), byPiece.Refusal()), "lines and pieces disagree on the refusal");
    fuzz::Check(byLine.FinalDue() == byPiece.FinalDue(), "lines and pieces disagree on a due reply");
    fuzz::Check(byLine.NotFtp() == byPiece.NotFtp(), "lines and pieces disagree on the greeting");
    CheckReply(byLine.Last());
    CheckReply(byLine.LastAnswer());

    const DWORD failure = end == FtpStepEnd::Succeeded ? 0 : ERROR_INTERNET_CONNECTION_RESET;
    const FtpStepReport report = ReportStep(byLine, end, failure);
    fuzz::Check((report.error == 0) == (end == FtpStepEnd::Succeeded), "success and error disagree");
    if (report.responseError != 0) {
        fuzz::Check(report.responseError == ERROR_INTERNET_EXTENDED_ERROR && report.error == report.responseError,
                    "a reason other than the extended error");
        fuzz::Check(byLine.LastAnswer() && report.text == byLine.LastAnswer()->text, "the reason is not the last answer");
    } else {
        fuzz::Check(report.text == (byLine.Last() ? byLine.Last()->text : ""), "the text is not the last reply");
    }
    return 0;
}
