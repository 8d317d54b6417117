// The hive: where registry.db lies, how its versions are read, and how a
// change becomes the next version (see hive.h).
#include "com/hive.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "core/guarded.h"
#include "core/path_walk.h"
#include "core/root.h"
#include "core/sys.h"
#include "core/system_codes.h"
#include "core/unique_fd.h"

namespace molvane::com {

namespace sys = core::sys;

namespace {

constexpr auto kTurnWait = std::chrono::seconds(10);

constexpr const char* kSchema =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " UNIQUE(parent, name));"
    "INSERT INTO keys(id, parent, name) VALUES(1, NULL, 'HKEY_CLASSES_ROOT');"
    "CREATE TABLE vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, name));";

LSTATUS FromErrno(int e, LSTATUS otherwise)
{
    return core::ErrnoMeaningOf(e, &core::ErrnoMeaning::registry, otherwise);
}

// What tells one version of the file from the next: a published version is
// replaced, never changed, so a new inode; size and time catch a file that
// someone changed in place all the same.
struct FileIdentity {
    dev_t dev;
    ino_t ino;
    off_t size;
    long long mtimeSec;
    long mtimeNsec;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

enum class Schema { Sound, Fresh, Foreign };

// Whether the database holds the registry's tables and its root key, holds
// no tables at all yet, or is something else. The SQLite code of a database
// that cannot be read.
int ReadSchema(sqlite3* db, Schema* out)
{
    // Every column the tree uses and the root in its place, in one statement
    // compiled once: what a sound hive, all but always the one opened,
    // costs. Anything else is told apart below.
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('keys', 'vals')) = 2"
                                " AND (SELECT count(*) FROM (SELECT id, parent, name FROM keys WHERE id = 1 AND parent IS NULL)) = 1,"
                                " (SELECT count(*) FROM (SELECT key, name, type, data FROM vals LIMIT 0))",
                                -1, &raw, nullptr);
    core::StatementPtr sound(raw);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(sound.get());
        if (rc != SQLITE_ROW) return rc;
        if (sqlite3_column_int64(sound.get(), 0) == 1) {
            *out = Schema::Sound;
            return SQLITE_OK;
        }
    } else if (rc != SQLITE_ERROR) {
        return rc;
    }
    sound.reset();
    raw = nullptr;
    rc = sqlite3_prepare_v2(db,
                                "SELECT count(*), sum(type = 'table' AND name IN ('keys', 'vals')) FROM sqlite_master",
                                -1, &raw, nullptr);
    core::StatementPtr tables(raw);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(tables.get());
    if (rc != SQLITE_ROW) return rc;
    const sqlite3_int64 all = sqlite3_column_int64(tables.get(), 0);
    if (all == 0) {
        *out = Schema::Fresh;
        return SQLITE_OK;
    }
    *out = Schema::Foreign;
    if (sqlite3_column_int64(tables.get(), 1) != 2) return SQLITE_OK;
    // Every column the tree uses, and the root in its place.
    const struct {
        const char* sql;
        bool row;
    } checks[] = {{"SELECT id, parent, name FROM keys WHERE id = 1 AND parent IS NULL", true},
                  {"SELECT key, name, type, data FROM vals LIMIT 0", false}};
    for (const auto& check : checks) {
        raw = nullptr;
        rc = sqlite3_prepare_v2(db, check.sql, -1, &raw, nullptr);
        core::StatementPtr q(raw);
        if (rc == SQLITE_ERROR) return SQLITE_OK;  // a table without that column
        if (rc != SQLITE_OK) return rc;
        rc = sqlite3_step(q.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
        if (check.row && rc != SQLITE_ROW) return SQLITE_OK;
    }
    *out = Schema::Sound;
    return SQLITE_OK;
}

// A folder or file that nobody but the caller or root made or may change.
bool OwnedAndClosed(const struct stat& st)
{
    return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The hive file as an SQLite URI that opens it read-only, immutable.
std::string ImmutableUri(const std::string& path)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
            c == '-' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri + "?immutable=1";
}

LSTATUS OpenConnection(const std::string& name, int flags, const char* vfs, core::ConnectionPtr* out)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, vfs);
    out->reset(raw);
    if (rc == SQLITE_OK) return ERROR_SUCCESS;
    // The system's reason, where it gave one: a process out of descriptors
    // is not denied access.
    const int error = (rc & 0xFF) == SQLITE_CANTOPEN && raw ? sqlite3_system_errno(raw) : 0;
    return FromErrno(error, FromSqlite(rc, ERROR_CANTOPEN));
}

LSTATUS EmptyHive(std::unique_ptr<HiveConnection>* out)
{
    core::ConnectionPtr db;
    LSTATUS st = OpenConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr, &db);
    if (st != ERROR_SUCCESS) return st;
    const int rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_CANTOPEN);
    *out = std::make_unique<HiveConnection>(std::move(db), true);
    return ERROR_SUCCESS;
}

int Exec(HiveConnection& c, const char* sql) { return sqlite3_exec(c.get(), sql, nullptr, nullptr, nullptr); }

class HiveWrite;

}  // namespace

struct HiveSite {
    std::string root;
    std::string path;      // registry.db
    std::string copyPath;  // registry.db.new
    // One call at a time; a batch holds it from its beginning to its end.
    // Recursive: the calls inside a batch take it again.
    std::recursive_mutex lock;
    // The version readers use, and the file it was opened from (none: the
    // empty hive of a root without one).
    std::unique_ptr<HiveConnection> reader;
    std::optional<FileIdentity> readerFile;
    std::unique_ptr<HiveWrite> batch;
};

namespace {

std::mutex g_lock;                         // guards g_current
std::shared_ptr<HiveSite> g_current;       // the hive of the current root
thread_local HiveRef t_batch;              // the hive whose batch this thread holds
thread_local bool t_lastReadTrusted = false;  // see LastReadTrusted

// One change of the hive, from the copy of the published version to the
// rename that publishes it; dropped (the copy removed) unless published.
class HiveWrite {
public:
    HiveWrite() = default;
    HiveWrite(const HiveWrite&) = delete;
    HiveWrite& operator=(const HiveWrite&) = delete;
    ~HiveWrite()
    {
        m_conn.reset();
        if (m_copy.get() >= 0 && !m_published) sys::Unlinkat(m_dir.get(), kCopyName, 0);
    }

    LSTATUS Begin(const HiveSite& site)
    {
        const int made = core::CreateRootDirectories(site.root);
        // Every file of the change is reached from the root as the walk
        // found it: another user's link on the way does not choose where
        // root's registry is written.
        m_dir.Reset(core::OpenWalked(site.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat dir {};
        if (m_dir.get() < 0 || sys::Fstat(m_dir.get(), &dir) != 0)
            return FromErrno(made ? made : errno, ERROR_CANTWRITE);
        m_lock.Reset(sys::Openat(m_dir.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (m_lock.get() < 0) return FromErrno(errno, ERROR_CANTWRITE);
        // Root writing in a folder of another user's leaves the files that
        // user's, who may then go on writing there: the lock only if it is a
        // file of its own, not a second name of one (a hard link) or a device.
        const bool root = ::geteuid() == 0;
        struct stat lock {};
        if (root && sys::Fstat(m_lock.get(), &lock) == 0 && S_ISREG(lock.st_mode) && lock.st_nlink == 1)
            (void)sys::Fchown(m_lock.get(), dir.st_uid, dir.st_gid);
        if (const LSTATUS st = TakeTurn(); st != ERROR_SUCCESS) return st;

        // The file's mode says who may change it, and it keeps its mode and
        // owner from version to version.
        struct stat st {};
        const bool exists = sys::Fstatat(m_dir.get(), kHiveName, &st, 0) == 0;
        if (!exists && errno != ENOENT) return FromErrno(errno, ERROR_CANTWRITE);
        if (exists && !S_ISREG(st.st_mode)) return ERROR_REGISTRY_CORRUPT;
        if (exists && sys::Faccessat(m_dir.get(), kHiveName, W_OK, AT_EACCESS) != 0)
            return FromErrno(errno, ERROR_CANTWRITE);
        if (exists) m_mode = st.st_mode & 07777;
        struct stat link {};
        m_trusted = OwnedAndClosed(dir) &&
                    (!exists || (OwnedAndClosed(st) && sys::Fstatat(m_dir.get(), kHiveName, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISREG(link.st_mode)));
        if (root) m_owner = exists ? std::pair(st.st_uid, st.st_gid) : std::pair(dir.st_uid, dir.st_gid);

        // A copy left by a writer that died is stale: only a writer on its
        // turn gets here.
        if (sys::Unlinkat(m_dir.get(), kCopyName, 0) != 0 && errno != ENOENT)
            return FromErrno(errno, ERROR_CANTWRITE);
        // Never more open than the version it replaces; a first version gets
        // the usual mode of a new file (0644 less the umask). The copy takes
        // no locks, so another user who opens it can hold nothing up.
        m_copy.Reset(sys::Openat(m_dir.get(), kCopyName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 m_mode ? (*m_mode & 0777) : 0644));
        if (m_copy.get() < 0) return FromErrno(errno, ERROR_CANTWRITE);
        if (exists) {
            if (const LSTATUS copied = CopyPublished(); copied != ERROR_SUCCESS) return copied;
        }

        // Private to this writer: no locks, and a journal in memory for the
        // savepoints of a batch (a failed change is dropped with the file).
        core::ConnectionPtr db;
        // SQLite opens the copy by its name (it resolves any link on the
        // way itself): the one file of the change not reached through the
        // folder held.
        LSTATUS status = OpenConnection(site.copyPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                        "unix-none", &db);
        if (status != ERROR_SUCCESS) return status;
        m_conn.emplace(std::move(db), false, m_trusted);
        int rc = Exec(*m_conn, "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF");
        Schema schema = Schema::Foreign;
        if (rc == SQLITE_OK) rc = ReadSchema(m_conn->get(), &schema);
        if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_CANTREAD);
        if (schema == Schema::Foreign) return ERROR_REGISTRY_CORRUPT;
        rc = Exec(*m_conn, "BEGIN");
        if (rc == SQLITE_OK && schema == Schema::Fresh) rc = Exec(*m_conn, kSchema);
        m_changesAtStart = sqlite3_total_changes(m_conn->get());
        return FromSqlite(rc);
    }

    HiveConnection& connection() { return *m_conn; }

    // Publishes the change; the process's readers see it at their next call.
    LSTATUS Commit(HiveSite& site)
    {
        // A change that changed nothing (a value set to what it was, a key
        // that was there) leaves the published version in place.
        if (sqlite3_total_changes(m_conn->get()) == m_changesAtStart) return ERROR_SUCCESS;
        const int rc = Exec(*m_conn, "COMMIT");
        if (rc != SQLITE_OK) return FromSqlite(rc);
        m_conn.reset();
        if (m_mode && sys::Fchmod(m_copy.get(), *m_mode) != 0) return FromErrno(errno, ERROR_CANTWRITE);
        if (m_owner) (void)sys::Fchown(m_copy.get(), m_owner->first, m_owner->second);
        if (sys::Fsync(m_copy.get()) != 0) return FromErrno(errno, ERROR_CANTWRITE);
        if (sys::Renameat(m_dir.get(), kCopyName, m_dir.get(), kHiveName) != 0)
            return FromErrno(errno, ERROR_CANTWRITE);
        m_published = true;
        site.reader.reset();
        site.readerFile.reset();
        // The rename itself on disk; a file system that cannot sync a
        // folder has the change all the same.
        const core::UniqueFd dir(sys::Openat(m_dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) (void)sys::Fsync(dir.get());
        return ERROR_SUCCESS;
    }

private:
    // Waits for the writers before this one, polling: flock has no timeout.
    LSTATUS TakeTurn()
    {
        const auto deadline = std::chrono::steady_clock::now() + kTurnWait;
        auto pause = std::chrono::milliseconds(1);
        while (sys::Flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return FromErrno(errno, ERROR_CANTWRITE);
            if (std::chrono::steady_clock::now() >= deadline) return ERROR_BUSY;
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
        return ERROR_SUCCESS;
    }

    LSTATUS CopyPublished()
    {
        const core::UniqueFd in(sys::Openat(m_dir.get(), kHiveName, O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return FromErrno(errno, ERROR_CANTREAD);
        char buf[16384];
        while (true) {
            const ssize_t n = sys::Read(in.get(), buf, sizeof buf);
            if (n < 0) return FromErrno(errno, ERROR_CANTREAD);
            if (n == 0) return ERROR_SUCCESS;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = sys::Write(m_copy.get(), buf + done, static_cast<std::size_t>(n - done));
                if (w < 0) return FromErrno(errno, ERROR_CANTWRITE);
                done += w;
            }
        }
    }

    static constexpr const char* kHiveName = "registry.db";
    static constexpr const char* kLockName = "registry.lock";
    static constexpr const char* kCopyName = "registry.db.new";

    core::UniqueFd m_dir;  // the root; closed last
    core::UniqueFd m_lock;
    core::UniqueFd m_copy;
    std::optional<HiveConnection> m_conn;
    int m_changesAtStart = 0;
    std::optional<mode_t> m_mode;  // of the version replaced
    std::optional<std::pair<uid_t, gid_t>> m_owner;  // to keep, when root writes
    bool m_trusted = false;
    bool m_published = false;
};

// The published version for readers, opened again when the file changed.
LSTATUS Published(HiveSite& site, HiveConnection** out)
{
    std::optional<FileIdentity> file;
    struct stat st {};
    if (sys::Stat(site.path.c_str(), &st) == 0) {
        file = IdentityOf(st);
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return FromErrno(errno, ERROR_CANTREAD);
    }
    if (site.reader && site.readerFile == file) {
        *out = site.reader.get();
        return ERROR_SUCCESS;
    }
    site.reader.reset();
    site.readerFile.reset();
    std::unique_ptr<HiveConnection> reader;
    if (file) {
        if (!S_ISREG(st.st_mode)) return ERROR_REGISTRY_CORRUPT;
        if (sys::Faccessat(AT_FDCWD, site.path.c_str(), R_OK, AT_EACCESS) != 0) return FromErrno(errno, ERROR_CANTREAD);
        // The folder and the file are judged by what is opened, and SQLite
        // reads that very file: whoever renames things meanwhile changes
        // neither the verdict nor what it applies to.
        // The folder is reached by the walk's rule: another user's link on
        // the way to it does not choose the modules root loads.
        const core::UniqueFd dir(core::OpenWalked(site.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return FromErrno(errno, ERROR_CANTREAD);
        constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        bool linked = false;
        core::UniqueFd fd(sys::Openat(dir.get(), "registry.db", kFlags | O_NOFOLLOW));
        if (fd.get() < 0 && errno == ELOOP) {
            linked = true;
            fd.Reset(sys::Openat(dir.get(), "registry.db", kFlags));
        }
        if (fd.get() < 0) return FromErrno(errno, ERROR_CANTREAD);
        struct stat dirSt {};
        if (sys::Fstat(dir.get(), &dirSt) != 0 || sys::Fstat(fd.get(), &st) != 0) return FromErrno(errno, ERROR_CANTREAD);
        if (!S_ISREG(st.st_mode)) return ERROR_REGISTRY_CORRUPT;
        file = IdentityOf(st);
        const bool trusted = !linked && OwnedAndClosed(dirSt) && OwnedAndClosed(st);
        core::ConnectionPtr db;
        LSTATUS status = OpenConnection(ImmutableUri("/proc/self/fd/" + std::to_string(fd.get())),
                                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr, &db);
        if (status != ERROR_SUCCESS) return status;
        Schema schema = Schema::Foreign;
        const int rc = ReadSchema(db.get(), &schema);
        if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_CANTREAD);
        if (schema == Schema::Foreign) return ERROR_REGISTRY_CORRUPT;
        if (schema == Schema::Sound) reader = std::make_unique<HiveConnection>(std::move(db), false, trusted);
    }
    if (!reader) {
        if (const LSTATUS status = EmptyHive(&reader); status != ERROR_SUCCESS) return status;
    }
    site.reader = std::move(reader);
    site.readerFile = file;
    *out = site.reader.get();
    return ERROR_SUCCESS;
}

}  // namespace

core::StatementUse HiveConnection::Use(const char* sql)
{
    for (const auto& [text, stmt] : m_statements) {
        if (text == sql) return core::StatementUse(stmt.get());
    }
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(m_db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    core::StatementPtr stmt(raw);
    if (rc != SQLITE_OK) return core::StatementUse(nullptr, rc);
    m_statements.emplace_back(sql, std::move(stmt));
    return core::StatementUse(raw);
}

LSTATUS FromSqlite(int rc, LSTATUS otherwise)
{
    return core::SqliteMeaningOf(rc, &core::SqliteMeaning::registry, otherwise);
}

LSTATUS CurrentHive(HiveRef* out)
{
    std::lock_guard<std::mutex> guard(g_lock);
    // Compared in place: most calls find the root of the call before.
    const std::string_view root = core::PlatformRootView();
    if (!g_current || g_current->root != root) {
        auto site = std::make_shared<HiveSite>();
        site->root = root;
        site->path = site->root + "/registry.db";
        site->copyPath = site->path + ".new";
        g_current = std::move(site);
    }
    *out = g_current;
    return ERROR_SUCCESS;
}

LSTATUS RunRead(const HiveRef& hive, HiveBody body, void* context)
{
    std::lock_guard<std::recursive_mutex> guard(hive->lock);
    t_lastReadTrusted = false;
    HiveConnection* reader = nullptr;
    if (t_batch == hive && hive->batch) {
        reader = &hive->batch->connection();
    } else if (const LSTATUS st = Published(*hive, &reader); st != ERROR_SUCCESS) {
        return st;
    }
    t_lastReadTrusted = reader->trusted();
    return body(context, *reader);
}

bool LastReadTrusted() { return t_lastReadTrusted; }

bool ModuleFileTrusted(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    // A module that is not there loads nothing; the loader says so.
    if (!resolved) return true;
    std::string at(resolved);
    std::free(resolved);
    for (bool file = true;; file = false) {
        struct stat st {};
        if (sys::Stat(at.c_str(), &st) != 0) return false;
        const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
        const bool closed = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (!file && (st.st_mode & S_ISVTX));
        if (!owner || !closed) return false;
        if (at == "/") return true;
        const auto slash = at.find_last_of('/');
        at = slash == 0 ? std::string("/") : at.substr(0, slash);
    }
}

LSTATUS RunWrite(const HiveRef& hive, HiveBody body, void* context)
{
    std::lock_guard<std::recursive_mutex> guard(hive->lock);
    if (t_batch == hive && hive->batch) {
        // A part of the batch: undone alone when it fails, even by throwing,
        // so that the batch goes on without it.
        HiveConnection& c = hive->batch->connection();
        int rc = Exec(c, "SAVEPOINT mv_call");
        if (rc != SQLITE_OK) return FromSqlite(rc);
        const LSTATUS st = core::GuardedStatus([&] { return body(context, c); });
        if (st != ERROR_SUCCESS) Exec(c, "ROLLBACK TO mv_call");
        rc = Exec(c, "RELEASE mv_call");
        if (st != ERROR_SUCCESS) return st;
        return FromSqlite(rc);
    }
    HiveWrite change;
    if (const LSTATUS st = change.Begin(*hive); st != ERROR_SUCCESS) return st;
    if (const LSTATUS st = body(context, change.connection()); st != ERROR_SUCCESS) return st;
    return change.Commit(*hive);
}

LSTATUS BeginHiveBatch()
{
    if (t_batch) return ERROR_NOT_SUPPORTED;
    HiveRef hive;
    if (const LSTATUS st = CurrentHive(&hive); st != ERROR_SUCCESS) return st;
    std::unique_lock<std::recursive_mutex> held(hive->lock);
    auto change = std::make_unique<HiveWrite>();
    if (const LSTATUS st = change->Begin(*hive); st != ERROR_SUCCESS) return st;
    hive->batch = std::move(change);
    t_batch = std::move(hive);
    held.release();  // until EndHiveBatch
    return ERROR_SUCCESS;
}

LSTATUS EndHiveBatch(bool commit)
{
    if (!t_batch) return ERROR_NOT_SUPPORTED;
    const HiveRef hive = std::move(t_batch);
    std::unique_lock<std::recursive_mutex> held(hive->lock, std::adopt_lock);
    const std::unique_ptr<HiveWrite> change = std::move(hive->batch);
    return commit ? change->Commit(*hive) : ERROR_SUCCESS;
}

std::string HivePath() { return core::PlatformRootPath() + "/registry.db"; }

LSTATUS CheckHive()
{
    struct stat st {};
    if (sys::Stat(core::PlatformRootPath().c_str(), &st) != 0)
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    HiveRef hive;
    if (const LSTATUS status = CurrentHive(&hive); status != ERROR_SUCCESS) return status;
    return ReadHive(hive, [](HiveConnection& c) -> LSTATUS { return c.empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS; });
}

}  // namespace molvane::com
