// The HTTP service of InternetConnectW.
#pragma once

#include <string>

#include "internet/session.h"

namespace molvane::internet {

// Records host, port and credentials; the connection itself is made by the
// first send of a request.
HINTERNET HttpConnect(Session& session, const std::u16string& host, INTERNET_PORT port,
                      LPCWSTR user, LPCWSTR password, DWORD flags);

}  // namespace molvane::internet
