// The interoperability matrix: every operation of the Conveyor against real
// servers from the distribution (Apache httpd, nginx, lighttpd, rclone,
// Python's http.server, busybox httpd, tinyproxy in front of nginx, pyftpdlib,
// Pure-FTPd), each row a server in one setting, each column a case. A case checks the bytes on
// both sides, the status, the events and, for a failure, the exact text.
//
// A server is started when a case first needs it and stopped at the end; a
// server that cannot run here skips its cases with the reason. At the end
// the program prints the compatibility table of the run (README keeps one).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <molvane/molvane.h>

#include "com_strings.h"
#include "conveyor.h"
#include "conveyor_fixture.h"
#include "hosting/factory.h"
#include "event_recorder.h"
#include "file_bytes.h"
#include "http_servers.h"
#include "remote_calls.h"
#include "servers.h"
#include "temp_dir.h"

using molvane_test::Bstr;
using molvane_test::Event;
using molvane_test::kConnecting;
using molvane_test::kSending;
using molvane_test::ReadAll;
using molvane_test::TakeErrorText;
using molvane_test::Utf16;
using molvane_test::Utf8;
using molvane_test::WriteAll;

namespace {

using Clock = std::chrono::steady_clock;

// ---- servers, started on first use ----

template <class Server>
class OnDemand {
public:
    // The running server, or null with the reason it cannot run in *why.
    Server* Get(std::string* why)
    {
        // The flag is set before Start, so a server that failed is not tried again: later calls
        // return null at once, with the reason kept in m_why.
        if (!m_tried) {
            m_tried = true;
            m_why = m_server.Start();
            // The hook runs once, after a good start and before the first case gets the pointer.
            // That puts nginx's CA into the trusted file before the first HTTPS call. A server
            // without a hook leaves m_started empty, and calling an empty std::function would
            // throw.
            if (m_why.empty() && m_started) m_started(m_server);
        }
        *why = m_why;
        return m_why.empty() ? &m_server : nullptr;
    }
    void Stop()
    {
        // A server that was never asked for, or that failed to start, is left alone. Stop does not
        // reset m_tried, so a later Get would still hand out the stopped server; call it only when
        // no more cases will run.
        if (m_tried && m_why.empty()) m_server.Stop();
    }
    // Gives the object without starting it: for settings that must be in place before the start,
    // and for the version in the table.
    Server& server() { return m_server; }
    // Set the hook before the first Get; one that is set after the start is not run.
    void OnStarted(std::function<void(Server&)> fn) { m_started = std::move(fn); }

private:
    Server m_server;
    bool m_tried = false;
    std::string m_why;
    std::function<void(Server&)> m_started;
};

// Apache httpd with mod_dav, the suite's own test server, in the shape the
// rows here take.
class ApacheServer {
public:
    // OnDemand reads an empty string as success, so the bool of Apache's Start is turned into a
    // reason here.
    std::string Start() { return m_apache.Start() ? std::string() : "Apache did not start (its log is above)"; }
    void Stop() { m_apache.Stop(); }
    std::string version() const { return interop::VersionOf("/usr/sbin/apache2 -v", "Apache/"); }
    // The plain HTTP port, under the name that PlaceOn expects of every server type.
    int port() const { return m_apache.http(); }
    int https() const { return m_apache.https(); }
    std::string docroot() const { return m_apache.docroot(); }
    std::string ca() const { return m_apache.ca(); }

private:
    molvane_test::Apache m_apache;
};

// The CAs of the servers started so far, in one file that SSL_CERT_FILE names.
class TrustedCas {
public:
    void Add(const std::string& ca)
    {
        // SSL_CERT_FILE holds one path, so the CAs are collected and the whole file is rewritten
        // each time. After nginx and then Apache have started, it holds both, and the rows of the
        // first server keep working.
        m_pem += ReadAll(ca);
        WriteAll(m_dir / "cas.pem", m_pem);
        ::setenv("SSL_CERT_FILE", (m_dir / "cas.pem").c_str(), 1);
    }

private:
    // The folder lives as long as this object, which Servers resets only after all servers have
    // stopped.
    molvane_test::TempDir m_dir{"molvane-interop-cas", 0755};
    std::string m_pem;
};

OnDemand<ApacheServer> g_apache;
OnDemand<interop::Nginx> g_nginx;
OnDemand<interop::Lighttpd> g_lighttpd;
OnDemand<interop::Rclone> g_rclone;
OnDemand<interop::GetOnly> g_getOnly;
OnDemand<interop::BusyboxHttpd> g_busybox;
OnDemand<interop::Tinyproxy> g_proxy;
OnDemand<interop::Tinyproxy> g_guardedProxy;  // asks for credentials
OnDemand<interop::NginxReverseProxy> g_nginxProxy;
OnDemand<interop::Squid> g_squid;
OnDemand<interop::Squid> g_squidBasic;   // asks for Basic credentials
OnDemand<interop::Squid> g_squidDigest;  // asks for Digest credentials
OnDemand<interop::Pyftpdlib> g_pyftpdlib;
OnDemand<interop::PureFtpd> g_pureFtpd;
OnDemand<interop::Proftpd> g_proftpd;

// Declared ahead because the environment's TearDown calls it, while its definition needs the row
// and case tables further down.
void PrintCompatibility();

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        molvane_test::UnsetProxies();
        for (const char* v : {"no_proxy", "NO_PROXY"}) ::unsetenv(v);
        // The HTTPS rows trust the CAs that the servers' certificates are made with.
        m_cas = std::make_unique<TrustedCas>();
        g_guardedProxy.server().RequireCredentials("porter", "open-sesame");
        g_squidBasic.server().RequireCredentials(interop::Squid::Auth::Basic, "porter", "open-sesame");
        g_squidDigest.server().RequireCredentials(interop::Squid::Auth::Digest, "porter", "open-sesame");
        g_nginx.OnStarted([this](interop::Nginx& n) { m_cas->Add(n.ca()); });
        g_apache.OnStarted([this](ApacheServer& a) { m_cas->Add(a.ca()); });
    }
    void TearDown() override
    {
        PrintCompatibility();
        g_apache.Stop();
        g_nginx.Stop();
        g_lighttpd.Stop();
        g_rclone.Stop();
        g_getOnly.Stop();
        g_busybox.Stop();
        g_proxy.Stop();
        g_guardedProxy.Stop();
        g_nginxProxy.Stop();
        g_squid.Stop();
        g_squidBasic.Stop();
        g_squidDigest.Stop();
        g_pyftpdlib.Stop();
        g_pureFtpd.Stop();
        g_proftpd.Stop();
        m_cas.reset();
    }

private:
    std::unique_ptr<TrustedCas> m_cas;
};
// Registered during static initialization, before the tests run. Google Test takes ownership of
// the environment and deletes it, so nothing here may.
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new Servers);

// ---- shared pieces ----

constexpr const char* kUser = "alice";
// Sent by the rows with credentials set and by the redirect cases; the guarded paths of Apache,
// nginx and lighttpd have to accept this pair.
constexpr const char* kPassword = "wonderland";

// Every byte value, in an order that shows a lost or repeated block.
std::string Bytes(std::size_t n)
{
    // The start value is fixed, so the same n gives the same bytes in every run, and a shorter
    // result is the beginning of a longer one.
    std::string s(n, '\0');
    unsigned x = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is what the generator needs. In such a
        // generator the lowest k bits repeat every 2^k steps, so the low byte alone would repeat
        // every 256 bytes and could hide a lost block. Bits 16 to 23 repeat only after 2^24 bytes
        // (16 MiB), well beyond the 3 MiB of the largest case.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

constexpr std::size_t kMiB = 1024 * 1024;

// The division drops the remainder: 3 * kMiB gives "3MiB" and 10241 gives "10241B", but two sizes
// between 1 and 2 MiB would share "1MiB" and thus a file name.
std::string SizeName(std::size_t n) { return n >= kMiB ? std::to_string(n / kMiB) + "MiB" : std::to_string(n) + "B"; }

// A name with blanks and characters outside ASCII, as it stands on disk
// (UTF-8) and percent-encoded.
const std::string kOddName = "a b \xC3\xA4\xE2\x82\xAC.txt";        // "a b ä€.txt"
// Must stay the encoding of kOddName: a blank is %20, ä is its two UTF-8 bytes C3 A4, € its three
// bytes E2 82 AC. One download case asks for the same file in both spellings.
const std::string kOddNameEncoded = "a%20b%20%C3%A4%E2%82%AC.txt";

// What the recorder holds when a call got as far as a request but nothing was transferred or
// completed, as after a 404 to a download or a refused FTP command.
const std::vector<Event> kOpening = {kConnecting, kSending};

// The events of a download or upload of `size` bytes read or sent in full
// blocks of 1024: one every tenth block.
std::vector<Event> TransferEvents(std::size_t size)
{
    const LONG total = static_cast<LONG>(size);
    std::vector<Event> v = {kConnecting, kSending, {cnvTransferring, total, 0}};
    // Rounded up to whole blocks. For 10241 bytes that is 11264 / 1024 = 11 blocks, so the loop
    // adds one event, at 10240, before the completion at 10241. For 3 MiB it is 3072 blocks and
    // 307 such events, the last at block 3070. For 0 bytes the loop adds none, but the first
    // transfer event and the completion are still expected, both with 0.
    const std::size_t blocks = (size + 1023) / 1024;
    for (std::size_t k = 10; k <= blocks; k += 10) v.push_back({cnvTransferring, total, static_cast<LONG>(k * 1024)});
    v.push_back({cnvComplete, total, total});
    return v;
}

// The events of a DELETE or MKCOL. Completion is expected for exactly 200, not for every success:
// the 204 and 201 in the answer tables leave just the two opening events.
std::vector<Event> VerbEvents(int status)
{
    std::vector<Event> v = kOpening;
    if (status == 200) v.push_back({cnvComplete, 0, 0});
    return v;
}

// True for folders as well as files, which the MKCOL cases rely on. Any failure of stat counts as
// absent, not only a missing name.
bool Exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Events compared by their count first: a 3 MiB transfer has hundreds.
::testing::AssertionResult SameEvents(const std::vector<Event>& got, const std::vector<Event>& want)
{
    // Long lists go through this function so that a failure prints one line, where EXPECT_EQ would
    // print the vectors themselves.
    if (got == want) return ::testing::AssertionSuccess();
    std::ostringstream why;
    why << got.size() << " events, " << want.size() << " expected";
    // Runs to the longer of the two lengths, so that a list that merely stops early is reported
    // too: with 3 events where 4 are expected and the first 3 equal, the difference is at 3,
    // "(none)" instead of the fourth.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
        why << "; first difference at " << i << ": ";
        if (i < got.size()) why << got[i];
        else why << "(none)";
        why << " instead of ";
        if (i < want.size()) why << want[i];
        else why << "(none)";
        break;
    }
    return ::testing::AssertionFailure() << why.str();
}

// The calling thread's error text, whole, as UTF-8 (a local path in it may
// hold the odd names).
std::string ErrorText()
{
    std::u16string text;
    // A readable text instead of an empty one, so that a comparison shows that no error was set at
    // all. Where this function is streamed after an assertion, it is called only if the assertion
    // fails.
    if (!TakeErrorText(&text)) return "<no error object>";
    return Utf8(text);
}

// A proxy named in the environment for the length of one call.
class ProxyVariable {
public:
    // A null name makes the object do nothing, which lets a caller hold one unconditionally, also
    // for a row without a proxy. The pointer is kept, not the text, so pass a string literal.
    ProxyVariable(const char* name, const std::string& url) : m_name(name)
    {
        if (m_name) ::setenv(m_name, url.c_str(), 1);
    }
    ~ProxyVariable()
    {
        // The variable is removed, not put back to an earlier value. That is enough because the
        // environment's SetUp has cleared the proxy variables for the whole process.
        if (m_name) ::unsetenv(m_name);
    }
    // A copy would unset the variable when it goes, while the other object is still meant to hold
    // it.
    ProxyVariable(const ProxyVariable&) = delete;
    ProxyVariable& operator=(const ProxyVariable&) = delete;

private:
    const char* m_name;
};

// The fixture of every case: a Conveyor whose events go to a recorder
// (all of them well formed), and a local folder of the case's own.
template <class Param>
class Case : public molvane_test::ConveyorTest, public ::testing::WithParamInterface<Param> {
public:
    using ConveyorTest::rec;
    // Google Test builds a new fixture for each test, so no case sees the local files of another,
    // and the folder lasts until TearDown is over.
    molvane_test::TempDir local{"molvane-interop-local", 0755};

protected:
    void TearDown() override
    {
        // Checked here rather than in the cases, so that it also covers a case that left early
        // through a failed ASSERT or a skip.
        EXPECT_TRUE(rec.problems().empty());
        ConveyorTest::TearDown();
    }
};

// The (row, case) pairs of a table where the case applies to the row.
template <class Row, class CaseList>
std::vector<std::pair<std::size_t, std::size_t>> Pairs(const std::vector<Row>& rows, const CaseList& cases)
{
    // Row by row, each with its cases in table order. Google Test asks for this list when it
    // registers the tests, before any server runs, so applies may judge only by what the row
    // itself says. A row without credentials, for instance, gets no wrong_password_gives_401 test
    // at all, rather than a skipped one.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < cases.size(); ++c)
            if (cases[c].applies(rows[r])) out.emplace_back(r, c);
    return out;
}

// ---- the HTTP rows ----

// How a row reaches its server: directly, through a proxy named in http_proxy
// or https_proxy, or past the one in http_proxy because no_proxy names the host.
enum class Via { Direct, HttpProxy, HttpsProxy, Bypassed };

// How a WebDAV server answers each step; 501 everywhere for a GET-only one.
struct Answers {
    int created;        // an upload of a new file
    int replaced;       // an upload over an existing file
    int deleted;        // DELETE of a file
    int deleteMissing;  // DELETE of a missing file
    int folderMade;     // MKCOL of a new folder
    int folderExists;   // MKCOL where the folder stands
    int intoMissing;    // an upload into a folder that does not exist
    int overLimit;      // an upload larger than /small/ takes; 0: the row has no /small/
    int readOnly;       // an upload to /readonly/
    int propfind;       // PROPFIND: 207, or the status that refuses it
    // The server keeps what came of a body cut short, in place of the old
    // file (rclone writes a PUT's body straight into its target).
    bool keepsPartBody = false;
    // PROPFIND of a folder named with its final slash, where that is not
    // `propfind`: busybox looks at the resource before the method, and a
    // folder without an index page is not found (404) whatever is asked.
    int propfindFolder = 0;
    bool ranges = true;      // a Range answered 206
    bool rangeRules = true;  // 416 for a range from the end, 200 where If-Range names another version
    bool writable() const { return created < 300; }
    int folderPropfind() const { return propfindFolder ? propfindFolder : propfind; }
};

const Answers kApacheAnswers{201, 204, 204, 404, 201, 405, 409, 413, 403, 207};
// nginx makes missing folders on PUT here (create_full_put_path); its own
// WebDAV module has no PROPFIND (its extension module would).
const Answers kNginxAnswers{201, 204, 204, 404, 201, 405, 201, 413, 403, 405};
const Answers kLighttpdAnswers{201, 204, 204, 404, 201, 405, 409, 413, 403, 207};
// rclone answers every PUT and MKCOL with 201, an existing folder too.
const Answers kRcloneAnswers{201, 201, 204, 404, 201, 201, 404, 0, 0, 207, true};
const Answers kGetOnlyAnswers{501, 501, 501, 501, 501, 501, 501, 0, 0, 501, false, 0, false};
// busybox answers MKCOL of a slashed name as it answers any request of a
// folder without an index page: 404.
const Answers kBusyboxAnswers{501, 501, 501, 501, 404, 404, 501, 0, 0, 501, false, 404, true, false};

// Where a row's files are: its base URL (ending in '/'), the folder on disk
// that the URL names, and the user that owns the server's files.
struct Place {
    std::string base;
    std::string folder;
    int uid = -1;
    interop::Proxy* proxy = nullptr;  // for rows through one or past one
    int originPort = 0;
    // Where the row has them (else empty), the URL and the folder on disk
    // of the server's /small/ (bodies of 64 KiB at most) and /readonly/
    // (no PUT); the URL in the form that `base` has.
    std::string origin, docroot;
    std::string Area(const char* name) const { return origin.empty() ? "" : origin + "/" + name + "/"; }
    std::string AreaFolder(const char* name) const { return docroot + "/" + name + "/"; }
};

// Remote's ResumeDownload of `url` into `local` on a row's server, with its
// credentials: the status (the call must succeed).
template <class Matrix>
int ResumeStatus(Matrix& m, const std::u16string& url, const std::string& local)
{
    int status = 0;
    EXPECT_EQ(m.OnServer([&](IRemote* r, BSTR u, BSTR pw) {
                  return r->ResumeDownload(Bstr(url), Bstr(Utf16(local)), u, pw, &status);
              }),
              S_OK)
        << ErrorText();
    return status;
}

// One server in one setting. A new entry in WebRows gets a test for every case that applies and a
// line in the final table, provided its server text is also a key of the version list there.
struct WebRow {
    // Also the prefix of the row's files and its key in the table, so it must be unique, and as
    // part of a Google Test name it may hold only letters, digits and underscores.
    const char* name;     // in test names
    const char* server;   // in the table
    const char* setting;  // in the table
    Answers answers;
    // True makes the calls send kUser and kPassword; false sends empty strings for both.
    bool credentials;
    Via via;
    // The row's place, or empty with the reason it cannot run here.
    std::function<std::string(Place*)> locate;
};

std::string NginxPlace(Place* p, const char* scheme, const char* host, const char* path)
{
    std::string why;
    interop::Nginx* n = g_nginx.Get(&why);
    if (!n) return "nginx: " + why;
    if (std::string(host) == "[::1]" && !n->ipv6()) return "no IPv6 loopback ([::1]) on this machine";
    p->originPort = std::string(scheme) == "https" ? n->https() : n->port();
    p->base = std::string(scheme) + "://" + host + ":" + std::to_string(p->originPort) + path;
    p->folder = n->docroot() + path;
    p->uid = interop::kWwwData;
    p->origin = std::string(scheme) + "://" + host + ":" + std::to_string(p->originPort);
    p->docroot = n->docroot();
    return {};
}

// The place `path` names on a server of 127.0.0.1 (plain HTTP).
template <class S>
std::string PlaceOn(OnDemand<S>& on, const char* label, const char* path, int uid, Place* p)
{
    // Works for any server type that has port() and docroot(). A server whose root is served
    // directly passes "/" as its path.
    std::string why;
    S* s = on.Get(&why);
    if (!s) return std::string(label) + ": " + why;
    p->originPort = s->port();
    p->base = "http://127.0.0.1:" + std::to_string(s->port()) + path;
    p->folder = s->docroot() + path;
    p->uid = uid;
    return {};
}

// Apache's and lighttpd's /small/ take bodies of 64 KiB at most.
template <class S>
std::string LimitedPlaceOn(OnDemand<S>& on, const char* label, const char* path, Place* p)
{
    if (std::string why = PlaceOn(on, label, path, interop::kWwwData, p); !why.empty()) return why;
    p->origin = "http://127.0.0.1:" + std::to_string(p->originPort);
    p->docroot = on.server().docroot();
    return {};
}

template <class P>
std::string ThroughProxy(Place* p, const char* scheme, OnDemand<P>& proxy, const char* label = "tinyproxy",
                         const char* path = "/dav/")
{
    if (std::string why = NginxPlace(p, scheme, "127.0.0.1", path); !why.empty()) return why;
    std::string why;
    p->proxy = proxy.Get(&why);
    return p->proxy ? std::string() : std::string(label) + ": " + why;
}

const std::vector<WebRow>& WebRows()
{
    static const std::vector<WebRow> rows = {
        {"apache_dav", "Apache httpd", "HTTP, mod_dav", kApacheAnswers, false, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_apache, "Apache", "/dav/", p); }},
        {"apache_https", "Apache httpd", "HTTPS, mod_dav", kApacheAnswers, false, Via::Direct,
         [](Place* p) {
             if (std::string why = PlaceOn(g_apache, "Apache", "/dav/", interop::kWwwData, p); !why.empty()) return why;
             p->originPort = g_apache.server().https();
             p->base = "https://127.0.0.1:" + std::to_string(p->originPort) + "/dav/";
             p->origin = "https://127.0.0.1:" + std::to_string(p->originPort);
             p->docroot = g_apache.server().docroot();
             return std::string();
         }},
        {"apache_digest", "Apache httpd", "HTTP, mod_dav, Digest auth", kApacheAnswers, true, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_apache, "Apache", "/digest/", p); }},
        {"nginx_http", "nginx", "HTTP, WebDAV", kNginxAnswers, false, Via::Direct,
         [](Place* p) { return NginxPlace(p, "http", "127.0.0.1", "/dav/"); }},
        {"nginx_https", "nginx", "HTTPS (test CA in SSL_CERT_FILE)", kNginxAnswers, false, Via::Direct,
         [](Place* p) { return NginxPlace(p, "https", "127.0.0.1", "/dav/"); }},
        {"nginx_basic", "nginx", "HTTP, Basic auth", kNginxAnswers, true, Via::Direct,
         [](Place* p) { return NginxPlace(p, "http", "127.0.0.1", "/basic/"); }},
        {"nginx_ipv6", "nginx", "HTTP on [::1]", kNginxAnswers, false, Via::Direct,
         [](Place* p) { return NginxPlace(p, "http", "[::1]", "/dav/"); }},
        {"nginx_https_ipv6", "nginx", "HTTPS on [::1]", kNginxAnswers, false, Via::Direct,
         [](Place* p) { return NginxPlace(p, "https", "[::1]", "/dav/"); }},
        {"nginx_via_tinyproxy", "nginx + tinyproxy", "HTTP through http_proxy", kNginxAnswers, false,
         Via::HttpProxy, [](Place* p) { return ThroughProxy(p, "http", g_proxy); }},
        {"nginx_https_via_tinyproxy", "nginx + tinyproxy", "HTTPS through https_proxy (CONNECT)", kNginxAnswers,
         false, Via::HttpsProxy, [](Place* p) { return ThroughProxy(p, "https", g_proxy); }},
        {"nginx_via_tinyproxy_with_credentials", "nginx + tinyproxy",
         "HTTP through http_proxy that asks for credentials (in its URL)", kNginxAnswers, false, Via::HttpProxy,
         [](Place* p) { return ThroughProxy(p, "http", g_guardedProxy); }},
        {"nginx_https_via_tinyproxy_with_credentials", "nginx + tinyproxy",
         "HTTPS through https_proxy that asks for credentials (in its URL)", kNginxAnswers, false, Via::HttpsProxy,
         [](Place* p) { return ThroughProxy(p, "https", g_guardedProxy); }},
        {"nginx_past_tinyproxy", "nginx + tinyproxy", "HTTP, no_proxy naming the host that http_proxy would serve",
         kNginxAnswers, false, Via::Bypassed, [](Place* p) { return ThroughProxy(p, "http", g_proxy); }},
        // Proxies that keep the client's connection open, and challenges
        // whose bodies end by their length on it.
        {"nginx_via_squid", "nginx + squid", "HTTP through http_proxy", kNginxAnswers, false, Via::HttpProxy,
         [](Place* p) { return ThroughProxy(p, "http", g_squid, "squid"); }},
        {"nginx_https_via_squid", "nginx + squid", "HTTPS through https_proxy (CONNECT)", kNginxAnswers, false,
         Via::HttpsProxy, [](Place* p) { return ThroughProxy(p, "https", g_squid, "squid"); }},
        {"nginx_via_squid_basic", "nginx + squid", "HTTP through http_proxy that asks for Basic credentials",
         kNginxAnswers, false, Via::HttpProxy, [](Place* p) { return ThroughProxy(p, "http", g_squidBasic, "squid"); }},
        {"nginx_https_via_squid_basic", "nginx + squid", "HTTPS through https_proxy that asks for Basic credentials",
         kNginxAnswers, false, Via::HttpsProxy,
         [](Place* p) { return ThroughProxy(p, "https", g_squidBasic, "squid"); }},
        {"nginx_via_squid_digest", "nginx + squid", "HTTP through http_proxy that asks for Digest credentials",
         kNginxAnswers, false, Via::HttpProxy,
         [](Place* p) { return ThroughProxy(p, "http", g_squidDigest, "squid"); }},
        {"nginx_https_via_squid_digest", "nginx + squid",
         "HTTPS through https_proxy that asks for Digest credentials", kNginxAnswers, false, Via::HttpsProxy,
         [](Place* p) { return ThroughProxy(p, "https", g_squidDigest, "squid"); }},
        {"nginx_basic_via_squid", "nginx + squid", "HTTP, Basic auth, through http_proxy", kNginxAnswers, true,
         Via::HttpProxy, [](Place* p) { return ThroughProxy(p, "http", g_squid, "squid", "/basic/"); }},
        {"nginx_basic_via_squid_digest", "nginx + squid",
         "HTTP, Basic auth, through http_proxy that asks for Digest credentials", kNginxAnswers, true,
         Via::HttpProxy, [](Place* p) { return ThroughProxy(p, "http", g_squidDigest, "squid", "/basic/"); }},
        {"nginx_proxy_dav", "nginx (reverse proxy) + lighttpd", "HTTP, mod_webdav behind nginx", kLighttpdAnswers,
         false, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_nginxProxy, "nginx reverse proxy", "/dav/", p); }},
        {"nginx_proxy_basic", "nginx (reverse proxy) + lighttpd", "HTTP, mod_webdav behind nginx, Basic auth",
         kLighttpdAnswers, true, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_nginxProxy, "nginx reverse proxy", "/basic/", p); }},
        {"nginx_proxy_digest", "nginx (reverse proxy) + lighttpd", "HTTP, mod_webdav behind nginx, Digest auth",
         kLighttpdAnswers, true, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_nginxProxy, "nginx reverse proxy", "/digest/", p); }},
        {"lighttpd_dav", "lighttpd", "HTTP, mod_webdav", kLighttpdAnswers, false, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_lighttpd, "lighttpd", "/dav/", p); }},
        {"lighttpd_digest", "lighttpd", "HTTP, mod_webdav, Digest auth", kLighttpdAnswers, true, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_lighttpd, "lighttpd", "/digest/", p); }},
        {"lighttpd_basic", "lighttpd", "HTTP, mod_webdav, Basic auth", kLighttpdAnswers, true, Via::Direct,
         [](Place* p) { return LimitedPlaceOn(g_lighttpd, "lighttpd", "/basic/", p); }},
        {"rclone_webdav", "rclone serve webdav", "HTTP", kRcloneAnswers, false, Via::Direct,
         [](Place* p) { return PlaceOn(g_rclone, "rclone", "/", -1, p); }},
        {"python_http_server", "Python http.server", "HTTP, GET only", kGetOnlyAnswers, false, Via::Direct,
         [](Place* p) { return PlaceOn(g_getOnly, "http.server", "/", -1, p); }},
        {"busybox_httpd", "busybox httpd", "HTTP, GET only", kBusyboxAnswers, false, Via::Direct,
         [](Place* p) { return PlaceOn(g_busybox, "busybox httpd", "/", -1, p); }},
    };
    return rows;
}

// The case table holds functions that take the fixture, and the fixture hands out the case table,
// so one of the two has to be declared first.
class WebMatrix;

struct WebCase {
    const char* name;
    const char* family;  // the operation, in the table
    bool (*applies)(const WebRow&);
    // A plain function pointer, so the lambdas in the table cannot capture anything and get all
    // they need as arguments. A failed ASSERT leaves only the function it stands in, so helpers
    // that use one are the last call of their case.
    void (*run)(WebMatrix&, const WebRow&, const Place&);
};

bool Always(const WebRow&) { return true; }
bool WithCredentials(const WebRow& r) { return r.credentials; }
bool Writable(const WebRow& r) { return r.answers.writable(); }
bool WithBodyLimit(const WebRow& r) { return r.answers.overLimit != 0; }
// Rows whose client reaches the server itself at 127.0.0.1, so that a relay
// may stand between them.
bool DirectOnIpv4(const WebRow& r)
{
    return r.via == Via::Direct && std::string(r.name).find("ipv6") == std::string::npos;
}

// A relay on a loopback port of its own to a server on 127.0.0.1, counting
// the connections that pass it. Each connection is piped both ways until
// either side ends it.
class CountingRelay {
public:
    explicit CountingRelay(int target) : m_target(target)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CountingRelay()
    {
        m_stop = true;
        if (m_listen >= 0) ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
    }
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    int port() const { return m_port; }
    int connections() const { return m_count; }

private:
    void Serve()
    {
        std::vector<std::thread> pipes;
        for (;;) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            ++m_count;
            pipes.emplace_back([this, client] { Pipe(client); });
        }
        for (auto& t : pipes) t.join();
    }
    void Pipe(int client)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_target));
        if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            std::vector<char> buffer(64 * 1024);
            bool open = true;
            while (open && !m_stop) {
                if (::poll(fds, 2, 200) < 0) break;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
                    open = n > 0;
                    for (ssize_t done = 0; open && done < n;) {
                        const ssize_t w = ::write(fds[1 - i].fd, buffer.data() + done, static_cast<size_t>(n - done));
                        open = w > 0;
                        done += w;
                    }
                }
            }
        }
        if (server >= 0) ::close(server);
        ::close(client);
    }

    int m_target;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<int> m_count{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What an upload that does not go through must leave on the server.
const std::string kOldContent = "the old content, byte for byte\n";

// Whether the server's refusal of an upload comes only once the body is
// through. tinyproxy asks its server in HTTP/1.0 and so passes on no
// go-ahead: the body follows after the wait. nginx as a reverse proxy takes
// the whole body (saying go ahead itself) before its server sees the
// request.
bool RefusesAfterTheBody(const WebRow& r)
{
    const std::string server = r.server;
    return (server.find("tinyproxy") != std::string::npos && r.via == Via::HttpProxy) ||
           server.find("reverse proxy") != std::string::npos;
}

// The events of an upload of `size` bytes that the server refuses: the
// opening two, the refusal being the answer to the head, or all of them.
std::vector<Event> RefusedEvents(const WebRow& r, std::size_t size)
{
    return RefusesAfterTheBody(r) ? TransferEvents(size) : kOpening;
}
bool WithPropfind(const WebRow& r) { return r.answers.propfind == 207; }
bool WithoutPropfind(const WebRow& r) { return r.answers.propfind != 207; }
// Behind a reverse proxy that does not rewrite Destination, the server sees
// a destination on another host (the proxy's) and refuses MOVE and COPY.
bool BehindReverseProxy(const WebRow& r) { return std::string(r.server).find("reverse proxy") != std::string::npos; }

class WebMatrix : public Case<std::pair<std::size_t, std::size_t>> {
public:

    // The row's own prefix for file names: rows may share a folder.
    std::string Name(const std::string& n) const { return std::string(m_row->name) + "-" + n; }
    // The name is appended as it stands, without encoding: blanks and characters outside ASCII
    // reach the Conveyor raw unless the case passes the encoded form.
    std::u16string Url(const std::string& rel) const { return Utf16(m_place.base) + Utf16(rel); }
    std::string Local(const std::string& n) const { return local / n; }

    HRESULT Download(const std::u16string& url, const std::string& path, int* status, const char* password = nullptr)
    {
        // Must be a named object: its constructor sets the proxy variables, and its destructor
        // checks the proxy's log once the call has returned. An unnamed temporary would be gone
        // before the call began.
        const Call call(*this);
        return obj->DownloadFile(Bstr(url), Bstr(Utf16(path)), User(), Password(password), status);
    }
    HRESULT Upload(const std::u16string& url, const std::string& path, int* status, const char* password = nullptr)
    {
        const Call call(*this);
        return obj->UploadFile(Bstr(url), Bstr(Utf16(path)), User(), Password(password), status);
    }
    HRESULT Delete(const std::u16string& url, int* status)
    {
        const Call call(*this);
        return obj->Delete(Bstr(url), User(), Password(nullptr), status);
    }
    HRESULT CreateFolder(const std::u16string& url, int* status)
    {
        const Call call(*this);
        return obj->CreateFolder(Bstr(url), User(), Password(nullptr), status);
    }

    // Remote's Info, List and calls on the server, with the row's credentials.
    using Found = molvane_test::RemoteFound;
    HRESULT Info(const std::u16string& url, Found* found)
    {
        const Call call(*this);
        return molvane_test::RemoteInfo(url, User(), Password(nullptr), found);
    }
    HRESULT List(const std::u16string& url, std::vector<Found>* found)
    {
        const Call call(*this);
        return molvane_test::RemoteList(url, User(), Password(nullptr), found);
    }
    HRESULT OnServer(const std::function<HRESULT(IRemote*, BSTR user, BSTR password)>& call)
    {
        const Call c(*this);
        const Bstr user = User(), password = Password(nullptr);
        return molvane_test::OnRemote([&](IRemote* remote) { return call(remote, user, password); });
    }

    const Place& place() const { return m_place; }
    // The calls from here on are to send nothing at all, not even to a proxy.
    void ExpectNothingSent() { m_sendsNothing = true; }

    void Run()
    {
        const auto [rowIndex, caseIndex] = GetParam();
        // Set before anything else, because the names and credentials of the case are read from
        // the row.
        m_row = &WebRows()[rowIndex];
        // GTEST_SKIP returns from Run, so the case does not start when its server cannot run; the
        // reason ends up in the compatibility table.
        if (std::string why = m_row->locate(&m_place); !why.empty()) GTEST_SKIP() << why;
        Cases()[caseIndex].run(*this, *m_row, m_place);
    }

    static const std::vector<WebCase>& Cases();

private:
    // One call: through the row's proxy, if any, and then a look at what the
    // proxy received: absolute-form targets for http, a tunnel for https,
    // nothing for a host that no_proxy names.
    class Call {
    public:
        explicit Call(WebMatrix& m)
            : m_m(m),
              m_proxy(Variable(m.m_row->via), m.m_place.proxy ? m.m_place.proxy->url() : ""),
              m_noProxy(m.m_row->via == Via::Bypassed ? "no_proxy" : nullptr, "127.0.0.1")
        {
            if (m.m_place.proxy) m_before = m.m_place.proxy->Requests().size();
        }
        ~Call()
        {
            // Every answer here comes at once: none waits out the 30 s
            // receive timeout (a challenge on a connection kept open did).
            EXPECT_LT(Clock::now() - m_start, std::chrono::seconds(15)) << "the call waited";
            if (!m_m.m_place.proxy) return;
            auto lines = m_m.m_place.proxy->Requests();
            // A proxy may log a request only once it is over.
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while (lines.size() <= m_before && !m_m.m_sendsNothing && m_m.m_row->via != Via::Bypassed &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                lines = m_m.m_place.proxy->Requests();
            }
            const std::string origin = "127.0.0.1:" + std::to_string(m_m.m_place.originPort);
            if (m_m.m_row->via == Via::Bypassed || m_m.m_sendsNothing) {
                EXPECT_EQ(lines.size(), m_before) << "the proxy was asked: " << lines.back();
                return;
            }
            EXPECT_GT(lines.size(), m_before) << "the proxy received nothing";
            for (std::size_t i = m_before; i < lines.size(); ++i) {
                if (m_m.m_row->via == Via::HttpProxy)
                    EXPECT_NE(lines[i].find(" http://" + origin + "/"), std::string::npos)
                        << "not an absolute-form request line: " << lines[i];
                else
                    EXPECT_EQ(lines[i].rfind("CONNECT " + origin + " ", 0), 0u) << "not a tunnel: " << lines[i];
            }
        }

    private:
        static const char* Variable(Via via)
        {
            // A bypassed row gets http_proxy like a proxied one; what sets it apart is the
            // no_proxy beside it.
            return via == Via::HttpsProxy ? "https_proxy" : via == Via::Direct ? nullptr : "http_proxy";
        }

        WebMatrix& m_m;
        ProxyVariable m_proxy, m_noProxy;
        std::size_t m_before = 0;
        Clock::time_point m_start = Clock::now();
    };

    Bstr User() const { return Bstr(m_row->credentials ? kUser : ""); }
    Bstr Password(const char* given) const
    {
        // A password given by the case wins, then the row's own, then an empty one. With "wrong",
        // only the password changes and the user stays right.
        return Bstr(given ? given : m_row->credentials ? kPassword : "");
    }

    const WebRow* m_row = nullptr;
    Place m_place;
    bool m_sendsNothing = false;
};

// ---- the HTTP cases ----

void DownloadOfSize(WebMatrix& m, const Place& p, std::size_t size)
{
    // The file is put on disk directly, not uploaded, so that a fault in uploading cannot fail a
    // download case. The row's prefix keeps apart the many rows that share nginx's /dav/ folder.
    const std::string name = m.Name("get-" + SizeName(size) + ".bin"), data = Bytes(size);
    ASSERT_TRUE(interop::PutFile(p.folder + name, data, p.uid));
    int status = 0;
    ASSERT_EQ(m.Download(m.Url(name), m.Local("got"), &status), S_OK) << ErrorText();
    EXPECT_EQ(status, 200);
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both contents, up to 3
    // MiB each.
    EXPECT_TRUE(ReadAll(m.Local("got")) == data) << "the file differs";
    EXPECT_TRUE(SameEvents(m.rec.events(), TransferEvents(size)));
}

void UploadOfSize(WebMatrix& m, const WebRow& r, const Place& p, std::size_t size)
{
    const std::string name = m.Name("put-" + SizeName(size) + ".bin"), data = Bytes(size);
    WriteAll(m.Local("up"), data);
    int status = 0;
    // S_OK is expected from the GET-only server too: an HTTP refusal is reported through the
    // status, not through the HRESULT.
    ASSERT_EQ(m.Upload(m.Url(name), m.Local("up"), &status), S_OK) << ErrorText();
    EXPECT_EQ(status, r.answers.created);
    if (r.answers.writable()) {
        // Matters most for the upload of 0 bytes, where an empty content says little and the
        // existence of the file is the real result.
        EXPECT_TRUE(Exists(p.folder + name)) << "nothing stored";
        EXPECT_TRUE(ReadAll(p.folder + name) == data) << "the stored file differs";
        EXPECT_TRUE(SameEvents(m.rec.events(), TransferEvents(size)));
    } else {
        EXPECT_FALSE(Exists(p.folder + name));
        // A refused upload shows no transfer events whatever its size, even for 3 MiB.
        EXPECT_EQ(m.rec.events(), kOpening);
    }
    EXPECT_EQ(ReadAll(m.Local("up")), data) << "the local file changed";
}

// Info of a file of 1234 bytes, whether it comes from PROPFIND or HEAD.
void ExpectInfoOfAFile(WebMatrix& m, const Place& p)
{
    const std::string name = m.Name("info.bin");
    ASSERT_TRUE(interop::PutFile(p.folder + name, Bytes(1234), p.uid));
    WebMatrix::Found f;
    ASSERT_EQ(m.Info(m.Url(name), &f), S_OK) << ErrorText();
    EXPECT_TRUE(f.exists);
    EXPECT_FALSE(f.folder);
    EXPECT_EQ(f.size, 1234);
    EXPECT_EQ(f.name, Utf16(name));
    EXPECT_EQ(f.modified.size(), 20u) << "2027-01-04T10:00:00Z";
}

const std::vector<WebCase>& WebMatrix::Cases()
{
    static const std::vector<WebCase> cases = {
        {"download_0B", "download", Always, [](WebMatrix& m, const WebRow&, const Place& p) { DownloadOfSize(m, p, 0); }},
        {"download_10241B", "download", Always,
         [](WebMatrix& m, const WebRow&, const Place& p) { DownloadOfSize(m, p, 10241); }},
        {"download_3MiB", "download", Always,
         [](WebMatrix& m, const WebRow&, const Place& p) { DownloadOfSize(m, p, 3 * kMiB); }},
        {"download_missing_gives_404", "download", Always,
         [](WebMatrix& m, const WebRow&, const Place&) {
             WriteAll(m.Local("keep"), "keep me");
             int status = 0;
             ASSERT_EQ(m.Download(m.Url(m.Name("not-there.bin")), m.Local("keep"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, 404);
             EXPECT_EQ(ReadAll(m.Local("keep")), "keep me");
             EXPECT_EQ(m.rec.events(), kOpening);
         }},
        {"download_name_with_blanks_and_non_ascii", "names", Always,
         [](WebMatrix& m, const WebRow&, const Place& p) {
             const std::string data = Bytes(2000);
             ASSERT_TRUE(interop::PutFile(p.folder + m.Name(kOddName), data, p.uid));
             for (const std::string& written : {kOddName, kOddNameEncoded}) {
                 m.rec.clear();
                 int status = 0;
                 const std::string path = m.Local("odd " + kOddName);
                 ASSERT_EQ(m.Download(m.Url(m.Name(written)), path, &status), S_OK) << written << ": " << ErrorText();
                 EXPECT_EQ(status, 200) << written;
                 EXPECT_TRUE(ReadAll(path) == data) << written;
                 EXPECT_EQ(m.rec.events(), TransferEvents(data.size())) << written;
             }
         }},
        {"upload_0B", "upload", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) { UploadOfSize(m, r, p, 0); }},
        {"upload_10241B", "upload", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) { UploadOfSize(m, r, p, 10241); }},
        {"upload_3MiB", "upload", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) { UploadOfSize(m, r, p, 3 * kMiB); }},
        {"upload_replaces_a_file", "upload", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("replace.bin"), old = "the old content", data = Bytes(5000);
             ASSERT_TRUE(interop::PutFile(p.folder + name, old, p.uid));
             WriteAll(m.Local("new"), data);
             int status = 0;
             ASSERT_EQ(m.Upload(m.Url(name), m.Local("new"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.replaced);
             EXPECT_TRUE(ReadAll(p.folder + name) == (r.answers.writable() ? data : old));
             EXPECT_EQ(m.rec.events(), r.answers.writable() ? TransferEvents(data.size()) : kOpening);
         }},
        {"upload_name_with_blanks_and_non_ascii", "names", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("up " + kOddName), data = Bytes(3000);
             WriteAll(m.Local("odd"), data);
             int status = 0;
             ASSERT_EQ(m.Upload(m.Url(name), m.Local("odd"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.created);
             if (r.answers.writable()) {
                 EXPECT_TRUE(ReadAll(p.folder + name) == data) << "not stored under its name";
             }
         }},
        // A local file that cannot be read sends nothing: the remote file
        // keeps its content.
        {"upload_of_a_missing_local_file_changes_nothing", "upload", Always,
         [](WebMatrix& m, const WebRow&, const Place& p) {
             const std::string name = m.Name("keep.bin");
             ASSERT_TRUE(interop::PutFile(p.folder + name, "precious", p.uid));
             const std::string missing = m.Local("no-such.bin");
             m.ExpectNothingSent();
             int status = 0;
             EXPECT_EQ(m.Upload(m.Url(name), missing, &status), E_FAIL);
             EXPECT_EQ(ErrorText(), "Failed to open local file '" + missing + "' : error code ERROR_FILE_NOT_FOUND");
             EXPECT_EQ(ReadAll(p.folder + name), "precious");
             for (const Event& e : m.rec.events())
                 EXPECT_TRUE(e == kConnecting || e == kSending) << "a transfer event: " << e;
         }},
        // A refusal is the answer to the head: no byte of the body leaves,
        // and the old file stays.
        {"upload_over_the_body_limit_keeps_the_old_file", "upload safety", WithBodyLimit,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("limited.bin"), folder = p.AreaFolder("small");
             ASSERT_TRUE(interop::PutFile(folder + name, kOldContent, p.uid));
             WriteAll(m.Local("big"), Bytes(200 * 1024));
             int status = 0;
             ASSERT_EQ(m.Upload(Utf16(p.Area("small") + name), m.Local("big"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.overLimit);
             EXPECT_TRUE(SameEvents(m.rec.events(), RefusedEvents(r, 200 * 1024)));
             EXPECT_EQ(ReadAll(folder + name), kOldContent);
         }},
        {"upload_refused_as_forbidden_changes_nothing", "upload safety",
         [](const WebRow& r) { return r.answers.readOnly != 0; },
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("guarded.bin"), folder = p.AreaFolder("readonly");
             ASSERT_TRUE(interop::PutFile(folder + name, kOldContent, p.uid));
             WriteAll(m.Local("up"), Bytes(5000));
             int status = 0;
             for (const std::string& target : {name, m.Name("new.bin")}) {
                 m.rec.clear();
                 ASSERT_EQ(m.Upload(Utf16(p.Area("readonly") + target), m.Local("up"), &status), S_OK) << ErrorText();
                 EXPECT_EQ(status, r.answers.readOnly) << target;
                 EXPECT_EQ(m.rec.events(), RefusedEvents(r, 5000)) << target;
             }
             EXPECT_EQ(ReadAll(folder + name), kOldContent);
             EXPECT_FALSE(Exists(folder + m.Name("new.bin")));
         }},
        {"upload_into_a_missing_folder", "upload safety", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string folder = m.Name("no-such-folder");
             WriteAll(m.Local("up"), Bytes(5000));
             int status = 0;
             ASSERT_EQ(m.Upload(m.Url(folder + "/f.bin"), m.Local("up"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.intoMissing);
             if (status >= 300) {
                 EXPECT_FALSE(Exists(p.folder + folder)) << "a refused upload made the folder";
                 EXPECT_EQ(m.rec.events(), RefusedEvents(r, 5000));
             }
         }},
        // The client gives up a third of the way through the body (the local
        // file shrinks) and drops the connection, as a killed client would.
        {"upload_given_up_mid_body_keeps_the_old_file", "upload safety", Writable,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("given-up.bin"), local = m.Local("shrinking");
             ASSERT_TRUE(interop::PutFile(p.folder + name, kOldContent, p.uid));
             WriteAll(local, Bytes(3 * kMiB));
             bool shrunk = false;
             m.rec.setOnInvoke([&local, &shrunk](const Event& e) {
                 if (e.progressCode == cnvTransferring && e.bytesSoFar >= static_cast<LONG>(kMiB) && !shrunk) {
                     shrunk = true;
                     EXPECT_EQ(::truncate(local.c_str(), 0), 0);
                 }
             });
             int status = 0;
             EXPECT_EQ(m.Upload(m.Url(name), local, &status), E_FAIL);
             m.rec.setOnInvoke(nullptr);
             // How much was read depends on the read-ahead.
             const std::string text = ErrorText();
             const std::string start = "Local file '" + local + "' shrank while it was being sent: ";
             const std::string end = " of its " + std::to_string(3 * kMiB) + " bytes read";
             EXPECT_TRUE(text.rfind(start, 0) == 0 && text.size() > end.size() &&
                         text.compare(text.size() - end.size(), end.size(), end) == 0)
                 << text;
             // The server's side of the broken request ends on its own time.
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
             const std::string after = ReadAll(p.folder + name);
             if (r.answers.keepsPartBody) {
                 // Known, and the server's own doing: the part that came replaced the file.
                 EXPECT_TRUE(after.size() < 3 * kMiB && after == Bytes(3 * kMiB).substr(0, after.size()))
                     << after.size() << " bytes";
             } else {
                 EXPECT_TRUE(after == kOldContent) << after.size() << " bytes where the old file was";
             }
         }},
        // One connection: with credentials, the HEAD that learns the
        // challenge and the PUT that answers it share it.
        {"upload_is_one_request_on_one_connection", "upload safety", DirectOnIpv4,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             CountingRelay relay(p.originPort);
             ASSERT_NE(relay.port(), 0);
             const std::string base = p.base.substr(0, p.base.find("://")) + "://127.0.0.1:" +
                                      std::to_string(relay.port()) + p.base.substr(p.base.find('/', 8));
             const std::string name = m.Name("one-connection.bin"), data = Bytes(300000);
             ASSERT_TRUE(interop::PutFile(p.folder + name, kOldContent, p.uid));
             WriteAll(m.Local("one"), data);
             int status = 0;
             ASSERT_EQ(m.Upload(Utf16(base + name), m.Local("one"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.replaced);
             EXPECT_TRUE(ReadAll(p.folder + name) == (r.answers.writable() ? data : kOldContent));
             EXPECT_EQ(relay.connections(), 1);
         }},
        {"delete_a_file", "delete", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("delete-me.bin");
             ASSERT_TRUE(interop::PutFile(p.folder + name, "bye", p.uid));
             int status = 0;
             ASSERT_EQ(m.Delete(m.Url(name), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.deleted);
             EXPECT_EQ(Exists(p.folder + name), !r.answers.writable());
             EXPECT_EQ(m.rec.events(), VerbEvents(status));
         }},
        {"delete_a_missing_file", "delete", Always,
         [](WebMatrix& m, const WebRow& r, const Place&) {
             int status = 0;
             ASSERT_EQ(m.Delete(m.Url(m.Name("never-there.bin")), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.deleteMissing);
             EXPECT_EQ(m.rec.events(), VerbEvents(status));
         }},
        {"create_a_folder", "create folder", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("new folder " + kOddName);
             int status = 0;
             ASSERT_EQ(m.CreateFolder(m.Url(name + "/"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.folderMade);
             EXPECT_EQ(Exists(p.folder + name), r.answers.writable());
             EXPECT_EQ(m.rec.events(), VerbEvents(status));
         }},
        {"create_an_existing_folder", "create folder", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("standing");
             interop::Folder(p.folder + name, p.uid);
             int status = 0;
             ASSERT_EQ(m.CreateFolder(m.Url(name + "/"), &status), S_OK) << ErrorText();
             EXPECT_EQ(status, r.answers.folderExists);
             EXPECT_EQ(m.rec.events(), VerbEvents(status));
         }},
        {"info_of_a_file", "info", WithPropfind,
         [](WebMatrix& m, const WebRow&, const Place& p) { ExpectInfoOfAFile(m, p); }},
        {"info_from_head_and_list_refused_without_webdav_properties", "info from HEAD, list refused (no PROPFIND)",
         WithoutPropfind,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             ExpectInfoOfAFile(m, p);
             // A folder, named with its final slash and without it; one
             // that the server does not find (busybox: no index page) is an
             // entry that does not exist, as the server says.
             const std::string folder = m.Name("info folder " + kOddName);
             interop::Folder(p.folder + folder, p.uid);
             const bool found = r.answers.folderPropfind() != 404;
             for (const std::string& url : {folder + "/", folder}) {
                 WebMatrix::Found d;
                 ASSERT_EQ(m.Info(m.Url(url), &d), S_OK) << url << ": " << ErrorText();
                 EXPECT_EQ(d.exists, found) << url;
                 EXPECT_EQ(d.folder, found) << url;
                 EXPECT_EQ(d.size, 0) << url;
                 EXPECT_EQ(d.name, Utf16(folder)) << url;
             }
             WebMatrix::Found missing;
             ASSERT_EQ(m.Info(m.Url(m.Name("never-there.bin")), &missing), S_OK) << ErrorText();
             EXPECT_FALSE(missing.exists);
             std::vector<WebMatrix::Found> listed;
             EXPECT_EQ(m.List(m.Url(""), &listed), E_FAIL);
             const int refused = r.answers.folderPropfind();
             EXPECT_EQ(ErrorText(), "PROPFIND failed: HTTP status " + std::to_string(refused) +
                                        (refused == 404 ? "" : " (the server offers no WebDAV properties here)"));
         }},
        {"copy_refused_behind_a_reverse_proxy", "move, copy refused (502: Destination names the proxy)",
         [](const WebRow& r) { return WithPropfind(r) && BehindReverseProxy(r); },
         [](WebMatrix& m, const WebRow&, const Place& p) {
             const std::string top = m.Name("proxied copy");
             ASSERT_TRUE(interop::PutFile(p.folder + top + "/f.txt", "kept", p.uid));
             const std::u16string base = m.Url(top + "/");
             EXPECT_EQ(m.OnServer([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Copy(Bstr(base + u"f.txt"), Bstr(base + u"g.txt"), VARIANT_TRUE, u, pw);
                       }),
                       E_FAIL);
             EXPECT_EQ(ErrorText(), "COPY failed: HTTP status 502 (the destination is on another server)");
             EXPECT_FALSE(Exists(p.folder + top + "/g.txt"));
             EXPECT_EQ(ReadAll(p.folder + top + "/f.txt"), "kept");
         }},
        {"folders_moves_and_copies", "folders, move, copy",
         [](const WebRow& r) { return WithPropfind(r) && r.answers.writable() && !BehindReverseProxy(r); },
         [](WebMatrix& m, const WebRow&, const Place& p) {
             const std::string top = m.Name("made " + kOddName);
             const std::u16string base = m.Url(top + "/");
             auto run = [&](auto call) { return m.OnServer(call); };
             ASSERT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) { return r->MakeFolder(Bstr(base + u"a/b/"), u, pw); }), S_OK)
                 << ErrorText();
             EXPECT_TRUE(Exists(p.folder + top + "/a/b"));
             ASSERT_TRUE(interop::PutFile(p.folder + top + "/a/f.txt", "moved", p.uid));
             ASSERT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Copy(Bstr(base + u"a/f.txt"), Bstr(base + u"a/b/g h.txt"), VARIANT_FALSE, u, pw);
                       }),
                       S_OK)
                 << ErrorText();
             EXPECT_EQ(ReadAll(p.folder + top + "/a/b/g h.txt"), "moved");
             EXPECT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Copy(Bstr(base + u"a/f.txt"), Bstr(base + u"a/b/g h.txt"), VARIANT_FALSE, u, pw);
                       }),
                       E_FAIL)
                 << "an existing destination is kept unless overwriting was asked for";
             EXPECT_EQ(ErrorText().rfind("COPY failed: HTTP status 412", 0), 0u) << ErrorText();
             ASSERT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Move(Bstr(base + u"a/f.txt"), Bstr(base + u"a/b/g h.txt"), VARIANT_TRUE, u, pw);
                       }),
                       S_OK)
                 << ErrorText();
             EXPECT_FALSE(Exists(p.folder + top + "/a/f.txt"));
             EXPECT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->RemoveFolder(Bstr(base + u"a/"), VARIANT_FALSE, u, pw);
                       }),
                       E_FAIL);
             EXPECT_EQ(ErrorText(), "RemoveFolder failed: the folder is not empty (it holds 1), and removing what it "
                                    "holds was not asked for");
             ASSERT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->RemoveFolder(Bstr(base + u"a/"), VARIANT_TRUE, u, pw);
                       }),
                       S_OK)
                 << ErrorText();
             EXPECT_FALSE(Exists(p.folder + top + "/a"));
         }},
        {"list_a_folder", "list", WithPropfind,
         [](WebMatrix& m, const WebRow&, const Place& p) {
             const std::string folder = m.Name("listed " + kOddName);
             interop::Folder(p.folder + folder, p.uid);
             interop::Folder(p.folder + folder + "/sub", p.uid);
             ASSERT_TRUE(interop::PutFile(p.folder + folder + "/a b.txt", "1", p.uid));
             ASSERT_TRUE(interop::PutFile(p.folder + folder + "/" + kOddName + ".bin", Bytes(10241), p.uid));
             std::vector<WebMatrix::Found> listed;
             ASSERT_EQ(m.List(m.Url(folder + "/"), &listed), S_OK) << ErrorText();
             std::map<std::u16string, WebMatrix::Found> byName;
             for (const auto& f : listed) byName[f.name] = f;
             ASSERT_EQ(byName.size(), 3u) << "the folder itself is not listed";
             ASSERT_TRUE(byName.count(u"sub"));
             EXPECT_TRUE(byName[u"sub"].folder);
             ASSERT_TRUE(byName.count(u"a b.txt"));
             EXPECT_EQ(byName[u"a b.txt"].size, 1);
             ASSERT_TRUE(byName.count(Utf16(kOddName + ".bin"))) << "names decoded from the server's escapes";
             EXPECT_EQ(byName[Utf16(kOddName + ".bin")].size, 10241);
             for (const auto& f : listed) EXPECT_TRUE(f.exists);
         }},
        {"info_of_a_folder_and_of_a_missing_file", "info", WithPropfind,
         [](WebMatrix& m, const WebRow&, const Place& p) {
             const std::string name = m.Name("info folder " + kOddName);
             interop::Folder(p.folder + name, p.uid);
             WebMatrix::Found f;
             ASSERT_EQ(m.Info(m.Url(name + "/"), &f), S_OK) << ErrorText();
             EXPECT_TRUE(f.exists);
             EXPECT_TRUE(f.folder);
             EXPECT_EQ(f.size, 0);
             WebMatrix::Found missing;
             ASSERT_EQ(m.Info(m.Url(m.Name("never-there.bin")), &missing), S_OK) << ErrorText();
             EXPECT_FALSE(missing.exists);
             EXPECT_EQ(missing.name, Utf16(m.Name("never-there.bin")));
         }},
        {"resume_a_download", "resume", Always,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             // Python's server knows no Range, and the reverse proxy here
             // fetches whole: their 200 rewrites the file, which is as sound.
             const bool ranges = r.answers.ranges && !BehindReverseProxy(r);
             const std::string name = m.Name("resumed.bin");
             const std::string data = Bytes(3 * 10241);
             ASSERT_TRUE(interop::PutFile(p.folder + name, data, p.uid));
             // Validators of a file changed within the second are weak
             // (Apache), and a weak one may not stand in If-Range.
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));
             const std::string local = m.Local("resumed");
             auto resume = [&] { return ResumeStatus(m, m.Url(name), local); };
             ASSERT_EQ(resume(), 200);
             ASSERT_EQ(::truncate(local.c_str(), 10000), 0);
             EXPECT_EQ(resume(), ranges ? 206 : 200);
             EXPECT_TRUE(ReadAll(local) == data) << "the rest appended, byte for byte";
             // busybox sends the whole again (200), which is as sound.
             EXPECT_EQ(resume(), ranges && r.answers.rangeRules ? 416 : 200) << "complete already";
             EXPECT_TRUE(ReadAll(local) == data);
             // Changed on the server since: fetched whole, never spliced.
             // lighttpd goes by what it saw of the file for a second.
             const std::string changed = "another version, shorter";
             ASSERT_TRUE(interop::PutFile(p.folder + name, changed, p.uid));
             std::this_thread::sleep_for(std::chrono::milliseconds(1100));
             ASSERT_EQ(::truncate(local.c_str(), 10), 0);
             if (!r.answers.rangeRules) {
                 // busybox sends the changed resource's rest all the same:
                 // refused by its new entity tag.
                 int status = 0;
                 EXPECT_EQ(m.OnServer([&](IRemote* r, BSTR u, BSTR pw) {
                               return r->ResumeDownload(Bstr(m.Url(name)), Bstr(Utf16(local)), u, pw, &status);
                           }),
                           E_FAIL);
                 EXPECT_EQ(ErrorText(), "ResumeDownload failed: the server sent part of a changed resource (its "
                                        "entity tag or date is no longer the partial file's); the local file is as "
                                        "it was");
                 EXPECT_EQ(ReadAll(local), data.substr(0, 10));
                 return;
             }
             EXPECT_EQ(resume(), 200);
             EXPECT_EQ(ReadAll(local), changed);
         }},
        {"wrong_password_gives_401", "auth", WithCredentials,
         [](WebMatrix& m, const WebRow& r, const Place& p) {
             const std::string name = m.Name("guarded.bin");
             ASSERT_TRUE(interop::PutFile(p.folder + name, "guarded", p.uid));
             int status = 0;
             ASSERT_EQ(m.Download(m.Url(name), m.Local("g"), &status, "wrong"), S_OK) << ErrorText();
             EXPECT_EQ(status, 401);
             EXPECT_FALSE(Exists(m.Local("g")));
             WriteAll(m.Local("up"), "intruder");
             ASSERT_EQ(m.Upload(m.Url(name), m.Local("up"), &status, "wrong"), S_OK) << ErrorText();
             EXPECT_EQ(status, 401);
             EXPECT_EQ(ReadAll(p.folder + name), "guarded");
             std::vector<Event> events = kOpening;
             for (const Event& e : RefusedEvents(r, 8)) events.push_back(e);
             EXPECT_EQ(m.rec.events(), events);
         }},
    };
    return cases;
}

TEST_P(WebMatrix, Case) { Run(); }

// These names are read back by PrintCompatibility, which expects "Http/WebMatrix" as the suite and
// "Case/", the row, "_" and the case as the test. Change a part here and the rows drop out of the
// table without an error.
INSTANTIATE_TEST_SUITE_P(Http, WebMatrix, ::testing::ValuesIn(Pairs(WebRows(), WebMatrix::Cases())), [](const auto& info) {
    return std::string(WebRows()[info.param.first].name) + "_" + WebMatrix::Cases()[info.param.second].name;
});

// ---- redirects to another origin (nginx) ----

// nginx's second origin (another port) holds /open/f.txt and /basic/f.txt,
// the latter behind Basic auth with the same user and password: credentials
// that leak there are accepted, and its log shows every Authorization.
struct RedirectCase {
    // Travels in the URL's query and in the server's log, so it has to stay free of blanks and
    // characters that need encoding.
    const char* name;
    const char* path;     // on the first origin
    int status;           // the final answer
    const char* content;  // what the download holds, null when none is written
    const char* reached;  // the second origin's request, null when the redirect stays on the first
};

const RedirectCase kRedirects[] = {
    {"to_another_origin_that_challenges", "/open/to-other-basic", 401, nullptr, "GET /basic/f.txt"},
    {"after_a_challenge_to_another_origin", "/basic/to-other-open", 200, "other origin, open", "GET /open/f.txt"},
    {"after_a_challenge_to_another_origin_that_challenges", "/basic/to-other-basic", 401, nullptr,
     "GET /basic/f.txt"},
    {"within_the_origin_keeps_the_credentials", "/basic/to-same", 200, "first origin", nullptr},
};

// Google Test finds this through the struct's namespace. Without it the parameter would be printed
// as raw bytes, which here are pointers.
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.path; }

using Redirect = Case<RedirectCase>;

TEST_P(Redirect, CredentialsStayWithTheirOrigin)
{
    const RedirectCase& c = GetParam();
    std::string why;
    interop::Nginx* n = g_nginx.Get(&why);
    if (!n) GTEST_SKIP() << "nginx: " << why;
    // Each file has its own content, so the downloaded text also tells which origin and which
    // folder it came from.
    ASSERT_TRUE(interop::PutFile(n->docroot() + "/basic/f.txt", "first origin", interop::kWwwData));
    ASSERT_TRUE(interop::PutFile(n->otherRoot() + "/open/f.txt", "other origin, open", interop::kWwwData));
    ASSERT_TRUE(interop::PutFile(n->otherRoot() + "/basic/f.txt", "other origin, guarded", interop::kWwwData));

    // The case's name travels in the query, through the redirect, so that
    // the second origin's log tells the cases apart.
    const std::string query = std::string("?case=") + c.name;
    std::size_t before = 0;  // the lines of earlier runs of this case (--gtest_repeat)
    // Adds 1 for each matching line. The blank after the name is needed because one case's name is
    // the beginning of another's: after_a_challenge_to_another_origin and the same with
    // _that_challenges.
    for (const auto& line : n->OtherOriginRequests()) before += line.find(query + " ") != std::string::npos;
    const std::string path = local / "f.txt";
    int status = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(n->port()) + c.path + query;
    // The credentials are passed in every case, also for an open path, so that there is always
    // something that could travel to the other origin.
    ASSERT_EQ(obj->DownloadFile(Bstr(url), Bstr(path), Bstr(kUser), Bstr(kPassword), &status), S_OK) << ErrorText();
    EXPECT_EQ(status, c.status);
    if (c.content) {
        EXPECT_EQ(ReadAll(path), c.content);
        // Neither the challenge nor the redirect adds events: for "first origin", 12 bytes, the
        // list is the opening pair, a transfer event at 0 of 12 and the completion at 12.
        EXPECT_EQ(rec.events(), TransferEvents(std::string(c.content).size()));
    } else {
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(rec.events(), kOpening);
    }

    // nginx logs a request once its answer is sent, so the line may come
    // after the answer: wait for it, and a little longer for any other.
    auto arrived = [&] {
        // Reads the log anew at each call, since it is polled below while nginx may still be
        // writing.
        std::vector<std::string> lines;
        for (const auto& line : n->OtherOriginRequests())
            if (line.find(query + " ") != std::string::npos) lines.push_back(line);
        // Drops the lines of earlier runs, which come first in the log: with 1 before and 2 now,
        // the newer one is left. The minimum keeps the erase within the list if the log is shorter
        // than before.
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())));
        return lines;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Testing reached first spares the case that stays on its origin the full ten seconds, as no
    // line is expected there.
    while (c.reached && arrived().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // This pause gives a second, unwanted request time to show up, and is the only wait when no
    // request is expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A whole line is compared, such as "GET /open/f.txt?case=<name> "-"", where "-" is what nginx
    // logs for an empty value, here a request without Authorization. As a list of one, it also
    // fails on a second request.
    if (c.reached) {
        // Once, and without the first origin's credentials.
        EXPECT_EQ(arrived(), std::vector<std::string>{std::string(c.reached) + query + " \"-\""});
    } else {
        EXPECT_EQ(arrived(), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Nginx, Redirect, ::testing::ValuesIn(kRedirects),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the FTP rows ----

struct FtpRow {
    const char* name;
    const char* server;
    // Starts the server on first use and returns its base class, or null with the reason. Cases
    // that need more than the base class cast it back.
    std::function<interop::FtpServer*(std::string*)> get;
    // The server's replies, each the whole text after the line end.
    const char* missingFile;     // RETR missing.txt
    const char* missingDelete;   // DELE missing.txt
    const char* wrongPassword;   // PASS with a wrong password
    const char* denied;          // STOR ro/denied.txt (no write permission there)
    // RETR nosuch/../dot.txt: null when the server resolves the path itself
    // (and finds dot.txt), else its refusal (the file system does not).
    const char* dotSegments;
    // Decides by itself whether the quota case exists for this row.
    const char* quotaExceeded;   // STOR beyond the quota; null without quotas
};

const std::vector<FtpRow>& FtpRows()
{
    static const std::vector<FtpRow> rows = {
        {"pyftpdlib", "pyftpdlib",
         [](std::string* why) -> interop::FtpServer* { return g_pyftpdlib.Get(why); },
         "550 No such file or directory.", "550 No such file or directory.", "530 Authentication failed.",
         "550 Not enough privileges.", nullptr, nullptr},
        {"pure_ftpd", "Pure-FTPd",
         [](std::string* why) -> interop::FtpServer* { return g_pureFtpd.Get(why); },
         "550 Can't open missing.txt: No such file or directory",
         "550 Could not delete missing.txt: No such file or directory", "530 Login authentication failed",
         "553 Can't open that file: Permission denied", "550 Can't open nosuch/../dot.txt: No such file or directory",
         "552-Transfer aborted (quota)\n552-0 Kbytes used (0%) - authorized: 1024 Kb\n"
         "552 Quota exceeded: [big.bin] won't be saved"},
        {"proftpd", "ProFTPD",
         [](std::string* why) -> interop::FtpServer* { return g_proftpd.Get(why); },
         "550 missing.txt: No such file or directory", "550 missing.txt: No such file or directory",
         "530 Login incorrect.", "550 ro/denied.txt: Operation not permitted", nullptr, nullptr},
    };
    return rows;
}

class FtpMatrix;

struct FtpCase {
    const char* name;
    const char* family;
    bool (*applies)(const FtpRow&);
    void (*run)(FtpMatrix&, const FtpRow&, interop::FtpServer&);
};

// Unlike HTTP, a finished FTP transfer shows no transfer events and completes with totals of 0,
// whether it moved 0 bytes or 3 MiB.
const std::vector<Event> kFtpDone = {kConnecting, kSending, {cnvComplete, 0, 0}};

class FtpMatrix : public Case<std::pair<std::size_t, std::size_t>> {
public:

    std::u16string Url(const std::string& rel) const { return Utf16("ftp://" + m_server->address() + "/" + rel); }
    const std::string& Address() const { return m_server->address(); }
    std::string Local(const std::string& n) const { return local / n; }
    std::string Remote(const std::string& rel) const { return m_server->home() + "/" + rel; }
    bool Publish(const std::string& rel, const std::string& data) const
    {
        return interop::PutFile(Remote(rel), data, m_server->owner());
    }
    // A folder the server may change, with its parents.
    void Folder(const std::string& rel) const
    {
        for (std::size_t at = rel.find('/'); ; at = rel.find('/', at + 1)) {
            interop::Folder(Remote(rel.substr(0, at)), m_server->owner());
            if (at == std::string::npos) break;
        }
    }

    HRESULT Get(const std::u16string& url, const std::string& path)
    {
        return obj->FTPGetFile(Bstr(url), Bstr(Utf16(path)), Bstr(m_server->user()), Bstr(m_server->password()));
    }
    HRESULT Put(const std::u16string& url, const std::string& path, const std::string& user = {},
                const std::string& password = {})
    {
        // An empty user or password stands for the server's own, so this helper cannot be used to
        // send an empty one.
        return obj->FTPPutFile(Bstr(url), Bstr(Utf16(path)), Bstr(user.empty() ? m_server->user() : user),
                               Bstr(password.empty() ? m_server->password() : password));
    }
    HRESULT Del(const std::u16string& url, const std::string& password = {})
    {
        return obj->FTPDeleteFile(Bstr(url), Bstr(m_server->user()),
                                  Bstr(password.empty() ? m_server->password() : password));
    }

    // Remote's calls, with the server's credentials.
    HRESULT Info(const std::u16string& url, molvane_test::RemoteFound* found) const
    {
        return molvane_test::RemoteInfo(url, Bstr(m_server->user()), Bstr(m_server->password()), found);
    }
    HRESULT List(const std::u16string& url, std::vector<molvane_test::RemoteFound>* found) const
    {
        return molvane_test::RemoteList(url, Bstr(m_server->user()), Bstr(m_server->password()), found);
    }
    HRESULT OnServer(const std::function<HRESULT(IRemote*, BSTR user, BSTR password)>& call) const
    {
        const Bstr user(m_server->user()), password(m_server->password());
        return molvane_test::OnRemote([&](IRemote* remote) { return call(remote, user, password); });
    }

    void Run()
    {
        const auto [rowIndex, caseIndex] = GetParam();
        const FtpRow& row = FtpRows()[rowIndex];
        std::string why;
        // Comes before the case, because Url, Remote and the calls all go through m_server, which
        // is null until now.
        m_server = row.get(&why);
        if (!m_server) GTEST_SKIP() << row.server << ": " << why;
        Cases()[caseIndex].run(*this, row, *m_server);
    }

    static const std::vector<FtpCase>& Cases();

private:
    interop::FtpServer* m_server = nullptr;
};

std::string Refused(const char* call, const std::string& reply)
{
    // The error text of a refused FTP command: the failed call, a fixed code and, on the next
    // line, the server's reply unchanged. For a missing file on pyftpdlib it ends in "550 No such
    // file or directory."
    return std::string(call) + " failed: error code ERROR_INTERNET_EXTENDED_ERROR\n" + reply;
}

void GetOfSize(FtpMatrix& m, std::size_t size)
{
    const std::string name = "get-" + SizeName(size) + ".bin", data = Bytes(size);
    ASSERT_TRUE(m.Publish(name, data));
    // Something to overwrite: after the download of 0 bytes this text must be gone and the file
    // empty.
    WriteAll(m.Local("got"), "to be replaced");
    ASSERT_EQ(m.Get(m.Url(name), m.Local("got")), S_OK) << ErrorText();
    EXPECT_TRUE(ReadAll(m.Local("got")) == data) << "the file differs";
    EXPECT_EQ(m.rec.events(), kFtpDone);
}

void PutOfSize(FtpMatrix& m, std::size_t size)
{
    // No row prefix is needed here, as each FTP row has a server and a home folder of its own.
    const std::string name = "put-" + SizeName(size) + ".bin", data = Bytes(size);
    WriteAll(m.Local("up"), data);
    ASSERT_EQ(m.Put(m.Url(name), m.Local("up")), S_OK) << ErrorText();
    EXPECT_TRUE(Exists(m.Remote(name))) << "nothing stored";
    EXPECT_TRUE(ReadAll(m.Remote(name)) == data) << "the stored file differs";
    EXPECT_EQ(m.rec.events(), kFtpDone);
}

bool AnyFtp(const FtpRow&) { return true; }
bool WithQuota(const FtpRow& r) { return r.quotaExceeded != nullptr; }

const std::vector<FtpCase>& FtpMatrix::Cases()
{
    static const std::vector<FtpCase> cases = {
        {"get_0B", "get", AnyFtp, [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) { GetOfSize(m, 0); }},
        {"get_10241B", "get", AnyFtp, [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) { GetOfSize(m, 10241); }},
        {"get_3MiB", "get", AnyFtp, [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) { GetOfSize(m, 3 * kMiB); }},
        {"put_0B", "put", AnyFtp, [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) { PutOfSize(m, 0); }},
        {"put_10241B", "put", AnyFtp, [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) { PutOfSize(m, 10241); }},
        {"put_3MiB", "put", AnyFtp, [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) { PutOfSize(m, 3 * kMiB); }},
        {"put_replaces_a_file", "put", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             ASSERT_TRUE(m.Publish("replace.bin", "the old content, longer than the new"));
             WriteAll(m.Local("new"), "new");
             ASSERT_EQ(m.Put(m.Url("replace.bin"), m.Local("new")), S_OK) << ErrorText();
             EXPECT_EQ(ReadAll(m.Remote("replace.bin")), "new");
             EXPECT_EQ(m.rec.events(), kFtpDone);
         }},
        {"put_of_a_missing_local_file_changes_nothing", "put", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             ASSERT_TRUE(m.Publish("keep.bin", "precious"));
             EXPECT_EQ(m.Put(m.Url("keep.bin"), m.Local("no-such.bin")), E_FAIL);
             EXPECT_EQ(ErrorText(), "FtpPutFile failed: error code ERROR_FILE_NOT_FOUND");
             EXPECT_EQ(ReadAll(m.Remote("keep.bin")), "precious");
             EXPECT_EQ(m.rec.events(), kOpening);
         }},
        {"delete_a_file", "delete", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             ASSERT_TRUE(m.Publish("delete-me.bin", "bye"));
             ASSERT_EQ(m.Del(m.Url("delete-me.bin")), S_OK) << ErrorText();
             EXPECT_FALSE(Exists(m.Remote("delete-me.bin")));
             EXPECT_EQ(m.rec.events(), kFtpDone);
         }},
        {"names_with_blanks_and_non_ascii", "names", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             const std::string data = Bytes(4000);
             ASSERT_TRUE(m.Publish(kOddName, data));
             const std::string path = m.Local("got " + kOddName);
             ASSERT_EQ(m.Get(m.Url(kOddName), path), S_OK) << ErrorText();
             EXPECT_TRUE(ReadAll(path) == data);
             ASSERT_EQ(m.Put(m.Url("up " + kOddName), path), S_OK) << ErrorText();
             EXPECT_TRUE(ReadAll(m.Remote("up " + kOddName)) == data);
             ASSERT_EQ(m.Del(m.Url("up " + kOddName)), S_OK) << ErrorText();
             EXPECT_FALSE(Exists(m.Remote("up " + kOddName)));
         }},
        {"get_a_missing_file", "refusals", AnyFtp,
         [](FtpMatrix& m, const FtpRow& r, interop::FtpServer&) {
             EXPECT_EQ(m.Get(m.Url("missing.txt"), m.Local("m")), E_FAIL);
             EXPECT_EQ(ErrorText(), Refused("FtpGetFile", r.missingFile));
             EXPECT_EQ(m.rec.events(), kOpening);
         }},
        {"delete_a_missing_file", "refusals", AnyFtp,
         [](FtpMatrix& m, const FtpRow& r, interop::FtpServer&) {
             EXPECT_EQ(m.Del(m.Url("missing.txt")), E_FAIL);
             EXPECT_EQ(ErrorText(), Refused("FtpDeleteFile", r.missingDelete));
             EXPECT_EQ(m.rec.events(), kOpening);
         }},
        {"wrong_password", "refusals", AnyFtp,
         [](FtpMatrix& m, const FtpRow& r, interop::FtpServer&) {
             ASSERT_TRUE(m.Publish("stays.txt", "stays"));
             EXPECT_EQ(m.Del(m.Url("stays.txt"), "wrong"), E_FAIL);
             EXPECT_EQ(ErrorText(), "Failed to connect to FTP server: error code ERROR_INTERNET_EXTENDED_ERROR\n" +
                                        std::string(r.wrongPassword));
             EXPECT_TRUE(Exists(m.Remote("stays.txt")));
             EXPECT_EQ(m.rec.events(), std::vector<Event>{kConnecting});
         }},
        {"put_without_permission", "refusals", AnyFtp,
         [](FtpMatrix& m, const FtpRow& r, interop::FtpServer&) {
             WriteAll(m.Local("up"), "not wanted");
             EXPECT_EQ(m.Put(m.Url("ro/denied.txt"), m.Local("up")), E_FAIL);
             EXPECT_EQ(ErrorText(), Refused("FtpPutFile", r.denied));
             EXPECT_FALSE(Exists(m.Remote("ro/denied.txt")));
             EXPECT_EQ(m.rec.events(), kOpening);
         }},
        // The path goes to the server as written; what "nosuch/.." means is
        // the server's business.
        {"dot_segments_reach_the_server", "names", AnyFtp,
         [](FtpMatrix& m, const FtpRow& r, interop::FtpServer& s) {
             ASSERT_TRUE(m.Publish("dot.txt", "dots"));
             const HRESULT hr = m.Get(m.Url("nosuch/../dot.txt"), m.Local("dot"));
             if (r.dotSegments) {
                 EXPECT_EQ(hr, E_FAIL);
                 EXPECT_EQ(ErrorText(), Refused("FtpGetFile", r.dotSegments));
                 return;
             }
             ASSERT_EQ(hr, S_OK) << ErrorText();
             EXPECT_EQ(ReadAll(m.Local("dot")), "dots");
             WriteAll(m.Local("up"), "up");
             ASSERT_EQ(m.Get(m.Url("./dot.txt"), m.Local("dot")), S_OK) << ErrorText();
             ASSERT_EQ(m.Put(m.Url("../../up-dots.txt"), m.Local("up")), S_OK) << ErrorText();
             // Only pyftpdlib logs the commands it receives.
             const auto* logged = dynamic_cast<interop::Pyftpdlib*>(&s);
             if (!logged) return;
             const auto commands = logged->Commands();
             std::string received;
             for (const auto& c : commands) received += "\n  " + c;
             for (const char* sent : {"RETR nosuch/../dot.txt", "RETR ./dot.txt", "STOR ../../up-dots.txt"})
                 EXPECT_NE(std::find(commands.begin(), commands.end(), sent), commands.end())
                     << sent << " not sent; the server received:" << received;
         }},
        // A server that resets the data connection still has its say on the
        // control connection.
        {"put_beyond_the_quota", "refusals", WithQuota,
         [](FtpMatrix& m, const FtpRow& r, interop::FtpServer& s) {
             auto& pure = static_cast<interop::PureFtpd&>(s);
             WriteAll(m.Local("big.bin"), Bytes(3 * kMiB));
             EXPECT_EQ(m.Put(m.Url("big.bin"), m.Local("big.bin"), interop::PureFtpd::kQuotaUser, pure.quotaPassword()),
                       E_FAIL);
             EXPECT_EQ(ErrorText(), Refused("FtpPutFile", r.quotaExceeded));
             EXPECT_FALSE(Exists(pure.quotaHome() + "/big.bin"));
             EXPECT_EQ(m.rec.events(), kOpening);
         }},
        {"remote_info", "remote info", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             ASSERT_TRUE(m.Publish("info " + kOddName, Bytes(1234)));
             molvane_test::RemoteFound file, folder, missing;
             ASSERT_EQ(m.Info(m.Url("info " + kOddName), &file), S_OK) << ErrorText();
             EXPECT_TRUE(file.exists && !file.folder);
             EXPECT_EQ(file.size, 1234);
             EXPECT_EQ(file.name, Utf16("info " + kOddName));
             EXPECT_EQ(file.modified.size(), 20u) << "2027-01-04T10:00:00Z";
             ASSERT_EQ(m.Info(m.Url("ro/"), &folder), S_OK) << ErrorText();
             EXPECT_TRUE(folder.exists && folder.folder);
             EXPECT_EQ(folder.name, u"ro");
             // A missing file is an answer.
             ASSERT_EQ(m.Info(m.Url("missing.txt"), &missing), S_OK) << ErrorText();
             EXPECT_FALSE(missing.exists);
             EXPECT_EQ(missing.name, u"missing.txt");
         }},
        {"remote_list", "remote list", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             const std::string folder = "listed " + kOddName;
             m.Folder(folder + "/sub");
             ASSERT_TRUE(m.Publish(folder + "/a b.txt", "1"));
             ASSERT_TRUE(m.Publish(folder + "/" + kOddName + ".bin", Bytes(10241)));
             ASSERT_TRUE(m.Publish(folder + "/sub/inner.txt", "inner"));
             std::vector<molvane_test::RemoteFound> listed;
             ASSERT_EQ(m.List(m.Url(folder + "/"), &listed), S_OK) << ErrorText();
             std::map<std::u16string, molvane_test::RemoteFound> byName;
             for (const auto& e : listed) byName[e.name] = e;
             ASSERT_EQ(byName.size(), 3u) << "the folder itself and its parent are no entries";
             EXPECT_EQ(byName[u"a b.txt"].size, 1);
             EXPECT_EQ(byName[Utf16(kOddName + ".bin")].size, 10241);
             EXPECT_TRUE(byName[u"sub"].folder);
             for (const auto& e : listed) {
                 EXPECT_TRUE(e.exists);
                 EXPECT_EQ(e.modified.size(), 20u) << molvane_test::Narrow(e.name);
             }
             // An empty folder is an empty collection.
             m.Folder("empty " + kOddName);
             listed.clear();
             ASSERT_EQ(m.List(m.Url("empty " + kOddName), &listed), S_OK) << ErrorText();
             EXPECT_TRUE(listed.empty());
             // The login folder, named with or without its final slash.
             listed.clear();
             ASSERT_EQ(m.List(Utf16("ftp://" + m.Address()), &listed), S_OK) << ErrorText();
             EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& e) { return e.name == u"ro" && e.folder; }));
         }},
        {"remote_folders_and_moves", "remote folders and move", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             const std::u16string base = m.Url("made " + kOddName + "/");
             auto run = [&](auto call) { return m.OnServer(call); };
             ASSERT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) { return r->MakeFolder(Bstr(base + u"a/b/"), u, pw); }), S_OK)
                 << ErrorText();
             EXPECT_TRUE(Exists(m.Remote("made " + kOddName + "/a/b")));
             EXPECT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) { return r->MakeFolder(Bstr(base + u"a/b"), u, pw); }), S_OK)
                 << "a folder that stands is made: " << ErrorText();
             m.Folder("made " + kOddName + "/a/b");
             ASSERT_TRUE(m.Publish("made " + kOddName + "/a/f.txt", "moved"));
             ASSERT_TRUE(m.Publish("made " + kOddName + "/a/b/g h.txt", "old"));
             EXPECT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Move(Bstr(base + u"a/f.txt"), Bstr(base + u"a/b/g h.txt"), VARIANT_FALSE, u, pw);
                       }),
                       E_FAIL);
             EXPECT_EQ(ErrorText(), "Move failed: the destination exists, and overwriting it was not asked for");
             EXPECT_EQ(ReadAll(m.Remote("made " + kOddName + "/a/b/g h.txt")), "old");
             ASSERT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Move(Bstr(base + u"a/f.txt"), Bstr(base + u"a/b/g h.txt"), VARIANT_TRUE, u, pw);
                       }),
                       S_OK)
                 << ErrorText();
             EXPECT_EQ(ReadAll(m.Remote("made " + kOddName + "/a/b/g h.txt")), "moved");
             EXPECT_FALSE(Exists(m.Remote("made " + kOddName + "/a/f.txt")));
             EXPECT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Copy(Bstr(base + u"a/b/g h.txt"), Bstr(base + u"c.txt"), VARIANT_TRUE, u, pw);
                       }),
                       E_FAIL);
             EXPECT_EQ(ErrorText(), "Copy failed: FTP has no copy on the server (download the file and upload it again)");
             EXPECT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) { return r->RemoveFolder(Bstr(base + u"a/"), VARIANT_FALSE, u, pw); }),
                       E_FAIL);
             EXPECT_EQ(ErrorText().rfind("FtpRemoveDirectory failed: error code ERROR_INTERNET_EXTENDED_ERROR\n5", 0), 0u)
                 << ErrorText();
             EXPECT_TRUE(Exists(m.Remote("made " + kOddName + "/a/b/g h.txt")));
             ASSERT_EQ(run([&](IRemote* r, BSTR u, BSTR pw) { return r->RemoveFolder(Bstr(base + u"a/"), VARIANT_TRUE, u, pw); }),
                       S_OK)
                 << ErrorText();
             EXPECT_FALSE(Exists(m.Remote("made " + kOddName + "/a")));
             EXPECT_TRUE(Exists(m.Remote("made " + kOddName)));
         }},
        {"resume_a_download", "resume", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             const std::string name = "resumed " + kOddName + ".bin", data = Bytes(3 * 10241);
             // A file changed within the last second has no validator:
             // each version here is dated well before, and apart.
             auto publish = [&](const std::string& bytes, int secondsAgo) {
                 ASSERT_TRUE(m.Publish(name, bytes));
                 const timeval when{::time(nullptr) - secondsAgo, 0};
                 const timeval times[2] = {when, when};
                 ASSERT_EQ(::utimes(m.Remote(name).c_str(), times), 0);
             };
             publish(data, 120);
             const std::string local = m.Local("resumed");
             auto resume = [&] { return ResumeStatus(m, m.Url(name), local); };
             ASSERT_EQ(resume(), 200);
             EXPECT_TRUE(ReadAll(local) == data);
             ASSERT_EQ(::truncate(local.c_str(), 10000), 0);
             EXPECT_EQ(resume(), 206);
             EXPECT_TRUE(ReadAll(local) == data) << "the rest appended, byte for byte";
             EXPECT_EQ(resume(), 416) << "complete already";
             // Changed on the server since, to as many bytes (MDTM tells)
             // and to fewer (SIZE tells): fetched whole, never spliced.
             std::string same = data;
             std::reverse(same.begin(), same.end());
             for (const auto& [version, secondsAgo] : {std::pair{same, 60}, std::pair{std::string("shorter"), 30}}) {
                 publish(version, secondsAgo);
                 ASSERT_EQ(::truncate(local.c_str(), 5), 0);
                 EXPECT_EQ(resume(), 200);
                 EXPECT_TRUE(ReadAll(local) == version);
             }
         }},
        {"remote_refusals", "remote refusals", AnyFtp,
         [](FtpMatrix& m, const FtpRow&, interop::FtpServer&) {
             std::vector<molvane_test::RemoteFound> listed;
             EXPECT_EQ(m.List(m.Url("no such folder/"), &listed), E_FAIL);
             EXPECT_EQ(ErrorText().rfind("FtpFindFirstFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n5", 0), 0u)
                 << ErrorText();
             EXPECT_EQ(m.OnServer([&](IRemote* r, BSTR u, BSTR pw) { return r->MakeFolder(Bstr(m.Url("ro/new/")), u, pw); }),
                       E_FAIL);
             EXPECT_EQ(ErrorText().rfind("FtpCreateDirectory failed: error code ERROR_INTERNET_EXTENDED_ERROR\n5", 0), 0u)
                 << ErrorText();
             EXPECT_FALSE(Exists(m.Remote("ro/new")));
             EXPECT_EQ(m.OnServer([&](IRemote* r, BSTR u, BSTR pw) {
                           return r->Move(Bstr(m.Url("missing.txt")), Bstr(m.Url("elsewhere.txt")), VARIANT_FALSE, u, pw);
                       }),
                       E_FAIL);
             EXPECT_EQ(ErrorText().rfind("FtpRenameFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n5", 0), 0u)
                 << ErrorText();
         }},
    };
    return cases;
}

TEST_P(FtpMatrix, Case) { Run(); }

// Read back by PrintCompatibility in the same way as the HTTP names.
INSTANTIATE_TEST_SUITE_P(Ftp, FtpMatrix, ::testing::ValuesIn(Pairs(FtpRows(), FtpMatrix::Cases())), [](const auto& info) {
    return std::string(FtpRows()[info.param.first].name) + "_" + FtpMatrix::Cases()[info.param.second].name;
});

// ---- the compatibility table ----

// One row of the table: the cases of one server in one setting, by operation.
struct TableRow {
    // The version stays empty here and is filled in when the row is printed.
    std::string server, version, setting;
    // Being a map, it lists the operations in alphabetical order, not in the order of the case
    // table.
    std::map<std::string, std::pair<int, int>> families;  // operation -> (passed, run)
    std::vector<std::string> failed;
    // The first reason found. Skipped cases are not counted in families.
    std::string skipped;
};

void PrintCompatibility()
{
    std::map<std::string, TableRow> rows;  // by row name
    std::vector<std::string> order;
    auto row = [&](const std::string& name, const std::string& server, const std::string& version,
                   const std::string& setting) -> TableRow& {
        if (!rows.count(name)) {
            rows[name] = {server, version, setting, {}, {}, {}};
            order.push_back(name);
        }
        return rows[name];
    };
    const auto* unit = ::testing::UnitTest::GetInstance();
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
        const auto* suite = unit->GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t) {
            const auto* info = suite->GetTestInfo(t);
            if (!info->should_run()) continue;
            const std::string suiteName = suite->name(), testName = info->name();
            TableRow* r = nullptr;
            std::string family, caseName = testName;
            auto match = [&](const char* rowName, const char* cName) {
                return testName == std::string("Case/") + rowName + "_" + cName;
            };
            if (suiteName == "Http/WebMatrix") {
                for (const auto& w : WebRows())
                    for (const auto& c : WebMatrix::Cases())
                        if (match(w.name, c.name)) {
                            r = &row(w.name, w.server, "", w.setting);
                            family = c.family;
                            caseName = c.name;
                        }
            } else if (suiteName == "Ftp/FtpMatrix") {
                for (const auto& f : FtpRows())
                    for (const auto& c : FtpMatrix::Cases())
                        if (match(f.name, c.name)) {
                            r = &row(f.name, f.server, "", "FTP, port 21");
                            family = c.family;
                            caseName = c.name;
                        }
            } else if (suiteName == "Nginx/Redirect") {
                r = &row("nginx_redirect", "nginx", "", "HTTP, redirects with credentials");
                family = "redirect";
                caseName = testName.substr(testName.find('/') + 1);
            }
            if (!r) continue;
            const auto* result = info->result();
            if (result->Skipped()) {
                for (int i = 0; i < result->total_part_count() && r->skipped.empty(); ++i)
                    r->skipped = result->GetTestPartResult(i).message();
                continue;
            }
            auto& [passed, run] = r->families[family];
            ++run;
            if (result->Passed()) ++passed;
            else r->failed.push_back(caseName);
        }
    }
    if (order.empty()) return;
    // Versions are looked up once per server program.
    std::map<std::string, std::string> versions = {
        {"Apache httpd", g_apache.server().version()},
        {"nginx", g_nginx.server().version()},
        {"nginx + tinyproxy", g_nginx.server().version() + " + " + g_proxy.server().version()},
        {"nginx + squid", g_nginx.server().version() + " + " + g_squid.server().version()},
        {"nginx (reverse proxy) + lighttpd", g_nginxProxy.server().version()},
        {"lighttpd", g_lighttpd.server().version()},
        {"rclone serve webdav", g_rclone.server().version()},
        {"Python http.server", g_getOnly.server().version()},
        {"busybox httpd", g_busybox.server().version()},
        {"pyftpdlib", g_pyftpdlib.server().version()},
        {"Pure-FTPd", g_pureFtpd.server().version()},
        {"ProFTPD", g_proftpd.server().version()},
    };
    std::printf("\nCompatibility (this run):\n\n| server | version | setting | works | fails |\n|---|---|---|---|---|\n");
    for (const auto& name : order) {
        const TableRow& r = rows[name];
        std::string works, fails;
        for (const auto& [family, counts] : r.families) {
            std::string& into = counts.first == counts.second ? works : fails;
            into += (into.empty() ? "" : ", ") + family;
        }
        if (!r.failed.empty()) {
            fails += " (";
            for (std::size_t i = 0; i < r.failed.size(); ++i) fails += (i ? ", " : "") + r.failed[i];
            fails += ")";
        }
        if (!r.skipped.empty()) works = "skipped: " + r.skipped;
        std::printf("| %s | %s | %s | %s | %s |\n", r.server.c_str(), versions[r.server].c_str(), r.setting.c_str(),
                    works.c_str(), fails.c_str());
    }
    std::fflush(stdout);
}

}  // namespace
