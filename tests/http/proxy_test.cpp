// Proxies named by the environment, against a real tinyproxy with Apache
// (and, where the origin's view matters, the scripted server) behind it: the
// variables as libcurl reads them, absolute-form targets and CONNECT
// tunnels, the proxy's own credentials, and the request-target safety.
#include <unistd.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include <molvane/molvane.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "error.h"
#include "http_servers.h"
#include "http_test_util.h"
#include "http_servers_environment.h"
#include "temp_dir.h"
#include "tinyproxy.h"

using namespace http_test;
using molvane_test::Apache;
using molvane_test::Tinyproxy;

namespace {

// Two proxies: an open one and one that asks for Basic credentials.
Tinyproxy* g_proxy = nullptr;
Tinyproxy* g_guarded = nullptr;
constexpr const char* kProxyUser = "bob";
constexpr const char* kProxyPassword = "pr0xypw";

class Proxies : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_proxy = new Tinyproxy();
        ASSERT_TRUE(g_proxy->Start()) << "tinyproxy did not start";
        g_guarded = new Tinyproxy();
        ASSERT_TRUE(g_guarded->Start(kProxyUser, kProxyPassword)) << "tinyproxy did not start";
    }
    void TearDown() override
    {
        delete g_guarded;
        delete g_proxy;
    }
};
const auto* const kProxies = ::testing::AddGlobalTestEnvironment(new Proxies);

// Proxy variables set for the life of the object, every other one unset.
class ProxyVariables {
public:
    ProxyVariables(std::initializer_list<std::pair<const char*, std::string>> values)
    {
        Clear();
        for (const auto& [name, value] : values) ::setenv(name, value.c_str(), 1);
    }
    ~ProxyVariables() { Clear(); }
    ProxyVariables(const ProxyVariables&) = delete;
    ProxyVariables& operator=(const ProxyVariables&) = delete;

private:
    static void Clear()
    {
        molvane_test::UnsetProxies();
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
    }
};

class Proxy : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        ConveyorTest::SetUp();
        g_proxy->ClearLog();
        g_guarded->ClearLog();
        g_scripted->ClearRequests();
    }

    static std::string Plain(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(g_apache->http()) + path;
    }
    static std::string Secure(const std::string& path)
    {
        return "https://127.0.0.1:" + std::to_string(g_apache->https()) + path;
    }
    static std::string Scripted(const std::string& path)
    {
        return "http://127.0.0.1:" + std::to_string(g_scripted->port()) + path;
    }

    HRESULT Download(const std::string& url, int& result, const std::string& user = "",
                     const std::string& pass = "")
    {
        Bstr u(url), l(dir / "got"), n(user), p(pass);
        return obj->DownloadFile(u, l, n, p, &result);
    }
    HRESULT Upload(const std::string& url, const std::string& local, int& result)
    {
        Bstr u(url), l(local), n(""), p("");
        return obj->UploadFile(u, l, n, p, &result);
    }
    HRESULT Verb(bool del, const std::string& url, int& result)
    {
        Bstr u(url), n(""), p("");
        return del ? obj->Delete(u, n, p, &result) : obj->CreateFolder(u, n, p, &result);
    }

    molvane_test::TempDir dir{"molvane-proxy", 0755};
};

std::string Authority(int port) { return "127.0.0.1:" + std::to_string(port); }

TEST_F(Proxy, VariablesAreReadAsLibcurlReadsThem)
{
    ASSERT_TRUE(g_apache->Publish("/p.txt", "through or around"));
    const std::string proxy = g_proxy->Url();
    const std::string viaHttp = "GET " + Plain("/p.txt") + " HTTP/1.0";
    const std::string viaTunnel = "CONNECT " + Authority(g_apache->https()) + " HTTP/1.1";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> variables;
        bool secure;
        std::string line;  // what the proxy receives; empty for a direct connection
    } cases[] = {
        {"http_proxy", {{"http_proxy", proxy}}, false, viaHttp},
        {"http_proxy without a scheme", {{"http_proxy", Authority(g_proxy->port())}}, false, viaHttp},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", proxy}}, false, ""},
        {"http_proxy serves no https", {{"http_proxy", proxy}}, true, ""},
        {"https_proxy", {{"https_proxy", proxy}}, true, viaTunnel},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy}}, true, viaTunnel},
        {"all_proxy", {{"all_proxy", proxy}}, false, viaHttp},
        {"ALL_PROXY", {{"ALL_PROXY", proxy}}, true, viaTunnel},
        {"an empty http_proxy rules out all_proxy", {{"http_proxy", ""}, {"all_proxy", proxy}}, false, ""},
        {"no_proxy names the host", {{"http_proxy", proxy}, {"no_proxy", "example.com, 127.0.0.1"}}, false, ""},
        {"NO_PROXY names its network", {{"https_proxy", proxy}, {"NO_PROXY", "10.0.0.0/8,127.0.0.0/8"}}, true, ""},
        {"no_proxy *", {{"all_proxy", proxy}, {"no_proxy", "*"}}, false, ""},
        {"no_proxy names other hosts", {{"http_proxy", proxy}, {"no_proxy", "localhost,.example.com,127.0.0.2"}}, false, viaHttp},
    };
    for (const auto& c : cases) {
        g_proxy->ClearLog();
        ProxyVariables variables({});
        for (const auto& [name, value] : c.variables) ::setenv(name, value.c_str(), 1);
        int result = 0;
        ASSERT_EQ(Download(c.secure ? Secure("/p.txt") : Plain("/p.txt"), result), S_OK)
            << c.name << ": " << TakeDescription();
        EXPECT_EQ(result, 200) << c.name;
        EXPECT_EQ(ReadAll(dir / "got"), "through or around") << c.name;
        const auto lines = g_proxy->RequestLines();
        EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
            << c.name;
    }
}

// Every operation, over http (absolute-form targets) and https (a tunnel),
// and a redirect the proxy carries too.
TEST_F(Proxy, EveryOperationGoesThroughTheProxy)
{
    const std::string local = dir / "up";
    for (bool secure : {false, true}) {
        ProxyVariables variables({{secure ? "https_proxy" : "http_proxy", g_proxy->Url()}});
        g_proxy->ClearLog();
        auto url = [secure](const std::string& path) { return secure ? Secure(path) : Plain(path); };
        int result = 0;
        ASSERT_EQ(Verb(false, url("/dav/via/"), result), S_OK) << TakeDescription();
        EXPECT_EQ(result, 201);
        for (int size : {3000, 300000}) {
            WriteAll(local, Pattern(size));
            ASSERT_EQ(Upload(url("/dav/via/up.bin"), local, result), S_OK) << TakeDescription();
            EXPECT_TRUE(result == 201 || result == 204) << result;
            EXPECT_TRUE(ReadAll(g_apache->docroot() + "/dav/via/up.bin") == Pattern(size)) << size;
            ASSERT_EQ(Download(url("/dav/via/up.bin"), result), S_OK) << TakeDescription();
            EXPECT_EQ(result, 200);
            EXPECT_TRUE(ReadAll(dir / "got") == Pattern(size)) << size;
        }
        ASSERT_EQ(Verb(true, url("/dav/via/"), result), S_OK) << TakeDescription();
        EXPECT_EQ(result, 204);
        const auto lines = g_proxy->RequestLines();
        if (secure) {
            // One tunnel a connection, one for each request.
            EXPECT_EQ(lines.size(), 6u);
            for (const auto& l : lines) EXPECT_EQ(l, "CONNECT " + Authority(g_apache->https()) + " HTTP/1.1");
        } else {
            const std::vector<std::string> want = {
                "MKCOL " + Plain("/dav/via/") + " HTTP/1.0",
                "PUT " + Plain("/dav/via/up.bin") + " HTTP/1.1",
                "GET " + Plain("/dav/via/up.bin") + " HTTP/1.0",
                "PUT " + Plain("/dav/via/up.bin") + " HTTP/1.1",
                "GET " + Plain("/dav/via/up.bin") + " HTTP/1.0",
                "DELETE " + Plain("/dav/via/") + " HTTP/1.0",
            };
            EXPECT_EQ(lines, want);
        }
    }

    ProxyVariables variables({{"http_proxy", g_proxy->Url()}});
    g_proxy->ClearLog();
    int result = 0;
    ASSERT_EQ(Download(Scripted("/redirect/500"), result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 200);
    EXPECT_TRUE(ReadAll(dir / "got") == Pattern(500));
    EXPECT_EQ(g_proxy->RequestLines(), (std::vector<std::string>{"GET " + Scripted("/redirect/500") + " HTTP/1.0",
                                                                 "GET " + Scripted("/body/500") + " HTTP/1.0"}));
}

// The proxy's credentials come from its URL and go to the proxy alone; the
// caller's never answer the proxy, and no failure text shows the proxy's.
TEST_F(Proxy, CredentialsFromTheProxyUrl)
{
    ASSERT_TRUE(g_apache->Publish("/basic/c.txt", "for alice"));
    const std::string withCredentials = g_guarded->Url(std::string(kProxyUser) + ":" + kProxyPassword);
    for (bool secure : {false, true}) {
        const char* variable = secure ? "https_proxy" : "http_proxy";
        const std::string url = secure ? Secure("/basic/c.txt") : Plain("/basic/c.txt");
        {
            ProxyVariables variables({{variable, withCredentials}});
            int result = 0;
            ASSERT_EQ(Download(url, result, Apache::kUser, Apache::kPassword), S_OK) << TakeDescription();
            EXPECT_EQ(result, 200) << secure;
            EXPECT_EQ(ReadAll(dir / "got"), "for alice");
        }
        // Without the proxy's credentials (the caller's are not offered to
        // it), or with a wrong password: refused by the proxy (tinyproxy
        // answers a wrong password 401).
        struct Refusal {
            std::string proxy;
            int status;
        } refusals[] = {{g_guarded->Url(), 407}, {g_guarded->Url(std::string(kProxyUser) + ":wrong"), 401}};
        for (const auto& r : refusals) {
            ProxyVariables variables({{variable, r.proxy}});
            int result = 0;
            const HRESULT hr = Download(url, result, Apache::kUser, Apache::kPassword);
            if (secure) {
                // The tunnel is refused: no server answered.
                EXPECT_EQ(hr, E_FAIL) << r.proxy;
                EXPECT_EQ(TakeDescription(), r.status == 407
                                                 ? "HttpSendRequest failed: error code ERROR_INTERNET_LOGIN_FAILURE"
                                                 : "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT");
            } else {
                ASSERT_EQ(hr, S_OK) << TakeDescription();
                EXPECT_EQ(result, r.status) << r.proxy;
            }
        }
    }

    // The origin behind the proxy never sees the proxy's credentials.
    {
        ProxyVariables variables({{"http_proxy", withCredentials}});
        int result = 0;
        ASSERT_EQ(Download(Scripted("/body/10"), result), S_OK) << TakeDescription();
        EXPECT_EQ(result, 200);
        const auto requests = g_scripted->Requests();
        ASSERT_EQ(requests.size(), 1u);
        for (const auto& h : requests[0].headers) EXPECT_EQ(h.find(kProxyPassword), std::string::npos) << h;
        for (const auto& h : requests[0].headers) EXPECT_NE(h.rfind("Proxy-Authorization", 0), 0u) << h;
    }

    // A proxy that cannot be reached: the text names the failure, not the proxy.
    ProxyVariables variables({{"http_proxy", "http://bob:" + std::string(kProxyPassword) + "@127.0.0.1:" +
                                                 std::to_string(UnusedPort())}});
    int result = -1;
    ASSERT_EQ(Download(Plain("/basic/c.txt"), result), E_FAIL);
    const std::string text = TakeDescription();
    EXPECT_EQ(text, "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT");
    EXPECT_EQ(text.find(kProxyPassword), std::string::npos);
}

// What cannot stand in a request line is escaped in the absolute form too.
TEST_F(Proxy, TheAbsoluteTargetCarriesNoRawControlsOrBlanks)
{
    ProxyVariables variables({{"http_proxy", g_proxy->Url()}});
    int result = 0;
    ASSERT_EQ(Download(Scripted("/status/404/x y\r\nX-Injected: 1"), result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 404);
    EXPECT_EQ(g_proxy->RequestLines(),
              (std::vector<std::string>{"GET " + Scripted("/status/404/x%20y%0D%0AX-Injected:%201") + " HTTP/1.0"}));
    const auto requests = g_scripted->Requests();
    ASSERT_EQ(requests.size(), 1u);
    for (const auto& h : requests[0].headers) EXPECT_NE(h.rfind("X-Injected", 0), 0u) << h;
}

// A proxy URL that cannot be used as written fails the call: the request
// never goes direct instead.
TEST_F(Proxy, AnUnreadableProxyFailsTheCall)
{
    for (const char* password : {"pw%00", "pw%0a", "pw%0D"}) {
        ProxyVariables variables({{"http_proxy", g_proxy->Url(std::string("pu:") + password)}});
        g_scripted->ClearRequests();
        int result = -1;
        ASSERT_EQ(Download(Scripted("/body/10"), result), E_FAIL) << password;
        EXPECT_EQ(TakeDescription(), "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_PROXY_REQUEST");
        EXPECT_TRUE(g_scripted->Requests().empty()) << password;
        EXPECT_TRUE(g_proxy->RequestLines().empty()) << password;
    }
    // FTP, whose proxy libcurl applies itself, is checked before its login.
    ProxyVariables variables({});
    ::setenv("ftp_proxy", g_proxy->Url("pu:pw%0a").c_str(), 1);
    Bstr url("ftp://127.0.0.1/x"), local(dir / "got"), none("");
    EXPECT_EQ(obj->FTPGetFile(url, local, none, none), E_FAIL);
    ::unsetenv("ftp_proxy");
    EXPECT_EQ(TakeDescription(), "Failed to connect to FTP server: error code ERROR_INTERNET_INVALID_PROXY_REQUEST");
}

// An HTTPS proxy whose certificate no trusted CA signed is refused as such,
// not as a certificate for another name.
TEST_F(Proxy, AnUntrustedHttpsProxyIsAnInvalidCa)
{
    molvane_test::ScriptedHttp untrusted;
    const std::string certs = g_apache->dir() + "/certs/";
    ASSERT_TRUE(untrusted.Start(certs + "selfsigned.pem", certs + "selfsigned.key"));
    ProxyVariables variables({{"https_proxy", "https://127.0.0.1:" + std::to_string(untrusted.port())}});
    int result = -1;
    ASSERT_EQ(Download(Secure("/p.txt"), result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_CA");
    EXPECT_TRUE(untrusted.Requests().empty());
}

// An internationalised host name goes out in its ASCII form, converted
// without the process locale: in the absolute target to a proxy as well.
TEST_F(Proxy, IdnHostNamesGoOutInTheirAsciiForm)
{
    Bstr url(u"http://b\u00fccher.example:8080/x"), local(dir / "got"), none("");
    int result = -1;
    {
        ProxyVariables variables({{"http_proxy", g_proxy->Url()}});
        ASSERT_EQ(obj->DownloadFile(url, local, none, none, &result), S_OK) << TakeDescription();
        EXPECT_EQ(g_proxy->RequestLines(),
                  (std::vector<std::string>{"GET http://xn--bcher-kva.example:8080/x HTTP/1.0"}));
        // A redirect that names one.
        g_proxy->ClearLog();
        const std::string to = Scripted("/location/" + Hex("http://b\xc3\xbc" "cher.example:8080/y"));
        ASSERT_EQ(Download(to, result), S_OK) << TakeDescription();
        EXPECT_EQ(g_proxy->RequestLines(),
                  (std::vector<std::string>{"GET " + to + " HTTP/1.0",
                                            "GET http://xn--bcher-kva.example:8080/y HTTP/1.0"}));
    }
    // Direct, the name that is looked up is the ASCII one.
    ProxyVariables variables({});
    const std::string trace = dir / "trace.txt";
    ::setenv("MOLVANE_TRACE", trace.c_str(), 1);
    Bstr direct(u"http://b\u00fccher.invalid/x");
    const HRESULT hr = obj->DownloadFile(direct, local, none, none, &result);
    EXPECT_EQ(TakeDescription(), "HttpSendRequest failed: error code ERROR_INTERNET_NAME_NOT_RESOLVED");
    Bstr ftp(u"ftp://b\u00fccher.invalid/x");
    const HRESULT ftpHr = obj->FTPGetFile(ftp, local, none, none);
    EXPECT_EQ(TakeDescription(), "Failed to connect to FTP server: error code ERROR_INTERNET_NAME_NOT_RESOLVED");
    ::unsetenv("MOLVANE_TRACE");
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(ftpHr, E_FAIL);
    // Both lookups, HTTP's and FTP's, are of the ASCII name.
    const std::string text = ReadAll(trace);
    const std::string lookup = "Could not resolve host: xn--bcher-kva.invalid";
    const auto first = text.find(lookup);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(lookup, first + 1), std::string::npos) << text;
}

}  // namespace
