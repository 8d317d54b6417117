#include <sqlite3.h>

namespace {

// SQLite is linked into this library alone, so its process-wide settings are
// ours; they are settled when the library is loaded, before anything in it
// (its own static initialisers included) can start SQLite. A registry lookup
// opens one small database once per process: the default 120 KB lookaside
// arena and the page cache's bulk allocation of twenty pages would each be
// set up, page by page, for a few reads.
__attribute__((constructor(101))) void SettleSqlite()
{
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

}  // namespace
