// HKEY_CLASSES_ROOT in an SQLite database, <platform root>/registry.db.
//
// Table keys holds the tree (the root is row 1), table vals the values of
// each key. Every call is one statement or one IMMEDIATE transaction, so a
// change is atomic and several processes may use the hive at once; a busy
// database is waited for. Rollback journal (not WAL): a reader needs no write
// access, so a hive that a caller may only read can still be read by it.
#include "platform/registry.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "com/text.h"
#include "core/guarded.h"
#include "core/root.h"
#include "core/utf.h"

struct RegistryDb {
    std::string path;
    sqlite3* conn = nullptr;
    // One operation (or transaction) at a time on the connection; recursive so
    // that the calls inside a batch (MvRegistryBeginBatch) take it again.
    std::recursive_mutex lock;
    ~RegistryDb()
    {
        if (conn) sqlite3_close(conn);
    }
};

struct HKEY__ {
    std::shared_ptr<RegistryDb> db;
    sqlite3_int64 id;
};


using mvp::GuardedStatus;

namespace {

constexpr sqlite3_int64 kRootId = 1;
constexpr int kBusyTimeoutMs = 10000;

std::mutex g_lock;                         // guards the two below
std::shared_ptr<RegistryDb> g_current;     // the hive of the current root
std::unordered_set<HKEY__*> g_handles;     // open handles, to reject stale ones
thread_local std::shared_ptr<RegistryDb> t_batch;  // the hive whose batch this thread holds

LSTATUS FromSqlite(int rc, LSTATUS otherwise = ERROR_CANTWRITE)
{
    switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
        return ERROR_ACCESS_DENIED;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_BUSY;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_REGISTRY_CORRUPT;
    default:
        return otherwise;
    }
}

// A prepared statement that finalises itself.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Stmt() { sqlite3_finalize(m_stmt); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return m_rc == SQLITE_OK; }
    int rc() const { return m_rc; }
    Stmt& Bind(int i, sqlite3_int64 v)
    {
        if (ok()) m_rc = sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    Stmt& Bind(int i, const std::string& text)
    {
        if (ok()) m_rc = sqlite3_bind_text(m_stmt, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const void* data, int size)
    {
        if (ok()) m_rc = sqlite3_bind_blob(m_stmt, i, size ? data : "", size, SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step()
    {
        if (!ok()) return m_rc;
        return sqlite3_step(m_stmt);
    }
    sqlite3_int64 Int(int col) { return sqlite3_column_int64(m_stmt, col); }
    std::string Text(int col)
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
    }
    std::vector<BYTE> Blob(int col)
    {
        const auto* p = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, col));
        const int n = sqlite3_column_bytes(m_stmt, col);
        return p ? std::vector<BYTE>(p, p + n) : std::vector<BYTE>();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    int m_rc;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// Creates the tables and the root unless they are there. Only writes when
// something is missing, so a hive that may only be read opens fine.
int EnsureSchema(sqlite3* db)
{
    {
        Stmt q(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='vals'");
        const int rc = q.Step();
        if (rc == SQLITE_ROW) return SQLITE_OK;
        if (rc != SQLITE_DONE) return rc;
    }
    int rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return rc;
    rc = Exec(db,
              "CREATE TABLE IF NOT EXISTS keys("
              " id INTEGER PRIMARY KEY AUTOINCREMENT,"
              " parent INTEGER,"
              " name TEXT NOT NULL COLLATE NOCASE,"
              " UNIQUE(parent, name));"
              "INSERT OR IGNORE INTO keys(id, parent, name) VALUES(1, NULL, 'HKEY_CLASSES_ROOT');"
              "CREATE TABLE IF NOT EXISTS vals("
              " key INTEGER NOT NULL,"
              " name TEXT NOT NULL COLLATE NOCASE,"
              " type INTEGER NOT NULL,"
              " data BLOB NOT NULL,"
              " UNIQUE(key, name));");
    if (rc != SQLITE_OK) {
        Exec(db, "ROLLBACK");
        return rc;
    }
    return Exec(db, "COMMIT");
}

// The hive of the current platform root, opened once per root.
LSTATUS CurrentDb(std::shared_ptr<RegistryDb>* out)
{
    const std::string path = mvp::PlatformRoot() + "/registry.db";
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_current && g_current->path == path) {
        *out = g_current;
        return ERROR_SUCCESS;
    }
    auto db = std::make_shared<RegistryDb>();
    db->path = path;
    int rc = sqlite3_open_v2(path.c_str(), &db->conn,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_CANTOPEN);
    sqlite3_busy_timeout(db->conn, kBusyTimeoutMs);
    rc = EnsureSchema(db->conn);
    if (rc != SQLITE_OK) return FromSqlite(rc, ERROR_CANTOPEN);
    g_current = db;
    *out = db;
    return ERROR_SUCCESS;
}

bool IsPredefined(HKEY h) { return h == HKEY_CLASSES_ROOT; }

// Resolves a handle to its hive and key id.
LSTATUS Resolve(HKEY h, std::shared_ptr<RegistryDb>* db, sqlite3_int64* id)
{
    if (IsPredefined(h)) {
        *id = kRootId;
        return CurrentDb(db);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    if (!h || !g_handles.count(h)) return ERROR_INVALID_HANDLE;
    *db = h->db;
    *id = h->id;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const std::shared_ptr<RegistryDb>& db, sqlite3_int64 id)
{
    auto* h = new (std::nothrow) HKEY__{db, id};
    if (!h) return nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    try {
        g_handles.insert(h);
    } catch (...) {
        delete h;
        return nullptr;
    }
    return h;
}

// Splits a subkey path into names; empty components and names past the
// limit are invalid. A null or empty path is no components.
bool SplitPath(LPCWSTR sub, std::vector<std::string>* names)
{
    const auto view = mvp::com::View(sub);
    std::size_t start = 0;
    if (view.empty()) return true;
    while (true) {
        const auto end = view.find(u'\\', start);
        const auto part = view.substr(start, end == std::u16string_view::npos ? view.npos : end - start);
        if (part.empty() || part.size() > MV_REG_MAX_KEY_NAME) return false;
        auto utf8 = mvp::Utf8FromUtf16Strict(part);
        if (!utf8) return false;
        names->push_back(std::move(*utf8));
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

bool ValueName(LPCWSTR name, std::string* out)
{
    const auto view = mvp::com::View(name);
    if (view.size() > MV_REG_MAX_VALUE_NAME) return false;
    auto utf8 = mvp::Utf8FromUtf16Strict(view);
    if (!utf8) return false;
    *out = std::move(*utf8);
    return true;
}

// Why a key path or value name was refused: one that is not valid UTF-16 has
// a code of its own.
LSTATUS BadName(LPCWSTR name)
{
    return mvp::IsValidUtf16(mvp::com::View(name)) ? ERROR_INVALID_PARAMETER : ERROR_NO_UNICODE_TRANSLATION;
}

// 1 when the key exists, 0 when not, or a negative SQLite code.
int KeyExists(sqlite3* db, sqlite3_int64 id)
{
    Stmt q(db, "SELECT 1 FROM keys WHERE id = ?1");
    q.Bind(1, id);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    return -rc;
}

// ERROR_SUCCESS while the key still stands; ERROR_KEY_DELETED once it is gone.
LSTATUS CheckKeyStands(sqlite3* db, sqlite3_int64 id)
{
    const int exists = KeyExists(db, id);
    if (exists < 0) return FromSqlite(-exists, ERROR_CANTREAD);
    return exists == 0 ? ERROR_KEY_DELETED : ERROR_SUCCESS;
}

// The child's id, 0 when there is none, or a negative SQLite code.
sqlite3_int64 FindChild(sqlite3* db, sqlite3_int64 parent, const std::string& name)
{
    Stmt q(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    q.Bind(1, parent).Bind(2, name);
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return q.Int(0);
    if (rc == SQLITE_DONE) return 0;
    return -rc;
}

// Walks names below `base`: the key's id, 0 if a component is missing, or a
// negative SQLite code.
sqlite3_int64 Walk(sqlite3* db, sqlite3_int64 base, const std::vector<std::string>& names)
{
    const int exists = KeyExists(db, base);
    if (exists <= 0) return exists < 0 ? exists : -1;
    sqlite3_int64 id = base;
    for (const auto& n : names) {
        id = FindChild(db, id, n);
        if (id <= 0) return id;
    }
    return id;
}

// Runs `body` inside an IMMEDIATE transaction; commits when it succeeds.
// A body that throws fails like any other, so no transaction stays open.
// Inside a batch (a transaction is already open: only the thread that holds
// the batch gets here then) the call is a savepoint of the batch instead.
template <class F>
LSTATUS InWriteTransaction(sqlite3* db, F body)
{
    if (!sqlite3_get_autocommit(db)) {
        int rc = Exec(db, "SAVEPOINT mv_call");
        if (rc != SQLITE_OK) return FromSqlite(rc);
        const LSTATUS st = GuardedStatus(body);
        if (st != ERROR_SUCCESS) Exec(db, "ROLLBACK TO mv_call");
        rc = Exec(db, "RELEASE mv_call");
        if (st != ERROR_SUCCESS) return st;
        return rc == SQLITE_OK ? ERROR_SUCCESS : FromSqlite(rc);
    }
    int rc = Exec(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK) return FromSqlite(rc);
    const LSTATUS st = GuardedStatus(body);
    if (st != ERROR_SUCCESS) {
        Exec(db, "ROLLBACK");
        return st;
    }
    rc = Exec(db, "COMMIT");
    if (rc != SQLITE_OK) {
        Exec(db, "ROLLBACK");
        return FromSqlite(rc);
    }
    return ERROR_SUCCESS;
}

// Deletes the key's descendants and their values; with `self`, the key too.
LSTATUS DeleteBelow(sqlite3* db, sqlite3_int64 id, bool self)
{
    static constexpr const char* kTree =
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) ";
    {
        // The values of every key of the tree, the key's own included (when
        // the key stays, its values are cleared with its subkeys).
        Stmt q(db, (std::string(kTree) + "DELETE FROM vals WHERE key IN (SELECT id FROM t)").c_str());
        q.Bind(1, id);
        const int rc = q.Step();
        if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    Stmt q(db, (std::string(kTree) + "DELETE FROM keys WHERE id IN (SELECT id FROM t) AND (?2 OR id <> ?1)").c_str());
    q.Bind(1, id).Bind(2, static_cast<sqlite3_int64>(self ? 1 : 0));
    const int rc = q.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// Walks `names` below `base` to the key they name.
LSTATUS WalkTo(sqlite3* db, sqlite3_int64 base, const std::vector<std::string>& names, sqlite3_int64* id)
{
    *id = Walk(db, base, names);
    if (*id == -1) return ERROR_KEY_DELETED;
    if (*id < 0) return FromSqlite(static_cast<int>(-*id), ERROR_CANTREAD);
    if (*id == 0) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// Steps a query that looks for one row: ERROR_SUCCESS with the row at hand,
// `none` when there is no such row.
LSTATUS OneRow(Stmt& q, LSTATUS none)
{
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc == SQLITE_DONE) return none;
    return FromSqlite(rc, ERROR_CANTREAD);
}

// Runs `body(db, id)` for the hive and key behind a handle, with the hive's
// lock held.
template <class F>
LSTATUS WithKey(HKEY hKey, F body)
{
    std::shared_ptr<RegistryDb> db;
    sqlite3_int64 id = 0;
    const LSTATUS st = Resolve(hKey, &db, &id);
    if (st != ERROR_SUCCESS) return st;
    std::lock_guard<std::recursive_mutex> guard(db->lock);
    return body(db, id);
}

// Runs `body(conn, id)` once the key behind the handle is known to still stand.
template <class F>
LSTATUS ReadKey(HKEY hKey, F body)
{
    return WithKey(hKey, [&](const std::shared_ptr<RegistryDb>& db, sqlite3_int64 id) -> LSTATUS {
        if (const LSTATUS gone = CheckKeyStands(db->conn, id); gone != ERROR_SUCCESS) return gone;
        return body(db->conn, id);
    });
}

// As ReadKey, the check and `body` in one write transaction.
template <class F>
LSTATUS WriteKey(HKEY hKey, F body)
{
    return WithKey(hKey, [&](const std::shared_ptr<RegistryDb>& db, sqlite3_int64 id) {
        return InWriteTransaction(db->conn, [&]() -> LSTATUS {
            if (const LSTATUS gone = CheckKeyStands(db->conn, id); gone != ERROR_SUCCESS) return gone;
            return body(db->conn, id);
        });
    });
}

}  // namespace

MVAPI LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM, const void*,
                              PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!phkResult) return ERROR_INVALID_PARAMETER;
        *phkResult = nullptr;
        std::vector<std::string> names;
        if (!SplitPath(lpSubKey, &names)) return BadName(lpSubKey);
        return WithKey(hKey, [&](const std::shared_ptr<RegistryDb>& db, sqlite3_int64 base) -> LSTATUS {
            sqlite3_int64 id = base;
            DWORD disposition = REG_OPENED_EXISTING_KEY;
            const LSTATUS st = InWriteTransaction(db->conn, [&]() -> LSTATUS {
                if (const LSTATUS gone = CheckKeyStands(db->conn, base); gone != ERROR_SUCCESS) return gone;
                for (const auto& n : names) {
                    const sqlite3_int64 child = FindChild(db->conn, id, n);
                    if (child < 0) return FromSqlite(static_cast<int>(-child), ERROR_CANTREAD);
                    if (child > 0) {
                        id = child;
                        continue;
                    }
                    Stmt ins(db->conn, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
                    ins.Bind(1, id).Bind(2, n);
                    const int rc = ins.Step();
                    if (rc != SQLITE_DONE) return FromSqlite(rc);
                    id = sqlite3_last_insert_rowid(db->conn);
                    disposition = REG_CREATED_NEW_KEY;
                }
                return ERROR_SUCCESS;
            });
            if (st != ERROR_SUCCESS) return st;
            *phkResult = NewHandle(db, id);
            if (!*phkResult) return ERROR_NOT_ENOUGH_MEMORY;
            if (lpdwDisposition) *lpdwDisposition = disposition;
            return ERROR_SUCCESS;
        });
    });
}

MVAPI LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!phkResult) return ERROR_INVALID_PARAMETER;
        *phkResult = nullptr;
        std::vector<std::string> names;
        if (!SplitPath(lpSubKey, &names)) return BadName(lpSubKey);
        return WithKey(hKey, [&](const std::shared_ptr<RegistryDb>& db, sqlite3_int64 base) -> LSTATUS {
            sqlite3_int64 id = 0;
            if (const LSTATUS st = WalkTo(db->conn, base, names, &id); st != ERROR_SUCCESS) return st;
            *phkResult = NewHandle(db, id);
            return *phkResult ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
        });
    });
}

MVAPI LSTATUS RegCloseKey(HKEY hKey)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (IsPredefined(hKey)) return ERROR_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (!hKey || g_handles.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
        }
        delete hKey;
        return ERROR_SUCCESS;
    });
}

MVAPI LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                             DWORD cbData)
{
    return GuardedStatus([&]() -> LSTATUS {
        std::string name;
        if (!ValueName(lpValueName, &name)) return BadName(lpValueName);
        if (cbData > MV_REG_MAX_VALUE_DATA || (cbData > 0 && !lpData)) return ERROR_INVALID_PARAMETER;
        return WriteKey(hKey, [&](sqlite3* conn, sqlite3_int64 id) -> LSTATUS {
            // An existing value keeps its place in the enumeration order.
            Stmt up(conn,
                    "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                    "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
            up.Bind(1, id).Bind(2, name).Bind(3, static_cast<sqlite3_int64>(dwType));
            up.BindBlob(4, lpData, static_cast<int>(cbData));
            const int rc = up.Step();
            return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
        });
    });
}

namespace {

// Copies a value out in the platform's way (size query, ERROR_MORE_DATA).
LSTATUS GiveData(const std::vector<BYTE>& data, DWORD type, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpType) *lpType = type;
    const auto size = static_cast<DWORD>(data.size());
    if (!lpcbData) return lpData ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    if (!lpData) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

}  // namespace

MVAPI LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                               LPDWORD lpcbData)
{
    return GuardedStatus([&]() -> LSTATUS {
        std::string name;
        if (!ValueName(lpValueName, &name)) return BadName(lpValueName);
        return ReadKey(hKey, [&](sqlite3* conn, sqlite3_int64 id) -> LSTATUS {
            Stmt q(conn, "SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
            q.Bind(1, id).Bind(2, name);
            if (const LSTATUS st = OneRow(q, ERROR_FILE_NOT_FOUND); st != ERROR_SUCCESS) return st;
            return GiveData(q.Blob(1), static_cast<DWORD>(q.Int(0)), lpType, lpData, lpcbData);
        });
    });
}

MVAPI LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return GuardedStatus([&]() -> LSTATUS {
        std::string name;
        if (!ValueName(lpValueName, &name)) return BadName(lpValueName);
        return WriteKey(hKey, [&](sqlite3* conn, sqlite3_int64 id) -> LSTATUS {
            Stmt del(conn, "DELETE FROM vals WHERE key = ?1 AND name = ?2");
            del.Bind(1, id).Bind(2, name);
            const int rc = del.Step();
            if (rc != SQLITE_DONE) return FromSqlite(rc);
            return sqlite3_changes(conn) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
        });
    });
}

namespace {

// Deletes lpSubKey of hKey: as a tree, or only when it has no subkeys. A
// tree delete with a null subkey clears hKey but keeps it.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree)
{
    std::vector<std::string> names;
    if (!SplitPath(lpSubKey, &names)) return BadName(lpSubKey);
    const bool keepSelf = tree && !lpSubKey;
    return WithKey(hKey, [&](const std::shared_ptr<RegistryDb>& db, sqlite3_int64 base) {
        return InWriteTransaction(db->conn, [&]() -> LSTATUS {
            sqlite3_int64 id = 0;
            if (const LSTATUS st = WalkTo(db->conn, base, names, &id); st != ERROR_SUCCESS) return st;
            if (id == kRootId && !keepSelf) return ERROR_ACCESS_DENIED;
            if (!tree) {
                Stmt q(db->conn, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
                q.Bind(1, id);
                const int rc = q.Step();
                if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
                if (rc != SQLITE_DONE) return FromSqlite(rc, ERROR_CANTREAD);
            }
            return DeleteBelow(db->conn, id, !keepSelf);
        });
    });
}

}  // namespace

MVAPI LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!lpSubKey) return ERROR_INVALID_PARAMETER;
        return DeleteKey(hKey, lpSubKey, false);
    });
}

MVAPI LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    return GuardedStatus([&] { return DeleteKey(hKey, lpSubKey, true); });
}

namespace {

LSTATUS GiveName(const std::string& utf8, LPWSTR buf, LPDWORD cch)
{
    const auto wide = mvp::Utf16FromUtf8Strict(utf8);
    if (!wide) return ERROR_REGISTRY_CORRUPT;
    if (*cch < wide->size() + 1) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buf, wide->data(), wide->size() * sizeof(WCHAR));
    buf[wide->size()] = 0;
    *cch = static_cast<DWORD>(wide->size());
    return ERROR_SUCCESS;
}

}  // namespace

MVAPI LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR,
                            LPDWORD, void*)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
        return ReadKey(hKey, [&](sqlite3* conn, sqlite3_int64 id) -> LSTATUS {
            Stmt q(conn, "SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?2");
            q.Bind(1, id).Bind(2, static_cast<sqlite3_int64>(dwIndex));
            if (const LSTATUS st = OneRow(q, ERROR_NO_MORE_ITEMS); st != ERROR_SUCCESS) return st;
            return GiveName(q.Text(0), lpName, lpcchName);
        });
    });
}

MVAPI LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                            LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
        return ReadKey(hKey, [&](sqlite3* conn, sqlite3_int64 id) -> LSTATUS {
            Stmt q(conn, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
            q.Bind(1, id).Bind(2, static_cast<sqlite3_int64>(dwIndex));
            if (const LSTATUS st = OneRow(q, ERROR_NO_MORE_ITEMS); st != ERROR_SUCCESS) return st;
            if (const LSTATUS st = GiveName(q.Text(0), lpValueName, lpcchValueName); st != ERROR_SUCCESS)
                return st;
            return GiveData(q.Blob(2), static_cast<DWORD>(q.Int(1)), lpType, lpData, lpcbData);
        });
    });
}

MVAPI LSTATUS MvRegistryBeginBatch()
{
    return GuardedStatus([&]() -> LSTATUS {
        if (t_batch) return ERROR_NOT_SUPPORTED;
        std::shared_ptr<RegistryDb> db;
        const LSTATUS st = CurrentDb(&db);
        if (st != ERROR_SUCCESS) return st;
        db->lock.lock();
        const int rc = Exec(db->conn, "BEGIN IMMEDIATE");
        if (rc != SQLITE_OK) {
            db->lock.unlock();
            return FromSqlite(rc);
        }
        t_batch = std::move(db);
        return ERROR_SUCCESS;
    });
}

MVAPI LSTATUS MvRegistryEndBatch(BOOL commit)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!t_batch) return ERROR_NOT_SUPPORTED;
        const std::shared_ptr<RegistryDb> db = std::move(t_batch);
        LSTATUS st = ERROR_SUCCESS;
        if (commit) {
            const int rc = Exec(db->conn, "COMMIT");
            if (rc != SQLITE_OK) {
                Exec(db->conn, "ROLLBACK");
                st = FromSqlite(rc);
            }
        } else {
            Exec(db->conn, "ROLLBACK");
        }
        db->lock.unlock();
        return st;
    });
}
