// ITransferControl::Cancel ends the calls running on an object: from another
// thread while a call waits (a slow body, a connect nobody answers, an answer
// that never comes, an upload the server does not read) and from inside a
// listener, for HTTP and FTP. A cancelled call fails within a second with the
// cancel text, holds no descriptor afterwards, and leaves the local file as
// any failure does; the object's later calls, and other objects' calls, run
// as usual.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <molvane/molvane.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "event_recorder.h"
#include "ftp_server.h"
#include "http_servers.h"
#include "http_test_util.h"
#include "platform_root.h"

using namespace http_test;
using molvane_test::Event;
using molvane_test::Vsftpd;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCancelled = "error code ERROR_INTERNET_OPERATION_CANCELLED";
// The vsftpd of this program sends each transfer at this pace, so that an
// FTP body is still moving when it is cancelled.
constexpr const char* kFtpRate = "262144";
constexpr std::size_t kFtpFileSize = 4 * 1024 * 1024;  // 16 s at that pace

struct Fixture {
    molvane_test::PlatformRoot root{"molvane-cancel-root"};
    std::string dir;
    molvane_test::ScriptedHttp scripted;
};

Fixture* g = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g = new Fixture();
        g->dir = molvane_test::MakeTempDir("molvane-cancel");
        ASSERT_TRUE(g->scripted.Start());
        molvane_test::UnsetProxies();
        ::setenv("MOLVANE_FTP_MAX_RATE", kFtpRate, 1);
        molvane_test::VsftpdUnavailable() = Vsftpd().Start();
    }
    void TearDown() override
    {
        Vsftpd().Stop();
        g->scripted.Stop();
        std::filesystem::remove_all(g->dir);
        delete g;
    }
};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new Servers);

// A listening socket that never accepts. With its one-place queue taken, a
// client's SYN goes unanswered, as to a black-holed host; without, the
// kernel completes the connection and then nothing is ever said on it.
class Unanswered {
public:
    explicit Unanswered(const char* address = "127.0.0.1", int port = 0, bool fillQueue = true)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        if (!fillQueue) return;
        // The one place in the queue, taken.
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) m_port = 0;
    }
    ~Unanswered()
    {
        if (m_filler >= 0) ::close(m_filler);
        if (m_listener >= 0) ::close(m_listener);
    }
    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
};

class Cancel : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        ConveyorTest::SetUp();
        ASSERT_EQ(obj->QueryInterface(IID_ITransferControl, reinterpret_cast<void**>(&control)), S_OK);
    }
    void TearDown() override
    {
        if (control) control->Release();
        EXPECT_TRUE(rec.problems().empty());
        ConveyorTest::TearDown();
    }

    std::string Http(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(g->scripted.port()) + path;
    }
    std::string Local(const std::string& name) const { return g->dir + "/" + name; }

    // Runs `call` on this thread while another cancels the object after
    // `delayMs`; the call must fail within a second of the cancel, with
    // `prefix` and the cancel text, and hold nothing afterwards.
    void ExpectCancelled(const std::function<HRESULT()>& call, const std::string& prefix,
                         int delayMs = 300)
    {
        const auto before = OpenDescriptors();
        const DWORD handles = MvInternetOpenHandleCount();
        std::atomic<Clock::rep> cancelledAt{0};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            cancelledAt = Clock::now().time_since_epoch().count();
            EXPECT_EQ(control->Cancel(), S_OK);
        });
        const HRESULT hr = call();
        const auto ended = Clock::now();
        canceller.join();
        const auto late = ended - Clock::time_point(Clock::duration(cancelledAt.load()));
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_EQ(TakeDescription(), prefix + kCancelled);
        EXPECT_LT(late, std::chrono::seconds(1))
            << std::chrono::duration_cast<std::chrono::milliseconds>(late).count() << " ms";
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(MvInternetOpenHandleCount(), handles);
    }

    ITransferControl* control = nullptr;
};

TEST_F(Cancel, EndsAnHttpCallInEveryPhase)
{
    const std::string upload = Local("big.bin");
    WriteAll(upload, std::string(32 * 1024 * 1024, 'u'));
    Unanswered blackHole;
    ASSERT_NE(blackHole.port(), 0);
    const std::string unanswered = "http://127.0.0.1:" + std::to_string(blackHole.port()) + "/x";
    Unanswered mute("127.0.0.1", 0, false);
    ASSERT_NE(mute.port(), 0);
    const std::string handshake = "https://127.0.0.1:" + std::to_string(mute.port()) + "/x";

    struct Case {
        const char* phase;
        std::function<HRESULT(int&)> call;
        std::string prefix;
    };
    const std::string partial = Local("partial.bin");
    const Case cases[] = {
        {"connect", [&](int& r) { return obj->DownloadFile(Bstr(unanswered), Bstr(Local("c.bin")), nullptr, nullptr, &r); },
         "HttpSendRequest failed: "},
        {"TLS handshake", [&](int& r) { return obj->DownloadFile(Bstr(handshake), Bstr(Local("t.bin")), nullptr, nullptr, &r); },
         "HttpSendRequest failed: "},
        {"waiting for the answer", [&](int& r) { return obj->Delete(Bstr(Http("/silent")), nullptr, nullptr, &r); },
         "HttpSendRequest failed: "},
        {"body", [&](int& r) { return obj->DownloadFile(Bstr(Http("/trickle/100000/100/2000")), Bstr(partial), nullptr, nullptr, &r); },
         "InternetReadFile failed: "},
        {"upload body", [&](int& r) { return obj->UploadFile(Bstr(Http("/putstall")), Bstr(upload), nullptr, nullptr, &r); },
         "InternetWriteFile failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        int result = 0;
        ExpectCancelled([&] { return c.call(result); }, c.prefix);
    }
    // What had come stays on disk, as after any failed download.
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GE(kept, 2000u);
    EXPECT_LT(kept, 100000u);
}

TEST_F(Cancel, EndsAnFtpCallInEveryPhase)
{
    MOLVANE_REQUIRE_VSFTPD();
    const std::string remote = Vsftpd().home() + "/slow.bin";
    WriteAll(remote, std::string(kFtpFileSize, 'f'));
    const std::string upload = Local("put.bin");
    WriteAll(upload, std::string(kFtpFileSize, 'p'));
    const Bstr user(Vsftpd().user()), password(Vsftpd().password());
    const std::string partial = Local("ftp-partial.bin");

    ExpectCancelled([&] { return obj->FTPGetFile(Bstr("ftp://127.0.0.21/slow.bin"), Bstr(partial), user, password); },
                    "FtpGetFile failed: ");
    const auto kept = std::filesystem::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, kFtpFileSize);

    ExpectCancelled([&] { return obj->FTPPutFile(Bstr("ftp://127.0.0.21/put.bin"), Bstr(upload), user, password); },
                    "FtpPutFile failed: ");

    // FTP always goes to port 21: a host of its own whose port 21 never answers.
    Unanswered blackHole("127.0.0.23", 21);
    ASSERT_NE(blackHole.port(), 0);
    ExpectCancelled([&] { return obj->FTPDeleteFile(Bstr("ftp://127.0.0.23/x"), user, password); },
                    "Failed to connect to FTP server: ");
}

// The system resolver's first name server, when it is an IPv4 address.
std::string NameServer()
{
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
        std::istringstream words(line);
        std::string key, address;
        in_addr probe{};
        if (words >> key >> address && key == "nameserver")
            return ::inet_pton(AF_INET, address.c_str(), &probe) == 1 ? address : std::string();
    }
    return {};
}

// In a network namespace of its own (a child process), the resolver's name
// server is an address of the loopback that takes every query and answers
// none: the call waits in name resolution until it is cancelled.
TEST_F(Cancel, EndsANameResolution)
{
    const std::string server = NameServer();
    if (server.empty()) GTEST_SKIP() << "the resolver's name server is not an IPv4 address";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        auto say = [&](const std::string& text, int code) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(code);
        };
        if (::unshare(CLONE_NEWNET) != 0) say("no network namespace of its own here", 77);
        const std::string setup = "ip link set lo up && ip addr add " + server + "/32 dev lo";
        if (std::system(setup.c_str()) != 0) say("cannot give the loopback " + server, 77);
        const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, server.c_str(), &a.sin_addr);
        if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) say("cannot bind port 53", 77);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            control->Cancel();
        });
        const auto start = Clock::now();
        int status = 0;
        const HRESULT hr = obj->DownloadFile(Bstr("http://molvane-cancel.invalid/x"), Bstr(Local("dns.bin")),
                                             nullptr, nullptr, &status);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        canceller.join();
        const std::string text = TakeDescription();
        if (hr != E_FAIL || text != std::string("HttpSendRequest failed: ") + kCancelled)
            say("the call gave " + text, 1);
        if (took >= std::chrono::milliseconds(1300)) say("the call took " + std::to_string(took.count()) + " ms", 1);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

// A listener may end the call it hears: at the first event the connection
// is refused before it is made, and during a body the next read fails.
TEST_F(Cancel, FromAListener)
{
    MOLVANE_REQUIRE_VSFTPD();
    WriteAll(Vsftpd().home() + "/small.txt", "small");
    const Bstr user(Vsftpd().user()), password(Vsftpd().password());
    struct Case {
        const char* what;
        ProgressCodes at;
        std::function<HRESULT()> call;
        std::string prefix;
        std::vector<Event> events;
    };
    int r = 0;
    const Case cases[] = {
        {"HTTP at its first event", cnvConnecting,
         [&] { return obj->DownloadFile(Bstr(Http("/body/10")), Bstr(Local("l1")), nullptr, nullptr, &r); },
         "Failed to connect to web server: ", {{cnvConnecting, 0, 0}}},
        {"FTP at its first event", cnvConnecting,
         [&] { return obj->FTPGetFile(Bstr("ftp://127.0.0.21/small.txt"), Bstr(Local("l2")), user, password); },
         "Failed to connect to FTP server: ", {{cnvConnecting, 0, 0}}},
        {"HTTP during the body", cnvTransferring,
         [&] { return obj->DownloadFile(Bstr(Http("/trickle/100000/100/20000")), Bstr(Local("l3")), nullptr, nullptr, &r); },
         "InternetReadFile failed: ",
         {{cnvConnecting, 0, 0}, {cnvSendingRequest, 0, 0}, {cnvTransferring, 100000, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        rec.setOnInvoke([&](const Event& e) {
            if (e.progressCode == c.at) control->Cancel();
        });
        const auto before = OpenDescriptors();
        const DWORD handles = MvInternetOpenHandleCount();
        const auto start = Clock::now();
        EXPECT_EQ(c.call(), E_FAIL);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(TakeDescription(), c.prefix + kCancelled);
        EXPECT_EQ(rec.events(), c.events);
        EXPECT_EQ(OpenDescriptors(), before);
        EXPECT_EQ(MvInternetOpenHandleCount(), handles);
    }
    rec.setOnInvoke(nullptr);
}

// A listener that cancels at cnvComplete is too late: the call has done its
// work and returns its result.
TEST_F(Cancel, AfterTheLastByteTheResultStands)
{
    rec.setOnInvoke([&](const Event& e) {
        if (e.progressCode == cnvComplete) control->Cancel();
    });
    int status = 0;
    EXPECT_EQ(obj->DownloadFile(Bstr(Http("/body/3000")), Bstr(Local("done.bin")), nullptr, nullptr, &status), S_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(ReadAll(Local("done.bin")), Pattern(3000));
    rec.setOnInvoke(nullptr);
}

// Cancel ends every call running on its object at that moment, and only
// those: another object's call goes on, and the object's next call runs.
TEST_F(Cancel, EndsTheObjectsRunningCallsOnly)
{
    CConveyorObj* other = new CConveyorObj();
    other->AddRef();
    std::atomic<int> ended{0};
    HRESULT results[2] = {S_OK, S_OK};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
        callers.emplace_back([&, i] {
            int status = 0;
            results[i] = obj->DownloadFile(Bstr(Http("/trickle/1000/100")), Bstr(Local("mine" + std::to_string(i))),
                                           nullptr, nullptr, &status);
            if (results[i] != S_OK) {
                EXPECT_EQ(TakeDescription(), std::string("InternetReadFile failed: ") + kCancelled);
            }
            ++ended;
        });
    }
    HRESULT otherResult = E_FAIL;
    std::thread bystander([&] {
        int status = 0;
        otherResult = other->DownloadFile(Bstr(Http("/trickle/8/150")), Bstr(Local("theirs")), nullptr, nullptr, &status);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto cancelled = Clock::now();
    EXPECT_EQ(control->Cancel(), S_OK);
    for (auto& t : callers) t.join();
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(1));
    bystander.join();
    EXPECT_EQ(results[0], E_FAIL);
    EXPECT_EQ(results[1], E_FAIL);
    EXPECT_EQ(otherResult, S_OK) << TakeDescription();
    EXPECT_EQ(ReadAll(Local("theirs")), Pattern(8));
    EXPECT_EQ(MvInternetOpenHandleCount(), 0u);
    other->Release();

    int status = 0;
    EXPECT_EQ(obj->DownloadFile(Bstr(Http("/body/10")), Bstr(Local("after")), nullptr, nullptr, &status), S_OK);
    EXPECT_EQ(status, 200);
}

}  // namespace
