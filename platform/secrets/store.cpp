#include "secrets/store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/root.h"

namespace mvp::secrets {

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

NTSTATUS StatusFromErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return STATUS_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
        return STATUS_OBJECT_PATH_NOT_FOUND;
    case ENOSPC:
    case EDQUOT:
        return STATUS_DISK_FULL;
    case ENOMEM:
        return STATUS_NO_MEMORY;
    case EMFILE:
    case ENFILE:
        return STATUS_TOO_MANY_OPENED_FILES;
    case EIO:
        return STATUS_IO_DEVICE_ERROR;
    default:
        return STATUS_INTERNAL_ERROR;
    }
}

NTSTATUS StatusFromSqlite(sqlite3* db, int rc)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return STATUS_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return STATUS_DEVICE_BUSY;
    case SQLITE_NOMEM:
        return STATUS_NO_MEMORY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return STATUS_ACCESS_DENIED;
    case SQLITE_FULL:
        return STATUS_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR:  // a schema that is not ours
        return STATUS_INTERNAL_DB_CORRUPTION;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: {
        const int error = db ? sqlite3_system_errno(db) : 0;
        if (error != 0) return StatusFromErrno(error);
        return (rc & 0xFF) == SQLITE_IOERR ? STATUS_IO_DEVICE_ERROR : STATUS_OBJECT_PATH_NOT_FOUND;
    }
    default:
        return STATUS_INTERNAL_ERROR;
    }
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool WriteAll(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void SyncDirectory(const std::string& dir)
{
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// Puts a fully written temporary file in place under its final name. link()
// refuses to replace, so when two processes create the same file at once the
// first one wins and both go on with the same file.
NTSTATUS Publish(const std::string& temp, const std::string& path)
{
    const int rc = ::link(temp.c_str(), path.c_str());
    const int error = errno;
    ::unlink(temp.c_str());
    if (rc != 0 && error != EEXIST) return StatusFromErrno(error);
    return STATUS_SUCCESS;
}

NTSTATUS EnsureDirectory(const std::string& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? STATUS_SUCCESS : STATUS_INTERNAL_DB_CORRUPTION;
    }
    if (errno != ENOENT) return StatusFromErrno(errno);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return StatusFromErrno(errno);
    return STATUS_SUCCESS;
}

NTSTATUS CreateKey(const std::string& dir, const std::string& path)
{
    std::string temp = dir + "/host.key.XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) return StatusFromErrno(errno);
    SecretBytes key(kKeySize);
    randombytes_buf(key.data(), key.size());
    if (!WriteAll(fd.get(), key.data(), key.size()) || ::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return StatusFromErrno(error);
    }
    const NTSTATUS status = Publish(temp, path);
    if (NT_SUCCESS(status)) SyncDirectory(dir);
    return status;
}

NTSTATUS LoadKey(const std::string& dir, std::array<unsigned char, 32>& key)
{
    const std::string path = dir + "/host.key";
    int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        const NTSTATUS status = CreateKey(dir, path);
        if (!NT_SUCCESS(status)) return status;
        raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (raw < 0) return StatusFromErrno(errno);
    Fd fd(raw);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return StatusFromErrno(errno);
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kKeySize))
        return STATUS_INTERNAL_DB_CORRUPTION;
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t r = ::read(fd.get(), key.data() + got, kKeySize - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return StatusFromErrno(errno);
        if (r == 0) return STATUS_INTERNAL_DB_CORRUPTION;
        got += static_cast<std::size_t>(r);
    }
    return STATUS_SUCCESS;
}

// Builds the database under a temporary name and publishes it whole, so that
// nobody ever opens a store file without its table.
NTSTATUS CreateDatabase(const std::string& dir, const std::string& path)
{
    std::string temp = dir + "/secrets.db.XXXXXX";
    {
        Fd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600; the journal takes the same
        if (fd.get() < 0) return StatusFromErrno(errno);
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(temp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    const NTSTATUS status = StatusFromSqlite(db, rc);
    sqlite3_close_v2(db);
    if (!NT_SUCCESS(status)) {
        ::unlink(temp.c_str());
        return status;
    }
    const NTSTATUS published = Publish(temp, path);
    if (NT_SUCCESS(published)) SyncDirectory(dir);
    return published;
}

class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~Statement()
    {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_;
};

int BindBlob(sqlite3_stmt* stmt, int index, const unsigned char* p, std::size_t n)
{
    // A zero-length blob must still be a blob, not NULL.
    static const unsigned char kEmpty = 0;
    return sqlite3_bind_blob64(stmt, index, n ? p : &kEmpty, n, SQLITE_STATIC);
}

}  // namespace

SecretBytes::~SecretBytes()
{
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
}

NTSTATUS Store::Open(bool forWrite, std::unique_ptr<Store>& out)
{
    if (sodium_init() < 0) return STATUS_INTERNAL_ERROR;

    const std::string dir = mvp::PlatformRoot() + "/secrets";
    NTSTATUS status = EnsureDirectory(dir);
    if (!NT_SUCCESS(status)) return status;

    std::unique_ptr<Store> store(new Store());
    status = LoadKey(dir, store->key_);
    if (!NT_SUCCESS(status)) return status;

    const std::string path = dir + "/secrets.db";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return StatusFromErrno(errno);
        status = CreateDatabase(dir, path);
        if (!NT_SUCCESS(status)) return status;
    }

    // Writing needs the folder too: the rollback journal is made beside the
    // database.
    if (forWrite && ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return StatusFromErrno(errno);

    // A reader who may write opens for writing too: a journal left by a writer
    // that died in the middle of a change is then rolled back, where a
    // read-only connection would refuse to read at all.
    const bool canWrite = forWrite || (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                                       ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0);
    const int flags = (canWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr);
    if (rc != SQLITE_OK) return StatusFromSqlite(store->db_, rc);
    sqlite3_extended_result_codes(store->db_, 1);
    sqlite3_busy_timeout(store->db_, kBusyTimeoutMs);

    // Preparing reads the schema, so an unreadable or foreign file is refused
    // here, at open, and not at the first use.
    status = store->Prepare();
    if (!NT_SUCCESS(status)) return status;

    // SQLite falls back to read-only when the file is not writable.
    if (forWrite && sqlite3_db_readonly(store->db_, "main") != 0) return STATUS_ACCESS_DENIED;

    out = std::move(store);
    return STATUS_SUCCESS;
}

NTSTATUS Store::Prepare()
{
    const struct {
        const char* sql;
        sqlite3_stmt** stmt;
    } statements[] = {
        {"INSERT INTO entries(name, nonce, value) VALUES(?1, ?2, ?3)"
         " ON CONFLICT(name) DO UPDATE SET nonce = excluded.nonce, value = excluded.value",
         &put_},
        {"SELECT nonce, value FROM entries WHERE name = ?1", &get_},
        {"DELETE FROM entries WHERE name = ?1", &remove_},
    };
    for (const auto& s : statements) {
        const int rc = sqlite3_prepare_v3(db_, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr);
        if (rc != SQLITE_OK) return StatusFromSqlite(db_, rc);
    }
    return STATUS_SUCCESS;
}

Store::~Store()
{
    sqlite3_finalize(put_);
    sqlite3_finalize(get_);
    sqlite3_finalize(remove_);
    sqlite3_close_v2(db_);
    sodium_memzero(key_.data(), key_.size());
}

NTSTATUS Store::Put(const unsigned char* name, std::size_t nameSize, const unsigned char* value,
                    std::size_t valueSize)
{
    unsigned char nonce[kNonceSize];
    randombytes_buf(nonce, sizeof nonce);
    std::vector<unsigned char> sealed(valueSize + kTagSize);
    unsigned long long sealedSize = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedSize, value, valueSize,
                                                   name, nameSize, nullptr, nonce,
                                                   key_.data()) != 0)
        return STATUS_INTERNAL_ERROR;

    std::lock_guard<std::mutex> lock(mutex_);
    Statement stmt(put_);
    int rc = BindBlob(put_, 1, name, nameSize);
    if (rc == SQLITE_OK) rc = BindBlob(put_, 2, nonce, sizeof nonce);
    if (rc == SQLITE_OK) rc = BindBlob(put_, 3, sealed.data(), sealedSize);
    if (rc == SQLITE_OK) rc = sqlite3_step(put_);
    if (rc != SQLITE_DONE) return StatusFromSqlite(db_, rc);
    return STATUS_SUCCESS;
}

NTSTATUS Store::Remove(const unsigned char* name, std::size_t nameSize)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Statement stmt(remove_);
    int rc = BindBlob(remove_, 1, name, nameSize);
    if (rc == SQLITE_OK) rc = sqlite3_step(remove_);
    if (rc != SQLITE_DONE) return StatusFromSqlite(db_, rc);
    return sqlite3_changes(db_) == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_SUCCESS;
}

NTSTATUS Store::Get(const unsigned char* name, std::size_t nameSize, SecretBytes& value)
{
    std::vector<unsigned char> nonce;
    std::vector<unsigned char> sealed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Statement stmt(get_);
        int rc = BindBlob(get_, 1, name, nameSize);
        if (rc == SQLITE_OK) rc = sqlite3_step(get_);
        if (rc == SQLITE_DONE) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (rc != SQLITE_ROW) return StatusFromSqlite(db_, rc);
        const auto* n = static_cast<const unsigned char*>(sqlite3_column_blob(get_, 0));
        nonce.assign(n, n + sqlite3_column_bytes(get_, 0));
        const auto* v = static_cast<const unsigned char*>(sqlite3_column_blob(get_, 1));
        sealed.assign(v, v + sqlite3_column_bytes(get_, 1));
    }
    if (nonce.size() != kNonceSize || sealed.size() < kTagSize) return STATUS_INTERNAL_DB_CORRUPTION;

    SecretBytes plain(sealed.size() - kTagSize);
    unsigned long long plainSize = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plainSize, nullptr,
                                                   sealed.data(), sealed.size(), name, nameSize,
                                                   nonce.data(), key_.data()) != 0)
        return STATUS_INTERNAL_DB_CORRUPTION;
    value.swap(plain);
    return STATUS_SUCCESS;
}

}  // namespace mvp::secrets
