// The secret store on disk: one SQLite database of encrypted values and the
// host key that seals them, in a folder that only the store's owner can enter.
//
//   <root>/secrets/            0700
//   <root>/secrets/host.key    0600, 32 random bytes
//   <root>/secrets/secrets.db  0600, table entries(name BLOB PRIMARY KEY,
//                                                   nonce BLOB, value BLOB)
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

#include "platform/ntsecapi.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mvp::secrets {

// Bytes that are wiped when they go away.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    ~SecretBytes();
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    void swap(SecretBytes& other) noexcept { bytes_.swap(other.bytes_); }

private:
    std::vector<unsigned char> bytes_;
};

class Store {
public:
    // Opens the store under the platform root, creating what is missing. The
    // file system decides: a caller who cannot read the key and the database,
    // or (forWrite) cannot write the database and its folder, gets
    // STATUS_ACCESS_DENIED.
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

private:
    Store() = default;
    NTSTATUS Prepare();

    std::mutex mutex_;  // a statement is bound, stepped and reset as one unit
    sqlite3* db_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* get_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    std::array<unsigned char, 32> key_{};
};

}  // namespace mvp::secrets
