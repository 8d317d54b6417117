#include "internet/ftp_reply.h"

#include <algorithm>

#include "platform/wininet.h"

namespace molvane::internet {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Coded(std::string_view line)
{
    return line.size() >= 3 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

// "ddd text" ends a reply, as libcurl reads it; "ddd-", a bare "ddd" and
// anything else do not, so that both of us see the same replies.
bool Final(std::string_view line) { return Coded(line) && line.size() > 3 && line[3] == ' '; }

// What a reply may begin with: "ddd", "ddd text" or "ddd-text".
bool Opening(std::string_view line)
{
    return Coded(line) && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

bool Blank(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; });
}

}  // namespace

void FtpReplyLog::NewConnection()
{
    Clear();
    m_greeting = true;
}

void FtpReplyLog::Clear()
{
    m_replies.clear();
    m_partial.clear();
    m_line.clear();
    m_inReply = false;
    m_notFtp = false;
}

int FtpReplyLog::AddLine(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!m_inReply) {
        if (m_greeting) {
            // Blank lines before a greeting say nothing either way.
            if (Blank(line)) return 0;
            m_greeting = false;
            if (!Opening(line)) {
                m_notFtp = true;
                m_partial.assign(line.substr(0, kMaxText));
                Complete(0);
                return 0;
            }
        } else if (!Coded(line)) {
            // Outside a reply only a coded line starts one; libcurl's own
            // header-like lines (sizes, dates) are not the server's words.
            return 0;
        }
        m_inReply = true;
    }
    if (m_partial.size() < kMaxText) {
        if (!m_partial.empty()) m_partial += '\n';
        m_partial.append(line.substr(0, kMaxText - std::min(kMaxText, m_partial.size())));
    }
    if (!Final(line)) return 0;
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    Complete(code);
    return code;
}

int FtpReplyLog::AddBytes(std::string_view bytes)
{
    int code = 0;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end == std::string_view::npos ? bytes.size() : end + 1);
        bytes.remove_prefix(piece.size());
        // Past the cap (and room for its line break) a line's bytes change nothing.
        const std::size_t room = kMaxText + 2 - std::min(kMaxText + 2, m_line.size());
        m_line.append(piece.substr(0, room));
        if (piece.back() != '\n') break;
        if (const int completed = AddLine(m_line)) code = completed;
        m_line.clear();
    }
    return code;
}

void FtpReplyLog::Complete(int code)
{
    // Only a reply cut at the cap can end in a line break.
    while (!m_partial.empty() && m_partial.back() == '\n') m_partial.pop_back();
    m_replies.push_back(FtpReply{code, std::move(m_partial)});
    if (m_replies.size() > kKeptReplies) m_replies.pop_front();
    m_partial.clear();
    m_inReply = false;
}

bool FtpReplyLog::FinalDue() const
{
    const FtpReply* last = Last();
    return last && last->code >= 100 && last->code < 200;
}

const FtpReply* FtpReplyLog::LastAnswer() const
{
    for (auto it = m_replies.rbegin(); it != m_replies.rend(); ++it) {
        if (it->code != 221) return &*it;
    }
    return nullptr;
}

const FtpReply* FtpReplyLog::Refusal() const
{
    const FtpReply* answer = LastAnswer();
    return answer && answer->code >= 400 && answer->code < 600 ? answer : nullptr;
}

FtpStepReport ReportStep(const FtpReplyLog& log, FtpStepEnd end, DWORD failure)
{
    FtpStepReport report;
    if (const FtpReply* last = log.Last()) report.text = last->text;
    if (end == FtpStepEnd::Succeeded) return report;
    report.error = failure;
    if (end == FtpStepEnd::LocalFailure) return report;
    // A greeting that is no FTP ends the step as a reply the client cannot
    // go on from, and its words tell what answered.
    const FtpReply* answer = log.LastAnswer();
    const bool unusable = end == FtpStepEnd::UnexpectedReply || log.NotFtp();
    if (answer && (log.Refusal() || unusable)) {
        report.error = report.responseError = ERROR_INTERNET_EXTENDED_ERROR;
        report.text = answer->text;
    }
    return report;
}

}  // namespace molvane::internet
