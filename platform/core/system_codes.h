// What a system error (errno) and an SQLite result mean to each service of
// the platform, in one table each: the local files' code, the registry's, and
// the secret store's status. Where services differ, the difference is a
// column; 0 leaves the service's own fallback for that call.
#pragma once

#include <sqlite3.h>

#include <cerrno>

#include "platform/ntsecapi.h"
#include "platform/registry.h"
#include "platform/types.h"

namespace molvane::core {

struct ErrnoMeaning {
    int error;
    DWORD file;        // files/: CreateFileW, ReadFile, WriteFile ...
    LSTATUS registry;  // com/: the hive behind HKEY_CLASSES_ROOT
    NTSTATUS store;    // secrets/: the secret store
};

// A missing file is the file's absence to the files, but a missing folder of
// the machine state to the registry and the store; a symbolic link where the
// registry's or the store's own file belongs is refused, not followed.
inline constexpr ErrnoMeaning kErrnoMeanings[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND, STATUS_OBJECT_PATH_NOT_FOUND},
    {EACCES, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {ELOOP, ERROR_INVALID_NAME, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    // The walk's refusal of a link another user controls (core/path_walk.h).
    {EXDEV, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED, 0, 0},
    {ETXTBSY, ERROR_ACCESS_DENIED, 0, 0},
    {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL, STATUS_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL, ERROR_DISK_FULL, STATUS_DISK_FULL},
    {EFBIG, ERROR_DISK_FULL, ERROR_DISK_FULL, 0},
    {EEXIST, ERROR_FILE_EXISTS, 0, 0},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES, STATUS_TOO_MANY_OPENED_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, ERROR_TOO_MANY_OPEN_FILES, STATUS_TOO_MANY_OPENED_FILES},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, 0, 0},
    {EWOULDBLOCK, ERROR_SHARING_VIOLATION, 0, 0},
    {EINVAL, ERROR_INVALID_PARAMETER, 0, 0},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, ERROR_NOT_ENOUGH_MEMORY, STATUS_NO_MEMORY},
    {EBADF, ERROR_INVALID_HANDLE, 0, 0},
    {EPIPE, ERROR_BROKEN_PIPE, 0, 0},
    {EIO, ERROR_IO_DEVICE, 0, STATUS_IO_DEVICE_ERROR},
};

struct SqliteMeaning {
    int result;  // a primary result code
    LSTATUS registry;
    NTSTATUS store;
};

// A file SQLite cannot open is the registry's refusal; the store asks the
// system why instead (StatusFromSqlite), so its column is 0 there.
inline constexpr SqliteMeaning kSqliteMeanings[] = {
    {SQLITE_READONLY, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {SQLITE_PERM, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {SQLITE_AUTH, ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    {SQLITE_CANTOPEN, ERROR_ACCESS_DENIED, 0},
    {SQLITE_BUSY, ERROR_BUSY, STATUS_DEVICE_BUSY},
    {SQLITE_LOCKED, ERROR_BUSY, STATUS_DEVICE_BUSY},
    {SQLITE_FULL, ERROR_DISK_FULL, STATUS_DISK_FULL},
    {SQLITE_NOMEM, ERROR_NOT_ENOUGH_MEMORY, STATUS_NO_MEMORY},
    // SQLITE_ERROR: a schema that is not ours.
    {SQLITE_ERROR, ERROR_REGISTRY_CORRUPT, STATUS_INTERNAL_DB_CORRUPTION},
    {SQLITE_CORRUPT, ERROR_REGISTRY_CORRUPT, STATUS_INTERNAL_DB_CORRUPTION},
    {SQLITE_NOTADB, ERROR_REGISTRY_CORRUPT, STATUS_INTERNAL_DB_CORRUPTION},
};

// The meaning of `error` in one column, or `otherwise` where it has none.
template <typename Code>
Code ErrnoMeaningOf(int error, Code ErrnoMeaning::*column, Code otherwise)
{
    for (const ErrnoMeaning& row : kErrnoMeanings) {
        if (row.error == error) return row.*column != 0 ? row.*column : otherwise;
    }
    return otherwise;
}

// The same for an SQLite result (extended codes by their primary one); every
// success is 0 in both columns.
template <typename Code>
Code SqliteMeaningOf(int result, Code SqliteMeaning::*column, Code otherwise)
{
    const int primary = result & 0xFF;
    if (primary == SQLITE_OK || primary == SQLITE_ROW || primary == SQLITE_DONE) return 0;
    for (const SqliteMeaning& row : kSqliteMeanings) {
        if (row.result == primary) return row.*column != 0 ? row.*column : otherwise;
    }
    return otherwise;
}

}  // namespace molvane::core
