// Shared pieces of the credential tests: a fresh platform root per test,
// UTF-8/UTF-16 conversion (from com_strings.h), and running the child program (optionally as an
// unprivileged user) with its output captured.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "com_strings.h"
#include "platform_root.h"

extern char** environ;

namespace credentials_test {

// The unprivileged user that plays the other user of the machine.
constexpr uid_t kNobody = 65534;

using molvane_test::Utf16;
using molvane_test::Utf8;

inline std::vector<unsigned char> ReadFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool Contains(const std::vector<unsigned char>& hay, const std::string& needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

inline std::string Utf16LeBytes(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Each test gets an empty machine state of its own.
class FreshRootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.emplace("molvane-credentials");
        ASSERT_TRUE(m_root->ok()) << "cannot make a temporary folder";
        root_ = m_root->dir();
    }
    void TearDown() override { m_root.reset(); }
    std::filesystem::path Dir() const { return root_ / "secrets"; }
    std::filesystem::path root_;

private:
    std::optional<molvane_test::PlatformRoot> m_root;
};

struct ChildResult {
    int exitCode = -1;
    std::string out;
};

// Starts `argv` with stdout to a pipe; returns the pid and the read end.
inline pid_t Spawn(const std::vector<std::string>& argv, int& readFd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    readFd = fds[0];
    return pid;
}

inline ChildResult Finish(pid_t pid, int readFd)
{
    ChildResult result;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(readFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(readFd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

inline ChildResult RunChild(const std::vector<std::string>& argv)
{
    int fd = -1;
    const pid_t pid = Spawn(argv, fd);
    if (pid < 0) return {};
    return Finish(pid, fd);
}

}  // namespace credentials_test
