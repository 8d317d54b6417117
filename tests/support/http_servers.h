// Test servers for HTTP: the private Apache httpd with WebDAV and TLS
// (tests/servers/http/apache.py) and the scripted server for odd answers
// (tests/servers/http/scripted.py). Both listen on 127.0.0.1 only, on ports
// the system picks, and are stopped by Stop() or the destructor.
//
//   molvane_test::Apache apache;
//   ASSERT_TRUE(apache.Start());            // apache.http(), apache.https(), apache.ca() ...
//   molvane_test::ScriptedHttp scripted;
//   ASSERT_TRUE(scripted.Start());          // scripted.port(), scripted.Requests()
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "file_bytes.h"
#include "temp_dir.h"

namespace molvane_test {

// Tests talk to their loopback servers directly, whatever proxy the
// environment names.
inline void UnsetProxies()
{
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        ::unsetenv(v);
}

inline std::string HttpServersDir()
{
    const char* src = std::getenv("MOLVANE_SOURCE_DIR");
#ifdef MOLVANE_SOURCE_DIR
    if (!src) src = MOLVANE_SOURCE_DIR;
#endif
    return std::string(src ? src : ".") + "/tests/servers/http";
}

class Apache {
public:
    Apache() = default;
    Apache(const Apache&) = delete;
    Apache& operator=(const Apache&) = delete;
    ~Apache() { Stop(); }

    // Starts Apache in a fresh directory; false (with the reason on stderr) when it cannot.
    bool Start()
    {
        m_dir = MakeTempDir("molvane-apache");
        if (m_dir.empty()) return false;
        const std::string cmd = "/usr/bin/python3 " + HttpServersDir() + "/apache.py start --dir " + m_dir;
        FILE* out = ::popen(cmd.c_str(), "r");
        if (!out) return false;
        char line[1024];
        while (std::fgets(line, sizeof line, out)) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            const auto eq = s.find('=');
            if (eq != std::string::npos) m_values[s.substr(0, eq)] = s.substr(eq + 1);
        }
        const int rc = ::pclose(out);
        m_started = true;
        WatchForAbruptEnd();
        return rc == 0 && m_values.count("http");
    }

    void Stop()
    {
        if (!m_started) return;
        m_started = false;
        if (m_watcher > 0) {
            // Tell the watcher the server is stopped here, then reap it.
            (void)!::write(m_watchPipe, "x", 1);
            ::close(m_watchPipe);
            int status = 0;
            ::waitpid(m_watcher, &status, 0);
            m_watcher = -1;
        }
        const std::string cmd = "/usr/bin/python3 " + HttpServersDir() + "/apache.py stop --dir " + m_dir;
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "apache stop failed\n");
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    int port(const std::string& key) const
    {
        auto it = m_values.find(key);
        return it == m_values.end() ? 0 : std::stoi(it->second);
    }
    int http() const { return port("http"); }
    int https() const { return port("https"); }
    std::string value(const std::string& key) const
    {
        auto it = m_values.find(key);
        return it == m_values.end() ? std::string() : it->second;
    }
    std::string ca() const { return value("ca"); }
    std::string docroot() const { return value("docroot"); }
    // Puts a file into the document root (`rel` starts with "/"), readable
    // by the server and, under root, its own so that WebDAV may replace or
    // delete it. False when a step failed.
    bool Publish(const std::string& rel, const std::string& data) const
    {
        const std::string path = docroot() + rel;
        WriteAll(path, data);
        bool ok = ::chmod(path.c_str(), 0644) == 0;
        if (::geteuid() == 0) ok = ::chown(path.c_str(), 33, 33) == 0 && ok;
        return ok;
    }
    std::string dir() const { return m_dir; }
    static constexpr const char* kUser = "alice";
    static constexpr const char* kPassword = "wonderland";

private:
    // Apache runs as a daemon, so it would outlive a test process that dies
    // (a crash, a timeout): a small watcher stops it when this process goes
    // away without calling Stop().
    void WatchForAbruptEnd()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        const std::string script = HttpServersDir() + "/apache.py";
        const std::string command = "/usr/bin/python3 '" + script + "' stop --dir '" + m_dir +
                                    "' >/dev/null 2>&1; rm -rf '" + m_dir + "'";
        m_watcher = ::fork();
        if (m_watcher == 0) {
            ::close(fds[1]);
            char c;
            const ssize_t n = ::read(fds[0], &c, 1);
            if (n == 1) ::_exit(0);  // stopped by its owner
            ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[0]);
        if (m_watcher < 0) {
            ::close(fds[1]);
            return;
        }
        m_watchPipe = fds[1];
    }

    std::string m_dir;
    bool m_started = false;
    std::map<std::string, std::string> m_values;
    pid_t m_watcher = -1;
    int m_watchPipe = -1;
};

// The client side of a program against the test servers: it trusts their
// CA and never uses a proxy. Timeouts stay the platform's defaults; a test
// about stalls sets a short one itself (receive_timeout.h).
inline void TalkToTestServers(const Apache& apache)
{
    ::setenv("SSL_CERT_FILE", apache.ca().c_str(), 1);
    ::unsetenv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS");
    UnsetProxies();
}

// One request as the scripted server saw it.
struct RecordedRequest {
    std::string line;
    std::vector<std::string> headers;
    long long body = 0;
};

class ScriptedHttp {
public:
    ScriptedHttp() = default;
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;
    ~ScriptedHttp() { Stop(); }

    // Over HTTPS when given a certificate and its key (PEM files).
    bool Start(const std::string& cert = {}, const std::string& key = {})
    {
        m_dir = MakeTempDir("molvane-scripted");
        if (m_dir.empty()) return false;
        m_log = m_dir + "/requests.jsonl";
        std::vector<std::string> argv = {"/usr/bin/python3", HttpServersDir() + "/scripted.py", m_log};
        if (!cert.empty()) argv.insert(argv.end(), {cert, key});
        if (!m_server.Start(argv, SIGTERM)) return false;
        m_port = m_server.port();
        return m_port > 0;
    }

    void Stop()
    {
        m_server.Stop();
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            m_dir.clear();
        }
    }

    int port() const { return m_port; }

    // Forgets what was recorded so far.
    void ClearRequests() { std::ofstream(m_log, std::ios::trunc); }

    // The requests recorded so far (a minimal reader for the log's own JSON).
    std::vector<RecordedRequest> Requests() const
    {
        std::vector<RecordedRequest> out;
        std::ifstream in(m_log);
        std::string line;
        while (std::getline(in, line)) {
            RecordedRequest r;
            std::size_t pos = 0;
            auto readString = [&](std::size_t& p) {
                std::string s;
                p = line.find('"', p) + 1;
                while (p < line.size() && line[p] != '"') {
                    if (line[p] == '\\' && p + 1 < line.size()) {
                        ++p;
                        if (line[p] == 'u') {
                            s += static_cast<char>(std::stoi(line.substr(p + 1, 4), nullptr, 16));
                            p += 4;
                        } else if (line[p] == 'n') {
                            s += '\n';
                        } else if (line[p] == 'r') {
                            s += '\r';
                        } else if (line[p] == 't') {
                            s += '\t';
                        } else {
                            s += line[p];
                        }
                    } else {
                        s += line[p];
                    }
                    ++p;
                }
                ++p;
                return s;
            };
            pos = line.find("\"line\":");
            pos += 7;
            r.line = readString(pos);
            pos = line.find('[', pos);
            const std::size_t end = line.find("], \"body\":", pos);
            while (true) {
                const std::size_t q = line.find('"', pos);
                if (q == std::string::npos || q > end) break;
                r.headers.push_back(readString(pos));
            }
            r.body = std::stoll(line.substr(end + 10));
            out.push_back(r);
        }
        return out;
    }

private:
    std::string m_dir;
    std::string m_log;
    ChildProcess m_server;
    int m_port = 0;
};

}  // namespace molvane_test
