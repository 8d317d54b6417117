#include "stdout_relay.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

void StdoutRelay::Copy()
{
    // Into a pipe or a file, the pipe's pages are handed on without being
    // copied through this process; where standard output takes no splice
    // (a terminal, a file opened for appending) the bytes are copied.
    for (;;) {
        const ssize_t n = ::splice(m_read, nullptr, STDOUT_FILENO, nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINVAL || errno == ENOSYS) break;
            return Fail(errno);
        }
        m_copied += static_cast<std::uint64_t>(n);
    }
    constexpr std::size_t kChunk = 256 * 1024;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
    if (!buffer) return Fail(ENOMEM);
    for (;;) {
        const ssize_t n = ::read(m_read, buffer.get(), kChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(STDOUT_FILENO, buffer.get() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Fail(w < 0 ? errno : EIO);
            done += w;
            m_copied += static_cast<std::uint64_t>(w);
        }
    }
}

void StdoutRelay::Fail(int error)
{
    m_error = error;
    ::close(m_read);
    m_read = -1;
}

int StdoutRelay::Finish()
{
    if (m_write >= 0) {
        ::close(m_write);
        m_write = -1;
    }
    if (m_thread.joinable()) m_thread.join();
    if (m_read >= 0) {
        ::close(m_read);
        m_read = -1;
    }
    return m_error.load();
}

}  // namespace molvane_cli
