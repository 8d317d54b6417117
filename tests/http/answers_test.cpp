// Answers whose header block is odd, from the scripted server: interim 1xx
// answers, Content-Length values that are no number or that disagree, header
// blocks far too large, connections kept open after the body; and the timing
// rule for a response (a stall or a trickle fails, a slow body goes on, the
// wait for the final answer is bounded as a whole).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <molvane/molvane.h>
#include <platform/kernel.h>
#include <platform/wininet.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "error.h"
#include "event_recorder.h"
#include "http_servers.h"
#include "http_test_util.h"
#include "receive_timeout.h"
#include "temp_dir.h"

using namespace http_test;
using molvane_test::Event;
using molvane_test::kConnecting;
using molvane_test::kSending;

namespace {

molvane_test::ScriptedHttp* g_scripted = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_scripted = new molvane_test::ScriptedHttp();
        ASSERT_TRUE(g_scripted->Start()) << "scripted server did not start";
        molvane_test::UnsetProxies();
        ReportError(u"warm-up");
        SetErrorInfo(0, nullptr);
    }
    void TearDown() override { delete g_scripted; }
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Servers);

std::string Scripted(const std::string& path) { return "http://127.0.0.1:" + std::to_string(g_scripted->port()) + path; }

class Answers : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        ConveyorTest::SetUp();
        g_scripted->ClearRequests();
    }
    HRESULT Download(const std::string& path, int& result, const char* user = "", const char* password = "")
    {
        Bstr u(Scripted(path)), l(local), n(user), p(password);
        return obj->DownloadFile(u, l, n, p, &result);
    }
    HRESULT Upload(const std::string& path, int& result, const char* user = "", const char* password = "")
    {
        Bstr u(Scripted(path)), l(source), n(user), p(password);
        return obj->UploadFile(u, l, n, p, &result);
    }
    HRESULT Delete(const std::string& path, int& result, const char* user = "", const char* password = "")
    {
        Bstr u(Scripted(path)), n(user), p(password);
        return obj->Delete(u, n, p, &result);
    }

    molvane_test::TempDir dir{"molvane-answers"};
    const std::string local = dir / "local";
    const std::string source = dir / "source";
};

using Call = std::function<HRESULT(int&)>;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST_F(Answers, InterimAnswersAreSkippedAndAloneAreNoAnswer)
{
    WriteAll(source, Pattern(3000));
    struct Case {
        const char* name;
        Call call;
        int status;  // 0: the send fails with ERROR_HTTP_INVALID_SERVER_RESPONSE
    } cases[] = {
        {"100 then 200", [&](int& r) { return Download("/interim/100/200", r); }, 200},
        {"103 then 404", [&](int& r) { return Download("/interim/103/404", r); }, 404},
        {"100 then close", [&](int& r) { return Download("/interim/100", r); }, 0},
        {"103 then close", [&](int& r) { return Download("/interim/103", r); }, 0},
        {"101 then close", [&](int& r) { return Download("/interim/101", r); }, 0},
        // Nothing here asks to switch protocols: a 101 is no interim answer.
        {"101 then 200", [&](int& r) { return Download("/interim/101/200", r); }, 0},
        {"delete: 100 then close", [&](int& r) { return Delete("/interim/100", r); }, 0},
        {"delete: 100 then 204", [&](int& r) { return Delete("/interim/100/204", r); }, 204},
    };
    for (const auto& c : cases) {
        rec.clear();
        std::filesystem::remove(local);
        int result = -1;
        const HRESULT hr = c.call(result);
        if (c.status == 0) {
            EXPECT_EQ(hr, E_FAIL) << c.name << ": " << result;
            EXPECT_EQ(TakeDescription(), "HttpSendRequest failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE")
                << c.name;
            EXPECT_EQ(result, -1) << c.name;
            EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending})) << c.name;
        } else {
            EXPECT_EQ(hr, S_OK) << c.name << ": " << TakeDescription();
            EXPECT_EQ(result, c.status) << c.name;
        }
        EXPECT_EQ(std::filesystem::exists(local), c.status == 200) << c.name;
    }
    EXPECT_EQ(ReadAll(source), Pattern(3000));
}

// The go-ahead to the head is one interim answer; more of them after the
// body are skipped too, and alone they are no answer to the body.
TEST_F(Answers, InterimAnswersAreNoAnswerToAnUploadsBody)
{
    WriteAll(source, Pattern(12000));
    int result = -1;
    ASSERT_EQ(Upload("/putinterim/103/201/201", result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 201);
    const auto requests = g_scripted->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, 12000);
    EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending, {cnvTransferring, 12000, 0},
                                                {cnvTransferring, 12000, 10240}, {cnvComplete, 12000, 12000}}));

    rec.clear();
    result = -1;
    EXPECT_EQ(Upload("/putinterim/100/0/0", result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "HttpEndRequest failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE");
    EXPECT_EQ(result, 100);
    EXPECT_NE(rec.events().back().progressCode, cnvComplete);
}

TEST_F(Answers, AContentLengthThatIsNoNumberLeavesABodyReadToTheEnd)
{
    const std::string body = Pattern(10241);
    const std::vector<Event> unknown{kConnecting, kSending, {cnvTransferring, 0, 0}, {cnvTransferring, 0, 10240},
                                     {cnvComplete, 0, 10241}};
    const std::vector<Event> known{kConnecting, kSending, {cnvTransferring, 10241, 0},
                                   {cnvTransferring, 10241, 10240}, {cnvComplete, 10241, 10241}};
    struct Case {
        const char* path;
        const std::vector<Event>& events;
    } cases[] = {
        {"/length/10241/abc", unknown},
        {"/length/10241/%20", unknown},
        {"/length/10241/-5", unknown},
        {"/length/10241/12abc", unknown},
        {"/length/10241/abc/abc", unknown},
        // Repeats of one number are that number.
        {"/length/10241/10241/10241", known},
        {"/length/10241/10241%2C%2010241", known},
    };
    for (const auto& c : cases) {
        rec.clear();
        int result = 0;
        ASSERT_EQ(Download(c.path, result), S_OK) << c.path << ": " << TakeDescription();
        EXPECT_EQ(result, 200) << c.path;
        EXPECT_TRUE(ReadAll(local) == body) << c.path << ": " << ReadAll(local).size();
        EXPECT_EQ(rec.events(), c.events) << c.path;
    }
}

TEST_F(Answers, ContentLengthsThatDisagreeMakeTheAnswerInvalid)
{
    for (const char* path : {"/length/5/5/3", "/length/5/3/5", "/length/5/5%2C%203", "/length/5/5/abc"}) {
        rec.clear();
        int result = -1;
        ASSERT_EQ(Download(path, result), E_FAIL) << path;
        EXPECT_EQ(TakeDescription(), "HttpSendRequest failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE") << path;
        EXPECT_EQ(result, -1) << path;
        EXPECT_FALSE(std::filesystem::exists(local)) << path;
        EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending})) << path;
    }
}

// A header folded over several lines (obsolete, but still sent) is read as
// one header, and the answer and its body stand; a fold with no header to
// continue is no answer.
TEST_F(Answers, AFoldedHeaderIsUnfoldedOrTheAnswerRefused)
{
    const std::string end = "Content-Length: 4\r\nConnection: close\r\n\r\nbody";
    struct Case {
        std::string head;
        bool stands;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nX-Folded: one\r\n two\r\n\tthree\r\n", true},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n", true},
        {"HTTP/1.1 200 OK\r\nX-Empty:\r\n \r\n", true},
        {"HTTP/1.1 200 OK\r\n folded at once\r\n", false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(local);
        int result = -1;
        const HRESULT hr = Download("/raw/" + Hex(c.head + end), result);
        const std::string text = TakeDescription();
        if (c.stands) {
            ASSERT_EQ(hr, S_OK) << c.head << text;
            EXPECT_EQ(result, 200);
            EXPECT_EQ(ReadAll(local), "body");
        } else {
            EXPECT_EQ(hr, E_FAIL) << c.head;
            EXPECT_EQ(text, "HttpSendRequest failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE");
        }
    }
}

TEST_F(Answers, AHeaderBlockFarTooLargeIsAnInvalidAnswer)
{
    struct Case {
        const char* path;
        const char* text;  // null: success
    } cases[] = {
        {"/bigheader/104857600", "HttpSendRequest failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {"/manyheaders/104857600", "HttpSendRequest failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        // Large, but within bounds.
        {"/manyheaders/200000", nullptr},
        {"/bigheader/65536", nullptr},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(local);
        int result = -1;
        const HRESULT hr = Download(c.path, result);
        if (c.text) {
            EXPECT_EQ(hr, E_FAIL) << c.path;
            EXPECT_EQ(TakeDescription(), c.text) << c.path;
            EXPECT_FALSE(std::filesystem::exists(local)) << c.path;
        } else {
            EXPECT_EQ(hr, S_OK) << c.path << ": " << TakeDescription();
            EXPECT_EQ(ReadAll(local), "ok") << c.path;
        }
    }
}

// The server keeps the connection open after the announced length: the body
// ends there, not when a timeout runs out.
TEST_F(Answers, ABodyEndsAtItsLengthOnAConnectionKeptOpen)
{
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{300000}}) {
        // Directly, and through a redirect whose own body ends the same way.
        for (const char* status : {"200", "302"}) {
            int result = 0;
            const std::string path = "/keepopen/" + std::to_string(size) + "/" + status;
            ASSERT_EQ(Download(path, result), S_OK) << path << ": " << TakeDescription();
            EXPECT_EQ(result, 200) << path;
            EXPECT_TRUE(ReadAll(local) == Pattern(size)) << path;
        }
    }
}

// A challenge with an empty body is answered with the credentials, however
// late the server closes after it; without credentials it is the answer.
TEST_F(Answers, AChallengeWithAnEmptyBodyIsAnswered)
{
    int result = 0;
    ASSERT_EQ(Download("/slowchallenge/300", result, "alice", "wonderland"), S_OK) << TakeDescription();
    EXPECT_EQ(result, 200);
    EXPECT_EQ(ReadAll(local), "ok");
    const auto requests = g_scripted->Requests();
    ASSERT_EQ(requests.size(), 2u);
    ASSERT_EQ(Download("/slowchallenge/300", result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 401);
}

// A challenge whose body is framed (empty, of a known length, chunked) on a
// connection the server keeps open is over when its body is: it is answered
// at once, in the scheme it asks for, by the origin's credentials or (for a
// forwarding proxy's 407) the proxy URL's, and without credentials it is the
// answer, at once too. The receive timeout is the default 30 s.
TEST_F(Answers, AChallengeOnAConnectionKeptOpenIsAnsweredAtOnce)
{
    WriteAll(source, Pattern(3000));
    const std::string proxy = "http://bob:pr%40xy@127.0.0.1:" + std::to_string(g_scripted->port());
    struct Scheme {
        const char* name;
        const char* header;  // the answer's header, and its scheme
        bool proxy;
    } schemes[] = {
        {"basic", "Authorization: Basic ", false},
        {"digest", "Authorization: Digest ", false},
        {"proxy", "Proxy-Authorization: Basic Ym9iOnByQHh5", true},  // bob:pr@xy
        {"proxydigest", "Proxy-Authorization: Digest username=\"bob\"", true},
    };
    for (const auto& scheme : schemes) {
        for (const char* framing : {"empty", "length", "chunked"}) {
            if (scheme.proxy) ::setenv("http_proxy", proxy.c_str(), 1);
            const std::string path = std::string("/keptchallenge/") + scheme.name + "/" + framing;
            const std::string what = path + (scheme.proxy ? " through the proxy" : "");
            struct Case {
                const char* name;
                Call call;
                int answered;  // the result once the challenge is answered
                std::size_t requests;
            } cases[] = {
                {"download", [&](int& r) { return Download(path, r, "alice", "wonderland"); }, 200, 2},
                // A HEAD learns the challenge; the PUT answers it.
                {"upload", [&](int& r) { return Upload(path, r, "alice", "wonderland"); }, 200, 2},
                {"delete", [&](int& r) { return Delete(path, r, "alice", "wonderland"); }, 200, 2},
            };
            for (const auto& c : cases) {
                g_scripted->ClearRequests();
                int result = 0;
                auto start = Clock::now();
                ASSERT_EQ(c.call(result), S_OK) << what << " " << c.name << ": " << TakeDescription();
                EXPECT_LT(MsSince(start), 10000) << what << " " << c.name;
                EXPECT_EQ(result, c.answered) << what << " " << c.name;
                const auto requests = g_scripted->Requests();
                ASSERT_EQ(requests.size(), c.requests) << what << " " << c.name;
                // The first asks, the others answer; the proxy is never
                // given the caller's credentials.
                for (std::size_t i = 0; i < requests.size(); ++i) {
                    bool answers = false, origin = false;
                    for (const auto& h : requests[i].headers) {
                        answers = answers || h.rfind(scheme.header, 0) == 0;
                        origin = origin || h.rfind("Authorization:", 0) == 0;
                    }
                    EXPECT_EQ(answers, i > 0) << what << " " << c.name << " request " << i;
                    EXPECT_FALSE(scheme.proxy && origin) << what << " " << c.name << " request " << i;
                }
            }
            // Without credentials: the challenge is the answer.
            if (scheme.proxy) ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(g_scripted->port())).c_str(), 1);
            int result = 0;
            const auto start = Clock::now();
            ASSERT_EQ(Download(path, result), S_OK) << what << ": " << TakeDescription();
            EXPECT_LT(MsSince(start), 10000) << what;
            EXPECT_EQ(result, scheme.proxy ? 407 : 401) << what;
            molvane_test::UnsetProxies();
        }
    }
}

// A host name's ASCII form may not say more than the name did: the conversion
// maps compatibility forms onto ASCII ("\uFF20" onto "@", "\uFF03" onto "#",
// "\uFF0F" onto "/"), and such a name, given or in a redirect, would send the
// request to another host or port than the one named. It names no host.
TEST_F(Answers, AHostWhoseAsciiFormWouldEndItNamesNoHost)
{
    const std::string port = std::to_string(g_scripted->port());
    const struct {
        const char* what;
        std::string host;  // UTF-8, in the URL the call is given or the redirect names
    } cases[] = {
        {"a fullwidth at", "evil.example\xEF\xBC\xA0" "127.0.0.1:" + port},
        {"a fullwidth number sign", "127.0.0.1\xEF\xBC\x83" ":" + port},
        {"a fullwidth solidus", "127.0.0.1\xEF\xBC\x8F" "x:" + port},
        {"a compatibility form of a/c", "x\xE2\x84\x80" "127.0.0.1:" + port},
    };
    for (const auto& c : cases) {
        for (const bool redirected : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (redirected ? ", redirected" : ", given"));
            g_scripted->ClearRequests();
            const std::string named = "http://" + c.host + "/body/3";
            Bstr u(redirected ? Scripted("/location/" + Hex(named)) : named), l(local), n(""), p("");
            int result = 0;
            const HRESULT hr = obj->DownloadFile(u, l, n, p, &result);
            EXPECT_EQ(hr, E_FAIL) << "result " << result;
            const std::string text = TakeDescription();
            EXPECT_EQ(text, redirected ? "HttpSendRequest failed: error code ERROR_INTERNET_NAME_NOT_RESOLVED"
                                       : "Failed to connect to web server: error code ERROR_INTERNET_NAME_NOT_RESOLVED");
            EXPECT_EQ(g_scripted->Requests().size(), redirected ? 1u : 0u);
        }
    }
}

// libcurl answers a tunnel's challenges itself, for as long as the proxy asks:
// a proxy that calls every answer stale gets a few, then the download fails as
// a refused tunnel does, instead of being answered without end.
TEST_F(Answers, ATunnelRefusedOverAndOverFailsAfterAFewAnswers)
{
    ::setenv("https_proxy", ("http://bob:pr0xypw@127.0.0.1:" + std::to_string(g_scripted->port())).c_str(), 1);
    Bstr u("https://127.0.0.1:9/never"), l(local), n(""), p("");
    int result = 0;
    const auto start = Clock::now();
    const HRESULT hr = obj->DownloadFile(u, l, n, p, &result);
    molvane_test::UnsetProxies();
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_NE(TakeDescription().find("ERROR_INTERNET_LOGIN_FAILURE"), std::string::npos);
    EXPECT_LT(MsSince(start), 10000);
    const auto requests = g_scripted->Requests();
    EXPECT_GE(requests.size(), 2u);
    EXPECT_LE(requests.size(), 6u);
    for (const auto& r : requests) EXPECT_EQ(r.line.rfind("CONNECT ", 0), 0u) << r.line;
}

// A transfer coding is the connection's, not the file's: a body sent in
// gzip or deflate arrives decoded. A content coding is the file's own and
// arrives as stored. A body that is not in the coding it announces fails.
TEST_F(Answers, TransferCodingsAreDecodedContentCodingsKept)
{
    const std::size_t size = 300000;
    for (const char* coding : {"te", "deflate"}) {
        int result = 0;
        const std::string path = "/coded/" + std::string(coding) + "/" + std::to_string(size);
        ASSERT_EQ(Download(path, result), S_OK) << path << ": " << TakeDescription();
        EXPECT_EQ(result, 200) << path;
        EXPECT_TRUE(ReadAll(local) == Pattern(size)) << path << ": " << ReadAll(local).size() << " bytes";
    }
    int result = 0;
    ASSERT_EQ(Download("/coded/ce/" + std::to_string(size), result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 200);
    const std::string stored = ReadAll(local);
    ASSERT_GT(stored.size(), 2u);
    EXPECT_EQ(stored.substr(0, 2), "\x1f\x8b") << "the gzip file itself";

    EXPECT_EQ(Download("/coded/bad/100", result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "InternetReadFile failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE");
    EXPECT_EQ(result, 200);
}

// Transfer codings are undone layer after layer, whatever the chunks or
// the framing, and whatever each layer's stream is cut into. A body that is
// not what its codings say fails the read.
TEST_F(Answers, LayeredTransferCodingsAreUndoneAndFaultsFail)
{
    const std::size_t size = 300000;
    for (const char* codings : {"gzip", "x-gzip", "deflate", "rawdeflate", "identity,gzip", "gzip,deflate",
                                "deflate,gzip,gzip", "rawdeflate,gzip"}) {
        const std::string path = "/te/" + std::string(codings) + "/" + std::to_string(size) + "/pattern";
        int result = 0;
        ASSERT_EQ(Download(path, result), S_OK) << path << ": " << TakeDescription();
        EXPECT_EQ(result, 200) << path;
        EXPECT_TRUE(ReadAll(local) == Pattern(size)) << path << ": " << ReadAll(local).size() << " bytes";
    }
    for (const char* path : {"/te/gzip/300000/close", "/te/gzip/0/pattern"}) {
        int result = 0;
        ASSERT_EQ(Download(path, result), S_OK) << path << ": " << TakeDescription();
        EXPECT_TRUE(ReadAll(local) == Pattern(path[9] == '3' ? size : 0)) << path;
    }
    for (const char* path : {"/te/br/1000/pattern", "/te/gzip,gzip,gzip,gzip/1000/pattern", "/te/gzip/300000/cut",
                             "/te/deflate/300000/cut", "/te/gzip/300000/junk", "/te/rawdeflate/300000/junk",
                             "/te/gzip,deflate/300000/junk"}) {
        int result = 0;
        EXPECT_EQ(Download(path, result), E_FAIL) << path;
        EXPECT_EQ(TakeDescription(), "InternetReadFile failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE")
            << path;
        EXPECT_EQ(result, 200) << path;
    }
}

// The growth of the process's resident set at its height while `call` runs,
// in KiB (the kernel's high-water mark is set back to what is resident now).
template <class Call>
long PeakGrowthKiB(Call call)
{
    const auto status = [](const char* field) {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
        return -1L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const long resident = status("VmRSS:");
    call();
    return status("VmHWM:") - resident;
}

// Whatever a body inflates to, what the process holds stays the same: an
// honest body as compressible as deflate makes it (1000 to 1) arrives
// whole; bodies in layers that inflate past that fail early, having written
// a little of their bytes.
TEST_F(Answers, InflatingBodiesKeepMemoryFlat)
{
    const std::size_t size = 32 << 20;
    long growth = PeakGrowthKiB([&] {
        int result = 0;
        ASSERT_EQ(Download("/te/gzip/" + std::to_string(size) + "/zero", result), S_OK) << TakeDescription();
    });
    EXPECT_LT(growth, 16 * 1024) << "KiB at the height";
    EXPECT_TRUE(ReadAll(local) == std::string(size, '\0')) << std::filesystem::file_size(local) << " bytes";
    // 255 and 273 bytes that inflate to 64 MiB.
    for (const char* path : {"/te/gzip,gzip,gzip/67108864/zero", "/te/gzip,gzip/67108864/zero"}) {
        growth = PeakGrowthKiB([&] {
            int result = 0;
            EXPECT_EQ(Download(path, result), E_FAIL) << path;
            EXPECT_EQ(TakeDescription(),
                      "InternetReadFile failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE")
                << path;
        });
        EXPECT_LT(growth, 16 * 1024) << path << ": KiB at the height";
        EXPECT_LT(std::filesystem::file_size(local), 1u << 20) << path;
    }
}

// ---- the timing rule; only these tests shorten the receive timeout ----

TEST_F(Answers, TheWaitForTheFinalAnswerIsBoundedAsAWhole)
{
    molvane_test::ShortReceiveTimeout timeout(1000);
    WriteAll(source, Pattern(100));
    struct Case {
        const char* name;
        Call call;
        const char* step;  // the call that times out
        int result;
    } cases[] = {
        {"a 100 every 10 ms", [&](int& r) { return Download("/interimflood/10", r); }, "HttpSendRequest", -1},
        {"the header block a byte every 300 ms", [&](int& r) { return Download("/headtrickle/300", r); },
         "HttpSendRequest", -1},
        {"delete: a 100 every 10 ms", [&](int& r) { return Delete("/interimflood/10", r); }, "HttpSendRequest", -1},
        // The first 100 is the go-ahead; the wait for the answer to the body is bounded.
        {"upload: a 100 every 10 ms", [&](int& r) { return Upload("/interimflood/10", r); }, "HttpEndRequest", 100},
        // An empty body is out with the head.
        {"upload of an empty file: a 100 every 10 ms",
         [&](int& r) {
             WriteAll(source, "");
             const HRESULT hr = Upload("/interimflood/10", r);
             WriteAll(source, Pattern(100));
             return hr;
         },
         "HttpSendRequest", -1},
    };
    for (const auto& c : cases) {
        int result = -1;
        const auto start = Clock::now();
        EXPECT_EQ(c.call(result), E_FAIL) << c.name;
        const long long took = MsSince(start);
        EXPECT_EQ(TakeDescription(), std::string(c.step) + " failed: error code ERROR_INTERNET_TIMEOUT") << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        // The dribble would go on for a minute; the bound is a second.
        EXPECT_GE(took, 900) << c.name;
        EXPECT_LT(took, 15000) << c.name;
    }
}

// Trailer lines after the last chunk reach no reader: a server that sends
// them on and on, each well above the stall floor, would hold the read of
// the body's end for as long as it liked.
TEST_F(Answers, TrailersAfterTheBodyAreBoundedAsTheHeadIs)
{
    molvane_test::ShortReceiveTimeout timeout(1000);
    int result = 0;
    const auto start = Clock::now();
    EXPECT_EQ(Download("/trailertrickle/100", result), E_FAIL);
    const long long took = MsSince(start);
    EXPECT_EQ(TakeDescription(), "InternetReadFile failed: error code ERROR_INTERNET_TIMEOUT");
    // The trickle would go on for a minute; the bound is a second.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 15000);
}

TEST_F(Answers, ABodyThatKeepsMovingNeverTimesOutOneThatStallsDoes)
{
    // Long enough that a loaded machine still gets the answer's head in
    // time: the wait for it counts against the same timeout.
    molvane_test::ShortReceiveTimeout timeout(2000);
    int result = 0;
    // 2 KiB/s for 4 s, twice the receive timeout: slow but honest.
    ASSERT_EQ(Download("/pace/8192/256/125", result), S_OK) << TakeDescription();
    EXPECT_TRUE(ReadAll(local) == Pattern(8192));

    // A byte every 600 ms, each inside the timeout, is still too little: the
    // window of 2 s asks for 32 (16 a second), and the body would take 24 s.
    auto start = Clock::now();
    EXPECT_EQ(Download("/trickle/40/600", result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "InternetReadFile failed: error code ERROR_INTERNET_TIMEOUT");
    EXPECT_GE(MsSince(start), 1900);
    EXPECT_LT(MsSince(start), 12000);
    // The same after a fast start: the body's first 3 MB do not count for later.
    start = Clock::now();
    EXPECT_EQ(Download("/trickle/3000040/600/3000000", result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "InternetReadFile failed: error code ERROR_INTERNET_TIMEOUT");
    EXPECT_LT(MsSince(start), 15000);

    start = Clock::now();
    EXPECT_EQ(Download("/stall/5000/2048", result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "InternetReadFile failed: error code ERROR_INTERNET_TIMEOUT");
    EXPECT_GE(MsSince(start), 1900);
    EXPECT_TRUE(ReadAll(local) == Pattern(2048));
    // The same far into a long body.
    EXPECT_EQ(Download("/stall/5000000/3000000", result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "InternetReadFile failed: error code ERROR_INTERNET_TIMEOUT");
    EXPECT_TRUE(ReadAll(local) == Pattern(3000000));

    // The other direction: a server that stops reading the body.
    WriteAll(source, Pattern(32 << 20));
    ASSERT_EQ(Upload("/putstall", result), E_FAIL);
    EXPECT_EQ(TakeDescription(), "InternetWriteFile failed: error code ERROR_INTERNET_TIMEOUT");
}

// ---- the platform's queries and reads on such answers ----

// A session and a connection to the scripted server, closed at the end.
struct ScriptedConnection {
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(g_scripted->port()),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ~ScriptedConnection()
    {
        InternetCloseHandle(connection);
        InternetCloseHandle(session);
    }
    // A GET of `path`, sent.
    HINTERNET Get(const char16_t* path) const
    {
        HINTERNET request = HttpOpenRequestW(connection, u"GET", path, u"HTTP/1.0", nullptr, nullptr, 0, 0);
        EXPECT_NE(request, nullptr);
        EXPECT_TRUE(HttpSendRequestW(request, nullptr, 0, nullptr, 0)) << GetLastError();
        return request;
    }
};

TEST(AnswerQueries, SeeTheFinalAnswerAndGiveNoNumberForText)
{
    const ScriptedConnection scripted;
    ASSERT_NE(scripted.connection, nullptr);
    auto send = [&](const char16_t* path) { return scripted.Get(path); };
    auto number = [](HINTERNET request, DWORD level, DWORD& value) {
        DWORD size = sizeof value;
        return HttpQueryInfoW(request, level | HTTP_QUERY_FLAG_NUMBER, &value, &size, nullptr);
    };
    auto text = [](HINTERNET request, DWORD level) {
        char16_t buffer[512] = {};
        DWORD size = sizeof buffer;
        EXPECT_TRUE(HttpQueryInfoW(request, level, buffer, &size, nullptr));
        return Narrow(std::u16string(buffer, size / 2));
    };

    HINTERNET request = send(u"/length/3/abc");
    DWORD value = 77;
    EXPECT_FALSE(number(request, HTTP_QUERY_CONTENT_LENGTH, value));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);
    EXPECT_EQ(value, 77u);
    EXPECT_EQ(text(request, HTTP_QUERY_CONTENT_LENGTH), "abc");
    InternetCloseHandle(request);

    request = send(u"/length/3/3%2C3");
    EXPECT_TRUE(number(request, HTTP_QUERY_CONTENT_LENGTH, value));
    EXPECT_EQ(value, 3u);
    InternetCloseHandle(request);

    request = send(u"/interim/103/404");
    EXPECT_TRUE(number(request, HTTP_QUERY_STATUS_CODE, value));
    EXPECT_EQ(value, 404u);
    EXPECT_EQ(text(request, HTTP_QUERY_STATUS_TEXT), "Scripted");
    const std::string raw = text(request, HTTP_QUERY_RAW_HEADERS_CRLF);
    EXPECT_EQ(raw.rfind("HTTP/1.0 404 Scripted\r\n", 0), 0u) << raw;
    EXPECT_EQ(raw.find("Interim"), std::string::npos) << raw;
    InternetCloseHandle(request);
}

// Each read gets its whole count until the body ends, whether it asks for
// less or for more than the bytes the platform buffers ahead of the reader.
TEST(AnswerReads, EveryCountIsFilledWholeInOrder)
{
    const ScriptedConnection scripted;
    ASSERT_NE(scripted.connection, nullptr);
    constexpr std::size_t kBody = (4 << 20) + 1;
    const std::string expected = Pattern(kBody);
    for (const DWORD count : {DWORD{1000}, DWORD{300000}, DWORD{1} << 20, DWORD{8} << 20}) {
        HINTERNET request = scripted.Get(u"/body/4194305");
        ASSERT_NE(request, nullptr);
        std::string got;
        std::vector<char> buffer(count);
        bool whole = true;
        for (;;) {
            DWORD n = 0;
            ASSERT_TRUE(InternetReadFile(request, buffer.data(), count, &n))
                << "count " << count << ", error " << GetLastError() << " after " << got.size();
            if (n == 0) break;
            // Only the read that reaches the end may come short.
            if (n < count && got.size() + n < kBody) whole = false;
            got.append(buffer.data(), n);
        }
        EXPECT_TRUE(whole) << "count " << count;
        EXPECT_TRUE(got == expected) << "count " << count << ": " << got.size() << " bytes";
        InternetCloseHandle(request);
    }

    // A request closed half-way through a long body lets go of its
    // connection at once, and a new one on the same connection handle reads
    // its body whole.
    const auto before = OpenDescriptors();
    for (int round = 0; round < 2; ++round) {
        HINTERNET request = scripted.Get(u"/body/4194305");
        ASSERT_NE(request, nullptr);
        std::vector<char> buffer(1024);
        std::string got;
        const std::size_t stop = round == 0 ? (2u << 20) : kBody;
        while (got.size() < stop) {
            DWORD n = 0;
            ASSERT_TRUE(InternetReadFile(request, buffer.data(), 1024, &n)) << GetLastError();
            if (n == 0) break;
            got.append(buffer.data(), n);
        }
        EXPECT_TRUE(got == expected.substr(0, stop)) << got.size() << " bytes";
        EXPECT_TRUE(InternetCloseHandle(request));
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

// The own work of a reader that has read `got` bytes, the last `n` of them
// just now: 20 us a KiB up to well past where its pace is taken, so that the
// rest of a long body is received alongside.
void WorkAsBusyReader(std::size_t got, std::size_t n)
{
    if (got <= (5u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(20 * n / 1024));
}

// The threads of this process.
std::size_t Threads()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A reader whose own work between reads takes a while has the rest of a long
// body received on a thread of its own meanwhile: it reads the same bytes in
// the same order, each read filled whole but the last, whether it asks for
// less or for more than a piece the thread hands over; a stall ends its reads
// with the timeout after every byte that came; and a request closed half-way
// lets go of its connection.
TEST(AnswerReads, AReaderBusyBetweenReadsHasTheRestReceivedAlongside)
{
    molvane_test::ShortReceiveTimeout timeout(2000);
    const ScriptedConnection scripted;
    ASSERT_NE(scripted.connection, nullptr);
    constexpr std::size_t kBody = (9 << 20) + 1;
    const std::string expected = Pattern(kBody);
    struct Case {
        const char16_t* path;
        DWORD count;       // asked for by each read
        std::size_t sent;  // the bytes the server sends
        std::size_t stop;  // where the reader closes the request; 0: at the end
        DWORD error;       // how the reads end
    };
    const Case cases[] = {
        {u"/body/9437185", 1024, kBody, 0, 0},
        {u"/body/9437185", 300000, kBody, 0, 0},
        {u"/body/9437185", (1 << 20) + 3, kBody, 0, 0},
        {u"/stall/9437185/6291456", 1024, 6 << 20, 0, ERROR_INTERNET_TIMEOUT},
        {u"/body/9437185", 1024, kBody, 5 << 20, 0},
    };
    const auto descriptors = OpenDescriptors();
    // A thread started and ended first, so that a runtime that starts a
    // helper thread of its own with the first one (ThreadSanitizer's) has it
    // in the count already.
    std::thread([] {}).join();
    const std::size_t threads = Threads();
    for (const Case& c : cases) {
        const std::string name =
            Narrow(c.path) + ", count " + std::to_string(c.count) + (c.stop ? ", closed half-way" : "");
        HINTERNET request = scripted.Get(c.path);
        ASSERT_NE(request, nullptr);
        std::vector<char> buffer(c.count);
        std::string got;
        std::size_t most = 0;
        bool whole = true;
        DWORD error = 0;
        while (!c.stop || got.size() < c.stop) {
            DWORD n = 0;
            if (!InternetReadFile(request, buffer.data(), c.count, &n)) {
                error = GetLastError();
                break;
            }
            if (n == 0) break;
            if (n < c.count && got.size() + n < c.sent) whole = false;
            got.append(buffer.data(), n);
            WorkAsBusyReader(got.size(), n);
            most = std::max(most, Threads());
        }
        EXPECT_EQ(most, threads + 1) << name;
        EXPECT_TRUE(whole) << name;
        EXPECT_EQ(error, c.error) << name;
        EXPECT_TRUE(got == expected.substr(0, c.stop ? c.stop : c.sent)) << name << ": " << got.size() << " bytes";
        EXPECT_TRUE(InternetCloseHandle(request)) << name;
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// Far into a long body (received on a thread of its own), bytes that come
// slowly reach the reader as they come, not once a batch has filled or the
// body has ended.
TEST(AnswerReads, ATrickleFarIntoALongBodyReachesTheReaderAsItComes)
{
    const ScriptedConnection scripted;
    ASSERT_NE(scripted.connection, nullptr);
    constexpr std::size_t kHead = 6 << 20, kTail = 5;
    const std::string expected = Pattern(kHead + kTail);
    const std::size_t threads = Threads();
    // kHead + kTail bytes, the tail a byte every 300 ms.
    HINTERNET request = scripted.Get(u"/trickle/6291461/300/6291456");
    ASSERT_NE(request, nullptr);
    std::string got;
    std::vector<char> buffer(1024);
    while (got.size() < kHead) {
        DWORD n = 0;
        ASSERT_TRUE(InternetReadFile(request, buffer.data(), 1024, &n)) << GetLastError();
        ASSERT_NE(n, 0u) << got.size();
        got.append(buffer.data(), n);
        WorkAsBusyReader(got.size(), n);
    }
    EXPECT_EQ(Threads(), threads + 1);
    std::vector<Clock::time_point> arrivals;
    for (std::size_t i = 0; i < kTail; ++i) {
        DWORD n = 0;
        ASSERT_TRUE(InternetReadFile(request, buffer.data(), 1, &n)) << GetLastError();
        ASSERT_EQ(n, 1u);
        got.append(buffer.data(), n);
        arrivals.push_back(Clock::now());
    }
    DWORD n = 0;
    EXPECT_TRUE(InternetReadFile(request, buffer.data(), 1024, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(got == expected) << got.size() << " bytes";
    // 1200 ms apart as sent; bytes held back would arrive together.
    const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.back() - arrivals.front());
    EXPECT_GE(spread.count(), 600);
    EXPECT_TRUE(InternetCloseHandle(request));
}

}  // namespace
