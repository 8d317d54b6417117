// The prologue shared by the transfer operations: URL splitting, the
// Internet session and connection, and the HTTP request conventions.
#pragma once

#include <string>

#include "events.h"
#include "operations.h"

struct SplitUrl {
    std::u16string host;
    std::u16string path;  // from the first character of the path to the end of the URL
    INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
    INTERNET_PORT port = 0;
};

// Splits a transfer URL (host and path); throws the parse message.
SplitUrl SplitTransferUrl(BSTR url);

// Splits a URL for its host name only (the password operations).
std::u16string SplitHostName(BSTR url);

// Opens the session, raises cnvConnecting, connects as an HTTP service to the
// split's port, raises cnvSendingRequest (to the listeners of the object
// whose events these are).
void OpenHttpConnection(CProxy_IConveyorEvents& events, const SplitUrl& split, BSTR userName,
                        BSTR password, OperationHandles& h);

// The URL's path with one leading separator removed: the rest is relative to
// the login folder, and "//" names an absolute path on the server.
std::u16string FtpRemotePath(const std::u16string& path);

// Opens the session, raises cnvConnecting, connects and logs in as a
// passive FTP service to `port`, raises cnvSendingRequest.
void OpenFtpConnection(CProxy_IConveyorEvents& events, const std::u16string& host, INTERNET_PORT port,
                       BSTR userName, BSTR password, OperationHandles& h);

// Opens the request with the verb, flags (INTERNET_FLAG_SECURE added for
// https) and HTTP version; throws the open message.
void OpenRequest(const SplitUrl& split, const WCHAR* verb, DWORD httpFlags, const WCHAR* version,
                 OperationHandles& h);

// Sends the open request once without headers or body and returns the
// status code; throws the send or status-query message.
int SendRequest(OperationHandles& h);

// OpenRequest with "HTTP/1.0", then SendRequest.
int OpenAndSendRequest(const SplitUrl& split, const WCHAR* verb, DWORD httpFlags,
                       OperationHandles& h);

// The HTTP status of a sent request; throws the status-query message.
int QueryStatusCode(HINTERNET hRequest);

// Closes request, connection and session after a successful operation.
void CloseInternetHandles(OperationHandles& h);
