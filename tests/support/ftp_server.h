// A real vsftpd for FTP tests, on port 21 of its own loopback address, with a
// local user (random password, writable login folder) and a read-only
// anonymous area. Start it once per program through VsftpdEnvironment; a
// test calls MOLVANE_REQUIRE_VSFTPD() first, which skips it (with the reason)
// where the server cannot run: not root, no vsftpd, or port 21 not bindable.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "child_process.h"
#include "file_bytes.h"
#include "temp_dir.h"

namespace molvane_test {

// Start works as a chain of gates, cheapest first: root, the binary, a trial bind, the fixture
// script, the process itself, then a poll until the server greets. The first gate that fails gives
// its reason as text, which VsftpdEnvironment stores for the skip macro. Stop undoes whatever part
// of the chain was reached, so it also suits a failed Start.
class VsftpdServer {
public:
    static constexpr const char* kAddress = "127.0.0.21";

    // Empty on success, else why the server cannot run here.
    std::string Start()
    {
        if (::geteuid() != 0) return "FTP tests need root (they add a local user and bind port 21)";
        if (::access("/usr/sbin/vsftpd", X_OK) != 0) return "vsftpd is not installed";
        if (std::string why = ProbePort21(); !why.empty()) return why;

        m_dir = MakeTempDir("molvane-ftp");
        if (m_dir.empty()) return "cannot make a temporary folder";
        if (Run({Script(), "prepare", m_dir, kAddress}) != 0) return "vsftpd-fixture prepare failed";
        // Both files are taken byte for byte, so a trailing newline would become part of the name
        // or password.
        m_user = ReadAll(m_dir + "/user");
        m_password = ReadAll(m_dir + "/password");

        // Given an output file, ChildProcess::Start returns right after the fork. A failed exec
        // therefore shows up only in the loop below, as a child that has ended.
        if (!m_server.Start({"/usr/sbin/vsftpd", m_dir + "/vsftpd.conf"}, SIGKILL, m_dir + "/vsftpd.out"))
            return "fork failed";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (AnswersBanner()) return {};
            if (m_server.Exited()) return "vsftpd exited: " + ReadAll(m_dir + "/vsftpd.out");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "vsftpd does not answer on 127.0.0.21:21";
    }

    void Stop()
    {
        // Waits for the server to end, so the cleanup script never runs beneath a live one.
        // Clearing m_dir then makes a second Stop do nothing.
        m_server.Stop();
        if (!m_dir.empty()) {
            Run({Script(), "cleanup", m_dir});
            m_dir.clear();
        }
    }

    const std::string& dir() const { return m_dir; }
    std::string home() const { return m_dir + "/home"; }
    std::string anon() const { return m_dir + "/anon"; }
    const std::string& user() const { return m_user; }
    const std::string& password() const { return m_password; }
    // Every command and reply so far.
    std::string ProtocolLog() const { return ReadAll(m_dir + "/vsftpd.log"); }

private:
    static std::string Script()
    {
        return std::string(MOLVANE_SOURCE_DIR) + "/tests/servers/ftp/vsftpd-fixture";
    }

    // The first argument is the program's path, as execv searches no PATH. Gives the exit status,
    // 127 when the exec failed, and -1 when the fork failed or a signal ended the child.
    static int Run(std::initializer_list<std::string> args)
    {
        pid_t pid = ::fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static sockaddr_in Address21()
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(21);
        ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
        return sa;
    }

    static std::string ProbePort21()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return "no socket";
        // Lets the bind succeed while old connections of an earlier run linger in TIME_WAIT; a
        // live listener on the port still makes it fail.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa = Address21();
        const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        // Kept before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (rc == 0) return {};
        if (err == EACCES || err == EPERM) return "binding port 21 is not permitted here";
        return std::string("cannot bind 127.0.0.21:21: ") + std::strerror(err);
    }

    static bool AnswersBanner()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in sa = Address21();
        bool ok = false;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
            char buf[4] = {};
            // MSG_WAITALL gathers a greeting that arrives in pieces. Only three of the four zeroed
            // bytes are filled, so the last one ends the string; 220 is FTP's "ready" reply.
            ok = ::recv(fd, buf, 3, MSG_WAITALL) == 3 && std::string(buf) == "220";
        }
        ::close(fd);
        return ok;
    }

    std::string m_dir;
    std::string m_user;
    std::string m_password;
    ChildProcess m_server;
};

inline VsftpdServer& Vsftpd()
{
    static VsftpdServer server;
    return server;
}

inline std::string& VsftpdUnavailable()
{
    // Not empty from the start, so tests skip in a program that never registered the environment.
    static std::string reason = "the vsftpd environment was not set up";
    return reason;
}

class VsftpdEnvironment : public ::testing::Environment {
public:
    // Stores the reason rather than failing, so a machine without the server skips its tests.
    void SetUp() override { VsftpdUnavailable() = Vsftpd().Start(); }
    void TearDown() override { Vsftpd().Stop(); }
};

}  // namespace molvane_test

// A macro because GTEST_SKIP returns from the function it stands in: use it directly in a test
// body or SetUp, not in a helper.
#define MOLVANE_REQUIRE_VSFTPD()                                                      \
    do {                                                                              \
        if (!::molvane_test::VsftpdUnavailable().empty())                             \
            GTEST_SKIP() << "FTP server not available: "                              \
                         << ::molvane_test::VsftpdUnavailable();                      \
    } while (0)
