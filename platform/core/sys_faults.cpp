// The fault counter behind sys.h, in a test build of the platform only.
// SQLite's unix files are routed through it too: their system calls are
// replaced (SQLite lets a program do that for its tests) and their syncs,
// which SQLite makes directly, are wrapped in the file methods, so that a
// fault reaches the secret store's and the registry's databases as it would
// reach them from the disk.
#if MOLVANE_SYS_FAULTS

#include "core/sys.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace molvane::core::sys {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<Kind> g_kind{Kind::Open};
std::atomic<std::size_t> g_at{0};
std::atomic<std::size_t> g_count{0};
std::atomic<int> g_error{0};
std::atomic<bool> g_lasting{false};
std::atomic<bool> g_reached{false};

}  // namespace

int Fault(Kind kind) noexcept
{
    if (!g_armed.load(std::memory_order_acquire) || g_kind.load() != kind) return 0;
    const std::size_t n = g_count.fetch_add(1) + 1;
    const std::size_t at = g_at.load();
    if (at == 0 || n < at || (n > at && !g_lasting.load())) return 0;
    g_reached = true;
    return g_error.load();
}

void ArmFault(Kind kind, std::size_t k, int error, bool lasting) noexcept
{
    g_armed = false;
    g_kind = kind;
    g_at = k;
    g_error = error;
    g_lasting = lasting;
    g_count = 0;
    g_reached = false;
    g_armed.store(true, std::memory_order_release);
}

bool DisarmFault() noexcept
{
    g_armed = false;
    return g_reached.exchange(false);
}

std::size_t FaultCalls() noexcept { return g_count.load(); }

namespace {

// One of SQLite's system calls, behind the count. N tells apart calls of
// the same type.
template <int N, Kind K, class R, class... A>
struct Routed {
    static inline R (*next)(A...) = nullptr;
    static R Call(A... a)
    {
        if (const int e = Fault(K)) {
            if constexpr (K == Kind::Close) next(a...);  // let go of it all the same
            errno = e;
            return static_cast<R>(-1);
        }
        return next(a...);
    }
    static void Install(sqlite3_vfs* vfs, const char* name)
    {
        next = reinterpret_cast<R (*)(A...)>(vfs->xGetSystemCall(vfs, name));
        if (next) vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(&Call));
    }
};

// The file methods of each kind of unix file, with the sync counted.
struct Methods {
    const sqlite3_io_methods* original = nullptr;
    sqlite3_io_methods routed{};
};
std::mutex g_methodsLock;
Methods g_methods[4];

const sqlite3_io_methods* OriginalOf(const sqlite3_io_methods* routed)
{
    for (const Methods& m : g_methods)
        if (&m.routed == routed) return m.original;
    return nullptr;
}

int RoutedSync(sqlite3_file* file, int flags)
{
    if (const int e = Fault(Kind::Sync)) {
        errno = e;
        return SQLITE_IOERR_FSYNC;
    }
    return OriginalOf(file->pMethods)->xSync(file, flags);
}

const sqlite3_io_methods* RoutedMethods(const sqlite3_io_methods* original)
{
    std::lock_guard<std::mutex> lock(g_methodsLock);
    for (Methods& m : g_methods) {
        if (m.original == original) return &m.routed;
        if (!m.original) {
            m.original = original;
            m.routed = *original;
            m.routed.xSync = RoutedSync;
            return &m.routed;
        }
    }
    return original;
}

int (*g_open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) = nullptr;

int RoutedOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    const int rc = g_open(vfs, name, file, flags, outFlags);
    if (rc == SQLITE_OK && file->pMethods) file->pMethods = RoutedMethods(file->pMethods);
    return rc;
}

bool RouteSqlite()
{
    sqlite3_vfs* unix = sqlite3_vfs_find("unix");
    if (!unix) return false;
    // One table of system calls serves all of SQLite's unix file systems.
    Routed<0, Kind::Open, int, const char*, int, int>::Install(unix, "open");
    Routed<1, Kind::Close, int, int>::Install(unix, "close");
    Routed<2, Kind::Read, ssize_t, int, void*, std::size_t>::Install(unix, "read");
    Routed<3, Kind::Read, ssize_t, int, void*, std::size_t, off64_t>::Install(unix, "pread64");
    Routed<4, Kind::Write, ssize_t, int, const void*, std::size_t>::Install(unix, "write");
    Routed<5, Kind::Write, ssize_t, int, const void*, std::size_t, off64_t>::Install(unix, "pwrite64");
    Routed<6, Kind::Truncate, int, int, off_t>::Install(unix, "ftruncate");
    Routed<7, Kind::Stat, int, int, struct stat*>::Install(unix, "fstat");
    Routed<8, Kind::Remove, int, const char*>::Install(unix, "unlink");
    Routed<9, Kind::Mode, int, int, mode_t>::Install(unix, "fchmod");
    Routed<10, Kind::Mode, int, int, uid_t, gid_t>::Install(unix, "fchown");

    // Each unix file system again under its own name, opening files whose
    // sync is counted.
    static sqlite3_vfs routed[4];
    const char* const names[] = {"unix", "unix-excl", "unix-dotfile", "unix-none"};
    for (std::size_t i = 0; i < 4; ++i) {
        sqlite3_vfs* original = sqlite3_vfs_find(names[i]);
        if (!original) continue;
        if (!g_open) g_open = original->xOpen;
        if (original->xOpen != g_open) continue;
        routed[i] = *original;
        routed[i].xOpen = RoutedOpen;
        routed[i].pNext = nullptr;
        const bool isDefault = sqlite3_vfs_find(nullptr) == original;
        sqlite3_vfs_unregister(original);
        sqlite3_vfs_register(&routed[i], isDefault);
    }
    return true;
}

[[maybe_unused]] const bool g_routed = RouteSqlite();

}  // namespace

}  // namespace molvane::core::sys

#endif
