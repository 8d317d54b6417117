// The wire trace as a caller meets it: a file written only where it stays
// the caller's, and no secret in it, however libcurl cuts what it reports.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <molvane/molvane.h>
#include <platform/kernel.h>
#include <platform/wininet.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "error.h"
#include "file_bytes.h"
#include "http_servers.h"
#include "http_test_util.h"
#include "other_user.h"
#include "http_servers_environment.h"
#include "temp_dir.h"

using namespace http_test;
using molvane_test::AsOtherUser;

namespace {

// A scripted server over TLS, with Apache's certificate (its CA is trusted).
molvane_test::ScriptedHttp* g_secure = nullptr;

class SecureScripted : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_secure = new molvane_test::ScriptedHttp();
        const std::string certs = g_apache->dir() + "/certs/";
        ASSERT_TRUE(g_secure->Start(certs + "server.pem", certs + "server.key")) << "scripted server did not start";
    }
    void TearDown() override { delete g_secure; }
};
const auto* const kSecure = ::testing::AddGlobalTestEnvironment(new SecureScripted);

class TraceTest : public molvane_test::ConveyorTest {
protected:
    void TearDown() override
    {
        ::unsetenv("MOLVANE_TRACE");
        ::unsetenv("ftp_proxy");
        ConveyorTest::TearDown();
    }
    // Each test its own file: a trace file stays open for the process.
    std::string TraceTo(const std::string& name)
    {
        const std::string path = dir / name;
        ::setenv("MOLVANE_TRACE", path.c_str(), 1);
        return path;
    }
    molvane_test::TempDir dir{"molvane-trace", 0755};
};

// A Basic answer cut between two of libcurl's pieces: the request head of
// a same-origin redirect is as long as the server makes its Location, and
// libcurl reports it in pieces of 64 KiB, so the server can put a cut inside
// the credentials. No part of them may show, whichever piece it is in.
TEST_F(TraceTest, CredentialsCutAcrossPiecesAreMaskedWhole)
{
    const std::string trace = TraceTo("cut.txt");
    const std::string user = "alice", password = "s3cretpassw0rd";
    const std::string basic = "YWxpY2U6czNjcmV0cGFzc3cwcmQ=";  // alice:s3cretpassw0rd
    const std::string origin = "https://127.0.0.1:" + std::to_string(g_secure->port());
    // What comes before the credentials' value in the redirected request.
    const std::size_t before = std::string("GET /body/7?p= HTTP/1.0\r\nHost: ").size() +
                               origin.size() - std::string("https://").size() +
                               std::string("\r\nAuthorization: Basic ").size();
    for (std::size_t cut : {65536u}) {
        for (std::size_t into : {1u, 9u, 20u}) {
            const std::string length = std::to_string(cut - before + into);
            Bstr url(origin + "/authlong/" + length), local(dir / "got"), n(user), p(password);
            int result = 0;
            ASSERT_EQ(obj->DownloadFile(url, local, n, p, &result), S_OK) << TakeDescription();
            EXPECT_EQ(result, 200);
        }
    }
    const std::string text = ReadAll(trace);
    EXPECT_NE(text.find("> Authorization: Basic ***\n"), std::string::npos);
    for (std::size_t from = 0; from + 4 <= basic.size(); ++from)
        EXPECT_EQ(text.find(basic.substr(from)), std::string::npos) << basic.substr(from);
    EXPECT_EQ(text.find(password), std::string::npos);
}

// libcurl's own note on the proxy it takes from the environment (FTP leaves
// that choice to it) shows no password, with or without a scheme.
TEST_F(TraceTest, ProxyPasswordsInLibcurlsNotesAreMasked)
{
    const std::string trace = TraceTo("proxy.txt");
    const std::string port = std::to_string(UnusedPort());
    for (std::string proxy : {"pu:PROXYPW@127.0.0.1:" + port, "http://pu:PROXYPW@127.0.0.1:" + port}) {
        ::setenv("ftp_proxy", proxy.c_str(), 1);
        HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(session, nullptr);
        HINTERNET ftp = InternetConnectW(session, u"127.0.0.1", 21, u"u", u"p", INTERNET_SERVICE_FTP,
                                         INTERNET_FLAG_PASSIVE, 0);
        EXPECT_EQ(ftp, nullptr) << proxy;
        if (ftp) InternetCloseHandle(ftp);
        InternetCloseHandle(session);
    }
    const std::string text = ReadAll(trace);
    EXPECT_NE(text.find("pu:***@127.0.0.1"), std::string::npos) << text;
    EXPECT_EQ(text.find("PROXYPW"), std::string::npos) << text;
}

// A trace goes only to a regular file of the caller's own: never through a
// link another user planted (as its name or as a folder on the way), never to a file another user made (or to a
// second name of one of the caller's), never to a FIFO, which would block.
TEST_F(TraceTest, FilesOnlyWhereTheyStayTheCallers)
{
    AsOtherUser other;
    if (!other.why().empty()) GTEST_SKIP() << other.why();
    molvane_test::TempDir shared("molvane-trace-shared", 01777);
    const std::string root = shared.path();
    const std::string victim = dir / "victim";
    WriteAll(victim, "root's own\n");
    ASSERT_EQ(AsOtherUser::Run(other.Command({"/bin/ln", "-s", victim, root + "/link"})), 0);
    ASSERT_EQ(AsOtherUser::Run(other.Command({"/bin/ln", "-s", dir.path(), root + "/folder"})), 0);
    ASSERT_EQ(AsOtherUser::Run(other.Command({"/usr/bin/touch", root + "/theirs"})), 0);
    ASSERT_EQ(AsOtherUser::Run(other.Command({"/usr/bin/mkfifo", root + "/fifo"})), 0);
    ASSERT_EQ(::link(victim.c_str(), (root + "/second-name").c_str()), 0);
    ::chmod((root + "/theirs").c_str(), 0666);

    for (const char* name : {"link", "theirs", "fifo", "second-name", "folder/new.log"}) {
        const std::string path = root + "/" + name;
        ::setenv("MOLVANE_TRACE", path.c_str(), 1);
        SetLastError(0);
        HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        EXPECT_EQ(session, nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << name;
        if (session) InternetCloseHandle(session);
    }
    EXPECT_EQ(ReadAll(victim), "root's own\n");
    EXPECT_EQ(ReadAll(root + "/theirs"), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "new.log"));

    const std::string fresh = root + "/fresh";
    ::setenv("MOLVANE_TRACE", fresh.c_str(), 1);
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr) << GetLastError();
    InternetCloseHandle(session);
    struct stat st{};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
