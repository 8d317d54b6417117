// The wire trace: what libcurl sends and receives on every transfer of the
// Internet client (request lines and headers, FTP commands and replies,
// connects, the TLS outcome; never bodies), written as text lines, switched
// on by the environment so that every caller of the platform gets it:
//   MOLVANE_TRACE unset, empty or 0   no trace
//   MOLVANE_TRACE=1 or stderr          standard error
//   MOLVANE_TRACE=PATH (with a /)      appended to that file (made 0600; only
//                                      a regular file of the caller's own,
//                                      see core/trace_file.h)
// Lines start with "* " (libcurl's own account), "> " (sent) or "< "
// (received). Passwords never appear: Authorization and
// Proxy-Authorization values sent, Authentication-Info values received, FTP
// PASS and ACCT arguments and the password of a URL's user part (quoted in
// libcurl's notes, with or without a scheme) are masked, a line cut over
// several of libcurl's reports as a whole;
// control characters are shown escaped, so that server text cannot drive a
// terminal.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace molvane::internet {

class Trace;

// The trace MOLVANE_TRACE asks for, read when a session is opened: null when
// off. False (last error set) for a value of no known form
// (ERROR_INVALID_PARAMETER) or a file that cannot be opened (its own code).
// A trace lives as long as the process, so an easy handle may outlive the
// session that gave it; one file is opened once.
bool TraceFromEnvironment(const Trace** trace);

// Makes easy report to trace; a null trace switches reporting off.
void InstallTrace(CURL* easy, const Trace* trace);

// Traces what a client read or sent by itself, beside libcurl (`type` as
// libcurl's reports: CURLINFO_HEADER_IN for a reply); nothing when off.
void TraceText(const Trace* trace, curl_infotype type, std::string_view data);

// The lines one report of libcurl becomes, masked and escaped, each ending
// in a line feed; empty for what is not traced (bodies, TLS records).
std::string FormatTrace(curl_infotype type, std::string_view data);

}  // namespace molvane::internet
