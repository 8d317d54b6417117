// A caller's path, walked one component at a time, so that another user who
// controls a folder on the way cannot send the caller elsewhere: each
// component is opened without following it, and a symbolic link is
// followed only when it is the caller's or root's, or when the folder
// holding it can be written by nobody but the caller and root (the rule the
// kernel's fs.protected_symlinks keeps in sticky folders, here for every
// folder and every component). The walk ends at a descriptor of the folder
// that holds the last component, so the open, create, rename or delete that
// follows acts in that very folder whatever is renamed meanwhile.
//
// The platform and the molvane command share this header, so the command's
// own files follow the same rule as the platform's.
#pragma once

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys.h"
#include "core/unique_fd.h"

namespace molvane::core {

// The walk's reason, beside the system's own errno, for a link it will not
// follow: another user could point it anywhere.
constexpr int kForeignLink = EXDEV;

// The folder holding a path's last component and that component's name:
// "." when the path names a folder itself (it ends in / or in /.).
struct WalkedPath {
    UniqueFd owned;         // the folder, unless it is the current one
    int folder = AT_FDCWD;  // for the *at() calls
    std::string name;
    // The name is a link the kernel itself keeps (/proc/self/fd/N): it is
    // opened following it.
    bool systemLink = false;
    // What the walk saw of the name when it looked at it (it does when it
    // may follow the last component): there, and no link.
    bool seen = false;
    struct stat entry {};
};

struct WalkRules {
    bool followLast = true;    // a link as the last component is followed (by the same rule)
    bool makeFolders = false;  // missing folders on the way are made
    mode_t folderMode = 0777;  // with this mode, less the umask
};

namespace walk_detail {

constexpr int kMaxLinks = 40;  // as the kernel: more is a loop

// Whether the folder can be written by nobody but the caller and root.
inline bool PrivateFolder(int folder, uid_t me)
{
    struct stat st {};
    if (sys::Fstatat(folder, "", &st, AT_EMPTY_PATH) != 0) return false;
    return (st.st_uid == me || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Puts the components of `path` on `todo`, the first one last.
inline void Push(std::string_view path, std::vector<std::string>& todo)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // A trailing slash says the last component is a folder.
    if (!path.empty() && path.back() == '/') parts.emplace_back(".");
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

inline int OpenRoot(UniqueFd& owned, int& folder)
{
    owned.Reset(sys::Openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    folder = owned.get();
    return folder < 0 ? errno : 0;
}

// The common case in one call: a folder reached through no link at all
// needs no look at each component. False when the path has a link on the
// way (or the system cannot say), and the walk goes step by step.
inline bool OpenLinkFreeFolder(std::string_view path, std::vector<std::string>& todo, WalkedPath& out)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
    const std::string folder(slash == 0 ? std::string_view("/") : path.substr(0, slash));
    const int fd = sys::Openat2(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                                RESOLVE_NO_SYMLINKS);
    if (fd < 0) return false;
    out.owned.Reset(fd);
    out.folder = fd;
    todo.emplace_back(path.substr(slash + 1));
    return true;
}

}  // namespace walk_detail

// Walks `path` from / or from the current folder. 0 with `out` filled, or
// the errno of the step that failed (kForeignLink for a link refused).
inline int WalkPath(const char* path, WalkRules rules, WalkedPath& out)
{
    using namespace walk_detail;
    out.owned.Reset(-1);
    out.folder = AT_FDCWD;
    out.name.clear();
    out.systemLink = false;
    out.seen = false;
    if (!path || !*path) return ENOENT;
    const uid_t me = ::geteuid();
    std::vector<std::string> todo;
    if (!OpenLinkFreeFolder(path, todo, out)) {
        Push(path, todo);
        if (*path == '/' && OpenRoot(out.owned, out.folder) != 0) return errno;
    }
    // Links followed, and steps taken again because a component changed
    // under the walk: past the kernel's limit either is a loop.
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        const bool last = todo.empty();
        if (part == "." && !last) continue;
        if (last && (part == "." || !rules.followLast)) {
            out.name = part;
            return 0;
        }
        struct stat st {};
        if (sys::Fstatat(out.folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            if (last) {
                out.name = part;  // a file yet to be made
                return 0;
            }
            if (!rules.makeFolders) return ENOENT;
            if (sys::Mkdirat(out.folder, part.c_str(), rules.folderMode) != 0 && errno != EEXIST) return errno;
            todo.push_back(part);  // looked at again, as made
            if (++links > kMaxLinks) return ELOOP;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // The link itself, held, so that its owner and its text are
            // those of one and the same link.
            UniqueFd entry(sys::Openat(out.folder, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (entry.get() < 0 || sys::Fstat(entry.get(), &st) != 0) return errno;
            if (++links > kMaxLinks) return ELOOP;
            if (!S_ISLNK(st.st_mode)) {
                todo.push_back(part);  // no link any more: looked at again
                continue;
            }
            if (st.st_uid != me && st.st_uid != 0 && !PrivateFolder(out.folder, me)) return kForeignLink;
            struct statfs fs {};
            if (sys::Fstatfs(entry.get(), &fs) != 0) return errno;
            if (fs.f_type == PROC_SUPER_MAGIC) {
                // /proc/self and the descriptors' links name no path one
                // could walk (a pipe, a deleted file): the kernel follows
                // them, and nobody but the kernel can change them.
                if (last) {
                    out.name = part;
                    out.systemLink = true;
                    return 0;
                }
                UniqueFd next(sys::Openat(out.folder, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (next.get() < 0) return errno;
                out.owned.Reset(next.Release());
                out.folder = out.owned.get();
                continue;
            }
            std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
            const ssize_t n = sys::Readlinkat(entry.get(), "", target.data(), target.size());
            if (n < 0) return errno;
            if (n == 0 || static_cast<std::size_t>(n) >= target.size()) return n == 0 ? ENOENT : ELOOP;
            target.resize(static_cast<std::size_t>(n));
            // What the link names takes its place, the rest after it.
            Push(target, todo);
            if (target.front() == '/' && OpenRoot(out.owned, out.folder) != 0) return errno;
            continue;
        }
        if (last) {
            out.name = part;
            out.seen = true;
            out.entry = st;
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        UniqueFd next(sys::Openat(out.folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // A link or a file took the folder's place since it was looked at.
            if (errno != ENOTDIR && errno != ELOOP) return errno;
            if (++links > kMaxLinks) return ELOOP;
            todo.push_back(part);
            continue;
        }
        out.owned.Reset(next.Release());
        out.folder = out.owned.get();
    }
    out.name.assign(1, '.');  // the path ended in a folder reached through a link
    return 0;
}

// open(2) by the walk's rule: a descriptor, or -1 with errno the reason.
inline int OpenWalked(const char* path, int flags, mode_t mode = 0)
{
    WalkedPath place;
    if (const int e = WalkPath(path, {}, place); e != 0) {
        errno = e;
        return -1;
    }
    return sys::Openat(place.folder, place.name.c_str(), flags | (place.systemLink ? 0 : O_NOFOLLOW), mode);
}

}  // namespace molvane::core
