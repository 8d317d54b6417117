/*
 * Prepares the local side of a transfer and settles it afterwards. Paths are first resolved to a
 * folder held open, and later steps work relative to that descriptor. StdinSpool turns a stream
 * into a file that can be opened by path; AtomicTarget goes from Start to either Commit or
 * Discard, and a non-empty m_temp marks the time between. The pending path is also kept in a
 * process-wide atomic, so that another thread can remove the file, which allows for one running
 * download at a time.
 */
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

// Reads errno, so a caller with an error code of its own stores it there first.
std::string Why(const std::string& what) { return what + ": " + HoldFailure(errno); }

}  // namespace

int HeldFolder::Hold(const std::string& path, bool makeFolders)
{
    if (const int e = molvane::core::WalkPath(
            path.c_str(), {.followLast = false, .makeFolders = makeFolders}, m_place))
        return e;
    // The current folder is held too: the command may not move, but
    // whoever renamed it would move the file with it.
    if (m_place.folder == AT_FDCWD) {
        m_place.owned.Reset(molvane::core::sys::Open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        m_place.folder = m_place.owned.get();
        if (m_place.folder < 0) return errno;
    }
    return 0;
}

// The kernel follows /proc/self/fd/N to the held folder itself.
std::string HeldFolder::PathOf(const std::string& entry) const
{
    // With descriptor 7 and entry "a" this gives /proc/self/fd/7/a, which is good only in this
    // process and while the folder stays held.
    return "/proc/self/fd/" + std::to_string(m_place.folder) + "/" + entry;
}

std::string HoldFailure(int error)
{
    // This code is the path walk's own, so strerror would have no fitting text for it.
    if (error == molvane::core::kForeignLink)
        return "a symbolic link on the way is another user's, who could point it anywhere";
    return std::strerror(error);
}

int MakeTemporary(std::string& pattern)
{
    // mkostemp writes the chosen name into its argument, hence the writable copy with a closing
    // zero. On failure the caller's pattern is unchanged.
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
    HeldFolder held;
    // Hold keeps the folder above the last component. With "/." added that component is ".", so
    // the temporary folder itself is held and not its parent.
    if (const int e = held.Hold(dir + "/."); e != 0) {
        errno = e;
        failure = Why("cannot spool standard input in " + dir);
        return false;
    }
    m_fd = ::openat(held.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = held.PathOf("molvane-stdin-XXXXXX");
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
        // A write may take less than it was given: if 40000 of 65536 bytes go out, the next round
        // starts at 40000 with 25536 left.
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
    // Opening this path on Linux gives a regular file a fresh offset at 0, so m_fd needs no
    // rewind. The spool must outlive the object's use of the path.
    m_path = "/dev/fd/" + std::to_string(m_fd);
    return true;
}

bool AtomicTarget::Start(const std::string& target, std::string& failure)
{
    m_target = target;
    if (const int e = m_folder.Hold(target); e != 0) {
        errno = e;
        failure = Why("cannot make a temporary file beside " + target);
        return false;
    }
    // For out/a.pdf the file is out/.a.pdf.molvane- and six chosen characters. Being in the
    // target's folder, it can be renamed into place without a copy.
    std::string name = m_folder.PathOf("." + m_folder.name() + ".molvane-XXXXXX");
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
    m_tempName = name.substr(name.rfind('/') + 1);
    // A plain heap copy, since whoever exchanges the pointer for null takes sole charge of it; the
    // other side then finds null.
    g_pending.store(::strdup(m_temp.c_str()));
    return true;
}

bool AtomicTarget::Commit(std::string& failure)
{
    // Without a Start there is nothing to do, so callers may commit whether or not the download
    // was atomic.
    if (m_temp.empty()) return true;
    if (::renameat(m_folder.fd(), m_tempName.c_str(), m_folder.fd(), m_folder.name().c_str()) != 0) {
        // The message is made before Discard, whose unlinkat could change errno.
        failure = Why("cannot put the download in place of " + m_target);
        Discard();
        return false;
    }
    // From here the destructor's Discard does nothing, and the finished file stays.
    m_temp.clear();
    std::free(g_pending.exchange(nullptr));
    return true;
}

void AtomicTarget::Discard()
{
    if (m_temp.empty()) return;
    ::unlinkat(m_folder.fd(), m_tempName.c_str(), 0);
    m_temp.clear();
    std::free(g_pending.exchange(nullptr));
}

void DiscardPendingTemporary()
{
    // The copy is not freed, as the process is about to end.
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
    // The walk itself makes the folders; the hold ends on return. The last component of path is
    // not created.
    HeldFolder held;
    if (const int e = held.Hold(path, true); e != 0) {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        failure = "cannot make the folder " + parent.string() + ": " + HoldFailure(e);
        return false;
    }
    return true;
}

bool IsStandardOutput(const std::string& path)
{
    struct stat out {}, named {}, null {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    // Device and inode together identify a file whatever its name. A path that does not exist yet
    // has already returned false.
    if (out.st_dev != named.st_dev || out.st_ino != named.st_ino) return false;
    return !(::stat("/dev/null", &null) == 0 && null.st_rdev == named.st_rdev && S_ISCHR(named.st_mode));
}

}  // namespace molvane_cli
