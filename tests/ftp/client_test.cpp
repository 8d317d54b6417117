// The platform's FTP client, called directly: the last reply and how it is
// handed out, names that could smuggle commands, the passive data
// connection's address, and memory that stays flat on a large file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <platform/kernel.h>
#include <platform/fileapi.h>
#include <platform/wininet.h>

#include "ftp_server.h"
#include "ftp_test_util.h"

using molvane_test::Vsftpd;
using namespace ftp_test;

namespace {

// Gives each test an open session and a scratch directory. Tests that need a login store it in
// connection, and TearDown closes whatever was opened.
class FtpClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        MOLVANE_REQUIRE_VSFTPD();
        session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped early or no login was made, hence the null checks.
        // The connection goes first because it was opened from the session.
        if (connection) InternetCloseHandle(connection);
        if (session) InternetCloseHandle(session);
    }

    HINTERNET Connect(const std::string& user, const std::string& password)
    {
        // The temporaries made by Wide live until the end of this full expression, so their
        // c_str() pointers hold for the whole call.
        return InternetConnectW(session, u"127.0.0.21", INTERNET_DEFAULT_FTP_PORT,
                                Wide(user).c_str(), Wide(password).c_str(),
                                INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    }
    HINTERNET ConnectAsUser() { return Connect(Vsftpd().user(), Vsftpd().password()); }

    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    ScratchDir local;
};

// Follows the stored reply through a refusal and a success on one connection: the 550 must be
// readable after the failure, and the 226 must replace it.
TEST_F(FtpClient, LastReplyIsTheServersRefusalThenTheLatestReply)
{
    connection = ConnectAsUser();
    ASSERT_NE(connection, nullptr) << GetLastError();

    EXPECT_FALSE(FtpGetFileW(connection, u"missing.txt", Wide(local / "m").c_str(), FALSE,
                             FILE_ATTRIBUTE_NORMAL, FTP_TRANSFER_TYPE_BINARY, 0));
    // Read straight after the failed call, before another platform call can change the thread's
    // last error.
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(LastReply(), "550 Failed to open file.");
    DWORD error = 0, length = 0;
    // With no buffer the call fails but reports the size needed: 24 characters of text and the
    // terminator make 25.
    EXPECT_FALSE(InternetGetLastResponseInfoW(&error, nullptr, &length));
    EXPECT_EQ(length, sizeof("550 Failed to open file."));  // characters with the terminator
    EXPECT_EQ(error, ERROR_INTERNET_EXTENDED_ERROR);

    // The same connection goes on working after a refusal.
    WriteAll(Vsftpd().home() + "/there.txt", "here");
    ASSERT_TRUE(FtpGetFileW(connection, u"there.txt", Wide(local / "t").c_str(), FALSE,
                            FILE_ATTRIBUTE_NORMAL, FTP_TRANSFER_TYPE_BINARY, 0))
        << GetLastError();
    EXPECT_EQ(ReadAll(local / "t"), "here");
    EXPECT_EQ(LastReply(), "226 Transfer complete.");
}

// The connect returns null, yet the reply can still be read, so it does not depend on having a
// connection handle.
TEST_F(FtpClient, ARefusedLoginFailsTheConnectWithTheReply)
{
    EXPECT_EQ(Connect(Vsftpd().user(), "wrong"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_EXTENDED_ERROR);
    EXPECT_EQ(LastReply(), "530 Login incorrect.");
}

// A line break in a login or a remote name would end the command early and
// start another one of the caller's choosing.
TEST_F(FtpClient, LineBreaksInNamesAreRefusedBeforeAnythingIsSent)
{
    const std::string user = Vsftpd().user();
    // The user name and the password are tested separately because each has its own error code.
    EXPECT_EQ(Connect(user + "\r\nDELE x", "p"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_USER_NAME);
    EXPECT_EQ(Connect(user, Vsftpd().password() + "\r\nDELE x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_PASSWORD);

    connection = ConnectAsUser();
    ASSERT_NE(connection, nullptr);
    WriteAll(Vsftpd().home() + "/victim.txt", "still here");
    // The upload source has to exist, so that the put below fails for its remote name and not for
    // a missing local file.
    WriteAll(local / "up.txt", "x");
    EXPECT_FALSE(FtpDeleteFileW(connection, u"nothing\r\nDELE victim.txt"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A bare line feed must be refused too, not only the CR LF pair.
    EXPECT_FALSE(FtpGetFileW(connection, u"a\nDELE victim.txt", Wide(local / "g").c_str(), FALSE,
                             FILE_ATTRIBUTE_NORMAL, FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(FtpPutFileW(connection, Wide(local / "up.txt").c_str(), u"b\r\nDELE victim.txt",
                             FTP_TRANSFER_TYPE_BINARY, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Had any of the embedded DELE commands reached the server, this file would be gone.
    EXPECT_EQ(ReadAll(Vsftpd().home() + "/victim.txt"), "still here");
}

// Two different mistakes get two different codes: the session is a real handle of the wrong kind,
// while the address of a local variable is no handle at all.
TEST_F(FtpClient, WrongHandleKindsAreRefused)
{
    EXPECT_FALSE(FtpDeleteFileW(session, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    int dummy = 0;
    EXPECT_FALSE(FtpDeleteFileW(&dummy, u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Big files stream: the high-water mark of the process barely moves while
// 256 MiB go down and up again.
TEST_F(FtpClient, LargeFilesStreamInBoundedMemory)
{
    connection = ConnectAsUser();
    ASSERT_NE(connection, nullptr);
    const std::string remote = Vsftpd().home() + "/big.bin";
    // 256 shifted left by 20 is 268,435,456 bytes.
    const long long size = 256ll << 20;
    {
        FILE* f = std::fopen(remote.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string block = BinarySample(4096);  // about 1 MiB
        // The counter grows by a whole block even when the last write is cut to the remainder, so
        // the loop ends and the file has exactly size bytes.
        for (long long written = 0; written < size; written += block.size())
            std::fwrite(block.data(), 1, std::min<long long>(block.size(), size - written), f);
        // Flushes the buffered tail to disk before the server reads the file.
        std::fclose(f);
    }
    // Warm up: buffers of the first transfer are not growth.
    WriteAll(Vsftpd().home() + "/small.bin", BinarySample());
    ASSERT_TRUE(FtpGetFileW(connection, u"small.bin", Wide(local / "small").c_str(), FALSE,
                            FILE_ATTRIBUTE_NORMAL, FTP_TRANSFER_TYPE_BINARY, 0));
    // ru_maxrss is a peak that never falls, so the difference between two readings is how far the
    // transfers pushed it up.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);

    ASSERT_TRUE(FtpGetFileW(connection, u"big.bin", Wide(local / "big").c_str(), FALSE,
                            FILE_ATTRIBUTE_NORMAL, FTP_TRANSFER_TYPE_BINARY, 0))
        << GetLastError();
    // Uploads the file just downloaded, so the one cmp below, original against returned copy,
    // covers both directions.
    ASSERT_TRUE(FtpPutFileW(connection, Wide(local / "big").c_str(), u"big-back.bin",
                            FTP_TRANSFER_TYPE_BINARY, 0))
        << GetLastError();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux counts ru_maxrss in KiB, so the limit is 32 MiB, an eighth of the file; holding the
    // whole file in memory would exceed it.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB of growth";

    EXPECT_EQ(std::filesystem::file_size(local / "big"), static_cast<std::uintmax_t>(size));
    EXPECT_EQ(std::system(("cmp -s '" + remote + "' '" + Vsftpd().home() + "/big-back.bin'").c_str()),
              0);
    std::remove(remote.c_str());
    std::remove((Vsftpd().home() + "/big-back.bin").c_str());
}

// A scripted server that refuses EPSV and whose PASV reply names another
// address: the data connection still goes to the control connection's host.
TEST(FtpPassive, DataConnectionGoesToTheControlHostNotToThePasvAddress)
{
    // Carries the child's standard output, on which the script prints its port as the first line.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        const std::string script =
            std::string(MOLVANE_SOURCE_DIR) + "/tests/servers/ftp/pasv_elsewhere.py";
        ::execl("/usr/bin/python3", "python3", script.c_str(), "127.0.0.1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Kills and reaps the server on every way out of the test, including the early return of a
    // failed ASSERT.
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    // Reading stops at the line end or when the pipe closes. The parent has closed its own write
    // end, so a child that exits without printing gives an empty text instead of a hang.
    std::string portText;
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') portText += ch;
    ::close(out[0]);
    ASSERT_FALSE(portText.empty()) << "the scripted server did not start";
    const auto port = static_cast<INTERNET_PORT>(std::stoi(portText));

    ScratchDir local;
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", port, u"u", u"p",
                                            INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
    ASSERT_NE(connection, nullptr) << GetLastError();
    const BOOL ok = FtpGetFileW(connection, u"file", Wide(local / "f").c_str(), FALSE,
                                FILE_ATTRIBUTE_NORMAL, FTP_TRANSFER_TYPE_BINARY, 0);
    // Saved before the handles are closed, since closing them may change the last error. The
    // result is asserted only afterwards, so a failed transfer still closes both.
    const DWORD code = GetLastError();
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
    ASSERT_TRUE(ok) << code;
    std::string expected;
    // 100 lines of 28 bytes, 2,800 in all; the match shows that the data came from the control
    // host.
    for (int i = 0; i < 100; ++i) expected += "data from the control host\r\n";
    EXPECT_EQ(ReadAll(local / "f"), expected);
}

}  // namespace
