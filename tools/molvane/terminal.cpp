#include "terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace molvane_cli {

namespace {

// The terminal settings to put back should a signal end the program while
// echo is off; written before the handlers are installed.
int g_ttyFd = -1;
termios g_saved{};
struct sigaction g_previous[4];
constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void RestoreAndReraise(int sig)
{
    if (g_ttyFd >= 0) ::tcsetattr(g_ttyFd, TCSAFLUSH, &g_saved);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

class EchoOff {
public:
    explicit EchoOff(int fd)
    {
        if (::tcgetattr(fd, &g_saved) != 0) return;
        termios quiet = g_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_ttyFd = fd;
        struct sigaction sa{};
        sa.sa_handler = RestoreAndReraise;
        sigemptyset(&sa.sa_mask);
        for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
        if (::tcsetattr(fd, TCSAFLUSH, &quiet) == 0) m_active = true;
    }
    ~EchoOff()
    {
        if (m_active) ::tcsetattr(g_ttyFd, TCSAFLUSH, &g_saved);
        if (g_ttyFd >= 0) {
            for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
            g_ttyFd = -1;
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool m_active = false;
};

}  // namespace

LineResult ReadArgumentLine(int fd, const std::string& prompt, std::string& line)
{
    line.clear();
    const bool terminal = ::isatty(fd) == 1;
    // The prompt and the typing go through the terminal, as ssh and sudo
    // do theirs: standard error may be redirected (2>trace), and the prompt
    // must not vanish into it.
    int tty = -1;
    if (terminal) {
        // The terminal that standard input is, opened for writing too.
        const char* name = ::ttyname(fd);
        tty = ::open(name ? name : "/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (tty >= 0) fd = tty;
    }
    LineResult result = LineResult::Ok;
    {
        // Echo goes off before the prompt shows, so nothing typed after the
        // prompt can be echoed or flushed away.
        std::unique_ptr<EchoOff> quiet;
        if (terminal) {
            quiet = std::make_unique<EchoOff>(fd);
            if (tty >= 0) {
                for (std::size_t done = 0; done < prompt.size();) {
                    const ssize_t n = ::write(tty, prompt.data() + done, prompt.size() - done);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
            } else {
                std::fputs(prompt.c_str(), stderr);
                std::fflush(stderr);
            }
        }
        // Byte by byte from the descriptor: no stdio buffer keeps a copy of
        // the secret, and nothing beyond this line is consumed.
        line.reserve(256);
        bool any = false;
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = LineResult::Error;
                break;
            }
            if (n == 0) {
                if (!any) result = LineResult::End;
                break;
            }
            any = true;
            if (c == '\n') break;
            line.push_back(c);
        }
    }
    if (tty >= 0) ::close(tty);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return result;
}

void Wipe(std::string& s)
{
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
    s.clear();
}

void Wipe(std::u16string& s)
{
    if (!s.empty()) ::explicit_bzero(s.data(), s.size() * sizeof(char16_t));
    s.clear();
}

}  // namespace molvane_cli
