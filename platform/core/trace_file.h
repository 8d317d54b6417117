// Where a wire trace may be written: a file that stays the caller's. The
// platform and the molvane command share this one rule, so that the
// command's early check refuses what the platform would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/path_walk.h"

namespace molvane::core {

// Reasons of OpenTraceFile beside the open's own errno.
constexpr int kTraceIsLink = ELOOP;        // the path's last part is a symbolic link
constexpr int kTraceNotOwned = EPERM;      // another user's file, or one with more names
constexpr int kTraceNotRegular = EINVAL;   // a FIFO, a device, a folder
constexpr int kTraceForeignLink = kForeignLink;  // a link another user controls on the way

// Opens `path` for appending, creating it 0600: never through a symbolic
// link as its last part nor through one another user controls on the way
// to it (core/path_walk.h), never waiting (a FIFO is refused, not opened),
// and only a regular file of the caller's own with one name, so that a file
// another user planted or linked is never written with the caller's
// rights. A descriptor, or -1 with errno the reason.
inline int OpenTraceFile(const char* path)
{
    WalkedPath place;
    if (const int e = WalkPath(path, {.followLast = false}, place); e != 0) {
        errno = e;
        return -1;
    }
    const int fd = sys::Openat(place.folder, place.name.c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return -1;  // ELOOP for a link, ENXIO for a FIFO nobody reads
    struct stat st{};
    int reason = 0;
    if (sys::Fstat(fd, &st) != 0) {
        reason = errno;
    } else if (!S_ISREG(st.st_mode)) {
        reason = kTraceNotRegular;
    } else if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
        reason = kTraceNotOwned;
    } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        reason = errno;
    }
    if (reason == 0) return fd;
    sys::Close(fd);
    errno = reason;
    return -1;
}

}  // namespace molvane::core
