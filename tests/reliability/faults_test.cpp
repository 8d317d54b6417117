// Faults on the way: servers that answer garbage, reset or close early, a
// full disk, and a thousand failing calls in a row. Each call fails with its
// exact text, a partly written file holds exactly what arrived, and nothing
// (descriptor, socket, thread) is left behind.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include <molvane/molvane.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "error.h"
#include "event_recorder.h"
#include "http_servers.h"
#include "loopback.h"
#include "scoped_mount.h"
#include "support.h"

using namespace http_test;
using namespace reliability;
using molvane_test::Event;
using molvane_test::kConnecting;
using molvane_test::kSending;

namespace {

constexpr const char* kDropFtpAddress = "127.0.0.121";
constexpr const char* kNobodyFtpAddress = "127.0.0.123";  // nothing listens on its port 21

molvane_test::Apache* g_apache = nullptr;
molvane_test::ScriptedHttp* g_scripted = nullptr;
molvane_test::ChildProcess* g_ftpDrop = nullptr;
std::string g_ftpDropMissing;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_root = new FreshPlatformRoot();
        g_apache = new molvane_test::Apache();
        ASSERT_TRUE(g_apache->Start()) << "Apache did not start";
        g_scripted = new molvane_test::ScriptedHttp();
        ASSERT_TRUE(g_scripted->Start());
        g_ftpDrop = new molvane_test::ChildProcess();
        if (::geteuid() != 0) {
            g_ftpDropMissing = "binding port 21 needs root";
        } else if (!g_ftpDrop->Start({"/usr/bin/python3", SourceDir() + "/tests/servers/ftp/ftp_faults.py",
                                      kDropFtpAddress, "21"}) ||
                   g_ftpDrop->port() != 21) {
            g_ftpDropMissing = "the scripted FTP server could not listen on 127.0.0.121:21 (held by another run?)";
        }
        molvane_test::TalkToTestServers(*g_apache);
        // Error reporting opens the registry once; before anyone counts descriptors.
        ReportError(u"warm-up");
        SetErrorInfo(0, nullptr);
    }
    void TearDown() override
    {
        delete g_ftpDrop;
        delete g_scripted;
        delete g_apache;
        delete g_root;
    }

private:
    FreshPlatformRoot* g_root = nullptr;
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Servers);

std::string Scripted(const std::string& path) { return "http://127.0.0.1:" + std::to_string(g_scripted->port()) + path; }
std::string Raw(const std::string& bytes) { return Scripted("/raw/" + Hex(bytes)); }

int ThreadCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

class Faults : public molvane_test::ConveyorTest {
protected:
    HRESULT Download(const std::string& url, const std::string& local, int& result)
    {
        Bstr u(url), l(local), n(""), p("");
        return obj->DownloadFile(u, l, n, p, &result);
    }
    HRESULT Upload(const std::string& url, const std::string& local, int& result)
    {
        Bstr u(url), l(local), n(""), p("");
        return obj->UploadFile(u, l, n, p, &result);
    }
    HRESULT FtpGet(const std::string& url, const std::string& local)
    {
        Bstr u(url), l(local), n("anyone"), p("anything");
        return obj->FTPGetFile(u, l, n, p);
    }
    HRESULT FtpPut(const std::string& url, const std::string& local)
    {
        Bstr u(url), l(local), n("anyone"), p("anything");
        return obj->FTPPutFile(u, l, n, p);
    }

    TempDir dir;
};

TEST_F(Faults, AnswersThatAreNoHttpFailTheSendAndTouchNoFile)
{
    struct Case {
        std::string url;
        const char* code;
    } cases[] = {
        {Raw("SSH-2.0-OpenSSH_9.2\r\n"), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {Raw("garbage, not http\r\n\r\nmore garbage"), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {Raw(std::string("\0\1\2\3\xff\xfe", 6)), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {Raw("HTTP/1.0 82282 OK\r\nContent-Length: 2\r\n\r\nok"), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        // Found by the fuzzer: libcurl reads a status of 82282 from it.
        {Raw("HTTP/282282 OK4\n\rOK\rx/"), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {Raw("HTTP/1.0 20 OK\r\nContent-Length: 2\r\n\r\nok"), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {Raw("HTTP/1.0 200 OK\r\nContent-Le"), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {Scripted("/drop"), "ERROR_HTTP_INVALID_SERVER_RESPONSE"},
    };
    for (const auto& c : cases) {
        rec.clear();
        const auto before = OpenDescriptors();
        const std::string local = dir / "never";
        int result = -1;
        ASSERT_EQ(Download(c.url, local, result), E_FAIL) << c.url;
        EXPECT_EQ(result, -1) << c.url;
        EXPECT_EQ(TakeDescription(), std::string("HttpSendRequest failed: error code ") + c.code) << c.url;
        EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending})) << c.url;
        EXPECT_FALSE(std::filesystem::exists(local)) << c.url;
        EXPECT_EQ(OpenDescriptors(), before) << c.url;
    }
}

TEST_F(Faults, UploadResetMidBodyFailsAndLeavesTheSourceAlone)
{
    const std::string source = dir / "source";
    const std::string data = Pattern(8 << 20);
    WriteAll(source, data);
    const auto before = OpenDescriptors();
    int result = 0;
    ASSERT_EQ(Upload(Scripted("/putreset/30000"), source, result), E_FAIL);
    EXPECT_EQ(result, 100);  // the go-ahead, the one status the call had
    // Larger than the socket buffers, so the reset meets the body's writes.
    EXPECT_EQ(TakeDescription(), "InternetWriteFile failed: error code ERROR_INTERNET_CONNECTION_RESET");
    const auto events = rec.events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().progressCode, cnvComplete);
    EXPECT_TRUE(ReadAll(source) == data);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(Faults, FtpDataConnectionClosedEarly)
{
    if (!g_ftpDropMissing.empty()) GTEST_SKIP() << g_ftpDropMissing;
    const auto before = OpenDescriptors();
    const std::string local = dir / "partial";
    ASSERT_EQ(FtpGet(std::string("ftp://") + kDropFtpAddress + "/file.bin", local), E_FAIL);
    EXPECT_EQ(TakeDescription(), "FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n"
                                 "426 Connection closed; transfer aborted.");
    // Exactly the bytes that came, closed and on disk.
    EXPECT_TRUE(ReadAll(local) == Pattern(20000).substr(0, 5000)) << ReadAll(local).size();
    EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending}));

    // An upload whose data connection the server ends (with a reset, as the
    // data is still coming) fails with the reply that follows on the control
    // connection: at once, or 300 ms after the reset, as a full quota does.
    const std::string source = dir / "big";
    WriteAll(source, Pattern(300000));
    const std::pair<const char*, const char*> puts[] = {
        {"/up.bin", "426 Connection closed; transfer aborted."},
        {"/quota-300", "552-Transfer aborted (quota)\n552-0 files used (0%) - authorized: 100 files\n"
                       "552-0 Kbytes used (0%) - authorized: 1024 Kb\n552 Quota exceeded: [quota] won't be saved"},
    };
    for (const auto& [remote, reply] : puts) {
        rec.clear();
        ASSERT_EQ(FtpPut(std::string("ftp://") + kDropFtpAddress + remote, source), E_FAIL);
        EXPECT_EQ(TakeDescription(), std::string("FtpPutFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n") + reply);
        EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending})) << remote;
    }
    EXPECT_TRUE(ReadAll(source) == Pattern(300000));
    EXPECT_EQ(OpenDescriptors(), before);
}

// The failure does not wait on any timeout: with the default receive timeout
// the calls end well before libcurl's own idle wait of a second, which it
// used to take about every other call before opening the data connection.
// A loaded machine may make an odd call slow too, so a few are let pass.
TEST_F(Faults, FtpDataConnectionClosedEarlyFailsPromptly)
{
    if (!g_ftpDropMissing.empty()) GTEST_SKIP() << g_ftpDropMissing;
    const std::string local = dir / "partial";
    const std::string source = dir / "big";
    WriteAll(source, Pattern(300000));
    const std::string base = std::string("ftp://") + kDropFtpAddress;
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        const char* prefix;
    };
    const Case cases[] = {
        {"get", [&] { return FtpGet(base + "/file.bin", local); },
         "FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n426 "},
        {"put", [&] { return FtpPut(base + "/up.bin", source); },
         "FtpPutFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n426 "},
    };
    for (const auto& c : cases) {
        std::vector<long long> slow;
        for (int i = 0; i < 10; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const HRESULT hr = c.call();
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const std::string text = TakeDescription();
            EXPECT_EQ(hr, E_FAIL) << c.name << " " << i;
            EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.name << " " << i << ": " << text;
            if (took.count() >= 1000) slow.push_back(took.count());
        }
        EXPECT_LE(slow.size(), 2u) << c.name << ": " << testing::PrintToString(slow) << " ms";
    }
}

TEST_F(Faults, DownloadToAFullDeviceFailsTheWrite)
{
    // Within the first gathered block, and across many.
    for (const char* size : {"5000", "3000000"}) {
        SCOPED_TRACE(size);
        int result = 0;
        ASSERT_EQ(Download(Scripted("/body/") + size, "/dev/full", result), E_FAIL);
        EXPECT_EQ(result, 200);
        EXPECT_EQ(TakeDescription(), "WriteFile failed: error code 112");
        const auto events = rec.events();
        ASSERT_FALSE(events.empty());
        EXPECT_NE(events.back().progressCode, cnvComplete);
    }
}

// The reader of a pipe leaves after its first read: the download fails the
// write (the process lives on, no SIGPIPE ends it).
TEST_F(Faults, DownloadIntoAPipeWhoseReaderLeavesFailsTheWrite)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread reader([&] {
        char buf[4096];
        [[maybe_unused]] const ssize_t n = ::read(fds[0], buf, sizeof buf);
        ::close(fds[0]);
    });
    int result = 0;
    const HRESULT hr = Download(Scripted("/body/3000000"), "/proc/self/fd/" + std::to_string(fds[1]), result);
    ::close(fds[1]);
    reader.join();
    ASSERT_EQ(hr, E_FAIL);
    EXPECT_EQ(result, 200);
    EXPECT_EQ(TakeDescription(), "WriteFile failed: error code 109");  // ERROR_BROKEN_PIPE
    const auto events = rec.events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().progressCode, cnvComplete);
}

TEST_F(Faults, DownloadThroughAFifoArrivesWholeAndInOrder)
{
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::size_t size : {std::size_t{1}, std::size_t{5000}, std::size_t{3000000}}) {
        SCOPED_TRACE(size);
        std::string got;
        std::thread reader([&] {
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            char buf[65536];
            ssize_t n;
            while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
            if (fd >= 0) ::close(fd);
        });
        int result = 0;
        const HRESULT hr = Download(Scripted("/body/" + std::to_string(size)), fifo, result);
        // A reader still waiting for a writer (the call failed early) is let go.
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
        reader.join();
        ASSERT_EQ(hr, S_OK) << TakeDescription();
        EXPECT_EQ(result, 200);
        EXPECT_EQ(got.size(), size);
        EXPECT_TRUE(got == Pattern(size));
    }
}

TEST_F(Faults, DownloadIntoAFolderThatFillsUpFailsTheWrite)
{
    // A small memory file system of the test's own.
    molvane_test::ScopedMount small("molvane-small", dir / "small", "tmpfs", MS_NOSUID | MS_NODEV,
                                    "size=1m,mode=0755", "mounting a small tmpfs is not permitted here");
    if (!small.ok()) GTEST_SKIP() << small.why();
    const std::string local = dir / "small/big.bin";
    int result = 0;
    ASSERT_EQ(Download(Scripted("/body/3000000"), local, result), E_FAIL);
    EXPECT_EQ(result, 200);
    EXPECT_EQ(TakeDescription(), "WriteFile failed: error code 112");
    // What reached the disk is the front of the body, never a short file
    // passed off as complete.
    const std::string got = ReadAll(local);
    EXPECT_LT(got.size(), 3000000u);
    EXPECT_GT(got.size(), 0u);
    EXPECT_TRUE(got == Pattern(3000000).substr(0, got.size()));
    const auto events = rec.events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().progressCode, cnvComplete);
}

// One failing call of each kind, over and over: nothing may pile up.
TEST_F(Faults, AThousandFailingCallsLeaveNoDescriptorThreadOrFile)
{
    const int refused = UnusedPort();
    const std::string missing = dir / "missing.bin";
    const std::string local = dir / "out.bin";
    const std::string https = "https://127.0.0.1:" + std::to_string(g_apache->port("https_selfsigned")) + "/";
    struct Kind {
        const char* name;
        std::function<HRESULT()> call;
        std::string prefix;
    };
    std::vector<Kind> kinds = {
        {"refused", [&] { int r; return Download("http://127.0.0.1:" + std::to_string(refused) + "/", local, r); },
         "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT"},
        {"garbage", [&] { int r; return Download(Raw("nonsense\r\n\r\n"), local, r); },
         "HttpSendRequest failed: error code ERROR_HTTP_INVALID_SERVER_RESPONSE"},
        {"short body", [&] { int r; return Download(Scripted("/short/5000/3000"), local, r); },
         "InternetReadFile failed: error code "},
        {"untrusted", [&] { int r; return Download(https, local, r); },
         "HttpSendRequest failed: error code ERROR_INTERNET_INVALID_CA"},
        {"parse", [&] { int r; return Download("nonsense", local, r); }, "Failed to parse the URL 'nonsense'"},
        {"no folder", [&] { int r; return Download(Scripted("/body/10"), dir / "no/such/f", r); },
         "Failed to open local file '"},
        {"upload of a missing file", [&] { int r; return Upload(Scripted("/put/200/200"), missing, r); },
         "Failed to open local file '"},
        {"ftp refused", [&] { return FtpGet(std::string("ftp://") + kNobodyFtpAddress + "/x", local); },
         "Failed to connect to FTP server: error code ERROR_INTERNET_CANNOT_CONNECT"},
        {"no password", [&] {
             Bstr u("ftp://nobody.invalid/"), n("nobody");
             BSTR out = nullptr;
             const HRESULT hr = obj->RetrievePassword(u, n, &out);
             SysFreeString(out);
             return hr;
         }, "No password stored for hostname 'nobody.invalid'"},
    };
    if (const std::string why = molvane_test::Port21Answers(kNobodyFtpAddress); !why.empty()) {
        std::cout << "[ LEFT OUT ] ftp refused: " << why << std::endl;
        std::erase_if(kinds, [](const Kind& k) { return std::string(k.name) == "ftp refused"; });
    }
    // Every fifth call, between the others.
    Kind ftpData{"ftp data closed", [&] { return FtpGet(std::string("ftp://") + kDropFtpAddress + "/f", local); },
                 "FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n426"};

    // One round first, so that libraries' own one-time state exists before counting.
    for (auto& k : kinds) k.call();
    if (g_ftpDropMissing.empty()) ftpData.call();
    TakeDescription();
    const auto descriptors = OpenDescriptors();
    const int threads = ThreadCount();
    constexpr int kCalls = 1000;
    int failures = 0;
    for (int i = 0; i < kCalls; ++i) {
        auto& k = (i % 5 == 4 && g_ftpDropMissing.empty()) ? ftpData
                                                              : kinds[static_cast<std::size_t>(i) % kinds.size()];
        rec.clear();
        const HRESULT hr = k.call();
        const std::string text = TakeDescription();
        if (hr != E_FAIL || text.rfind(k.prefix, 0) != 0) {
            ADD_FAILURE() << k.name << " call " << i << ": 0x" << std::hex << hr << " " << text;
            if (++failures > 5) break;
        }
        for (const auto& e : rec.events()) ASSERT_NE(e.progressCode, cnvComplete) << k.name;
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(ThreadCount(), threads);
    // Only the one local file the failing downloads may leave.
    std::filesystem::remove(local);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
