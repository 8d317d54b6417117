// Single commands on an FTP connection's control connection and the
// readers of their replies, shared by the folder calls and the file reader.
#pragma once

#include <string>

#include "internet/ftp_connection.h"
#include "internet/ftp_list.h"
#include "internet/ftp_reply.h"

namespace molvane::internet {

// Sends one command and gives its reply, which the caller judges; FALSE only
// when the step itself failed (the connection, a timeout), with the last
// error set.
BOOL Command(FtpConnection& c, const std::string& command, FtpReply* reply);
// 500, 502 or 504: the server does not know the command.
bool UnknownCommand(const FtpReply* reply);
// "213 20270104100000" (fractions of a second allowed) as a time.
bool MdtmTime(const std::string& text, FtpTime* t);
// 100-nanosecond intervals since 1601 for a calendar time in UTC.
unsigned long long FileTimeOf(const FtpTime& t);
// "213 1234" as a size.
bool SizeOf(const std::string& text, unsigned long long* size);

}  // namespace molvane::internet
