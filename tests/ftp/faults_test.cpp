// The platform's FTP client against a scripted server
// (tests/servers/ftp/ftp_faults.py) for what real servers do only by
// accident: data connections that reset with the reason on the control
// connection, transfers that trickle or stall, dribbled replies, greetings
// that are no FTP. Each remote name is the script of its transfer.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <platform/fileapi.h>
#include <platform/kernel.h>
#include <platform/wininet.h>

#include "child_process.h"
#include "ftp_test_util.h"

using namespace ftp_test;

namespace {

using Clock = std::chrono::steady_clock;

// As Pure-FTPd words a full quota.
const std::string kQuotaReply =
    "552-Transfer aborted (quota)\n552-0 files used (0%) - authorized: 100 files\n"
    "552-0 Kbytes used (0%) - authorized: 1024 Kb\n552 Quota exceeded: [quota] won't be saved";
const std::string kResetReply = "426-Data connection reset.\n426 Transfer aborted.";

// One scripted server on a free port of 127.0.0.1, greeting as told.
class FaultServer {
public:
    explicit FaultServer(const std::string& greeting = "220 faults")
    {
        m_started = m_child.Start({"/usr/bin/python3", std::string(MOLVANE_SOURCE_DIR) + "/tests/servers/ftp/ftp_faults.py",
                                   "127.0.0.1", "0", greeting});
    }
    bool started() const { return m_started; }
    INTERNET_PORT port() const { return static_cast<INTERNET_PORT>(m_child.port()); }

private:
    molvane_test::ChildProcess m_child;
    bool m_started = false;
};

enum class Op { Get, Put, Delete };

struct Outcome {
    BOOL ok = FALSE;
    DWORD code = 0;
    std::string reply;
    long long ms = 0;
};

class FtpFaults : public ::testing::Test {
protected:
    void TearDown() override
    {
        Close();
        ::unsetenv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS");
        ::unsetenv("MOLVANE_TRACE");
    }

    // A session (with the receive timeout given, or the default one) and a
    // login to `server`.
    void Connect(const FaultServer& server, std::optional<int> receiveTimeoutMs = std::nullopt)
    {
        Close();
        if (receiveTimeoutMs)
            ::setenv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS", std::to_string(*receiveTimeoutMs).c_str(), 1);
        else
            ::unsetenv("MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS");
        session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(session, nullptr);
        connection = InternetConnectW(session, u"127.0.0.1", server.port(), u"u", u"p", INTERNET_SERVICE_FTP,
                                      INTERNET_FLAG_PASSIVE, 0);
        ASSERT_NE(connection, nullptr) << GetLastError() << " " << LastReply();
    }

    void Close()
    {
        if (connection) InternetCloseHandle(connection);
        if (session) InternetCloseHandle(session);
        connection = session = nullptr;
    }

    // Get into local/"got", put local/"upload", or delete.
    Outcome Run(Op op, const std::u16string& remote)
    {
        const auto start = Clock::now();
        Outcome out;
        switch (op) {
        case Op::Get:
            out.ok = FtpGetFileW(connection, remote.c_str(), Wide(local / "got").c_str(), FALSE, FILE_ATTRIBUTE_NORMAL,
                                 FTP_TRANSFER_TYPE_BINARY, 0);
            break;
        case Op::Put:
            out.ok = FtpPutFileW(connection, Wide(local / "upload").c_str(), remote.c_str(), FTP_TRANSFER_TYPE_BINARY, 0);
            break;
        case Op::Delete:
            out.ok = FtpDeleteFileW(connection, remote.c_str());
            break;
        }
        out.code = out.ok ? 0 : GetLastError();
        out.reply = LastReply();
        out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return out;
    }

    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    ScratchDir local;
};

// The server says why on the control connection and resets the data
// connection, before or after the reply: the reply is the reason, the wait
// for it bounded by the receive timeout (30 s here), it shows in the wire
// trace, and the handle goes on working on a new control connection.
TEST_F(FtpFaults, TheReplyAfterAResetDataConnectionIsTheReason)
{
    FaultServer server;
    ASSERT_TRUE(server.started());
    const std::string trace = local / "trace.txt";
    ::setenv("MOLVANE_TRACE", trace.c_str(), 1);
    // Large enough to be still on its way when the server resets.
    WriteAll(local / "upload", std::string(16 << 20, 'u'));
    struct Case {
        Op op;
        std::u16string remote;
        std::string reply;
        long long waits;  // ms the server takes to reply after the reset
    };
    const Case cases[] = {
        {Op::Put, u"quota-0", kQuotaReply, 0},
        {Op::Put, u"quota-300", kQuotaReply, 300},
        {Op::Get, u"reset-0", kResetReply, 0},
        {Op::Get, u"reset-300", kResetReply, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.remote));
        WriteAll(trace, "");
        Connect(server);
        const Outcome out = Run(c.op, c.remote);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.code, ERROR_INTERNET_EXTENDED_ERROR);
        EXPECT_EQ(out.reply, c.reply);
        EXPECT_GE(out.ms, c.waits);
        DWORD error = 0, length = 0;
        InternetGetLastResponseInfoW(&error, nullptr, &length);
        EXPECT_EQ(error, ERROR_INTERNET_EXTENDED_ERROR);
        EXPECT_NE(ReadAll(trace).find("< " + c.reply.substr(c.reply.rfind('\n') + 1) + "\n"), std::string::npos);

        const Outcome next = Run(Op::Delete, u"anything");
        EXPECT_TRUE(next.ok) << next.code;
        EXPECT_EQ(next.reply, "250 deleted");
    }
}

// Slowness is no failure, silence is: a transfer fails once it has moved
// fewer than the floor of bytes for the receive timeout (16 a second), which
// a byte now and then just inside the timeout does not meet, and a reply once
// the whole wait for it exceeds that timeout, however it dribbles in.
TEST_F(FtpFaults, TimeoutsCountSilenceNotSlowness)
{
    FaultServer server;
    ASSERT_TRUE(server.started());
    WriteAll(local / "upload", std::string(16 << 20, 'u'));
    struct Case {
        const char* name;
        Op op;
        std::u16string remote;
        int timeoutMs;
        DWORD code;
        long long minMs, maxMs;  // how long the call takes
        std::size_t got;         // the bytes a download that succeeds gets
    };
    const Case cases[] = {
        // 2 KiB/s for 4 s, nearly two timeouts: slow but honest.
        {"slow", Op::Get, u"trickle-8192-250-512", 2500, 0, 3500, 60000, 8192},
        // A byte every 1.2 s, each inside the timeout: the window of 2.5 s
        // asks for 40.
        {"trickle", Op::Get, u"trickle-30-1200", 2500, ERROR_INTERNET_TIMEOUT, 2500, 8000, 0},
        // Silence on the data connection until the server would go on.
        {"download pause", Op::Get, u"pause-6000", 1000, ERROR_INTERNET_TIMEOUT, 1000, 5500, 0},
        {"upload stall", Op::Put, u"stall-6000", 1000, ERROR_INTERNET_TIMEOUT, 1000, 5500, 0},
        // "250 deleted" a byte every 300 ms: each byte in time, the reply not.
        {"dribbled reply", Op::Delete, u"dribble-300", 1000, ERROR_INTERNET_TIMEOUT, 1000, 3500, 0},
        // Whole lines of one reply, each far above the floor: the reply not.
        {"reply of endless lines", Op::Delete, u"flood-100", 1000, ERROR_INTERNET_TIMEOUT, 1000, 3500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connect(server, c.timeoutMs);
        const Outcome out = Run(c.op, c.remote);
        EXPECT_EQ(out.code, c.code) << out.reply;
        EXPECT_GE(out.ms, c.minMs);
        EXPECT_LT(out.ms, c.maxMs);
        if (c.code == 0) {
            EXPECT_EQ(ReadAll(local / "got"), std::string(c.got, 't'));
        }
    }
}

// Whatever answers the connection in place of an FTP server: its first words
// are the extended error's text, at once, without a wait for more.
TEST_F(FtpFaults, AGreetingThatIsNoFtpReplyNamesWhatAnswered)
{
    struct Case {
        std::string greeting;  // "\n" between lines
        std::string reply;     // empty: the login succeeds
    };
    const Case cases[] = {
        {"999 hello", "999 hello"},
        {"SSH-2.0-OpenSSH_9.2", "SSH-2.0-OpenSSH_9.2"},
        {"HTTP/1.1 400 Bad Request", "HTTP/1.1 400 Bad Request"},
        {"220hello", "220hello"},
        {"421 Too many connections", "421 Too many connections"},
        {"220-Welcome\\nto the server\\n220 ready", ""},
        {"\\n220 after a blank line", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.greeting);
        FaultServer server(c.greeting);
        ASSERT_TRUE(server.started());
        HINTERNET s = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(s, nullptr);
        HINTERNET h = InternetConnectW(s, u"127.0.0.1", server.port(), u"u", u"p", INTERNET_SERVICE_FTP,
                                       INTERNET_FLAG_PASSIVE, 0);
        const DWORD code = h ? 0 : GetLastError();
        const std::string reply = LastReply();
        if (h) InternetCloseHandle(h);
        InternetCloseHandle(s);
        if (c.reply.empty()) {
            EXPECT_NE(h, nullptr) << code << " " << reply;
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(code, ERROR_INTERNET_EXTENDED_ERROR);
            EXPECT_EQ(reply, c.reply);
        }
    }
}

}  // namespace
