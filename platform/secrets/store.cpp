#include "secrets/store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/path_walk.h"
#include "core/root.h"
#include "core/sqlite_owners.h"
#include "core/sys.h"
#include "core/system_codes.h"
#include "core/unique_fd.h"

namespace molvane::secrets {

namespace sys = core::sys;
using core::UniqueFd;

namespace {

constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBusyTimeoutMs = 15000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS entries("
    " name BLOB PRIMARY KEY NOT NULL,"
    " nonce BLOB NOT NULL,"
    " value BLOB NOT NULL)";

static_assert(kKeySize == 32);

// libsodium is loaded by the first Store::Open, not with the platform: most
// processes never open the store, and each library loaded at start costs
// every process its symbol lookups. It stays loaded from then on.
struct Sodium {
    decltype(&::randombytes_buf) randombytes_buf = nullptr;
    decltype(&::crypto_aead_xchacha20poly1305_ietf_encrypt) seal = nullptr;
    decltype(&::crypto_aead_xchacha20poly1305_ietf_decrypt) open = nullptr;
};

// The library, loaded and initialised once; null when that cannot be done.
const Sodium* LoadSodium()
{
    static const Sodium* const loaded = []() -> const Sodium* {
        void* lib = ::dlopen(MOLVANE_SODIUM_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return nullptr;
        static Sodium s;
        auto init = reinterpret_cast<decltype(&::sodium_init)>(::dlsym(lib, "sodium_init"));
        s.randombytes_buf = reinterpret_cast<decltype(s.randombytes_buf)>(::dlsym(lib, "randombytes_buf"));
        s.seal = reinterpret_cast<decltype(s.seal)>(::dlsym(lib, "crypto_aead_xchacha20poly1305_ietf_encrypt"));
        s.open = reinterpret_cast<decltype(s.open)>(::dlsym(lib, "crypto_aead_xchacha20poly1305_ietf_decrypt"));
        if (!init || !s.randombytes_buf || !s.seal || !s.open || init() < 0) return nullptr;
        return &s;
    }();
    return loaded;
}

// Only after a successful Store::Open.
const Sodium& Lib() { return *LoadSodium(); }

NTSTATUS StatusFromErrno(int error)
{
    return core::ErrnoMeaningOf(error, &core::ErrnoMeaning::store, NTSTATUS{STATUS_INTERNAL_ERROR});
}

// Why SQLite's last open of a store file failed in this thread, as the
// system said it.
thread_local int t_openError = 0;

NTSTATUS StatusFromSqlite(sqlite3* db, int rc)
{
    // A file SQLite could not open or read: what the system said of it.
    const int primary = rc & 0xFF;
    if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
        const int error = primary == SQLITE_CANTOPEN && t_openError ? t_openError
                          : db                                      ? sqlite3_system_errno(db)
                                                                    : 0;
        if (error != 0) return StatusFromErrno(error);
        return primary == SQLITE_IOERR ? STATUS_IO_DEVICE_ERROR : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    return core::SqliteMeaningOf(rc, &core::SqliteMeaning::store, NTSTATUS{STATUS_INTERNAL_ERROR});
}

constexpr const char* kFolderName = "secrets";
constexpr const char* kKeyName = "host.key";
constexpr const char* kDatabaseName = "secrets.db";

// A store whose key is gone while its database holds entries.
constexpr NTSTATUS kKeyGone = STATUS_OBJECT_NAME_NOT_FOUND;

// Bits that nobody but the owner may hold.
constexpr mode_t kFolderForbidden = S_IWGRP | S_IWOTH;
constexpr mode_t kDatabaseForbidden = S_IWGRP | S_IWOTH;
constexpr mode_t kKeyForbidden = S_IRWXG | S_IRWXO;

// What the store relies on must be of the caller's or root's making, and
// nobody else may change it.
bool Trusted(const struct stat& st, mode_t type, mode_t forbidden)
{
    return (st.st_mode & S_IFMT) == type && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (st.st_mode & forbidden) == 0;
}

// A name inside the opened folder, as a path through its descriptor: whoever
// renames the folder's parent entries cannot point SQLite elsewhere.
std::string InFolder(int folder, const char* name)
{
    return "/proc/self/fd/" + std::to_string(folder) + "/" + name;
}

// SQLite's unix file system with paths taken as they are given: its own
// resolution would turn /proc/self/fd/N back into the folder's name. Its
// opens note why they failed.
int PathAsGiven(sqlite3_vfs*, const char* path, int size, char* out)
{
    const std::size_t n = std::strlen(path);
    if (path[0] != '/' || n >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
    std::memcpy(out, path, n + 1);
    return SQLITE_OK;
}

int (*g_unixOpen)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) = nullptr;

int OpenNotingError(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags)
{
    int rc = g_unixOpen(vfs, name, file, flags, outFlags);
    t_openError = rc == SQLITE_OK ? 0 : errno;
    // A file SQLite cannot make (its journal) it tries once more read-only,
    // which only tells that the file is not there: the system says why it
    // cannot be made (a full disk), or makes it now for SQLite to open. The
    // writer holds the database's reserved lock, so nobody else makes it.
    if (rc != SQLITE_OK && (flags & SQLITE_OPEN_CREATE) && t_openError == ENOENT && name) {
        const int fd = sys::Open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        t_openError = fd < 0 ? errno : 0;
        if (fd >= 0) {
            sys::Close(fd);
            rc = g_unixOpen(vfs, name, file, flags, outFlags);
            if (rc != SQLITE_OK) t_openError = errno;
        }
    }
    return rc;
}

const char* PinnedVfs()
{
    static const char* const name = []() -> const char* {
        static sqlite3_vfs vfs;
        const sqlite3_vfs* unix = sqlite3_vfs_find("unix");
        if (!unix) return nullptr;
        vfs = *unix;
        vfs.zName = "molvane-secrets";
        vfs.xFullPathname = PathAsGiven;
        g_unixOpen = unix->xOpen;
        vfs.xOpen = OpenNotingError;
        vfs.pNext = nullptr;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = sys::Write(fd, p, n);
        if (w < 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A new file of the caller's alone in the folder, written whole before it
// is published under its name. Until then it has no name, so that whatever
// fails, or a process that dies, leaves nothing behind; where the file system
// has no unnamed files, a temporary name stands in and is removed again. The
// mode is set on the descriptor, whatever the umask. link() refuses to
// replace, so when two processes create the same file at once the first one
// wins and both go on with the same file.
NTSTATUS PublishNew(int folder, const char* name, const unsigned char* bytes, std::size_t size)
{
    UniqueFd fd(sys::Openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    std::string temp;
    if (fd.get() < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return StatusFromErrno(errno);
        std::string path = InFolder(folder, name) + ".XXXXXX";
        fd.Reset(sys::Mkostemp(path.data(), O_CLOEXEC));
        if (fd.get() < 0) return StatusFromErrno(errno);
        temp = path.substr(path.find_last_of('/') + 1);
    }
    int rc = sys::Fchmod(fd.get(), 0600);
    if (rc == 0 && !WriteAll(fd.get(), bytes, size)) rc = -1;
    if (rc == 0) rc = sys::Fsync(fd.get());
    if (rc == 0) {
        rc = temp.empty() ? sys::Linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(), folder,
                                        name, AT_SYMLINK_FOLLOW)
                          : sys::Linkat(folder, temp.c_str(), folder, name, 0);
        if (rc != 0 && errno == EEXIST) rc = 0;
    }
    const int error = errno;
    if (!temp.empty()) sys::Unlinkat(folder, temp.c_str(), 0);
    if (rc != 0) return StatusFromErrno(error);
    sys::Fsync(folder);
    return STATUS_SUCCESS;
}

// The folder, made when `create` asks for it; `out` stays empty when it is
// not there. A symbolic link or a file in its place is refused.
NTSTATUS OpenFolder(int root, bool create, UniqueFd& out)
{
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    bool made = false;
    int fd = sys::Openat(root, kFolderName, kFlags);
    if (fd < 0 && errno == ENOENT) {
        if (!create) return STATUS_SUCCESS;
        if (sys::Mkdirat(root, kFolderName, 0700) == 0)
            made = true;
        else if (errno != EEXIST)
            return StatusFromErrno(errno);
        fd = sys::Openat(root, kFolderName, kFlags);
    }
    if (fd < 0) return errno == ENOTDIR ? STATUS_ACCESS_DENIED : StatusFromErrno(errno);
    UniqueFd folder(fd);
    struct stat st {};
    if (sys::Fstat(folder.get(), &st) != 0) return StatusFromErrno(errno);
    // The umask may have taken bits away from the folder just made.
    if (made && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
        if (sys::Fchmod(folder.get(), 0700) != 0) return StatusFromErrno(errno);
        st.st_mode = S_IFDIR | 0700;
    }
    if (!Trusted(st, S_IFDIR, kFolderForbidden)) return STATUS_ACCESS_DENIED;
    out.Reset(folder.Release());
    return STATUS_SUCCESS;
}

NTSTATUS CreateKey(int folder)
{
    SecretBytes key(kKeySize);
    Lib().randombytes_buf(key.data(), key.size());
    return PublishNew(folder, kKeyName, key.data(), key.size());
}

// Reads the key; `present` stays false when there is none. Opened without
// blocking, so that a FIFO or a device in its place is refused, not waited on.
NTSTATUS ReadKey(int folder, std::array<unsigned char, 32>& key, bool& present)
{
    present = false;
    UniqueFd fd(sys::Openat(folder, kKeyName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);

    struct stat st {};
    if (sys::Fstat(fd.get(), &st) != 0) return StatusFromErrno(errno);
    if (!Trusted(st, S_IFREG, kKeyForbidden)) return STATUS_ACCESS_DENIED;
    if (st.st_size != static_cast<off_t>(kKeySize)) return STATUS_INTERNAL_DB_CORRUPTION;
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t r = sys::Read(fd.get(), key.data() + got, kKeySize - got);
        if (r < 0) return StatusFromErrno(errno);
        if (r == 0) return STATUS_INTERNAL_DB_CORRUPTION;
        got += static_cast<std::size_t>(r);
    }
    present = true;
    return STATUS_SUCCESS;
}

// Makes the key and reads it back: when two writers make it at once, both
// go on with the one that was published first.
NTSTATUS MakeKey(int folder, std::array<unsigned char, 32>& key)
{
    NTSTATUS status = CreateKey(folder);
    bool present = false;
    if (NT_SUCCESS(status)) status = ReadKey(folder, key, present);
    if (NT_SUCCESS(status) && !present) status = kKeyGone;
    return status;
}

// Looks at the database without opening it for reading: closing such a
// descriptor would drop the locks that SQLite holds on the file in this
// process. SQLite then opens the same name, which in a folder that only the
// caller or root may write nobody else can point elsewhere meanwhile.
// `present` stays false when there is none.
NTSTATUS CheckDatabase(int folder, bool& present)
{
    present = false;
    UniqueFd fd(sys::Openat(folder, kDatabaseName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);
    struct stat st {};
    if (sys::Fstat(fd.get(), &st) != 0) return StatusFromErrno(errno);
    if (!Trusted(st, S_IFREG, kDatabaseForbidden)) return STATUS_ACCESS_DENIED;
    present = true;
    return STATUS_SUCCESS;
}

// Builds the database in memory and publishes it whole, so that nobody ever
// opens a store file without its table. The rollback journal that writers
// make beside it takes the database's mode.
NTSTATUS CreateDatabase(int folder)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    const core::ConnectionPtr db(raw);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr);
    sqlite3_int64 size = 0;
    unsigned char* image = rc == SQLITE_OK ? sqlite3_serialize(db.get(), "main", &size, 0) : nullptr;
    NTSTATUS status = rc != SQLITE_OK ? StatusFromSqlite(db.get(), rc) : image ? STATUS_SUCCESS : STATUS_NO_MEMORY;
    if (NT_SUCCESS(status)) status = PublishNew(folder, kDatabaseName, image, static_cast<std::size_t>(size));
    sqlite3_free(image);
    return status;
}

}  // namespace

SecretBytes::~SecretBytes()
{
    if (!m_bytes.empty()) explicit_bzero(m_bytes.data(), m_bytes.size());
}

NTSTATUS Store::Open(bool forWrite, std::unique_ptr<Store>& out)
{
    if (!LoadSodium() || !PinnedVfs()) return STATUS_INTERNAL_ERROR;
    std::unique_ptr<Store> store(new Store());
    const NTSTATUS status = store->Attach(forWrite);
    if (!NT_SUCCESS(status)) return status;
    out = std::move(store);
    return STATUS_SUCCESS;
}

NTSTATUS Store::Attach(bool create)
{
    // Only a writer makes the state root: a reader of a missing one finds nothing.
    const std::string rootPath = create ? core::PlatformRoot() : core::PlatformRootPath();
    UniqueFd root(core::OpenWalked(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return !create && errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);
    UniqueFd folder;
    NTSTATUS status = OpenFolder(root.get(), create, folder);
    if (!NT_SUCCESS(status) || folder.get() < 0) return status;

    // Both are looked at before anything is made, so that nothing is added
    // to a store that is refused.
    bool haveKey = false, haveDatabase = false;
    status = ReadKey(folder.get(), m_key, haveKey);
    if (NT_SUCCESS(status)) status = CheckDatabase(folder.get(), haveDatabase);
    if (!NT_SUCCESS(status)) return status;
    if (!haveDatabase && !create) return STATUS_SUCCESS;

    if (!haveDatabase) {
        if (!haveKey) status = MakeKey(folder.get(), m_key);
        if (NT_SUCCESS(status)) status = CreateDatabase(folder.get());
        if (!NT_SUCCESS(status)) return status;
        haveKey = true;
    }
    status = OpenDatabase(folder.get(), create);
    if (NT_SUCCESS(status) && !haveKey) {
        // Entries without their key can never be opened again, and a new
        // key would only hide that. Without entries there is nothing to lose.
        bool any = false;
        status = HoldsEntries(any);
        if (NT_SUCCESS(status) && any) {
            status = kKeyGone;
        } else if (NT_SUCCESS(status) && create) {
            status = MakeKey(folder.get(), m_key);
        } else if (NT_SUCCESS(status)) {
            m_database.reset();  // a reader of an empty store: nothing to read
            return STATUS_SUCCESS;
        }
    }
    if (!NT_SUCCESS(status)) {
        m_database.reset();
        return status;
    }
    m_database->folder.Reset(folder.Release());
    return STATUS_SUCCESS;
}

NTSTATUS Store::OpenDatabase(int folder, bool forWrite)
{
    // Writing needs the folder too: the rollback journal is made beside the
    // database.
    const bool folderWritable = sys::Faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) == 0;
    if (forWrite && !folderWritable) return StatusFromErrno(errno);

    // A reader who may write opens for writing too: a journal left by a writer
    // that died in the middle of a change is then rolled back, where a
    // read-only connection would refuse to read at all.
    const bool canWrite =
        forWrite || (folderWritable && sys::Faccessat(folder, kDatabaseName, W_OK, AT_EACCESS) == 0);
    const int flags = (canWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    // SQLite opens the file read-only when it cannot open it for writing,
    // whatever the reason. Only the file's mode refuses a writer; a reason
    // that passes (no descriptor free for a moment) gets one more open.
    for (int opens = 1;; ++opens) {
        auto database = std::make_unique<Database>();
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(InFolder(folder, kDatabaseName).c_str(), &db, flags, PinnedVfs());
        database->connection.reset(db);
        if (rc != SQLITE_OK) return StatusFromSqlite(db, rc);
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);

        // Preparing reads the schema, so an unreadable or foreign file is
        // refused here, at open, and not at the first use.
        const struct {
            const char* sql;
            core::StatementPtr* stmt;
        } statements[] = {
            {"INSERT INTO entries(name, nonce, value) VALUES(?1, ?2, ?3)"
             " ON CONFLICT(name) DO UPDATE SET nonce = excluded.nonce, value = excluded.value",
             &database->put},
            {"SELECT nonce, value FROM entries WHERE name = ?1", &database->get},
            {"DELETE FROM entries WHERE name = ?1", &database->remove},
        };
        for (const auto& s : statements) {
            sqlite3_stmt* stmt = nullptr;
            const int prepared = sqlite3_prepare_v3(db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            s.stmt->reset(stmt);
            if (prepared != SQLITE_OK) return StatusFromSqlite(db, prepared);
        }

        if (!forWrite || sqlite3_db_readonly(db, "main") == 0) {
            m_database = std::move(database);
            return STATUS_SUCCESS;
        }
        if (sys::Faccessat(folder, kDatabaseName, W_OK, AT_EACCESS) != 0) return StatusFromErrno(errno);
        if (opens == 2) return STATUS_IO_DEVICE_ERROR;
    }
}

NTSTATUS Store::HoldsEntries(bool& any)
{
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(Connection(), "SELECT 1 FROM entries LIMIT 1", -1, &raw, nullptr);
    const core::StatementPtr stmt(raw);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
    any = rc == SQLITE_ROW;
    return StatusFromSqlite(Connection(), rc);
}

Store::~Store()
{
    explicit_bzero(m_key.data(), m_key.size());
}

NTSTATUS Store::Put(const unsigned char* name, std::size_t nameSize, const unsigned char* value,
                    std::size_t valueSize)
{
    unsigned char nonce[kNonceSize];
    Lib().randombytes_buf(nonce, sizeof nonce);
    std::vector<unsigned char> sealed(valueSize + kTagSize);
    unsigned long long sealedSize = 0;
    if (Lib().seal(sealed.data(), &sealedSize, value, valueSize, name, nameSize, nullptr, nonce, m_key.data()) != 0)
        return STATUS_INTERNAL_ERROR;

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_database) return STATUS_INTERNAL_ERROR;
    const int rc = core::StatementUse(m_database->put.get())
                       .BindBlob(1, name, nameSize)
                       .BindBlob(2, nonce, sizeof nonce)
                       .BindBlob(3, sealed.data(), sealedSize)
                       .Step();
    if (rc != SQLITE_DONE) return StatusFromSqlite(Connection(), rc);
    return STATUS_SUCCESS;
}

NTSTATUS Store::Remove(const unsigned char* name, std::size_t nameSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_database) return STATUS_INTERNAL_ERROR;
    const int rc = core::StatementUse(m_database->remove.get()).BindBlob(1, name, nameSize).Step();
    if (rc != SQLITE_DONE) return StatusFromSqlite(Connection(), rc);
    return sqlite3_changes(Connection()) == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

NTSTATUS Store::Get(const unsigned char* name, std::size_t nameSize, SecretBytes& value)
{
    std::vector<unsigned char> nonce;
    std::vector<unsigned char> sealed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A reader that found no store looks again: a writer may have made
        // one since.
        if (!m_database) {
            const NTSTATUS status = Attach(false);
            // Here "not found" would say that nothing is stored: entries
            // are, but they no longer open.
            if (status == kKeyGone) return STATUS_INTERNAL_DB_CORRUPTION;
            if (!NT_SUCCESS(status)) return status;
            if (!m_database) return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        core::StatementUse use(m_database->get.get());
        const int rc = use.BindBlob(1, name, nameSize).Step();
        if (rc == SQLITE_DONE) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (rc != SQLITE_ROW) return StatusFromSqlite(Connection(), rc);
        nonce = use.Blob(0);
        sealed = use.Blob(1);
    }
    if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return STATUS_INTERNAL_DB_CORRUPTION;

    SecretBytes plain(sealed.size() - kTagSize);
    unsigned long long plainSize = 0;
    if (Lib().open(plain.data(), &plainSize, nullptr, sealed.data(), sealed.size(), name, nameSize, nonce.data(),
                   m_key.data()) != 0)
        return STATUS_INTERNAL_DB_CORRUPTION;
    value.swap(plain);
    return STATUS_SUCCESS;
}

NTSTATUS Store::Names(const unsigned char* prefix, std::size_t prefixSize,
                      std::vector<std::vector<unsigned char>>& names)
{
    names.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_database) {
        const NTSTATUS status = Attach(false);
        if (status == kKeyGone) return STATUS_INTERNAL_DB_CORRUPTION;
        if (!NT_SUCCESS(status)) return status;
        if (!m_database) return STATUS_SUCCESS;  // nothing stored yet
    }
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(Connection(), "SELECT name FROM entries ORDER BY name", -1, &raw, nullptr);
    const core::StatementPtr stmt(raw);
    if (rc != SQLITE_OK) return StatusFromSqlite(Connection(), rc);
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt.get(), 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0));
        if (size >= prefixSize && (prefixSize == 0 || std::memcmp(bytes, prefix, prefixSize) == 0))
            names.emplace_back(bytes, bytes + size);
    }
    if (rc != SQLITE_DONE) return StatusFromSqlite(Connection(), rc);
    return STATUS_SUCCESS;
}

}  // namespace molvane::secrets
