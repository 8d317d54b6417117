// Shared pieces of the reliability tests: a scripted server run as a child
// process, a fresh platform root, and a Conveyor object with a listener.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http_test_util.h"
#include "platform_root.h"

namespace reliability {

inline std::string SourceDir() { return MOLVANE_SOURCE_DIR; }
inline std::string BinaryDir() { return MOLVANE_BINARY_DIR; }

// A program started with arguments, whose first line of output is kept
// (a port, or "ready"); stopped with SIGTERM, and killed with this process.
class ChildServer {
public:
    ChildServer() = default;
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    ~ChildServer() { Stop(); }

    bool Start(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') m_line += c;
        ::close(fds[0]);
        return m_pid > 0 && !m_line.empty();
    }

    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    const std::string& line() const { return m_line; }
    int port() const { return m_line.empty() ? 0 : std::stoi(m_line); }

private:
    pid_t m_pid = -1;
    std::string m_line;
};

inline std::string Script(const std::string& name) { return SourceDir() + "/tests/reliability/" + name; }

// A temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* prefix = "molvane-rel")
        : m_path(molvane_test_MakeTemp(prefix))
    {
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    static std::string molvane_test_MakeTemp(const char* prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return {};
        ::chmod(pattern.c_str(), 0755);
        return pattern;
    }
    std::string m_path;
};

// MOLVANE_PLATFORM_ROOT pointed at a fresh folder for the life of the object.
class FreshPlatformRoot : public molvane_test::PlatformRoot {
public:
    FreshPlatformRoot() : PlatformRoot("molvane-rel-root", 0755) {}
};

inline std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace reliability
