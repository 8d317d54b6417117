// The hive behind HKEY_CLASSES_ROOT: <platform root>/registry.db, an SQLite
// database, and the only code that opens, creates or replaces it. The tree
// and the exported registry calls (registry.cpp) read and change it through
// the calls below.
//
// A published hive file is never changed in place. A change is made on a
// copy (registry.db.new, opened by SQLite without locks) that replaces
// registry.db by rename once it is complete and on disk: every process sees
// one whole version or the next, and a writer killed half-way leaves the
// last one. Readers open the published file read-only and immutable: they
// take no lock and create nothing, so no reader, of any user, can hold up a
// writer or another reader, and reading needs nothing but read access.
// Writers take turns through registry.lock, which only they can open (mode
// 0600); one waits up to 10 s for another, then fails with ERROR_BUSY.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/sqlite_owners.h"
#include "platform/registry.h"

namespace molvane::com {

constexpr sqlite3_int64 kRootKey = 1;

// A connection to one version of the hive, with the statements prepared on
// it.
class HiveConnection {
public:
    HiveConnection(core::ConnectionPtr db, bool empty, bool trusted = true)
        : m_db(std::move(db)), m_empty(empty), m_trusted(trusted)
    {
        m_statements.reserve(16);  // the tree's statements, in one allocation
    }

    // A use of `sql`, prepared on first use and kept: `sql` must be a string
    // constant, whose address names it.
    core::StatementUse Use(const char* sql);
    sqlite3* get() const { return m_db.get(); }
    // The hive of a root that holds none yet (no keys but the root).
    bool empty() const { return m_empty; }
    // Whether this version may name code to load (see LastReadTrusted).
    bool trusted() const { return m_trusted; }

private:
    core::ConnectionPtr m_db;
    bool m_empty;
    bool m_trusted;
    // Finalised before the connection closes: declared after it.
    std::vector<std::pair<const char*, core::StatementPtr>> m_statements;
};

// An SQLite result as a registry status; `otherwise` for failures that name
// nothing more fitting. A statement of the tree that does not fit the
// database (no such table or column) means a hive that is not ours:
// ERROR_REGISTRY_CORRUPT.
LSTATUS FromSqlite(int rc, LSTATUS otherwise = ERROR_CANTWRITE);

struct HiveSite;
using HiveRef = std::shared_ptr<HiveSite>;
using HiveBody = LSTATUS (*)(void* context, HiveConnection& hive);

// The hive of the current platform root; nothing is opened yet.
LSTATUS CurrentHive(HiveRef* out);

LSTATUS RunRead(const HiveRef& hive, HiveBody body, void* context);
LSTATUS RunWrite(const HiveRef& hive, HiveBody body, void* context);

// Runs body(HiveConnection&) on the version to read: the calling thread's
// batch when it holds one on this hive, else the published version (the
// empty hive where there is none). One call at a time per hive in a process.
template <class F>
LSTATUS ReadHive(const HiveRef& hive, F&& body)
{
    using Body = std::remove_reference_t<F>;
    return RunRead(hive, [](void* c, HiveConnection& h) -> LSTATUS { return (*static_cast<Body*>(c))(h); }, &body);
}

// Runs body(HiveConnection&) as a change of its own, published when it
// succeeds and dropped when it fails (or throws); inside the calling
// thread's batch, as a part of the batch that is undone when it fails.
template <class F>
LSTATUS WriteHive(const HiveRef& hive, F&& body)
{
    using Body = std::remove_reference_t<F>;
    return RunWrite(hive, [](void* c, HiveConnection& h) -> LSTATUS { return (*static_cast<Body*>(c))(h); }, &body);
}

// Whether the version that the calling thread's last read used may name a
// module to load: its state root and its file are the caller's or root's,
// nobody else may change them, and the file was not reached through a
// symbolic link. Any reader may look at another user's registry; only code
// that such a registry names is not to be run.
bool LastReadTrusted();

// Whether the module file at `path` is one that only the caller or root could
// have put there: the file and every folder on the way to it (links followed)
// the caller's or root's, and none writable by others but a sticky folder,
// where others cannot replace what is not theirs. Loading a module runs its
// code, so one that another user may swap is not loaded.
bool ModuleFileTrusted(const std::string& path);

// MvRegistryBeginBatch and MvRegistryEndBatch (see registry.h).
LSTATUS BeginHiveBatch();
LSTATUS EndHiveBatch(bool commit);

// MvRegistryCheck (see registry.h).
LSTATUS CheckHive();
// The hive file of the current root.
std::string HivePath();

}  // namespace molvane::com
