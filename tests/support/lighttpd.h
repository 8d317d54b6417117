// A private lighttpd on a free port of 127.0.0.1, run in the foreground as a
// child and stopped by Stop() or the destructor. Its document root holds
// /digest/, which asks for Digest credentials ("alice"/"wonderland", realm
// "molvane", as the Apache fixture's). Unlike Apache, lighttpd takes a
// request target that carries a fragment.
//
//   molvane_test::Lighttpd server;
//   ASSERT_TRUE(server.Start());              // server.port(), server.Publish("/digest/f", "...")
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "child_process.h"
#include "loopback.h"
#include "temp_dir.h"

namespace molvane_test {

// The tests' one lighttpd site, for this fixture and the interop matrix's:
// `dir` holds the configuration, htdigest, logs/ and uploads/. /digest/ is
// behind Digest credentials; with WebDAV, /dav/ is open, /small/ takes
// bodies up to 64 KiB, /readonly/ is read-only and /basic/ is behind Basic
// credentials, all for "alice"/"wonderland" in realm "molvane".
struct LighttpdSite {
    std::string dir;
    std::string docroot;
    int port = 0;
    bool webdav = false;
    bool dropRoot = false;  // run as www-data (for a test run as root)
};

// The htdigest file's line: MD5 of "alice:molvane:wonderland".
inline constexpr const char* kLighttpdDigestUser = "alice:molvane:7bd80db189c61c25e421c40ef7fe3c57\n";

inline std::string LighttpdConfig(const LighttpdSite& site)
{
    std::ostringstream conf;
    conf << "server.modules = (\"mod_auth\", \"mod_authn_file\"" << (site.webdav ? ", \"mod_webdav\"" : "") << ")\n"
         << "server.document-root = \"" << site.docroot << "\"\n"
         << "server.bind = \"127.0.0.1\"\nserver.port = " << site.port << "\n"
         << (site.dropRoot ? "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n" : "")
         << "server.errorlog = \"" << site.dir << "/logs/error.log\"\n"
         << "auth.backend = \"htdigest\"\nauth.backend.htdigest.userfile = \"" << site.dir << "/htdigest\"\n"
         << "$HTTP[\"url\"] =~ \"^/digest/\" {\n"
         << "  auth.require = (\"\" => (\"method\" => \"digest\", \"realm\" => \"molvane\", "
            "\"require\" => \"valid-user\"))\n}\n";
    if (site.webdav)
        conf << "server.upload-dirs = (\"" << site.dir << "/uploads\")\n"
             << "mimetype.assign = (\"\" => \"application/octet-stream\")\n"
             << "webdav.activate = \"enable\"\nwebdav.is-readonly = \"disable\"\n"
             << "$HTTP[\"url\"] =~ \"^/small/\" {\n  server.max-request-size = 64\n}\n"
             << "$HTTP[\"url\"] =~ \"^/readonly/\" {\n  webdav.is-readonly = \"enable\"\n}\n"
             << "$HTTP[\"url\"] =~ \"^/basic/\" {\n"
             << "  auth.require = (\"\" => (\"method\" => \"basic\", \"realm\" => \"molvane\", "
                "\"require\" => \"valid-user\"))\n}\n";
    return conf.str();
}

class Lighttpd {
public:
    static constexpr const char* kBinary = "/usr/sbin/lighttpd";

    Lighttpd() = default;
    Lighttpd(const Lighttpd&) = delete;
    Lighttpd& operator=(const Lighttpd&) = delete;
    ~Lighttpd() { Stop(); }

    bool Start()
    {
        if (::access(kBinary, X_OK) != 0) {
            std::fprintf(stderr, "%s is not installed (scripts/packages.txt lists it)\n", kBinary);
            return false;
        }
        m_dir = std::make_unique<TempDir>("molvane-lighttpd", 0755);
        if (m_dir->path().empty()) return false;
        std::filesystem::create_directories(*m_dir / "www/digest");
        std::filesystem::create_directories(*m_dir / "logs");
        ::chmod((*m_dir / "www").c_str(), 0755);
        ::chmod((*m_dir / "www/digest").c_str(), 0755);
        std::ofstream(*m_dir / "htdigest") << kLighttpdDigestUser;
        ::chmod((*m_dir / "htdigest").c_str(), 0644);
        m_port = StartOnFreeLoopbackPort(m_process, [&](int port) {
            m_port = port;
            WriteConfig();
            return m_process.Start({kBinary, "-D", "-f", *m_dir / "lighttpd.conf"}, SIGTERM, *m_dir / "output");
        });
        if (m_port == 0) std::fprintf(stderr, "lighttpd did not start\n");
        return m_port != 0;
    }

    void Stop()
    {
        m_process.Stop();
        m_dir.reset();
    }

    int port() const { return m_port; }
    std::string docroot() const { return *m_dir / "www"; }
    // Puts a file into the document root (`rel` starts with "/").
    bool Publish(const std::string& rel, const std::string& data) const
    {
        const std::string path = docroot() + rel;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        return ::chmod(path.c_str(), 0644) == 0;
    }

private:
    void WriteConfig() const
    {
        std::ofstream(*m_dir / "lighttpd.conf", std::ios::trunc)
            << LighttpdConfig({m_dir->path(), docroot(), m_port, false, false});
    }

    std::unique_ptr<TempDir> m_dir;
    ChildProcess m_process;
    int m_port = 0;
};

}  // namespace molvane_test
