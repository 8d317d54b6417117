// HKEY_CLASSES_ROOT as a tree of keys over the hive (hive.h): table keys
// holds the tree (the root is row 1), table vals the values of each key.
// Every call reads one version of the hive or makes one change of it, so a
// change is atomic and several processes may use the hive at once.
#include "platform/registry.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "com/hive.h"
#include "com/text.h"
#include "core/guarded.h"
#include "core/utf.h"

using molvane::core::GuardedStatus;
using molvane::com::FromSqlite;
using molvane::com::HiveConnection;
using molvane::com::HiveRef;
using molvane::com::kRootKey;

struct HKEY__ {
    HiveRef hive;
    sqlite3_int64 id;
};

namespace {

std::mutex g_handlesLock;
std::unordered_set<HKEY__*> g_handles;  // open handles, to reject stale ones

bool IsPredefined(HKEY h) { return h == HKEY_CLASSES_ROOT; }

// Resolves a handle to its hive and key id.
LSTATUS Resolve(HKEY h, HiveRef* hive, sqlite3_int64* id)
{
    if (IsPredefined(h)) {
        *id = kRootKey;
        return molvane::com::CurrentHive(hive);
    }
    std::lock_guard<std::mutex> guard(g_handlesLock);
    if (!h || !g_handles.count(h)) return ERROR_INVALID_HANDLE;
    *hive = h->hive;
    *id = h->id;
    return ERROR_SUCCESS;
}

HKEY NewHandle(const HiveRef& hive, sqlite3_int64 id)
{
    auto* h = new (std::nothrow) HKEY__{hive, id};
    if (!h) return nullptr;
    std::lock_guard<std::mutex> guard(g_handlesLock);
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
    const auto view = molvane::com::View(sub);
    std::size_t start = 0;
    if (view.empty()) return true;
    while (true) {
        const auto end = view.find(u'\\', start);
        const auto part = view.substr(start, end == std::u16string_view::npos ? view.npos : end - start);
        if (part.empty() || part.size() > MV_REG_MAX_KEY_NAME) return false;
        auto utf8 = molvane::core::Utf8FromUtf16Strict(part);
        if (!utf8) return false;
        names->push_back(std::move(*utf8));
        if (end == std::u16string_view::npos) return true;
        start = end + 1;
    }
}

bool ValueName(LPCWSTR name, std::string* out)
{
    const auto view = molvane::com::View(name);
    if (view.size() > MV_REG_MAX_VALUE_NAME) return false;
    auto utf8 = molvane::core::Utf8FromUtf16Strict(view);
    if (!utf8) return false;
    *out = std::move(*utf8);
    return true;
}

// Why a key path or value name was refused: one that is not valid UTF-16 has
// a code of its own.
LSTATUS BadName(LPCWSTR name)
{
    return molvane::core::IsValidUtf16(molvane::com::View(name)) ? ERROR_INVALID_PARAMETER : ERROR_NO_UNICODE_TRANSLATION;
}

// Steps a query that looks for one row: ERROR_SUCCESS with the row at hand,
// `none` when there is no such row, or the hive's failure.
LSTATUS OneRow(molvane::core::StatementUse& q, LSTATUS none)
{
    const int rc = q.Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    if (rc == SQLITE_DONE) return none;
    return FromSqlite(rc, ERROR_CANTREAD);
}

// ERROR_SUCCESS while the key still stands, ERROR_KEY_DELETED once it is
// gone, or the hive's failure.
LSTATUS CheckKeyStands(HiveConnection& hive, sqlite3_int64 id)
{
    auto q = hive.Use("SELECT 1 FROM keys WHERE id = ?1");
    q.Bind(1, id);
    return OneRow(q, ERROR_KEY_DELETED);
}

// The child's id in *child: ERROR_FILE_NOT_FOUND when there is none.
LSTATUS FindChild(HiveConnection& hive, sqlite3_int64 parent, const std::string& name, sqlite3_int64* child)
{
    auto q = hive.Use("SELECT id FROM keys WHERE parent = ?1 AND name = ?2");
    q.Bind(1, parent).Bind(2, name);
    const LSTATUS st = OneRow(q, ERROR_FILE_NOT_FOUND);
    if (st == ERROR_SUCCESS) *child = q.Int(0);
    return st;
}

// Walks `names` below `base` to the key they name: ERROR_KEY_DELETED when
// `base` is gone, ERROR_FILE_NOT_FOUND when a component is missing.
LSTATUS WalkTo(HiveConnection& hive, sqlite3_int64 base, const std::vector<std::string>& names, sqlite3_int64* id)
{
    // The root stands in every hive that is read (its schema check saw to
    // it) and is never deleted: a lookup from it compiles no check.
    if (base != kRootKey) {
        if (const LSTATUS st = CheckKeyStands(hive, base); st != ERROR_SUCCESS) return st;
    }
    *id = base;
    for (const auto& n : names) {
        if (const LSTATUS st = FindChild(hive, *id, n, id); st != ERROR_SUCCESS) return st;
    }
    return ERROR_SUCCESS;
}

// Deletes the key's descendants and their values; with `self`, the key too.
LSTATUS DeleteBelow(HiveConnection& hive, sqlite3_int64 id, bool self)
{
    {
        // The values of every key of the tree, the key's own included (when
        // the key stays, its values are cleared with its subkeys).
        auto q = hive.Use(
            "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
            "DELETE FROM vals WHERE key IN (SELECT id FROM t)");
        q.Bind(1, id);
        const int rc = q.Step();
        if (rc != SQLITE_DONE) return FromSqlite(rc);
    }
    auto q = hive.Use(
        "WITH RECURSIVE t(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN t ON k.parent = t.id) "
        "DELETE FROM keys WHERE id IN (SELECT id FROM t) AND (?2 OR id <> ?1)");
    q.Bind(1, id).Bind(2, static_cast<sqlite3_int64>(self ? 1 : 0));
    const int rc = q.Step();
    return rc == SQLITE_DONE ? ERROR_SUCCESS : FromSqlite(rc);
}

// Runs `body(hive, id)` for the hive and key behind a handle.
template <class F>
LSTATUS WithKey(HKEY hKey, F body)
{
    HiveRef hive;
    sqlite3_int64 id = 0;
    const LSTATUS st = Resolve(hKey, &hive, &id);
    if (st != ERROR_SUCCESS) return st;
    return body(hive, id);
}

// Runs `body(connection, id)` on a version in which the key behind the
// handle still stands.
template <class F>
LSTATUS ReadKey(HKEY hKey, F body)
{
    return WithKey(hKey, [&](const HiveRef& hive, sqlite3_int64 id) {
        return molvane::com::ReadHive(hive, [&](HiveConnection& c) -> LSTATUS {
            if (const LSTATUS gone = CheckKeyStands(c, id); gone != ERROR_SUCCESS) return gone;
            return body(c, id);
        });
    });
}

// As ReadKey, the check and `body` in one change.
template <class F>
LSTATUS WriteKey(HKEY hKey, F body)
{
    return WithKey(hKey, [&](const HiveRef& hive, sqlite3_int64 id) {
        return molvane::com::WriteHive(hive, [&](HiveConnection& c) -> LSTATUS {
            if (const LSTATUS gone = CheckKeyStands(c, id); gone != ERROR_SUCCESS) return gone;
            return body(c, id);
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
        return WithKey(hKey, [&](const HiveRef& hive, sqlite3_int64 base) -> LSTATUS {
            sqlite3_int64 id = base;
            DWORD disposition = REG_OPENED_EXISTING_KEY;
            const LSTATUS st = molvane::com::WriteHive(hive, [&](HiveConnection& c) -> LSTATUS {
                if (const LSTATUS gone = CheckKeyStands(c, base); gone != ERROR_SUCCESS) return gone;
                for (const auto& n : names) {
                    const LSTATUS found = FindChild(c, id, n, &id);
                    if (found == ERROR_SUCCESS) continue;
                    if (found != ERROR_FILE_NOT_FOUND) return found;
                    auto ins = c.Use("INSERT INTO keys(parent, name) VALUES(?1, ?2)");
                    ins.Bind(1, id).Bind(2, n);
                    const int rc = ins.Step();
                    if (rc != SQLITE_DONE) return FromSqlite(rc);
                    id = sqlite3_last_insert_rowid(c.get());
                    disposition = REG_CREATED_NEW_KEY;
                }
                return ERROR_SUCCESS;
            });
            if (st != ERROR_SUCCESS) return st;
            *phkResult = NewHandle(hive, id);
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
        return WithKey(hKey, [&](const HiveRef& hive, sqlite3_int64 base) -> LSTATUS {
            sqlite3_int64 id = 0;
            const LSTATUS st =
                molvane::com::ReadHive(hive, [&](HiveConnection& c) { return WalkTo(c, base, names, &id); });
            if (st != ERROR_SUCCESS) return st;
            *phkResult = NewHandle(hive, id);
            return *phkResult ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
        });
    });
}

MVAPI LSTATUS RegCloseKey(HKEY hKey)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (IsPredefined(hKey)) return ERROR_SUCCESS;
        {
            std::lock_guard<std::mutex> guard(g_handlesLock);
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
        return WriteKey(hKey, [&](HiveConnection& c, sqlite3_int64 id) -> LSTATUS {
            // An existing value keeps its place in the enumeration order; one
            // set to what it holds is no change.
            auto up = c.Use(
                "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data "
                "WHERE type IS NOT excluded.type OR data IS NOT excluded.data");
            up.Bind(1, id).Bind(2, name).Bind(3, static_cast<sqlite3_int64>(dwType));
            up.BindBlob(4, lpData, cbData);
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
        return ReadKey(hKey, [&](HiveConnection& c, sqlite3_int64 id) -> LSTATUS {
            auto q = c.Use("SELECT type, data FROM vals WHERE key = ?1 AND name = ?2");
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
        return WriteKey(hKey, [&](HiveConnection& c, sqlite3_int64 id) -> LSTATUS {
            auto del = c.Use("DELETE FROM vals WHERE key = ?1 AND name = ?2");
            del.Bind(1, id).Bind(2, name);
            const int rc = del.Step();
            if (rc != SQLITE_DONE) return FromSqlite(rc);
            return sqlite3_changes(c.get()) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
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
    return WithKey(hKey, [&](const HiveRef& hive, sqlite3_int64 base) {
        return molvane::com::WriteHive(hive, [&](HiveConnection& c) -> LSTATUS {
            sqlite3_int64 id = 0;
            if (const LSTATUS st = WalkTo(c, base, names, &id); st != ERROR_SUCCESS) return st;
            if (id == kRootKey && !keepSelf) return ERROR_ACCESS_DENIED;
            if (!tree) {
                auto q = c.Use("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
                q.Bind(1, id);
                const LSTATUS st = OneRow(q, ERROR_FILE_NOT_FOUND);
                if (st == ERROR_SUCCESS) return ERROR_ACCESS_DENIED;  // it has subkeys
                if (st != ERROR_FILE_NOT_FOUND) return st;
            }
            return DeleteBelow(c, id, !keepSelf);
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

// Copies `text` with its terminating null into `buf` of *cch characters;
// *cch becomes its length. ERROR_MORE_DATA, *cch as it was, when it does not
// fit.
LSTATUS CopyOut(std::u16string_view text, LPWSTR buf, LPDWORD cch)
{
    if (!buf || *cch < text.size() + 1) return ERROR_MORE_DATA;
    std::memcpy(buf, text.data(), text.size() * sizeof(WCHAR));
    buf[text.size()] = 0;
    *cch = static_cast<DWORD>(text.size());
    return ERROR_SUCCESS;
}

LSTATUS GiveName(const std::string& utf8, LPWSTR buf, LPDWORD cch)
{
    const auto wide = molvane::core::Utf16FromUtf8Strict(utf8);
    if (!wide) return ERROR_REGISTRY_CORRUPT;
    return CopyOut(*wide, buf, cch);
}

}  // namespace

MVAPI LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD, LPWSTR,
                            LPDWORD, void*)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
        return ReadKey(hKey, [&](HiveConnection& c, sqlite3_int64 id) -> LSTATUS {
            auto q = c.Use("SELECT name FROM keys WHERE parent = ?1 ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?2");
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
        return ReadKey(hKey, [&](HiveConnection& c, sqlite3_int64 id) -> LSTATUS {
            auto q = c.Use("SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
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
    return GuardedStatus([] { return molvane::com::BeginHiveBatch(); });
}

MVAPI LSTATUS MvRegistryEndBatch(BOOL commit)
{
    return GuardedStatus([&] { return molvane::com::EndHiveBatch(commit != FALSE); });
}

MVAPI LSTATUS MvRegistryCheck()
{
    return GuardedStatus([] { return molvane::com::CheckHive(); });
}

MVAPI LSTATUS MvRegistryPath(LPWSTR lpPath, LPDWORD lpcchPath)
{
    return GuardedStatus([&]() -> LSTATUS {
        if (!lpcchPath || (!lpPath && *lpcchPath)) return ERROR_INVALID_PARAMETER;
        const auto wide = molvane::core::Utf16FromUtf8Strict(molvane::com::HivePath());
        if (!wide) return ERROR_INVALID_NAME;
        const LSTATUS st = CopyOut(*wide, lpPath, lpcchPath);
        if (st == ERROR_MORE_DATA) *lpcchPath = static_cast<DWORD>(wide->size() + 1);
        return st;
    });
}
