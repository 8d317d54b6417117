// A private tinyproxy (an HTTP proxy: absolute-form requests and CONNECT
// tunnels) on a free port of 127.0.0.1, run in the foreground as a child and
// stopped by Stop() or the destructor.
//
//   molvane_test::Tinyproxy proxy;
//   ASSERT_TRUE(proxy.Start());               // or Start("user", "password") for Basic auth
//   proxy.port(); proxy.Url(); proxy.Log(); proxy.RequestLines();
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_bytes.h"
#include "loopback.h"
#include "temp_dir.h"

namespace molvane_test {

// What every tinyproxy of the tests is told: loopback only, no Via header,
// each request logged to `logFile`, Basic credentials asked for when there
// is a user. No ConnectPort line: CONNECT may reach any port (the test
// servers' are random).
inline std::string TinyproxyConfig(int port, const std::string& logFile, const std::string& user,
                                   const std::string& password)
{
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
                       "Allow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Connect\n"
                       "LogFile \"" + logFile + "\"\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    return conf;
}

// The request lines in the text of a tinyproxy log, in order
// ("GET http://... HTTP/1.0", "CONNECT host:port HTTP/1.1").
inline std::vector<std::string> TinyproxyRequestLines(const std::string& log)
{
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    const std::string mark = "Request (file descriptor ";
    while (std::getline(in, line)) {
        const auto at = line.find(mark);
        if (at == std::string::npos) continue;
        const auto colon = line.find("): ", at);
        if (colon != std::string::npos) out.push_back(line.substr(colon + 3));
    }
    return out;
}

class Tinyproxy {
public:
    static constexpr const char* kBinary = "/usr/bin/tinyproxy";

    Tinyproxy() = default;
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;
    ~Tinyproxy() { Stop(); }

    // Starts the proxy; with a user, it asks for Basic credentials (tinyproxy
    // takes neither blanks nor punctuation in them). False, with the reason
    // on stderr, when it did not start.
    bool Start(const std::string& user = {}, const std::string& password = {})
    {
        if (::access(kBinary, X_OK) != 0) {
            std::fprintf(stderr, "%s is not installed (scripts/packages.txt lists it)\n", kBinary);
            return false;
        }
        m_dir = std::make_unique<TempDir>("molvane-tinyproxy", 0755);
        if (m_dir->path().empty()) return false;
        m_log = *m_dir / "proxy.log";
        m_port = StartOnFreeLoopbackPort(m_process, [&](int port) {
            std::ofstream(*m_dir / "proxy.conf", std::ios::trunc) << TinyproxyConfig(port, m_log, user, password);
            std::ofstream(m_log, std::ios::trunc);
            ::chmod(m_log.c_str(), 0666);
            return m_process.Start({kBinary, "-d", "-c", *m_dir / "proxy.conf"}, SIGTERM, *m_dir / "output");
        });
        if (m_port == 0) std::fprintf(stderr, "tinyproxy did not start: %s\n", ReadAll(*m_dir / "output").c_str());
        return m_port != 0;
    }

    void Stop()
    {
        m_process.Stop();
        m_dir.reset();
    }

    int port() const { return m_port; }
    // The proxy's URL, with credentials when given.
    std::string Url(const std::string& userInfo = {}) const
    {
        return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(m_port);
    }
    std::string Log() const { return ReadAll(m_log); }

    // The request lines the proxy received, in order ("GET http://... HTTP/1.0",
    // "CONNECT host:port HTTP/1.1").
    std::vector<std::string> RequestLines() const { return TinyproxyRequestLines(Log()); }

    // Forgets what was logged so far.
    void ClearLog() const { std::ofstream(m_log, std::ios::trunc); }

private:
    std::unique_ptr<TempDir> m_dir;
    std::string m_log;
    ChildProcess m_process;
    int m_port = 0;
};

}  // namespace molvane_test
