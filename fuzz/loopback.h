// A one-thread TCP server on 127.0.0.1 (port chosen by the system) for the
// fuzz targets that feed the platform's internet client: each accepted
// connection is handed to a function that plays the current input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common.h"

namespace fuzz {

class LoopbackServer {
public:
    using Play = std::function<void(int fd)>;

    // Listens and serves until the process ends (the fuzzer never returns).
    explicit LoopbackServer(Play play) : m_play(std::move(play))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        Check(m_listener >= 0 && ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::listen(m_listener, 16) == 0,
              "no loopback listener");
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        std::thread([this] { Serve(); }).detach();
    }

    int port() const { return m_port; }

private:
    void Serve()
    {
        while (true) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Small replies go out at once, not after a delayed ACK.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_play(fd);
            ::close(fd);
        }
    }

    Play m_play;
    int m_listener = -1;
    int m_port = 0;
};

// Waits up to ms for fd to become readable.
inline bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

inline void SendAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Reads one line (up to "\n") within ms; empty when none came.
inline std::string ReadLine(int fd, int ms)
{
    std::string line;
    char c;
    while (line.size() < 4096 && Readable(fd, ms) && ::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

}  // namespace fuzz
