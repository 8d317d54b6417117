// A helper program (a test server) run as a child process: stopped with
// SIGTERM by Stop() or the destructor, and sent `deathSignal` by the system
// should this process end first, however it ends.
//
//   molvane_test::ChildProcess server;
//   ASSERT_TRUE(server.Start({"/usr/bin/python3", script}));   // server.port()
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace molvane_test {

class ChildProcess {
public:
    // Starts argv[0] (a path) with the rest as its arguments. With an
    // `outputFile`, stdout and stderr are appended to it; without one, stdout
    // goes to a pipe and Start waits for the first line (a port, or "ready"),
    // kept in line(). False when the child did not start, or said nothing.
    bool Start(const std::vector<std::string>& argv, int deathSignal = SIGKILL, const std::string& outputFile = {})
    {
        int fds[2] = {-1, -1};
        if (outputFile.empty() && ::pipe(fds) != 0) return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, deathSignal);
            if (outputFile.empty()) {
                ::dup2(fds[1], 1);
                ::close(fds[0]);
                ::close(fds[1]);
            } else if (int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644); fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fd);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        if (!outputFile.empty()) return m_pid > 0;
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') m_line += c;
        ::close(fds[0]);
        return m_pid > 0 && !m_line.empty();
    }

    // True (and the child forgotten) once it has ended by itself.
    bool Exited()
    {
        int status = 0;
        if (m_pid <= 0 || ::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
        m_pid = -1;
        return true;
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

    ~ChildProcess() { Stop(); }
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    pid_t m_pid = -1;
    std::string m_line;
};

}  // namespace molvane_test
