// DownloadFile, UploadFile, Delete and CreateFolder against a real Apache
// httpd with WebDAV and TLS, and a scripted server for the answers Apache
// will not give on demand.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <molvane/molvane.h>
#include <platform/fileapi.h>
#include <platform/wininet.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "error.h"
#include "event_recorder.h"
#include "http_servers.h"
#include "http_test_util.h"
#include "lighttpd.h"
#include "receive_timeout.h"
#include "http_servers_environment.h"

using namespace http_test;
using molvane_test::Apache;
using molvane_test::Event;
using molvane_test::kConnecting;
using molvane_test::kSending;
using molvane_test::ScriptedHttp;

namespace {

class Http : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        ConveyorTest::SetUp();
        dir = MakeDir();
        g_scripted->ClearRequests();
    }
    void TearDown() override
    {
        EXPECT_TRUE(rec.problems().empty());
        ConveyorTest::TearDown();
        std::filesystem::remove_all(dir);
    }
    static std::string MakeDir()
    {
        std::string d = molvane_test::MakeTempDir("molvane-http");
        ::chmod(d.c_str(), 0755);
        return d;
    }
    std::string Scripted(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(g_scripted->port()) + path;
    }
    std::string Plain(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(g_apache->http()) + path;
    }
    std::string Secure(const char* key, const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(g_apache->port(key)) + path;
    }

    HRESULT Download(const std::string& url, const std::string& local, int& result,
                     const std::string& user = "", const std::string& pass = "")
    {
        Bstr u(url), l(local), n(user), p(pass);
        return obj->DownloadFile(u, l, n, p, &result);
    }
    HRESULT Upload(const std::string& url, const std::string& local, int& result,
                   const std::string& user = "", const std::string& pass = "")
    {
        Bstr u(url), l(local), n(user), p(pass);
        return obj->UploadFile(u, l, n, p, &result);
    }
    HRESULT Verb(bool del, const std::string& url, int& result, const std::string& user = "",
                 const std::string& pass = "")
    {
        Bstr u(url), n(user), p(pass);
        return del ? obj->Delete(u, n, p, &result) : obj->CreateFolder(u, n, p, &result);
    }

    std::string dir;
};

// ---- downloads ----

TEST_F(Http, DownloadEventsFollowTheReadCount)
{
    struct Case {
        int size;
        std::vector<Event> middle;  // between cnvTransferring (total, 0) and cnvComplete
    } cases[] = {
        {0, {}},
        {1000, {}},
        {9 * 1024, {}},
        {10240, {{cnvTransferring, 10240, 10240}}},
        {10241, {{cnvTransferring, 10241, 10240}}},
        {30 * 1024 + 5, {{cnvTransferring, 30725, 10240}, {cnvTransferring, 30725, 20480}, {cnvTransferring, 30725, 30720}}},
    };
    for (const auto& c : cases) {
        rec.clear();
        const std::string local = dir + "/f" + std::to_string(c.size);
        WriteAll(local, "old content that must go");
        int result = 0;
        ASSERT_EQ(Download(Scripted("/body/" + std::to_string(c.size)), local, result), S_OK)
            << TakeDescription();
        EXPECT_EQ(result, 200);
        std::vector<Event> want = {kConnecting, kSending, {cnvTransferring, c.size, 0}};
        want.insert(want.end(), c.middle.begin(), c.middle.end());
        want.push_back({cnvComplete, c.size, c.size});
        EXPECT_EQ(rec.events(), want) << c.size;
        EXPECT_TRUE(ReadAll(local) == Pattern(c.size)) << c.size;
    }
}

TEST_F(Http, DownloadFromApacheAndThroughARedirect)
{
    const std::string data = Pattern(100000);
    g_apache->Publish("/big.bin", data);
    int result = 0;
    ASSERT_EQ(Download(Plain("/big.bin"), dir + "/a", result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 200);
    EXPECT_EQ(ReadAll(dir + "/a"), data);

    ASSERT_EQ(Download(Scripted("/redirect/2000"), dir + "/b", result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 200);
    EXPECT_EQ(ReadAll(dir + "/b"), Pattern(2000));
}

// A line break in the credentials would end a Digest answer's header and
// start a request of the caller's text: refused before anything is sent,
// so the request smuggled in (here a MKCOL) never reaches the server.
TEST_F(Http, LineBreaksInCredentialsAreRefusedBeforeSending)
{
    ASSERT_TRUE(g_apache->Publish("/digest/d.txt", "digest"));
    const std::string smuggled = "\"\r\n\r\nMKCOL /dav/smuggled/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    struct Case {
        std::string user, password, error;
    } cases[] = {
        {Apache::kUser + smuggled, Apache::kPassword, "ERROR_INTERNET_INCORRECT_USER_NAME"},
        {std::string(Apache::kUser) + "\nX: 1", Apache::kPassword, "ERROR_INTERNET_INCORRECT_USER_NAME"},
        {Apache::kUser, Apache::kPassword + smuggled, "ERROR_INTERNET_INCORRECT_PASSWORD"},
        {Apache::kUser, std::string(Apache::kPassword) + "\r", "ERROR_INTERNET_INCORRECT_PASSWORD"},
    };
    for (const auto& c : cases) {
        Bstr url("http://127.0.0.1:" + std::to_string(g_apache->http()) + "/digest/d.txt"),
            local(dir + "/d.txt"), user(c.user), password(c.password);
        int result = -1;
        ASSERT_EQ(obj->DownloadFile(url, local, user, password, &result), E_FAIL) << c.user;
        EXPECT_EQ(TakeDescription(), "Failed to connect to web server: error code " + c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(g_apache->docroot() + "/dav/smuggled"));

    // Headers a platform caller adds are held to the same rule, NUL included.
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(g_apache->http()),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestW(connection, u"GET", u"/digest/d.txt", u"HTTP/1.0", nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);
    for (std::u16string header : {std::u16string(u"X-A: 1\nMKCOL /dav/smuggled/ HTTP/1.0"),
                                  std::u16string(u"X-A: 1\r"), std::u16string(u"X-A: 1\0X-B: 2", 14)}) {
        EXPECT_FALSE(HttpAddRequestHeadersW(request, header.data(), static_cast<DWORD>(header.size()),
                                            HTTP_ADDREQ_FLAG_ADD));
        EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);
    }
    for (HINTERNET h : {request, connection, session}) InternetCloseHandle(h);
}

TEST_F(Http, DownloadOtherStatusesLeaveTheFileAlone)
{
    for (int status : {204, 401, 404, 500}) {
        rec.clear();
        const std::string local = dir + "/keep";
        WriteAll(local, "keep me");
        int result = 0;
        ASSERT_EQ(Download(Scripted("/status/" + std::to_string(status)), local, result), S_OK);
        EXPECT_EQ(result, status);
        EXPECT_EQ(ReadAll(local), "keep me");
        EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending}));
    }
    // A missing file on Apache: no file appears.
    int result = 0;
    ASSERT_EQ(Download(Plain("/nothing-here"), dir + "/none", result), S_OK);
    EXPECT_EQ(result, 404);
    EXPECT_FALSE(std::filesystem::exists(dir + "/none"));
}

TEST_F(Http, BodyWithoutLengthEndsAtCloseAndCountsUp)
{
    int result = 0;
    ASSERT_EQ(Download(Scripted("/nolength/12000"), dir + "/n", result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 200);
    EXPECT_EQ(ReadAll(dir + "/n"), Pattern(12000));
    EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending, {cnvTransferring, 0, 0},
                                                {cnvTransferring, 0, 10240}, {cnvComplete, 0, 12000}}));
}

TEST_F(Http, BrokenBodiesFailTheReadAndKeepWhatArrived)
{
    struct Case {
        const char* path;
        std::size_t arrived;
        const char* code;
    } cases[] = {
        {"/short/5000/3000", 3000, "ERROR_INTERNET_CONNECTION_ABORTED"},
        {"/reset/50000/3000", 3000, "ERROR_INTERNET_CONNECTION_RESET"},
        {"/stall/5000/2048", 2048, "ERROR_INTERNET_TIMEOUT"},
        // Far enough into a long body that the rest is received on a thread
        // of its own.
        {"/short/5000000/3000000", 3000000, "ERROR_INTERNET_CONNECTION_ABORTED"},
        {"/reset/5000000/3000000", 3000000, "ERROR_INTERNET_CONNECTION_RESET"},
    };
    for (const auto& c : cases) {
        rec.clear();
        // Only the stall is waited out, with a timeout of its own.
        std::optional<molvane_test::ShortReceiveTimeout> quick;
        if (std::string(c.code) == "ERROR_INTERNET_TIMEOUT") quick.emplace();
        const auto before = OpenDescriptors();
        const std::string local = dir + "/broken";
        int result = 0;
        ASSERT_EQ(Download(Scripted(c.path), local, result), E_FAIL) << c.path;
        EXPECT_EQ(result, 200);
        EXPECT_EQ(TakeDescription(), std::string("InternetReadFile failed: error code ") + c.code) << c.path;
        EXPECT_TRUE(ReadAll(local) == Pattern(c.arrived)) << c.path << ": " << ReadAll(local).size();
        const auto events = rec.events();
        ASSERT_FALSE(events.empty());
        EXPECT_NE(events.back().progressCode, cnvComplete) << c.path;
        EXPECT_EQ(OpenDescriptors(), before) << c.path;
    }
}

TEST_F(Http, SendFailuresComeAfterBothOpeningEvents)
{
    const int port = UnusedPort();
    struct Case {
        std::string url;
        const char* code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(port) + "/", "ERROR_INTERNET_CANNOT_CONNECT"},
        {Secure("https_selfsigned", "/"), "ERROR_INTERNET_INVALID_CA"},
        {Secure("https_expired", "/"), "ERROR_INTERNET_SEC_CERT_DATE_INVALID"},
        {Secure("https_wrongname", "/"), "ERROR_INTERNET_SEC_CERT_CN_INVALID"},
        {Scripted("/silent"), "ERROR_INTERNET_TIMEOUT"},
    };
    for (const auto& c : cases) {
        rec.clear();
        std::optional<molvane_test::ShortReceiveTimeout> quick;
        if (std::string(c.code) == "ERROR_INTERNET_TIMEOUT") quick.emplace();
        const auto before = OpenDescriptors();
        const std::string local = dir + "/never";
        int result = -1;
        ASSERT_EQ(Download(c.url, local, result), E_FAIL) << c.url;
        EXPECT_EQ(result, -1);
        EXPECT_EQ(TakeDescription(), std::string("HttpSendRequest failed: error code ") + c.code) << c.url;
        EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending})) << c.url;
        EXPECT_FALSE(std::filesystem::exists(local));
        EXPECT_EQ(OpenDescriptors(), before) << c.url;
    }
}

TEST_F(Http, TrustedHttpsOnItsOwnPort)
{
    g_apache->Publish("/tls.txt", "secured");
    int result = 0;
    ASSERT_EQ(Download(Secure("https", "/tls.txt"), dir + "/t", result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 200);
    EXPECT_EQ(ReadAll(dir + "/t"), "secured");
}

TEST_F(Http, ParseFailureHidesTheUrlPassword)
{
    int result = -1;
    ASSERT_EQ(Download("http://bob:hunter2@127.0.0.1:99999/x", dir + "/p", result), E_FAIL);
    EXPECT_EQ(TakeDescription(),
              "Failed to parse the URL 'http://bob:***@127.0.0.1:99999/x': error code "
              "ERROR_INTERNET_INVALID_URL");
    // A password with an unescaped '/', '?' or '#' ends the authority early
    // for the parser; the message hides it all the same.
    for (const char* password : {"hun/ter2", "hun?ter2", "hun#ter2", "a:b/c@d"}) {
        ASSERT_EQ(Download(std::string("http://bob:") + password + "@127.0.0.1/x", dir + "/p", result), E_FAIL);
        EXPECT_EQ(TakeDescription(),
                  "Failed to parse the URL 'http://bob:***@127.0.0.1/x': error code ERROR_INTERNET_INVALID_URL")
            << password;
    }
    ASSERT_EQ(Download("no-scheme/x", dir + "/p", result), E_FAIL);
    EXPECT_EQ(TakeDescription(),
              "Failed to parse the URL 'no-scheme/x': error code ERROR_INTERNET_UNRECOGNIZED_SCHEME");
    EXPECT_TRUE(rec.events().empty());
    EXPECT_EQ(result, -1);
}

TEST_F(Http, LocalFileFailuresAfterStatus200)
{
    int result = 0;
    ASSERT_EQ(Download(Scripted("/body/10"), dir + "/no/such/dir/f", result), E_FAIL);
    EXPECT_EQ(result, 200);
    EXPECT_EQ(TakeDescription(), "Failed to open local file '" + dir +
                                     "/no/such/dir/f' : error code ERROR_PATH_NOT_FOUND");

    // Held without sharing by another process: refused, and its data survives.
    const std::string held = dir + "/held";
    WriteAll(held, "held data");
    HeldByAnotherProcess holder(held);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(Download(Scripted("/body/10"), held, result), E_FAIL);
    EXPECT_EQ(TakeDescription(),
              "Failed to open local file '" + held + "' : error code ERROR_SHARING_VIOLATION");
    EXPECT_EQ(ReadAll(held), "held data");
}

// A local file that cannot be read fails the upload before anything is
// sent: the remote resource is not touched.
TEST_F(Http, UploadOfAnUnreadableLocalFileSendsNothing)
{
    const std::string held = dir + "/held";
    WriteAll(held, "held data");
    HeldByAnotherProcess holder(held);
    ASSERT_TRUE(holder.held());
    struct Case {
        std::string local;
        const char* code;
    } cases[] = {{dir + "/missing", "ERROR_FILE_NOT_FOUND"},
                 {dir + "/no/such/dir/f", "ERROR_PATH_NOT_FOUND"},
                 {held, "ERROR_SHARING_VIOLATION"}};
    for (const auto& c : cases) {
        for (const std::string& url : {Plain("/dav/keep.bin"), Scripted("/put/201/201/keep")}) {
            ASSERT_TRUE(g_apache->Publish("/dav/keep.bin", "remote content"));
            g_scripted->ClearRequests();
            rec.clear();
            int result = -1;
            ASSERT_EQ(Upload(url, c.local, result), E_FAIL) << url;
            EXPECT_EQ(TakeDescription(), "Failed to open local file '" + c.local + "' : error code " + c.code);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending}));
            EXPECT_EQ(ReadAll(g_apache->docroot() + "/dav/keep.bin"), "remote content") << c.local;
            EXPECT_TRUE(g_scripted->Requests().empty()) << c.local;
        }
    }
    EXPECT_EQ(ReadAll(held), "held data");
}

// ---- what goes on the wire ----

bool HasHeader(const molvane_test::RecordedRequest& r, const std::string& header)
{
    for (const auto& h : r.headers)
        if (h == header) return true;
    return false;
}

bool HasHeaderNamed(const molvane_test::RecordedRequest& r, const std::string& name)
{
    for (const auto& h : r.headers)
        if (h.size() > name.size() && strncasecmp(h.c_str(), name.c_str(), name.size()) == 0 && h[name.size()] == ':')
            return true;
    return false;
}

TEST_F(Http, RequestLinesCarryTheObjectNameAsWritten)
{
    int result = 0;
    ASSERT_EQ(Download(Scripted("/status/404/a%20b/../c?x=1&y=%2F#frag"), dir + "/w", result), S_OK);
    // Characters that cannot stand in a request line are escaped: no header can be smuggled in.
    ASSERT_EQ(Download(Scripted("/status/404/x y\r\nX-Injected: 1"), dir + "/w", result), S_OK);
    const auto reqs = g_scripted->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].line, "GET /status/404/a%20b/../c?x=1&y=%2F#frag HTTP/1.0");
    EXPECT_TRUE(HasHeader(reqs[0], "Host: 127.0.0.1:" + std::to_string(g_scripted->port())));
    EXPECT_TRUE(HasHeader(reqs[0], "User-Agent: Molvane"));
    EXPECT_FALSE(HasHeaderNamed(reqs[0], "Connection"));
    EXPECT_FALSE(HasHeaderNamed(reqs[0], "Authorization"));
    EXPECT_EQ(reqs[1].line, "GET /status/404/x%20y%0D%0AX-Injected:%201 HTTP/1.0");
    EXPECT_FALSE(HasHeaderNamed(reqs[1], "X-Injected"));
}

// The caller's credentials belong to the origin it named (scheme, host,
// port): a redirect elsewhere carries none, asked for or not. B's requests
// are told apart by their Host header (B may be the scripted server itself
// under another name); Apache as B shows what a real challenge gets.
TEST_F(Http, CredentialsNeverFollowARedirectToAnotherOrigin)
{
    ScriptedHttp other;
    ASSERT_TRUE(other.Start());
    g_apache->Publish("/basic/f", "basic body");
    g_apache->Publish("/digest/f", "digest body");
    const std::string a = "127.0.0.1:" + std::to_string(g_scripted->port());
    const std::string otherHost = "localhost:" + std::to_string(g_scripted->port());
    const std::string otherPort = "127.0.0.1:" + std::to_string(other.port());
    const std::string apache = "127.0.0.1:" + std::to_string(g_apache->http());
    const std::string apacheTls = "127.0.0.1:" + std::to_string(g_apache->https());
    struct Case {
        const char* name;
        std::string first;     // path at A
        std::string next;      // the redirect's target
        std::string bHost;     // B's Host header; empty where B is Apache
        int status;
        bool credentialsAtB;   // only where B is A's own origin
    } cases[] = {
        {"other host, B challenges Basic", "/location/", "http://" + otherHost + "/challenge/basic", otherHost, 401, false},
        {"other port, B challenges Digest", "/location/", "http://" + otherPort + "/challenge/digest", otherPort, 401, false},
        {"other port, B asks for proxy credentials", "/location/", "http://" + otherPort + "/challenge/proxy", otherPort, 407, false},
        {"A challenges Basic, then redirects", "/authlocation/basic/", "http://" + otherPort + "/body/5", otherPort, 200, false},
        {"A challenges Digest, then redirects", "/authlocation/digest/", "http://" + otherHost + "/body/5", otherHost, 200, false},
        {"A challenges Basic, then to another port", "/authlocation/basic/", "http://" + apache + "/basic/f", "", 401, false},
        {"Apache Basic on another port", "/location/", "http://" + apache + "/basic/f", "", 401, false},
        {"Apache Digest on another port", "/location/", "http://" + apache + "/digest/f", "", 401, false},
        {"Apache Basic over https", "/location/", "https://" + apacheTls + "/basic/f", "", 401, false},
        {"same origin keeps them", "/location/", "http://" + a + "/challenge/basic", a, 401, true},
    };
    for (const auto& c : cases) {
        g_scripted->ClearRequests();
        other.ClearRequests();
        int result = 0;
        ASSERT_EQ(Download(Scripted(c.first + Hex(c.next)), dir + "/r", result, Apache::kUser, Apache::kPassword),
                  S_OK) << c.name << ": " << TakeDescription();
        EXPECT_EQ(result, c.status) << c.name;
        if (c.bHost.empty()) continue;
        auto seen = g_scripted->Requests();
        for (const auto& r : other.Requests()) seen.push_back(r);
        int atB = 0;
        bool credentials = false;
        for (const auto& r : seen) {
            if (!HasHeader(r, "Host: " + c.bHost) || r.line.find("/location/") != std::string::npos) continue;
            ++atB;
            credentials = credentials || HasHeaderNamed(r, "Authorization") || HasHeaderNamed(r, "Proxy-Authorization");
        }
        EXPECT_GT(atB, 0) << c.name;
        EXPECT_EQ(credentials, c.credentialsAtB) << c.name;
    }
}

// One request: its head announces the length and asks to continue; the body
// follows the server's go-ahead, or a short wait for a server that says
// nothing, or a second head that does not ask after a 417. The answer to
// the body is the result, whatever it is.
TEST_F(Http, UploadIsOneRequestWhoseBodyWaitsForTheGoAhead)
{
    const std::string local = dir + "/up";
    WriteAll(local, Pattern(3000));
    struct Case {
        const char* path;
        int result;
        std::size_t requests;  // the last one carries the body
        bool waits;            // for a server that never says go ahead
    } cases[] = {{"/status/201", 201, 1, false},
                 {"/status/200", 200, 1, false},
                 {"/status/500", 500, 1, false},
                 {"/quiet/201", 201, 1, true},
                 {"/expect417/204", 204, 2, false}};
    for (const auto& c : cases) {
        rec.clear();
        g_scripted->ClearRequests();
        int result = 0;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Upload(Scripted(c.path), local, result), S_OK) << TakeDescription();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(result, c.result) << c.path;
        EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending, {cnvTransferring, 3000, 0},
                                                    {cnvComplete, 3000, 3000}}));
        if (c.waits) {
            EXPECT_GE(took, std::chrono::milliseconds(900)) << c.path;
        }
        const auto reqs = g_scripted->Requests();
        ASSERT_EQ(reqs.size(), c.requests) << c.path;
        for (std::size_t i = 0; i < reqs.size(); ++i) {
            const auto& r = reqs[i];
            EXPECT_EQ(r.line, std::string("PUT ") + c.path + " HTTP/1.1");
            EXPECT_TRUE(HasHeader(r, "Connection: Keep-Alive"));
            EXPECT_TRUE(HasHeader(r, "User-Agent: Molvane"));
            EXPECT_TRUE(HasHeader(r, "Content-Length: 3000"));
            int lengths = 0;
            for (const auto& h : r.headers) lengths += strncasecmp(h.c_str(), "Content-Length:", 15) == 0;
            EXPECT_EQ(lengths, 1);
            const bool last = i + 1 == reqs.size();
            EXPECT_EQ(r.body, last ? 3000 : 0) << c.path;
            // After a 417 the head asks no more.
            EXPECT_EQ(HasHeader(r, "Expect: 100-continue"), c.requests == 1 || !last) << c.path;
        }
    }
}

// Only a verb that carries a body announces the empty one; the others send
// no length header at all.
TEST_F(Http, BodilessSendsAnnounceAnEmptyBodyOnlyForVerbsThatCarryOne)
{
    struct Case {
        const char16_t* verb;
        const char* length;  // the Content-Length header expected, or null for none
    } cases[] = {{u"PUT", "Content-Length: 0"}, {u"POST", "Content-Length: 0"}, {u"GET", nullptr},
                 {u"DELETE", nullptr}, {u"MKCOL", nullptr}};
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connect = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(g_scripted->port()),
                                         nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connect, nullptr);
    for (const auto& c : cases) {
        g_scripted->ClearRequests();
        HINTERNET request = HttpOpenRequestW(connect, c.verb, u"/status/200", u"HTTP/1.0", nullptr,
                                             nullptr, INTERNET_FLAG_KEEP_CONNECTION, 0);
        ASSERT_NE(request, nullptr);
        EXPECT_TRUE(HttpSendRequestW(request, nullptr, 0, nullptr, 0)) << Narrow(c.verb);
        InternetCloseHandle(request);
        const auto reqs = g_scripted->Requests();
        ASSERT_EQ(reqs.size(), 1u) << Narrow(c.verb);
        int lengths = 0;
        for (const auto& h : reqs[0].headers) lengths += strncasecmp(h.c_str(), "Content-Length:", 15) == 0;
        EXPECT_EQ(lengths, c.length ? 1 : 0) << Narrow(c.verb);
        if (c.length) {
            EXPECT_TRUE(HasHeader(reqs[0], c.length)) << Narrow(c.verb);
        }
    }
    InternetCloseHandle(connect);
    InternetCloseHandle(session);
}

// The platform's side of the probe: a bodiless send of a PUT that announces
// its length reports the go-ahead as 100, and the calls that follow go on
// with that one request; they must agree with the length it announced, and a
// body that ends short is given up at once.
TEST_F(Http, AProbeIsContinuedByTheCallsThatFollowIt)
{
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connect = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(g_scripted->port()),
                                         nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connect, nullptr);
    const std::string body = Pattern(3000);
    auto probe = [&] {
        HINTERNET request = HttpOpenRequestW(connect, u"PUT", u"/status/201", u"HTTP/1.1", nullptr, nullptr, 0, 0);
        EXPECT_NE(request, nullptr);
        EXPECT_TRUE(HttpAddRequestHeadersW(request, u"Content-Length: 3000\r\n", static_cast<DWORD>(-1),
                                           HTTP_ADDREQ_FLAG_REPLACE));
        EXPECT_TRUE(HttpSendRequestW(request, nullptr, 0, nullptr, 0));
        DWORD status = 0, length = sizeof(status);
        EXPECT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                                   nullptr));
        EXPECT_EQ(status, 100u);
        return request;
    };
    INTERNET_BUFFERSW buffers{};
    buffers.dwStructSize = sizeof(buffers);

    g_scripted->ClearRequests();
    HINTERNET request = probe();
    // The answer to the body is still to come.
    char16_t text[64];
    DWORD length = sizeof(text);
    EXPECT_FALSE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_TEXT, text, &length, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
    buffers.dwBufferTotal = 2999;
    EXPECT_FALSE(HttpSendRequestExW(request, &buffers, nullptr, HSR_INITIATE, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    buffers.dwBufferTotal = 3000;
    ASSERT_TRUE(HttpSendRequestExW(request, &buffers, nullptr, HSR_INITIATE, 0));
    DWORD written = 0;
    ASSERT_TRUE(InternetWriteFile(request, body.data(), 3000, &written));
    ASSERT_TRUE(HttpEndRequestW(request, nullptr, 0, 0));
    DWORD status = 0;
    length = sizeof(status);
    ASSERT_TRUE(HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr));
    EXPECT_EQ(status, 201u);
    InternetCloseHandle(request);
    const auto reqs = g_scripted->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, 3000);

    // A third of the body, then the end: no wait for an answer the server
    // cannot give.
    request = probe();
    ASSERT_TRUE(HttpSendRequestExW(request, &buffers, nullptr, HSR_INITIATE, 0));
    ASSERT_TRUE(InternetWriteFile(request, body.data(), 1000, &written));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpEndRequestW(request, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPERATION));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    InternetCloseHandle(request);
    InternetCloseHandle(connect);
    InternetCloseHandle(session);
}

// A final answer to the head is the result, learnt before any byte of the
// body: the local file is read no further and only the opening events are
// raised. An empty file asks nothing (there is no body to hold back): its
// request is whole at once, and a refusal of it is the result the same way.
TEST_F(Http, UploadStopsAtAFinalAnswerToTheHead)
{
    const std::string local = dir + "/up", empty = dir + "/empty";
    WriteAll(local, Pattern(3000));
    WriteAll(empty, "");
    for (int status : {202, 301, 401, 403, 404, 405, 409, 413}) {
        for (const std::string* file : {&local, &empty}) {
            rec.clear();
            g_scripted->ClearRequests();
            int result = 0;
            ASSERT_EQ(Upload(Scripted("/refuse/" + std::to_string(status)), *file, result), S_OK);
            const bool refused = file == &local || status >= 300;
            EXPECT_EQ(result, status);
            if (refused) {
                EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending})) << status;
            } else {
                EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending, {cnvTransferring, 0, 0},
                                                            {cnvComplete, 0, 0}}));
            }
            const auto reqs = g_scripted->Requests();
            ASSERT_EQ(reqs.size(), 1u);
            EXPECT_EQ(reqs[0].body, 0);
            EXPECT_EQ(HasHeader(reqs[0], "Expect: 100-continue"), file == &local);
        }
    }
}

// A local file that changes length once the head has announced it: the
// request is given up at once (the server never takes a body that is not the
// file) with a text that says what happened, not after a timeout.
TEST_F(Http, UploadOfAFileThatChangesLengthFailsAtOnce)
{
    const std::string local = dir + "/changing";
    struct Case {
        std::size_t size;
        std::size_t changedTo;
        std::string text;
    } cases[] = {
        {30000, 12000, "Local file '" + local + "' shrank while it was being sent: 12000 of its 30000 bytes read"},
        {30000, 0, "Local file '" + local + "' shrank while it was being sent: 0 of its 30000 bytes read"},
        {3000, 5000, "Local file '" + local + "' grew while it was being sent: more than its 3000 bytes read"},
    };
    ASSERT_TRUE(g_apache->Publish("/dav/changing.bin", "the old content"));
    for (const auto& c : cases) {
        WriteAll(local, Pattern(c.size));
        rec.clear();
        rec.setOnInvoke([&](const Event& e) {
            if (e.progressCode == cnvTransferring && e.bytesSoFar == 0) WriteAll(local, Pattern(c.changedTo));
        });
        for (const std::string& url : {Plain("/dav/changing.bin"), Scripted("/status/201")}) {
            int result = 0;
            const auto start = std::chrono::steady_clock::now();
            ASSERT_EQ(Upload(url, local, result), E_FAIL) << url;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << url;
            EXPECT_EQ(TakeDescription(), c.text) << url;
            WriteAll(local, Pattern(c.size));
        }
        rec.setOnInvoke(nullptr);
        EXPECT_EQ(ReadAll(g_apache->docroot() + "/dav/changing.bin"), "the old content") << c.changedTo;
    }
}

TEST_F(Http, UploadEventsAndContentOnApache)
{
    struct Case {
        int size;
        std::vector<Event> middle;
    } cases[] = {
        {0, {}},
        {1000, {}},
        {10240, {{cnvTransferring, 10240, 10240}}},
        {10241, {{cnvTransferring, 10241, 10240}}},
    };
    for (const auto& c : cases) {
        rec.clear();
        const std::string local = dir + "/u" + std::to_string(c.size);
        WriteAll(local, Pattern(c.size));
        const std::string name = "/dav/u" + std::to_string(c.size) + ".bin";
        int result = 0;
        ASSERT_EQ(Upload(Plain(name), local, result), S_OK) << TakeDescription();
        EXPECT_EQ(result, 201) << c.size;
        std::vector<Event> want = {kConnecting, kSending, {cnvTransferring, c.size, 0}};
        want.insert(want.end(), c.middle.begin(), c.middle.end());
        want.push_back({cnvComplete, c.size, c.size});
        EXPECT_EQ(rec.events(), want) << c.size;
        EXPECT_TRUE(ReadAll(g_apache->docroot() + name) == Pattern(c.size)) << c.size;
    }
}

TEST_F(Http, UploadReplacesAnExistingResourceWhole)
{
    // Apache answers a PUT that replaces a resource 204.
    const std::string local = dir + "/replace";
    WriteAll(local, Pattern(3000));
    int result = 0;
    ASSERT_EQ(Upload(Plain("/dav/replace.bin"), local, result), S_OK) << TakeDescription();
    WriteAll(local, Pattern(25000));
    rec.clear();
    ASSERT_EQ(Upload(Plain("/dav/replace.bin"), local, result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 204);
    EXPECT_TRUE(ReadAll(g_apache->docroot() + "/dav/replace.bin") == Pattern(25000));
    EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending, {cnvTransferring, 25000, 0},
                                                {cnvTransferring, 25000, 10240},
                                                {cnvTransferring, 25000, 20480},
                                                {cnvComplete, 25000, 25000}}));
}

TEST_F(Http, BasicAndDigestAnswerTheChallengeOnEveryOperation)
{
    g_apache->Publish("/basic/b.txt", "basic body");
    g_apache->Publish("/digest/d.txt", "digest body");
    for (const char* area : {"basic", "digest"}) {
        const std::string file = std::string("/") + area + "/" + area[0] + ".txt";
        int result = 0;
        ASSERT_EQ(Download(Plain(file), dir + "/x", result, Apache::kUser, Apache::kPassword), S_OK);
        EXPECT_EQ(result, 200) << area;
        EXPECT_EQ(ReadAll(dir + "/x"), std::string(area) + " body");
        ASSERT_EQ(Download(Plain(file), dir + "/y", result, Apache::kUser, "wrong"), S_OK);
        EXPECT_EQ(result, 401) << area;
        ASSERT_EQ(Download(Plain(file), dir + "/y", result), S_OK);
        EXPECT_EQ(result, 401) << area;

        // The upload's head is challenged before any byte of the body and
        // goes again with the credentials; a new file, then a replaced one.
        const std::string local = dir + "/up";
        const std::string target = std::string("/") + area + "/up.bin";
        for (int size : {50000, 300000}) {
            WriteAll(local, Pattern(size));
            ASSERT_EQ(Upload(Plain(target), local, result, Apache::kUser, Apache::kPassword), S_OK)
                << TakeDescription();
            EXPECT_EQ(result, size == 50000 ? 201 : 204) << area;
            EXPECT_TRUE(ReadAll(g_apache->docroot() + target) == Pattern(size)) << area << size;
        }

        ASSERT_EQ(Verb(false, Plain(std::string("/") + area + "/col/"), result, Apache::kUser,
                       Apache::kPassword), S_OK);
        EXPECT_EQ(result, 201) << area;
        ASSERT_EQ(Verb(true, Plain(target), result, Apache::kUser, Apache::kPassword), S_OK);
        EXPECT_EQ(result, 204) << area;
        ASSERT_EQ(Verb(true, Plain(file), result, Apache::kUser, "wrong"), S_OK);
        EXPECT_EQ(result, 401) << area;
    }
}

// The request line carries a fragment as part of the target; the Digest
// answer signs that same text, or the server refuses it. lighttpd checks
// Digest and takes a fragment (Apache refuses any request line that has
// one); the scripted server shows the two texts side by side.
TEST_F(Http, DigestSignsTheTargetTheRequestLineCarries)
{
    molvane_test::Lighttpd lighttpd;
    ASSERT_TRUE(lighttpd.Start());
    ASSERT_TRUE(lighttpd.Publish("/digest/f.txt", "fragment body"));
    for (const char* target : {"/digest/f.txt", "/digest/f.txt#part", "/digest/f.txt?q=1#part", "/digest/f.txt?q=%2F#a%2Fb"}) {
        int result = 0;
        const std::string url = "http://127.0.0.1:" + std::to_string(lighttpd.port()) + target;
        ASSERT_EQ(Download(url, dir + "/f", result, Apache::kUser, Apache::kPassword), S_OK)
            << target << ": " << TakeDescription();
        EXPECT_EQ(result, 200) << target;
        EXPECT_EQ(ReadAll(dir + "/f"), "fragment body") << target;
    }

    int result = 0;
    ASSERT_EQ(Download(Scripted("/challenge/digest?q=1#part"), dir + "/f", result, Apache::kUser, Apache::kPassword),
              S_OK);
    EXPECT_EQ(result, 401);
    const auto reqs = g_scripted->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string target = reqs[1].line.substr(4, reqs[1].line.rfind(' ') - 4);
    EXPECT_EQ(target, "/challenge/digest?q=1#part");
    bool signedTarget = false;
    for (const auto& h : reqs[1].headers)
        signedTarget = signedTarget || (h.rfind("Authorization: Digest ", 0) == 0 &&
                                        h.find("uri=\"" + target + "\"") != std::string::npos);
    EXPECT_TRUE(signedTarget);
}

TEST_F(Http, DeleteAndCreateFolderStatusesAndEvents)
{
    g_apache->Publish("/dav/gone.txt", "x");
    struct Case {
        bool del;
        std::string url;
        int result;
        bool complete;
    } cases[] = {
        {false, Plain("/dav/newcol/"), 201, false},
        {false, Plain("/dav/newcol/"), 405, false},
        {false, Plain("/dav/missing/child/"), 409, false},
        {true, Plain("/dav/gone.txt"), 204, false},
        {true, Plain("/dav/gone.txt"), 404, false},
        {true, Scripted("/status/200"), 200, true},
        {false, Scripted("/status/500"), 500, false},
    };
    for (const auto& c : cases) {
        rec.clear();
        int result = 0;
        ASSERT_EQ(Verb(c.del, c.url, result), S_OK) << c.url;
        EXPECT_EQ(result, c.result) << c.url;
        std::vector<Event> want = {kConnecting, kSending};
        if (c.complete) want.push_back({cnvComplete, 0, 0});
        EXPECT_EQ(rec.events(), want) << c.url;
    }
    EXPECT_TRUE(std::filesystem::is_directory(g_apache->docroot() + "/dav/newcol"));
    g_scripted->ClearRequests();
    int result = 0;
    ASSERT_EQ(Verb(true, Scripted("/status/204/x"), result), S_OK);
    ASSERT_EQ(Verb(false, Scripted("/status/201/y/"), result), S_OK);
    const auto reqs = g_scripted->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].line, "DELETE /status/204/x HTTP/1.0");
    EXPECT_EQ(reqs[1].line, "MKCOL /status/201/y/ HTTP/1.0");
    for (const auto& r : reqs) {
        EXPECT_EQ(r.body, 0);
        EXPECT_FALSE(HasHeaderNamed(r, "Connection"));
    }
}

// A file of 4 GiB and more goes out with its real length (sparse, so cheap on disk).
TEST_F(Http, UploadBeyondFourGigabytesAnnouncesAndSendsTheRealLength)
{
    const std::string local = dir + "/huge";
    const unsigned long long size = (1ull << 32) + 5;
    {
        const int fd = ::open(local.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    int result = 0;
    ASSERT_EQ(Upload(Scripted("/put/201/201/huge"), local, result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 201);
    const auto reqs = g_scripted->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_TRUE(HasHeader(reqs[0], "Content-Length: " + std::to_string(size)));
    EXPECT_EQ(reqs[0].body, static_cast<long long>(size));
    const auto events = rec.events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[2], (Event{cnvTransferring, 5, 0}));
    EXPECT_EQ(events.back(), (Event{cnvComplete, 5, 5}));
}

}  // namespace
