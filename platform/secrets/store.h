// The secret store on disk: one SQLite database of encrypted values and the
// host key that seals them, in a folder that only the store's owner can enter.
//
//   <root>/secrets/            0700
//   <root>/secrets/host.key    0600, 32 random bytes
//   <root>/secrets/secrets.db  0600, table entries(name BLOB PRIMARY KEY,
//                                                   nonce BLOB, value BLOB)
//
// The store uses these only when the caller or root owns them and nobody else
// may write them (nor read the key): a folder, key or database that another
// user made first, a symbolic link, or anything but a regular file in place of
// the key or the database gives STATUS_ACCESS_DENIED, before anything is read
// or written. The folder is opened once and every file is reached through that
// descriptor, so the folder cannot be swapped under the store.
//
// A value is sealed with XChaCha20-Poly1305 under the host key, with a fresh
// random nonce per store and the entry's name as associated data, so a value
// copied to another name, or altered, fails to open.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sqlite_owners.h"
#include "core/unique_fd.h"
#include "platform/ntsecapi.h"

namespace molvane::secrets {

// Bytes that are wiped when they go away.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : m_bytes(size) {}
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    void swap(SecretBytes& other) noexcept { m_bytes.swap(other.m_bytes); }

private:
    std::vector<unsigned char> m_bytes;
};

class Store {
public:
    // Opens the store under the platform root. Only forWrite creates what is
    // missing; a reader of a store that is not there sees no entries and
    // leaves the disk as it was. A key that is gone while the database holds
    // entries is never replaced: STATUS_OBJECT_NAME_NOT_FOUND, the database
    // left as it is. Beyond the checks above the file system decides: a
    // caller who cannot read the key and the database, or (forWrite) cannot
    // write the database and its folder, gets STATUS_ACCESS_DENIED.
    static NTSTATUS Open(bool forWrite, std::unique_ptr<Store>& out);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Replaces the value of the name (one statement, so atomic).
    NTSTATUS Put(const unsigned char* name, std::size_t nameSize, const unsigned char* value,
                 std::size_t valueSize);
    // STATUS_OBJECT_NAME_NOT_FOUND when the name holds nothing.
    NTSTATUS Remove(const unsigned char* name, std::size_t nameSize);
    // STATUS_OBJECT_NAME_NOT_FOUND when the name holds nothing;
    // STATUS_INTERNAL_DB_CORRUPTION when the value does not open.
    NTSTATUS Get(const unsigned char* name, std::size_t nameSize, SecretBytes& value);
    // Every name that begins with the prefix's bytes, in the order of the
    // bytes; no value is read.
    NTSTATUS Names(const unsigned char* prefix, std::size_t prefixSize,
                   std::vector<std::vector<unsigned char>>& names);

private:
    // An open database with its statements, and the folder that SQLite
    // reaches the files through; released in the reverse order.
    struct Database {
        core::UniqueFd folder;
        core::ConnectionPtr connection;
        core::StatementPtr put;
        core::StatementPtr get;
        core::StatementPtr remove;
    };

    Store() = default;
    // Opens what lies on disk; `create` makes what is missing. Without it, a
    // store that is not there or holds nothing leaves m_database null.
    NTSTATUS Attach(bool create);
    NTSTATUS OpenDatabase(int folder, bool forWrite);
    NTSTATUS HoldsEntries(bool& any);
    sqlite3* Connection() const { return m_database->connection.get(); }

    std::mutex m_mutex;  // a statement is bound, stepped and reset as one unit
    std::unique_ptr<Database> m_database;
    std::array<unsigned char, 32> m_key{};
};

}  // namespace molvane::secrets
