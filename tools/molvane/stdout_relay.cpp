#include "stdout_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace molvane_cli {

StdoutRelay::~StdoutRelay() { Finish(); }

bool StdoutRelay::Start()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    m_read = fds[0];
    m_write = fds[1];
    // A larger pipe: fewer switches between the writer and the copy. A pipe
    // on standard output is made as large where it is smaller, so that each
    // splice hands on up to 1 MiB, not the 64 KiB a pipe starts with.
    constexpr int kPipeSize = 1 << 20;
    (void)::fcntl(m_write, F_SETPIPE_SZ, kPipeSize);
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISFIFO(out.st_mode) &&
        ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < kPipeSize)
        (void)::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kPipeSize);
    // A reader that went away must fail the write, not end the program
    // before it can say so.
    ::signal(SIGPIPE, SIG_IGN);
    m_path = "/dev/fd/" + std::to_string(m_write);
    try {
        m_thread = std::thread([this] { Copy(); });
    } catch (...) {
        ::close(m_read);
        ::close(m_write);
        m_read = m_write = -1;
        errno = EAGAIN;
        return false;
    }
    return true;
}

std::uint64_t StdoutRelay::handed() const
{
    // The pipe first, then what was taken: a byte is counted as taken before
    // it leaves the pipe, so it is seen in one or the other.
    int waiting = 0;
    const int fd = m_read.load();
    if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    return m_taken.load() + static_cast<std::uint64_t>(waiting);
}

long StdoutRelay::Waiting() const
{
    for (;;) {
        pollfd ready{m_read.load(), POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        int waiting = 0;
        if (::ioctl(ready.fd, FIONREAD, &waiting) != 0) return -1;
        if (waiting > 0 || (ready.revents & (POLLHUP | POLLERR)) != 0) return waiting;
    }
}

void StdoutRelay::Copy()
{
    // Into a pipe or a file, the pipe's pages are handed on without being
    // copied through this process; where standard output takes no splice
    // (a terminal, a file opened for appending) the bytes are copied.
    bool splicing = true;
    constexpr std::size_t kChunk = 256 * 1024;
    std::unique_ptr<char[]> buffer;
    for (;;) {
        const long waiting = Waiting();
        if (waiting < 0) return Fail(errno);
        if (waiting == 0) return;
        m_taken += static_cast<std::uint64_t>(waiting);
        for (auto left = static_cast<std::size_t>(waiting); left > 0;) {
            if (splicing) {
                const ssize_t n = ::splice(m_read.load(), nullptr, STDOUT_FILENO, nullptr, left, SPLICE_F_MOVE);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                    splicing = false;
                    continue;
                }
                if (n <= 0) return Fail(n < 0 ? errno : EIO);
                left -= static_cast<std::size_t>(n);
                continue;
            }
            if (!buffer) buffer.reset(new (std::nothrow) char[kChunk]);
            if (!buffer) return Fail(ENOMEM);
            const ssize_t n = ::read(m_read.load(), buffer.get(), std::min(left, kChunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Fail(n < 0 ? errno : EIO);
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(STDOUT_FILENO, buffer.get() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return Fail(w < 0 ? errno : EIO);
                done += w;
            }
            left -= static_cast<std::size_t>(n);
        }
    }
}

void StdoutRelay::Fail(int error)
{
    m_error = error;
    ::close(m_read.exchange(-1));
}

int StdoutRelay::Finish()
{
    if (m_write >= 0) {
        ::close(m_write);
        m_write = -1;
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_read >= 0) ::close(m_read.exchange(-1));
    return m_error.load();
}

}  // namespace molvane_cli
