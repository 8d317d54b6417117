// A session made by InternetOpenW, and the settings it hands to every
// connection made from it.
#pragma once

#include <string>
#include <utility>

#include "internet/handles.h"
#include "internet/proxy.h"

namespace molvane::internet {

class Trace;

// Settings a session hands to every connection made from it. The timeouts
// default to the platform's (60 s to connect, 30 s without data on a
// response) and can be changed through MOLVANE_INTERNET_CONNECT_TIMEOUT_MS
// and MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS (whole milliseconds, 1 to
// 2147483647), read when the session is opened; a value of another form
// makes the open fail with ERROR_INVALID_PARAMETER rather than pass unseen.
struct Settings {
    std::string agent;        // UTF-8 user-agent
    long connectTimeoutMs = 60000;
    long receiveTimeoutMs = 30000;
    std::string caFile;       // from SSL_CERT_FILE, empty when unset
    std::string caPath;       // from SSL_CERT_DIR, empty when unset
    ProxyEnvironment proxies; // none for a session opened for direct access
    const Trace* trace = nullptr;  // from MOLVANE_TRACE (internet/trace.h)
};

class Session : public Handle {
public:
    explicit Session(Settings s)
        : Handle(HandleKind::Session, std::make_shared<CancelSignal>()), settings(std::move(s))
    {
    }
    Settings settings;
};

}  // namespace molvane::internet
