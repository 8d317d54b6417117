// Owners of what SQLite hands out, for the registry's hive and the secret
// store alike: a connection closes and a statement finalises itself also
// when the code on the way out throws (an allocation that failed).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace molvane::core {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One use of a prepared statement that is kept for the next one: reset, its
// bindings cleared, on the way out. `rc` is how preparing it went; after a
// failure (of preparing or of a binding) the binds do nothing and Step
// gives that failure, so a chain of calls reports the first one.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* stmt, int rc = SQLITE_OK)
        : m_stmt(stmt), m_rc(rc != SQLITE_OK ? rc : stmt ? SQLITE_OK : SQLITE_MISUSE)
    {
    }
    ~StatementUse()
    {
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    StatementUse& Bind(int i, sqlite3_int64 v)
    {
        if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_int64(m_stmt, i, v);
        return *this;
    }
    StatementUse& Bind(int i, std::string_view text)
    {
        if (m_rc == SQLITE_OK)
            m_rc = sqlite3_bind_text64(m_stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return *this;
    }
    // A zero-length blob is still a blob, not NULL.
    StatementUse& BindBlob(int i, const void* data, std::size_t size)
    {
        static const unsigned char kEmpty = 0;
        if (m_rc == SQLITE_OK) m_rc = sqlite3_bind_blob64(m_stmt, i, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
        return *this;
    }

    // SQLITE_ROW, SQLITE_DONE or the failure.
    int Step() { return m_rc == SQLITE_OK ? sqlite3_step(m_stmt) : m_rc; }

    sqlite3_int64 Int(int col) const { return sqlite3_column_int64(m_stmt, col); }
    std::string Text(int col) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))) : std::string();
    }
    std::vector<unsigned char> Blob(int col) const
    {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(m_stmt, col));
        const int n = sqlite3_column_bytes(m_stmt, col);
        return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>();
    }
    sqlite3_stmt* get() const { return m_stmt; }

private:
    sqlite3_stmt* m_stmt;
    int m_rc;
};

}  // namespace molvane::core
