// Children started, waited for and timed (curl, the molvane command, GNU time), and the
// files they leave behind.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "measure.h"

extern char** environ;

namespace molvane_bench {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline long long FileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Where a child's standard output and error go: files by name, or, for
// standard output, a descriptor of this process (a pipe's write end).
struct Io {
    std::string out = "/dev/null";
    std::string err = "/dev/null";
    int outFd = -1;
};

inline pid_t Spawn(const std::vector<std::string>& args, const Io& io = {})
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (io.outFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, io.outFd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, io.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, io.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

// The child's exit status (128 + signal when a signal ended it); its CPU
// time into `cpu` when given.
inline int Wait(pid_t pid, double* cpu = nullptr)
{
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    if (cpu) *cpu = CpuSeconds(usage);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One child from start to exit. A child that fails is reported with what it
// wrote to standard error (kept in `errFile` when one is named).
inline Sample RunTimed(const std::vector<std::string>& args, const std::string& what,
                       const std::string& errFile = {})
{
    Io io;
    if (!errFile.empty()) io.err = errFile;
    const auto t0 = Clock::now();
    double cpu = 0;
    const int status = Wait(Spawn(args, io), &cpu);
    const auto t1 = Clock::now();
    if (status != 0) {
        std::string said = errFile.empty() ? std::string() : ReadFile(errFile);
        while (!said.empty() && said.back() == '\n') said.pop_back();
        throw std::runtime_error(what + " exited with " + std::to_string(status) +
                                 (said.empty() ? "" : ": " + said));
    }
    return {Seconds(t0, t1), cpu};
}

// One child whose standard output is a pipe that this process drains, as a
// reader such as `tar x` would (128 KiB reads); the bytes are counted and
// must come to `expected`.
inline Sample RunIntoPipe(const std::vector<std::string>& args, const std::string& what,
                          long long expected)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Io io;
    io.outFd = fds[1];
    const auto t0 = Clock::now();
    pid_t pid = -1;
    try {
        pid = Spawn(args, io);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    ::close(fds[1]);
    std::vector<char> buffer(128 * 1024);
    long long got = 0;
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fds[0]);
    double cpu = 0;
    const int status = Wait(pid, &cpu);
    const auto t1 = Clock::now();
    if (status != 0) throw std::runtime_error(what + " exited with " + std::to_string(status));
    if (got != expected)
        throw std::runtime_error(what + " wrote " + std::to_string(got) + " bytes, not " +
                                 std::to_string(expected));
    return {Seconds(t0, t1), cpu};
}

// Peak resident set (KiB) of a child, as GNU time reports it.
// `scratch` names a file for GNU time's report (and the child's errors).
inline long PeakKiB(std::vector<std::string> args, const std::string& stdoutFile,
                    const std::string& scratch, const std::string& what)
{
    const std::string report = scratch + ".time";
    const std::string errors = scratch + ".err";
    args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
    Io io;
    io.out = stdoutFile;
    io.err = errors;
    const int status = Wait(Spawn(args, io));
    std::string said = ReadFile(errors);
    ::unlink(errors.c_str());
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (status != 0)
        throw std::runtime_error(what + " exited with " + std::to_string(status) + ": " + said);
    const long kib = std::strtol(ReadFile(report).c_str(), nullptr, 10);
    ::unlink(report.c_str());
    return kib;
}

inline long ProcStatusKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return -1;
}

}  // namespace molvane_bench
