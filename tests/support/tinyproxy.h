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
#include "loopback.h"
#include "temp_dir.h"

namespace molvane_test {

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
        // Another process may take the picked port first: pick again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreeLoopbackPort();
            WriteConfig(user, password);
            std::ofstream(m_log, std::ios::trunc);
            ::chmod(m_log.c_str(), 0666);
            if (!m_process.Start({kBinary, "-d", "-c", *m_dir / "proxy.conf"}, SIGTERM, *m_dir / "output"))
                return false;
            if (WaitUntilListening(m_process, m_port)) return true;
            m_process.Stop();
        }
        std::fprintf(stderr, "tinyproxy did not start: %s\n", ReadFile(*m_dir / "output").c_str());
        return false;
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
    std::string Log() const { return ReadFile(m_log); }

    // The request lines the proxy received, in order ("GET http://... HTTP/1.0",
    // "CONNECT host:port HTTP/1.1").
    std::vector<std::string> RequestLines() const
    {
        std::vector<std::string> out;
        std::istringstream in(Log());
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

    // Forgets what was logged so far.
    void ClearLog() const { std::ofstream(m_log, std::ios::trunc); }

private:
    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void WriteConfig(const std::string& user, const std::string& password) const
    {
        std::ofstream conf(*m_dir / "proxy.conf", std::ios::trunc);
        conf << "Port " << m_port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
             << "Allow 127.0.0.1\nDisableViaHeader Yes\nLogLevel Connect\n"
             << "LogFile \"" << m_log << "\"\n";
        if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
    }


    std::unique_ptr<TempDir> m_dir;
    std::string m_log;
    ChildProcess m_process;
    int m_port = 0;
};

}  // namespace molvane_test
