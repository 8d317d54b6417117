#include "files/lock_holders.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>

#include "core/sys.h"
#include "core/unique_fd.h"

namespace molvane::files {

namespace sys = core::sys;

namespace {

// /proc/locks of a busy machine is long; beyond this its holders are not
// looked for, and the lock stands.
constexpr std::size_t kMostRead = 8u << 20;

std::vector<std::string_view> Words(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

template <class Number>
std::optional<Number> ParseNumber(std::string_view text, int base = 10)
{
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Each line of `text` in turn.
template <class F>
void ForEachLine(std::string_view text, F each)
{
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        each(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// The whole of a small /proc file; nothing when it cannot be read.
std::optional<std::string> ReadProc(const std::string& path)
{
    const core::UniqueFd fd(sys::Open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buf[16384];
    while (text.size() < kMostRead) {
        const ssize_t n = sys::Read(fd.get(), buf, sizeof buf);
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

}  // namespace

std::vector<pid_t> FlockHolders(std::string_view procLocks, const struct stat& st)
{
    std::vector<pid_t> holders;
    ForEachLine(procLocks, [&](std::string_view line) {
        // "1: FLOCK  ADVISORY  WRITE 3146 fe:00:10954907 0 EOF"; a waiter
        // has "->" after the number.
        const auto w = Words(line);
        if (w.size() < 6 || w[1] != "FLOCK") return;
        const auto colon1 = w[5].find(':');
        const auto colon2 = w[5].find(':', colon1 == w[5].npos ? colon1 : colon1 + 1);
        if (colon1 == w[5].npos || colon2 == w[5].npos) return;
        const auto major = ParseNumber<unsigned>(w[5].substr(0, colon1), 16);
        const auto minor = ParseNumber<unsigned>(w[5].substr(colon1 + 1, colon2 - colon1 - 1), 16);
        const auto inode = ParseNumber<unsigned long long>(w[5].substr(colon2 + 1));
        const auto pid = ParseNumber<pid_t>(w[4]);
        if (!major || !minor || !inode || !pid) return;
        if (*major == ::major(st.st_dev) && *minor == ::minor(st.st_dev) && *inode == st.st_ino)
            holders.push_back(*pid);
    });
    return holders;
}

bool MayWrite(std::string_view status, const struct stat& st)
{
    std::optional<uid_t> fsuid;
    std::vector<gid_t> groups;
    ForEachLine(status, [&](std::string_view line) {
        const auto w = Words(line);
        if (w.empty()) return;
        // "Uid:" and "Gid:" give the real, effective, saved and file-system ids.
        if (w[0] == "Uid:" && w.size() == 5) fsuid = ParseNumber<uid_t>(w[4]);
        if (w[0] == "Gid:" && w.size() == 5) {
            if (const auto g = ParseNumber<gid_t>(w[4])) groups.push_back(*g);
        }
        if (w[0] == "Groups:") {
            for (std::size_t i = 1; i < w.size(); ++i)
                if (const auto g = ParseNumber<gid_t>(w[i])) groups.push_back(*g);
        }
    });
    // Without its ids the holder could be anyone.
    if (!fsuid) return true;
    if (*fsuid == 0 || *fsuid == st.st_uid) return true;
    if ((st.st_mode & S_IWGRP) && std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return true;
    return (st.st_mode & S_IWOTH) != 0;
}

bool HeldOnlyByNonWriters(const struct stat& st)
{
    const auto locks = ReadProc("/proc/locks");
    if (!locks) return false;
    const std::vector<pid_t> holders = FlockHolders(*locks, st);
    // A lock of another pid namespace, or on a file system whose device
    // /proc/locks names otherwise, is not shown: then it stands.
    if (holders.empty()) return false;
    for (const pid_t pid : holders) {
        if (pid <= 0) return false;
        const auto status = ReadProc("/proc/" + std::to_string(pid) + "/status");
        if (!status) {
            // Gone: its lock lives on in a descriptor it handed on, of a
            // process that could be anyone's.
            if (errno == ENOENT || errno == ESRCH) continue;
            return false;
        }
        if (MayWrite(*status, st)) return false;
    }
    return true;
}

}  // namespace molvane::files
