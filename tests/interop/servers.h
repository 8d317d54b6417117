// The servers of the interoperability matrix, each a real program from the
// distribution with a configuration of the test's own: nginx (WebDAV, TLS,
// Basic auth, IPv6 loopback, a second origin for redirects), lighttpd
// (WebDAV, Basic and Digest auth), nginx as a reverse proxy in front of
// lighttpd, rclone's WebDAV server, Python's GET-only http.server, busybox httpd,
// tinyproxy, squid (with and without Basic or Digest proxy auth),
// pyftpdlib and Pure-FTPd.
//
// Every server listens on loopback only (HTTP on ports the system picks, FTP
// on port 21 of an address of its own among 127.0.0.31 to 127.0.0.39), runs
// in a process group of its own that Stop() ends, and is ended by a watcher
// should the test process die first. Start() returns an empty string, or why
// the server cannot run here; a test skips with that reason.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace interop {

// A server process in a process group of its own, with its output appended
// to a log file. The group is ended by Stop(), by the destructor, and by a
// watcher process when this process ends without stopping it; the watcher
// then also removes `abandonDir`.
class ServerGroup {
public:
    ServerGroup() = default;
    ServerGroup(const ServerGroup&) = delete;
    ServerGroup& operator=(const ServerGroup&) = delete;
    ~ServerGroup() { Stop(); }

    bool Start(const std::vector<std::string>& argv, const std::string& logFile,
               const std::string& abandonDir);
    // True while the server runs; false (and the process reaped) once it has ended.
    bool Running();
    void Stop();

private:
    pid_t m_pid = -1;
    pid_t m_watcher = -1;
    int m_watchPipe = -1;
};

// Makes the folder `dir` with `mode`, owned by `uid` when running as root;
// returns `dir`.
std::string Folder(const std::string& dir, int uid, unsigned mode = 0755);

// The user that servers which drop root run as, and whose files they may
// replace or delete.
constexpr int kWwwData = 33;
constexpr int kNobody = 65534;

// Puts `data` at `path` (folders made as needed), readable by everybody and,
// as root, owned by `uid` so that the server may replace or delete it.
bool PutFile(const std::string& path, const std::string& data, int uid);

// The word after `marker` in the first line `command` prints ("nginx -v",
// "nginx/" gives "1.22.1"), empty when the program is missing.
std::string VersionOf(const std::string& command, const std::string& marker);

// A test CA and a server certificate for 127.0.0.1, ::1 and localhost,
// made with openssl.
struct Certificates {
    std::string ca, cert, key;
};
std::string MakeCertificates(const std::string& dir, Certificates* out);

// What every server here has: a scratch folder of its own (removed when it
// stops), its process group, the folder it serves and the port it listens
// on (HTTP; FTP servers use port 21 of an address of their own).
class Server {
public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    virtual ~Server() = default;

    // Empty when the server runs, else why it cannot run here.
    virtual std::string Start() = 0;
    virtual void Stop();
    // The server program's version, empty when it is not installed.
    virtual std::string version() const = 0;
    int port() const { return m_port; }
    const std::string& docroot() const { return m_docroot; }

protected:
    // A new scratch folder, false when none could be made.
    bool NewDir(const char* prefix);

    std::unique_ptr<molvane_test::TempDir> m_dir;
    ServerGroup m_server;
    std::string m_docroot;
    int m_port = 0;
};

// ---- HTTP ----

// nginx with WebDAV, on port() and https(), each on 127.0.0.1 and, where
// there is one, [::1]. Paths: /dav/ (open), /small/ (as /dav/, bodies up to
// 64 KiB), /readonly/ (as /dav/, GET only, 403 otherwise), /basic/ (Basic
// auth), /open/ (GET only),
// and redirects (see the configuration in servers.cpp). The second origin,
// other(), logs each request with the Authorization it carried.
class Nginx : public Server {
public:
    std::string Start() override;
    std::string version() const override;
    int https() const { return m_https; }
    int other() const { return m_other; }
    bool ipv6() const { return m_ipv6; }
    std::string otherRoot() const { return m_otherRoot; }
    std::string ca() const { return m_certs.ca; }
    // Lines "METHOD TARGET AUTHORIZATION" the second origin received.
    std::vector<std::string> OtherOriginRequests() const;

private:
    Certificates m_certs;
    std::string m_otherRoot;
    int m_https = 0, m_other = 0;
    bool m_ipv6 = false;
};

// lighttpd with mod_webdav: /dav/ open, /small/ as /dav/ with bodies up to
// 64 KiB, /readonly/ read-only, /basic/ behind Basic auth, /digest/ behind
// Digest auth.
class Lighttpd : public Server {
public:
    std::string Start() override;
    std::string version() const override;
};

// `rclone serve webdav` over a local folder.
class Rclone : public Server {
public:
    std::string Start() override;
    std::string version() const override;
};

// Python's http.server: GET and HEAD only, every other verb answered 501.
class GetOnly : public Server {
public:
    std::string Start() override;
    std::string version() const override;
};

// busybox's httpd: GET and HEAD (with Range, without If-Range); it looks at
// the resource before the method, every other verb answered 501 on a file.
class BusyboxHttpd : public Server {
public:
    std::string Start() override;
    std::string version() const override;
};

// nginx as a reverse proxy in front of lighttpd's WebDAV (the Lighttpd
// below, started with it): /dav/ open, /basic/ behind Basic auth, /digest/
// behind Digest auth, each passed through; the client's connection is kept
// open between requests, as nginx keeps it. docroot() is lighttpd's.
class NginxReverseProxy : public Server {
public:
    std::string Start() override;
    void Stop() override;
    std::string version() const override;

private:
    Lighttpd m_backend;
};

// A forwarding proxy: its URL, with its credentials in it when it asks for
// them, and the request lines it received so far, e.g.
// "GET http://h:1/a HTTP/1.0", "CONNECT h:1 HTTP/1.1".
class Proxy : public Server {
public:
    virtual std::string url() const = 0;
    virtual std::vector<std::string> Requests() const = 0;
};

// squid as a forwarding proxy: forwards http URLs and tunnels https ones
// (CONNECT), caches nothing, keeps its clients' connections open, and logs
// every request. Asked to, it requires credentials: Basic (its
// basic_ncsa_auth helper) or Digest (digest_file_auth).
class Squid : public Proxy {
public:
    enum class Auth { None, Basic, Digest };
    // Before Start.
    void RequireCredentials(Auth auth, const std::string& user, const std::string& password)
    {
        m_auth = auth;
        m_user = user;
        m_password = password;
    }
    std::string Start() override;
    std::string version() const override;
    std::string url() const override
    {
        return "http://" + (m_auth == Auth::None ? "" : m_user + ":" + m_password + "@") + "127.0.0.1:" +
               std::to_string(m_port);
    }
    std::vector<std::string> Requests() const override;

private:
    Auth m_auth = Auth::None;
    std::string m_user, m_password;
};

// tinyproxy: forwards http URLs and tunnels https ones (CONNECT).
class Tinyproxy : public Proxy {
public:
    // Before Start: the proxy then asks every client for these (Basic).
    void RequireCredentials(const std::string& user, const std::string& password)
    {
        m_user = user;
        m_password = password;
    }
    std::string Start() override;
    std::string version() const override;
    // With the credentials in it, when the proxy requires them.
    std::string url() const override
    {
        return "http://" + (m_user.empty() ? "" : m_user + ":" + m_password + "@") + "127.0.0.1:" +
               std::to_string(m_port);
    }
    std::vector<std::string> Requests() const override;

private:
    std::string m_user, m_password;
};

// ---- FTP ----

// What the FTP servers share: a login folder (docroot()) with a read-only
// folder "ro" in it, one user with a random password, port 21 of an address
// of its own.
class FtpServer : public Server {
public:
    const std::string& address() const { return m_address; }
    const std::string& home() const { return m_docroot; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    // The uid that owns what the server writes.
    virtual int owner() const = 0;

protected:
    // Why FTP cannot run here, or empty.
    static std::string CanRun();
    // Starts `argv` (with "{address}" replaced) on the first address of the
    // range whose port 21 is free and that then answers with a greeting.
    std::string StartOnFreeAddress(std::vector<std::string> argv, const std::string& log,
                                   const std::string& name);

    std::string m_address, m_user, m_password;
};

// pyftpdlib (the Debian package) with its own authorizer: "ro" has no write
// permission. Every command it receives is logged (passwords masked).
class Pyftpdlib : public FtpServer {
public:
    std::string Start() override;
    std::string version() const override;
    int owner() const override;
    // The commands received so far, e.g. "RETR a/../b.txt".
    std::vector<std::string> Commands() const;
};

// Pure-FTPd, unpacked privately (it conflicts with vsftpd's package), with
// virtual users: the main one, and "quota" whose quota is 1 MiB.
class PureFtpd : public FtpServer {
public:
    std::string Start() override;
    std::string version() const override;
    int owner() const override { return kNobody; }
    std::string quotaHome() const { return m_quotaHome; }
    static constexpr const char* kQuotaUser = "quota";
    const std::string& quotaPassword() const { return m_quotaPassword; }

private:
    std::string m_quotaHome, m_quotaPassword;
};

// ProFTPD, unpacked privately (it conflicts with vsftpd's package too), with
// one user of its own password file, mapped to nobody.
class Proftpd : public FtpServer {
public:
    std::string Start() override;
    std::string version() const override;
    int owner() const override { return kNobody; }
};

}  // namespace interop
