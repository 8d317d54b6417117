// The FTP service of InternetConnectW, implemented next to the FTP calls.
#pragma once

#include <string>

#include "internet/session.h"

namespace molvane::internet {

// Connects and logs in; returns the connection handle, or null with the last
// error (and, for a server's refusal, the last reply) set.
HINTERNET FtpConnect(Session& session, const std::u16string& host, INTERNET_PORT port,
                     LPCWSTR user, LPCWSTR password, DWORD flags);

// InternetReadFile on a file opened with MvFtpOpenFileFromW.
BOOL ReadFtpFile(HINTERNET hFile, void* buffer, DWORD want, DWORD* got);

}  // namespace molvane::internet
