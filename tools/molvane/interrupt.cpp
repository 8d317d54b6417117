/*
 * Turns SIGINT and SIGTERM into a cancel by way of a pipe: the handler writes the signal as one
 * byte, and the thread in Run reads it, records it, cancels the object's calls and wakes Sleep.
 * The pipe and the saved handlers are globals, so no two watches may exist at the same time.
 */
#include "interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace molvane_cli {

namespace {

constexpr int kSignals[2] = {SIGINT, SIGTERM};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[2];

void OnSignal(int sig)
{
    const int saved = errno;
    // The number must fit one byte and not be 0, which is the destructor's stop mark.
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

InterruptWatch::InterruptWatch(IUnknown* object)
{
    if (object)
        object->QueryInterface(IID_ITransferControl, reinterpret_cast<void**>(&m_control));
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (...) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    // Handlers go in last, so a signal they catch already has a pipe and a reader.
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
    m_active = true;
}

InterruptWatch::~InterruptWatch()
{
    // The old handlers return before the pipe closes; otherwise a late signal would write to a
    // closed or reused descriptor.
    if (m_active) {
        for (int i = 0; i < 2; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    }
    if (m_thread.joinable()) {
        const unsigned char stop = 0;
        (void)!::write(g_pipe[1], &stop, 1);
        m_thread.join();
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
    if (m_control) m_control->Release();
}

bool InterruptWatch::Sleep(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(m_lock);
    return !m_woken.wait_for(lock, delay, [this] { return m_signal.load() != 0; });
}

void InterruptWatch::Run()
{
    for (;;) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;
        const int sig = byte;
        int expected = 0;
        // The exchange succeeds for the first signal alone. A second finds m_signal set and exits,
        // with 130 for SIGINT (128 + 2).
        if (!m_signal.compare_exchange_strong(expected, sig) || !m_control) {
            // Nothing to wait for: the call cannot be ended, or it was asked
            // to end already and the user asks again.
            std::fprintf(stderr, "molvane: %s: ended at once\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
            std::fflush(stderr);
            ::_exit(128 + sig);
        }
        m_control->Cancel();
        {
            // m_signal is set without the lock. Taking it here keeps the notify from falling
            // between Sleep's check and its wait, where it would be lost.
            std::lock_guard<std::mutex> guard(m_lock);
        }
        m_woken.notify_all();
    }
}

}  // namespace molvane_cli
