// Ports of 127.0.0.1 for the servers the tests start.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace molvane_test {

// Distinct ports of 127.0.0.1 that nobody listened on a moment ago: every
// socket stays bound until all are picked, or the system may give one out
// twice. A server started on one may still find it taken, and should then
// pick again. Fewer than `count` when no more could be had.
inline std::vector<int> FreeLoopbackPorts(std::size_t count)
{
    std::vector<int> fds, ports;
    for (std::size_t i = 0; i < count; ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (fd >= 0) ::close(fd);
            break;
        }
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) ::close(fd);
    return ports;
}

// One such port; 0 when none could be had.
inline int FreeLoopbackPort()
{
    const std::vector<int> ports = FreeLoopbackPorts(1);
    return ports.empty() ? 0 : ports[0];
}

// Empty when nothing accepts connections on port 21 of `address` (FTP always
// goes to port 21), so that an FTP call there is refused at once; else the
// reason why a test that needs that refusal leaves it out: a server of the
// machine listening on every address would hold the call up until it times
// out.
inline std::string Port21Answers(const char* address)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "no socket";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(21);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    const bool answers = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (!answers) return {};
    return std::string("a server (the machine's own FTP server?) answers on ") + address +
           ":21, where the refused FTP call needs nothing to listen";
}

// Waits (15 s at most) until `server` accepts connections on the port; false
// when it ended first or never listened.
inline bool WaitUntilListening(ChildProcess& server, int port)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (server.Exited()) return false;
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts a server on a free port, picking again when another process took
// the port first: `launch(port)` writes the configuration for it and starts
// `server`. The port it listens on, 0 when it did not start.
template <class Launch>
int StartOnFreeLoopbackPort(ChildProcess& server, Launch launch)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = FreeLoopbackPort();
        if (!launch(port)) return 0;
        if (WaitUntilListening(server, port)) return port;
        server.Stop();
    }
    return 0;
}

}  // namespace molvane_test
