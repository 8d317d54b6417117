#include "local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace molvane_cli {

namespace {

// The temporary download of the running call, for DiscardPendingTemporary.
std::atomic<char*> g_pending{nullptr};

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

int MakeTemporary(std::string& pattern)
{
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd >= 0) pattern = buffer.data();
    return fd;
}

StdinSpool::~StdinSpool()
{
    if (m_fd >= 0) ::close(m_fd);
}

bool StdinSpool::Fill(int fd, std::string& failure)
{
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp && *tmp ? tmp : "/tmp";
    m_fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = dir + "/molvane-stdin-XXXXXX";
        m_fd = MakeTemporary(name);
        if (m_fd < 0) {
            failure = Why("cannot spool standard input in " + dir);
            return false;
        }
        ::unlink(name.c_str());
    }
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = Why("cannot read standard input");
            return false;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(m_fd, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                failure = Why("cannot spool standard input in " + dir);
                return false;
            }
            done += w;
        }
    }
    m_path = "/dev/fd/" + std::to_string(m_fd);
    return true;
}

bool AtomicTarget::Start(const std::string& target, std::string& failure)
{
    m_target = target;
    const std::filesystem::path t(target);
    const std::string folder = t.has_parent_path() ? t.parent_path().string() + "/" : "";
    std::string name = folder + "." + t.filename().string() + ".molvane-XXXXXX";
    const int fd = MakeTemporary(name);
    if (fd < 0) {
        failure = Why("cannot make a temporary file beside " + target);
        return false;
    }
    // The file gets the mode a new file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    m_temp = name;
    g_pending.store(::strdup(m_temp.c_str()));
    return true;
}

bool AtomicTarget::Commit(std::string& failure)
{
    if (m_temp.empty()) return true;
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
        failure = Why("cannot put the download in place of " + m_target);
        Discard();
        return false;
    }
    m_temp.clear();
    std::free(g_pending.exchange(nullptr));
    return true;
}

void AtomicTarget::Discard()
{
    if (m_temp.empty()) return;
    ::unlink(m_temp.c_str());
    m_temp.clear();
    std::free(g_pending.exchange(nullptr));
}

void DiscardPendingTemporary()
{
    if (char* path = g_pending.exchange(nullptr)) ::unlink(path);
}

std::string RemoteName(std::string_view url)
{
    std::string_view rest = url;
    if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos)
        rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    const std::string_view path = rest.substr(slash);
    const std::string name(path.substr(path.rfind('/') + 1));
    if (name.empty() || name == "." || name == "..") return "";
    return name;
}

bool CreateParentDirs(const std::string& path, std::string& failure)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) return true;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        failure = "cannot make the folder " + parent.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool IsStandardOutput(const std::string& path)
{
    struct stat out {}, named {}, null {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    if (out.st_dev != named.st_dev || out.st_ino != named.st_ino) return false;
    return !(::stat("/dev/null", &null) == 0 && null.st_rdev == named.st_rdev && S_ISCHR(named.st_mode));
}

}  // namespace molvane_cli
