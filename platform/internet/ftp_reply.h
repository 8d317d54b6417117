// The FTP server's replies as the control connection's lines make them up,
// and what a step tells its caller when it ends: which reply, under which
// code. Plain text in, plain answers out; the client does the I/O.
//
// A reply is one line "ddd text", or lines from "ddd-text" up to the first
// line that begins with "ddd " (any code, as libcurl reads it); lines in
// between may be anything. Its text is its lines joined by "\n", without the
// final line break, e.g. "550 Failed to open file.".
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace molvane::internet {

struct FtpReply {
    int code = 0;      // the three digits; 0 for a greeting that is no FTP reply
    std::string text;  // lines joined by "\n", no final line break
};

class FtpReplyLog {
public:
    // A reply longer than this is cut: a server cannot make us hold more.
    static constexpr std::size_t kMaxText = 16 * 1024;
    // The few most recent replies of one step are all a failure needs.
    static constexpr std::size_t kKeptReplies = 4;

    // The next line is the greeting of a new control connection.
    void NewConnection();
    // Forgets the replies of the previous step; a greeting still due stays due.
    void Clear();

    // One line, its line break included or not. Returns the code of the
    // reply the line completes, or 0.
    int AddLine(std::string_view line);
    // Bytes as they come off the control connection, cut anywhere: each
    // complete line goes to AddLine. Returns the code of the last reply
    // they complete, or 0.
    int AddBytes(std::string_view bytes);

    // The greeting was no FTP reply: its first line could not begin one. The
    // line is kept as a reply of code 0, so that the caller sees what answered.
    bool NotFtp() const { return m_notFtp; }
    // The latest reply is preliminary (1xx): its final reply is still to come.
    bool FinalDue() const;
    const FtpReply* Last() const { return m_replies.empty() ? nullptr : &m_replies.back(); }
    // The latest reply, not counting the answer to a QUIT (221) that libcurl
    // sends when it drops the connection.
    const FtpReply* LastAnswer() const;
    // The server's refusal that ended the step: LastAnswer(), if a 4xx or 5xx.
    const FtpReply* Refusal() const;

private:
    void Complete(int code);

    std::deque<FtpReply> m_replies;
    std::string m_partial;    // the reply under way
    std::string m_line;       // AddBytes: the line under way
    bool m_inReply = false;   // a "ddd-" line opened a reply that has not ended
    bool m_greeting = false;  // the next reply is a connection's greeting
    bool m_notFtp = false;
};

// How a step ended, as far as the choice of the reply to report goes.
enum class FtpStepEnd {
    Succeeded,
    LocalFailure,     // the local file failed: the server's answer to the abort is no reason
    UnexpectedReply,  // the client could not go on from the server's latest reply
    Failed,           // anything else: the connections, a timeout, a refusal
};

struct FtpStepReport {
    DWORD error = 0;          // the step's error code; 0 when it succeeded
    DWORD responseError = 0;  // ERROR_INTERNET_EXTENDED_ERROR when `text` is the reason
    std::string text;         // the last reply as InternetGetLastResponseInfoW hands it out
};

// The outcome of a step: `failure` is the code it failed with (the local
// file's, or the connection's), unused when it succeeded. A refusal by the
// server, or a reply that the client could not go on from, is
// ERROR_INTERNET_EXTENDED_ERROR with that reply.
FtpStepReport ReportStep(const FtpReplyLog& log, FtpStepEnd end, DWORD failure);

}  // namespace molvane::internet
