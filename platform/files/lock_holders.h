// Who holds the flock() locks on a file, as /proc tells it. flock() takes no
// account of a descriptor's access: whoever may read a file may lock it, and
// so hold up every writer of it. The sharing emulation counts only the locks
// of those who may write the file themselves.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>
#include <vector>

namespace molvane::files {

// The processes that /proc/locks names as holding (not waiting for) a
// flock() lock on the file `st` describes; empty when none is found there.
std::vector<pid_t> FlockHolders(std::string_view procLocks, const struct stat& st);

// Whether the process whose /proc/<pid>/status is `status` may write the
// file `st` describes by its mode: as root, as its owner (who may change the
// mode), or through a write bit of its group or of others. Access control
// lists are not looked at.
bool MayWrite(std::string_view status, const struct stat& st);

// True when a lock that blocks the caller's on `st` is held only by
// processes that may not write the file (or that are gone); false when a
// holder may write it, or when the holders cannot be told.
bool HeldOnlyByNonWriters(const struct stat& st);

}  // namespace molvane::files
