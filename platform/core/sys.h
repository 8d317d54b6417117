// The platform's calls to the system for files, folders and locks, in one
// place. Each is the plain system call, inline, tried again when a signal
// cuts it short (EINTR) except close(), which has let the descriptor go by
// then. A partial read or write is the caller's to go on with.
//
// Built with MOLVANE_SYS_FAULTS (a test build of the platform), the k-th call
// of a chosen kind can be made to fail with a chosen errno, beneath those
// retries and without reaching the system, as a failing disk would; SQLite's
// own file calls go through the same count there (sys_faults.cpp). Without it,
// Fault() is a constant 0 and the wrappers compile to the calls alone.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "platform/types.h"

namespace molvane::core::sys {

// The kinds of call a fault can be set on.
enum class Kind : unsigned char {
    Open,      // open, openat, openat2, mkostemp
    Close,
    Read,      // read, pread
    Write,     // write, pwrite
    Seek,
    Stat,      // stat, fstat, fstatat, fstatfs, readlinkat, faccessat
    Sync,      // fsync, fdatasync
    Allocate,  // fallocate
    Truncate,  // ftruncate
    Lock,      // flock
    Link,      // linkat
    Rename,    // rename, renameat
    Remove,    // unlink, unlinkat
    MakeFolder,  // mkdir, mkdirat
    Mode,      // fchmod, fchown
};
inline constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::Mode) + 1;

#if MOLVANE_SYS_FAULTS
// The errno the call of this kind fails with, or 0 when it goes ahead.
MVAPI_CXX int Fault(Kind kind) noexcept;

// From now on the k-th call of the kind (counted in every thread) fails with
// `error`, and with `lasting` every one after it too (a disk that stays
// full). k = 0 only counts.
MVAPI_CXX void ArmFault(Kind kind, std::size_t k, int error, bool lasting = false) noexcept;
// Stops failing and counting; true when the k-th call was reached.
MVAPI_CXX bool DisarmFault() noexcept;
// Calls of the armed kind since ArmFault.
MVAPI_CXX std::size_t FaultCalls() noexcept;
#else
constexpr int Fault(Kind) noexcept { return 0; }
#endif

namespace detail {

// The call, or the fault set on its kind; again after EINTR.
template <class Call>
inline auto Restarted(Kind kind, Call call) noexcept
{
    decltype(call()) r;
    do {
        if (const int e = Fault(kind)) {
            errno = e;
            r = -1;
        } else {
            r = call();
        }
    } while (r == -1 && errno == EINTR);
    return r;
}

}  // namespace detail

inline int Open(const char* path, int flags, mode_t mode = 0) noexcept
{
    return detail::Restarted(Kind::Open, [&] { return ::open(path, flags, mode); });
}
inline int Openat(int dir, const char* path, int flags, mode_t mode = 0) noexcept
{
    return detail::Restarted(Kind::Open, [&] { return ::openat(dir, path, flags, mode); });
}
// openat with a RESOLVE_* rule for the whole path (Linux 5.6; ENOSYS before).
inline int Openat2(int dir, const char* path, int flags, unsigned long long resolve) noexcept
{
    return detail::Restarted(Kind::Open, [&] {
        open_how how{};
        how.flags = static_cast<unsigned long long>(flags);
        how.resolve = resolve;
        return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
    });
}
// Not tried again: a failed try may have left the pattern filled in.
inline int Mkostemp(char* pattern, int flags) noexcept
{
    if (const int e = Fault(Kind::Open)) {
        errno = e;
        return -1;
    }
    return ::mkostemp(pattern, flags);
}

// The descriptor is gone whatever the result, as close(2) leaves it on Linux.
inline int Close(int fd) noexcept
{
    if (const int e = Fault(Kind::Close)) {
        ::close(fd);
        errno = e;
        return -1;
    }
    return ::close(fd);
}

inline ssize_t Read(int fd, void* into, std::size_t size) noexcept
{
    return detail::Restarted(Kind::Read, [&] { return ::read(fd, into, size); });
}
inline ssize_t Pread(int fd, void* into, std::size_t size, off_t offset) noexcept
{
    return detail::Restarted(Kind::Read, [&] { return ::pread(fd, into, size, offset); });
}
inline ssize_t Write(int fd, const void* from, std::size_t size) noexcept
{
    return detail::Restarted(Kind::Write, [&] { return ::write(fd, from, size); });
}
inline off_t Lseek(int fd, off_t offset, int whence) noexcept
{
    return detail::Restarted(Kind::Seek, [&] { return ::lseek(fd, offset, whence); });
}

inline int Stat(const char* path, struct stat* st) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::stat(path, st); });
}
inline int Lstat(const char* path, struct stat* st) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::lstat(path, st); });
}
inline int Fstat(int fd, struct stat* st) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::fstat(fd, st); });
}
inline int Fstatat(int dir, const char* path, struct stat* st, int flags) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::fstatat(dir, path, st, flags); });
}
inline int Fstatfs(int fd, struct statfs* st) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::fstatfs(fd, st); });
}
// A link's text is read as a stat.
inline ssize_t Readlinkat(int dir, const char* path, char* into, std::size_t size) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::readlinkat(dir, path, into, size); });
}
inline int Faccessat(int dir, const char* path, int mode, int flags) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::faccessat(dir, path, mode, flags); });
}

// A file's extended attributes: read as a stat, written as a write.
inline ssize_t Fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept
{
    return detail::Restarted(Kind::Stat, [&] { return ::fgetxattr(fd, name, value, size); });
}
inline int Fsetxattr(int fd, const char* name, const void* value, std::size_t size) noexcept
{
    return detail::Restarted(Kind::Write, [&] { return ::fsetxattr(fd, name, value, size, 0); });
}
inline int Fremovexattr(int fd, const char* name) noexcept
{
    return detail::Restarted(Kind::Write, [&] { return ::fremovexattr(fd, name); });
}

inline int Fsync(int fd) noexcept
{
    return detail::Restarted(Kind::Sync, [&] { return ::fsync(fd); });
}
inline int Fallocate(int fd, int mode, off_t offset, off_t length) noexcept
{
    return detail::Restarted(Kind::Allocate, [&] { return ::fallocate(fd, mode, offset, length); });
}
inline int Ftruncate(int fd, off_t length) noexcept
{
    return detail::Restarted(Kind::Truncate, [&] { return ::ftruncate(fd, length); });
}
inline int Flock(int fd, int operation) noexcept
{
    return detail::Restarted(Kind::Lock, [&] { return ::flock(fd, operation); });
}

inline int Linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept
{
    return detail::Restarted(Kind::Link, [&] { return ::linkat(fromDir, from, toDir, to, flags); });
}
inline int Rename(const char* from, const char* to) noexcept
{
    return detail::Restarted(Kind::Rename, [&] { return ::rename(from, to); });
}
inline int Renameat(int fromDir, const char* from, int toDir, const char* to) noexcept
{
    return detail::Restarted(Kind::Rename, [&] { return ::renameat(fromDir, from, toDir, to); });
}
inline int Unlink(const char* path) noexcept
{
    return detail::Restarted(Kind::Remove, [&] { return ::unlink(path); });
}
inline int Unlinkat(int dir, const char* path, int flags) noexcept
{
    return detail::Restarted(Kind::Remove, [&] { return ::unlinkat(dir, path, flags); });
}
inline int Mkdir(const char* path, mode_t mode) noexcept
{
    return detail::Restarted(Kind::MakeFolder, [&] { return ::mkdir(path, mode); });
}
inline int Mkdirat(int dir, const char* path, mode_t mode) noexcept
{
    return detail::Restarted(Kind::MakeFolder, [&] { return ::mkdirat(dir, path, mode); });
}
inline int Fchmod(int fd, mode_t mode) noexcept
{
    return detail::Restarted(Kind::Mode, [&] { return ::fchmod(fd, mode); });
}
inline int Fchown(int fd, uid_t owner, gid_t group) noexcept
{
    return detail::Restarted(Kind::Mode, [&] { return ::fchown(fd, owner, group); });
}

}  // namespace molvane::core::sys
