#include "core/sqlite_owners.h"

namespace molvane::core {

// SQLite is linked into this library alone, so its process-wide settings are
// ours. A registry lookup opens one small database once per process: the
// default 120 KB lookaside arena and the page cache's bulk allocation of
// twenty pages would each be set up, page by page, for a few reads.
void PrepareSqlite()
{
    static const bool done = [] {
        sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)done;
}

}  // namespace molvane::core
