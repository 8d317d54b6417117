// The secret store below the component: the policy calls, what lies on disk,
// and how the store refuses what it cannot vouch for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <platform/ntsecapi.h>

#include "counted_string.h"
#include "support.h"

namespace {

using namespace credentials_test;
namespace fs = std::filesystem;

using molvane_test::Counted;

class Policy {
public:
    explicit Policy(ACCESS_MASK access)
    {
        LSA_OBJECT_ATTRIBUTES attributes{};
        status = LsaOpenPolicy(nullptr, &attributes, access, &handle);
    }
    ~Policy()
    {
        if (handle) LsaClose(handle);
    }
    NTSTATUS Store(const std::u16string& name, const std::u16string& value)
    {
        Counted n(name), v(value);
        return LsaStorePrivateData(handle, &n.us, &v.us);
    }
    NTSTATUS Delete(const std::u16string& name)
    {
        Counted n(name);
        return LsaStorePrivateData(handle, &n.us, nullptr);
    }
    // The value, or the failing status.
    NTSTATUS Retrieve(const std::u16string& name, std::u16string& value)
    {
        Counted n(name);
        PLSA_UNICODE_STRING data = nullptr;
        const NTSTATUS s = LsaRetrievePrivateData(handle, &n.us, &data);
        if (!NT_SUCCESS(s)) {
            EXPECT_EQ(data, nullptr);
            return s;
        }
        EXPECT_NE(data, nullptr);
        if (!data) return s;
        EXPECT_EQ(data->MaximumLength, data->Length + 2);
        EXPECT_EQ(data->Buffer[data->Length / 2], u'\0');
        value.assign(data->Buffer, data->Length / 2);
        EXPECT_EQ(LsaFreeMemory(data), STATUS_SUCCESS);
        return s;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    LSA_HANDLE handle = nullptr;
};

constexpr ACCESS_MASK kBoth = POLICY_CREATE_SECRET | POLICY_GET_PRIVATE_INFORMATION;

class SecretStore : public FreshRootTest {
protected:
    // Runs one statement against the store's own file, as an intruder would.
    void Sql(const std::string& sql)
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((Dir() / "secrets.db").c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    }
};

std::string BlobLiteral(const std::u16string& name)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : Utf16LeBytes(name)) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out + "'";
}

// SQL for a blob column with its first byte changed, whatever that byte was.
std::string FlipFirstByte(const std::string& column)
{
    return "CASE WHEN substr(" + column + ", 1, 1) = X'00' THEN X'01' ELSE X'00' END || substr(" +
           column + ", 2)";
}

mode_t ModeOf(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(SecretStore, StoresReplacesDeletesAndKeepsAcrossHandles)
{
    {
        Policy p(kBoth);
        ASSERT_EQ(p.status, STATUS_SUCCESS);
        ASSERT_EQ(p.Store(u"L$ONE", u"first"), STATUS_SUCCESS);
        ASSERT_EQ(p.Store(u"L$ONE", u"second"), STATUS_SUCCESS);
        // Whole counted strings: a null inside and the largest size both survive.
        ASSERT_EQ(p.Store(u"L$NULLS", std::u16string(u"a\0b", 3)), STATUS_SUCCESS);
        ASSERT_EQ(p.Store(u"L$BIG", std::u16string(32766, u'x')), STATUS_SUCCESS);
        ASSERT_EQ(p.Store(u"L$EMPTY", u""), STATUS_SUCCESS);
    }
    Policy p(POLICY_GET_PRIVATE_INFORMATION);
    ASSERT_EQ(p.status, STATUS_SUCCESS);
    std::u16string v;
    ASSERT_EQ(p.Retrieve(u"L$ONE", v), STATUS_SUCCESS);
    EXPECT_EQ(v, u"second");
    ASSERT_EQ(p.Retrieve(u"L$NULLS", v), STATUS_SUCCESS);
    EXPECT_EQ(v, std::u16string(u"a\0b", 3));
    ASSERT_EQ(p.Retrieve(u"L$BIG", v), STATUS_SUCCESS);
    EXPECT_EQ(v, std::u16string(32766, u'x'));
    ASSERT_EQ(p.Retrieve(u"L$EMPTY", v), STATUS_SUCCESS);
    EXPECT_EQ(v, u"");
    // Names are exact: no folding of case below the component.
    EXPECT_EQ(p.Retrieve(u"L$one", v), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(LsaNtStatusToWinError(p.Retrieve(u"L$NEVER", v)), ERROR_FILE_NOT_FOUND);

    Policy w(kBoth);
    ASSERT_EQ(w.Delete(u"L$ONE"), STATUS_SUCCESS);
    EXPECT_EQ(w.Retrieve(u"L$ONE", v), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(w.Delete(u"L$ONE"), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(SecretStore, LayoutIsOwnerOnlyAndHoldsNoPlaintext)
{
    const std::u16string secret = u"Zx9-marker-\u00e9\u20ac-password";
    std::vector<unsigned char> key1;
    {
        Policy p(kBoth);
        ASSERT_EQ(p.status, STATUS_SUCCESS);
        ASSERT_EQ(p.Store(u"L$CONVEYOR/PASSWORD/H/U", secret), STATUS_SUCCESS);
        ASSERT_EQ(p.Store(u"L$CONVEYOR/PASSWORD/H/U", secret), STATUS_SUCCESS);
        key1 = ReadFile(Dir() / "host.key");
    }
    EXPECT_EQ(ModeOf(Dir()), 0700u);
    EXPECT_EQ(ModeOf(Dir() / "host.key"), 0600u);
    EXPECT_EQ(ModeOf(Dir() / "secrets.db"), 0600u);
    EXPECT_EQ(key1.size(), 32u);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"host.key", "secrets.db"}));

    // The key is made once: a later open reads the same one.
    {
        Policy p(POLICY_GET_PRIVATE_INFORMATION);
        ASSERT_EQ(p.status, STATUS_SUCCESS);
    }
    EXPECT_EQ(ReadFile(Dir() / "host.key"), key1);

    for (const auto& e : fs::directory_iterator(Dir())) {
        const auto bytes = ReadFile(e.path());
        EXPECT_FALSE(Contains(bytes, Utf16LeBytes(secret))) << e.path();
        EXPECT_FALSE(Contains(bytes, Utf8(secret))) << e.path();
        EXPECT_FALSE(Contains(bytes, "Zx9-marker")) << e.path();
    }
}

TEST_F(SecretStore, AlteredOrMovedValueFailsAndOthersStayReadable)
{
    const std::u16string a = u"L$A", b = u"L$B", moved = u"L$MOVED";
    const struct {
        const char* what;
        std::string sql;
        std::u16string name;
    } cases[] = {
        {"value byte flipped", "UPDATE entries SET value = " + FlipFirstByte("value") + " WHERE name = " + BlobLiteral(a), a},
        {"nonce byte flipped", "UPDATE entries SET nonce = " + FlipFirstByte("nonce") + " WHERE name = " + BlobLiteral(a), a},
        {"value cut short", "UPDATE entries SET value = X'0102' WHERE name = " + BlobLiteral(a), a},
        {"nonce cut short", "UPDATE entries SET nonce = X'0102' WHERE name = " + BlobLiteral(a), a},
        {"value moved to another name",
         "INSERT INTO entries(name, nonce, value) SELECT " + BlobLiteral(moved) +
             ", nonce, value FROM entries WHERE name = " + BlobLiteral(a),
         moved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Policy p(kBoth);
            ASSERT_EQ(p.Store(a, u"secret-of-a"), STATUS_SUCCESS);
            ASSERT_EQ(p.Store(b, u"secret-of-b"), STATUS_SUCCESS);
            p.Delete(moved);
        }
        Sql(c.sql);
        Policy p(POLICY_GET_PRIVATE_INFORMATION);
        std::u16string v = u"untouched";
        EXPECT_EQ(p.Retrieve(c.name, v), STATUS_INTERNAL_DB_CORRUPTION);
        EXPECT_EQ(v, u"untouched");
        ASSERT_EQ(p.Retrieve(b, v), STATUS_SUCCESS);
        EXPECT_EQ(v, u"secret-of-b");
    }
}

TEST_F(SecretStore, ForeignKeyOrDatabaseIsRefused)
{
    {
        Policy p(kBoth);
        ASSERT_EQ(p.Store(u"L$A", u"secret"), STATUS_SUCCESS);
    }
    // Another key: nothing opens, nothing is handed out.
    const auto original = ReadFile(Dir() / "host.key");
    {
        std::ofstream(Dir() / "host.key", std::ios::binary | std::ios::trunc)
            << std::string(32, '\x5a');
        Policy p(POLICY_GET_PRIVATE_INFORMATION);
        ASSERT_EQ(p.status, STATUS_SUCCESS);
        std::u16string v;
        EXPECT_EQ(p.Retrieve(u"L$A", v), STATUS_INTERNAL_DB_CORRUPTION);
    }
    // A key of the wrong size is refused at open.
    std::ofstream(Dir() / "host.key", std::ios::binary | std::ios::trunc) << "short";
    EXPECT_EQ(Policy(POLICY_GET_PRIVATE_INFORMATION).status, STATUS_INTERNAL_DB_CORRUPTION);
    EXPECT_EQ(Policy(POLICY_CREATE_SECRET).status, STATUS_INTERNAL_DB_CORRUPTION);
    {
        std::ofstream out(Dir() / "host.key", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));
    }
    EXPECT_EQ(Policy(POLICY_GET_PRIVATE_INFORMATION).status, STATUS_SUCCESS);

    // A database file that is not one.
    std::ofstream(Dir() / "secrets.db", std::ios::binary | std::ios::trunc)
        << std::string(4096, '\x33');
    EXPECT_EQ(Policy(POLICY_GET_PRIVATE_INFORMATION).status, STATUS_INTERNAL_DB_CORRUPTION);
    EXPECT_EQ(Policy(POLICY_CREATE_SECRET).status, STATUS_INTERNAL_DB_CORRUPTION);
    EXPECT_EQ(LsaNtStatusToWinError(STATUS_INTERNAL_DB_CORRUPTION), ERROR_INTERNAL_DB_CORRUPTION);
}

// Everything under `top` as lstat sees it, with a digest of each regular
// file's bytes: what a refused call must leave exactly as it was.
std::map<std::string, std::string> Snapshot(const fs::path& top)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        std::string facts;
        for (const auto n : {static_cast<long long>(st.st_ino), static_cast<long long>(st.st_mode),
                             static_cast<long long>(st.st_uid), static_cast<long long>(st.st_size),
                             static_cast<long long>(st.st_mtim.tv_sec),
                             static_cast<long long>(st.st_mtim.tv_nsec)})
            facts += std::to_string(n) + " ";
        if (S_ISREG(st.st_mode)) {
            const auto bytes = ReadFile(e.path());
            facts += std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end())));
        }
        out[e.path().string()] = facts;
    }
    return out;
}

TEST_F(SecretStore, ReaderOfAStoreThatIsNotThereCreatesNothing)
{
    const struct {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"no folder", [] {}},
        {"empty folder", [&] { fs::create_directory(Dir()); }},
        {"key without a database", [&] {
             { Policy made(POLICY_CREATE_SECRET); }
             fs::remove(Dir() / "secrets.db");
         }},
        {"database without entries and without a key", [&] {
             { Policy made(POLICY_CREATE_SECRET); }
             fs::remove(Dir() / "host.key");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Dir());
        c.prepare();
        const auto before = Snapshot(root_);
        {
            Policy p(POLICY_GET_PRIVATE_INFORMATION);
            ASSERT_EQ(p.status, STATUS_SUCCESS);
            std::u16string v;
            EXPECT_EQ(p.Retrieve(u"L$A", v), STATUS_OBJECT_NAME_NOT_FOUND);
        }
        EXPECT_EQ(Snapshot(root_), before);
    }
}

TEST_F(SecretStore, ReaderOfAMissingStateRootLeavesItMissing)
{
    const fs::path missing = root_ / "not-made";
    const std::string saved = std::getenv("MOLVANE_PLATFORM_ROOT") ? std::getenv("MOLVANE_PLATFORM_ROOT") : "";
    ::setenv("MOLVANE_PLATFORM_ROOT", missing.c_str(), 1);
    {
        Policy p(POLICY_GET_PRIVATE_INFORMATION);
        EXPECT_EQ(p.status, STATUS_SUCCESS);
        std::u16string v;
        EXPECT_EQ(p.Retrieve(u"L$A", v), STATUS_OBJECT_NAME_NOT_FOUND);
    }
    EXPECT_FALSE(fs::exists(missing));
    ::setenv("MOLVANE_PLATFORM_ROOT", saved.c_str(), 1);
}

TEST_F(SecretStore, KeyGoneFromAStoreWithEntriesIsNeverReplaced)
{
    {
        Policy p(kBoth);
        ASSERT_EQ(p.Store(u"L$A", u"kept"), STATUS_SUCCESS);
    }
    const auto key = ReadFile(Dir() / "host.key");
    fs::remove(Dir() / "host.key");
    const auto before = Snapshot(root_);
    for (const ACCESS_MASK access : {POLICY_GET_PRIVATE_INFORMATION, POLICY_CREATE_SECRET, kBoth}) {
        SCOPED_TRACE(access);
        Policy p(access);
        EXPECT_EQ(p.status, STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(LsaNtStatusToWinError(p.status), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(Snapshot(root_), before);
    }

    // The database was left as it was: with its key back, the entry opens.
    {
        std::ofstream out(Dir() / "host.key", std::ios::binary);
        out.write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    }
    fs::permissions(Dir() / "host.key", fs::perms::owner_read | fs::perms::owner_write);
    {
        Policy p(POLICY_GET_PRIVATE_INFORMATION);
        std::u16string v;
        ASSERT_EQ(p.Retrieve(u"L$A", v), STATUS_SUCCESS);
        EXPECT_EQ(v, u"kept");
    }

    // Once no entry is left there is nothing a new key could hide.
    {
        Policy p(kBoth);
        ASSERT_EQ(p.Delete(u"L$A"), STATUS_SUCCESS);
    }
    fs::remove(Dir() / "host.key");
    Policy p(kBoth);
    ASSERT_EQ(p.status, STATUS_SUCCESS);
    ASSERT_EQ(p.Store(u"L$B", u"new"), STATUS_SUCCESS);
    EXPECT_NE(ReadFile(Dir() / "host.key"), key);
}

TEST_F(SecretStore, ModesOfWhatItMakesDoNotDependOnTheUmask)
{
    for (const mode_t mask : {0000, 0277}) {
        SCOPED_TRACE(mask);
        fs::remove_all(Dir());
        const mode_t previous = ::umask(mask);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        {
            Policy p(kBoth);
            status = p.Store(u"L$A", u"x");
        }
        ::umask(previous);
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(ModeOf(Dir()), 0700u);
        EXPECT_EQ(ModeOf(Dir() / "host.key"), 0600u);
        EXPECT_EQ(ModeOf(Dir() / "secrets.db"), 0600u);
    }
}

// Files that another user put in the store's place, or that anybody may
// change: the store refuses them before it reads or writes anything, and a
// FIFO or a device does not hold it up.
TEST_F(SecretStore, FilesItDidNotMakeAreRefusedUntouched)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const fs::path key = Dir() / "host.key", db = Dir() / "secrets.db";
    const fs::path aside = root_ / "aside";
    const auto replaceWithLink = [&](const fs::path& p) {
        fs::rename(p, aside);
        fs::create_symlink(aside, p);
    };
    const auto chown = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0) << p; };
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"folder owned by another user", [&] { chown(Dir()); }},
        {"folder open to all", [&] { fs::permissions(Dir(), fs::perms::all); }},
        {"folder writable by its group", [&] { fs::permissions(Dir(), fs::perms::owner_all | fs::perms::group_all); }},
        {"folder a symbolic link", [&] { replaceWithLink(Dir()); }},
        {"key owned by another user", [&] { chown(key); }},
        {"key readable by all (0644)", [&] { fs::permissions(key, static_cast<fs::perms>(0644)); }},
        {"key writable by all (0666)", [&] { fs::permissions(key, static_cast<fs::perms>(0666)); }},
        {"key a symbolic link", [&] { replaceWithLink(key); }},
        {"key a FIFO", [&] {
             fs::remove(key);
             ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
         }},
        {"key a device", [&] {
             fs::remove(key);
             ASSERT_EQ(::mknod(key.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
         }},
        {"key a directory", [&] {
             fs::remove(key);
             fs::create_directory(key);
         }},
        {"database owned by another user", [&] { chown(db); }},
        {"database writable by all", [&] { fs::permissions(db, static_cast<fs::perms>(0666)); }},
        {"database a symbolic link", [&] { replaceWithLink(db); }},
        {"database a directory", [&] {
             fs::remove(db);
             fs::create_directory(db);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Dir());
        fs::remove_all(aside);
        {
            Policy p(kBoth);
            ASSERT_EQ(p.Store(u"L$A", u"old"), STATUS_SUCCESS);
        }
        c.plant();
        const auto before = Snapshot(root_);
        for (const ACCESS_MASK access : {POLICY_GET_PRIVATE_INFORMATION, POLICY_CREATE_SECRET}) {
            auto open = std::async(std::launch::async, [access] { return Policy(access).status; });
            if (open.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "the open waits on the key";
                // A writer lets a reader that waits on the FIFO go.
                const int fd = ::open(key.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            EXPECT_EQ(open.get(), STATUS_ACCESS_DENIED) << access;
        }
        EXPECT_EQ(Snapshot(root_), before);
    }
}

// A state root named through a folder another user may write: their link
// there does not decide where root's store is made or read.
TEST_F(SecretStore, AStateRootThroughAnotherUsersLinkIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const fs::path hostile = root_ / "hostile", elsewhere = root_ / "elsewhere";
    fs::create_directories(hostile);
    fs::create_directories(elsewhere);
    ASSERT_EQ(::chown(hostile.c_str(), kNobody, kNobody), 0);
    fs::create_symlink(elsewhere, hostile / "sub");
    ASSERT_EQ(::lchown((hostile / "sub").c_str(), kNobody, kNobody), 0);
    const std::string saved = std::getenv("MOLVANE_PLATFORM_ROOT") ? std::getenv("MOLVANE_PLATFORM_ROOT") : "";
    ::setenv("MOLVANE_PLATFORM_ROOT", (hostile / "sub" / "state").c_str(), 1);
    for (const ACCESS_MASK access : {POLICY_GET_PRIVATE_INFORMATION, kBoth}) {
        EXPECT_EQ(Policy(access).status, STATUS_ACCESS_DENIED) << access;
    }
    ::setenv("MOLVANE_PLATFORM_ROOT", saved.c_str(), 1);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SecretStore, EachCallNeedsItsRight)
{
    // A handle without a store right does not touch the disk.
    {
        Policy none(POLICY_VIEW_LOCAL_INFORMATION);
        ASSERT_EQ(none.status, STATUS_SUCCESS);
        EXPECT_FALSE(fs::exists(Dir()));
        std::u16string v;
        EXPECT_EQ(none.Store(u"L$A", u"x"), STATUS_ACCESS_DENIED);
        EXPECT_EQ(none.Retrieve(u"L$A", v), STATUS_ACCESS_DENIED);
    }
    Policy get(POLICY_GET_PRIVATE_INFORMATION), create(POLICY_CREATE_SECRET);
    ASSERT_EQ(get.status, STATUS_SUCCESS);
    ASSERT_EQ(create.status, STATUS_SUCCESS);
    std::u16string v;
    EXPECT_EQ(get.Store(u"L$A", u"x"), STATUS_ACCESS_DENIED);
    EXPECT_EQ(get.Delete(u"L$A"), STATUS_ACCESS_DENIED);
    ASSERT_EQ(create.Store(u"L$A", u"x"), STATUS_SUCCESS);
    EXPECT_EQ(create.Retrieve(u"L$A", v), STATUS_ACCESS_DENIED);
    ASSERT_EQ(get.Retrieve(u"L$A", v), STATUS_SUCCESS);
    EXPECT_EQ(v, u"x");
}

// The names that begin with the prefix (all for none), or the failing status.
NTSTATUS Names(LSA_HANDLE handle, const std::u16string* prefix, std::vector<std::u16string>& names)
{
    names.clear();
    Counted p(prefix ? *prefix : u"");
    PLSA_UNICODE_STRING list = nullptr;
    ULONG count = 99;
    const NTSTATUS s = MvLsaEnumeratePrivateDataNames(handle, prefix ? &p.us : nullptr, &list, &count);
    if (!NT_SUCCESS(s) || count == 0) {
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(count, 0u);
        return s;
    }
    for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(list[i].Buffer[list[i].Length / 2], u'\0');
        names.emplace_back(list[i].Buffer, list[i].Length / 2);
    }
    EXPECT_EQ(LsaFreeMemory(list), STATUS_SUCCESS);
    return s;
}

TEST_F(SecretStore, NamesAreListedWithoutTheirValues)
{
    std::vector<std::u16string> names;
    {
        Policy get(POLICY_GET_PRIVATE_INFORMATION);
        ASSERT_EQ(get.status, STATUS_SUCCESS);
        EXPECT_EQ(Names(get.handle, nullptr, names), STATUS_SUCCESS);
        EXPECT_TRUE(names.empty());
        EXPECT_FALSE(fs::exists(Dir())) << "listing makes no store";
    }
    Policy p(kBoth), create(POLICY_CREATE_SECRET);
    ASSERT_EQ(p.Store(u"L$B/TWO", u"secret-2"), STATUS_SUCCESS);
    ASSERT_EQ(p.Store(u"L$B/ONE", u"secret-1"), STATUS_SUCCESS);
    ASSERT_EQ(p.Store(u"L$C", u"secret-3"), STATUS_SUCCESS);
    const std::u16string prefix = u"L$B/", none = u"L$Z";
    const struct {
        const std::u16string* prefix;
        std::vector<std::u16string> want;
    } cases[] = {
        {nullptr, {u"L$B/ONE", u"L$B/TWO", u"L$C"}},
        {&prefix, {u"L$B/ONE", u"L$B/TWO"}},
        {&none, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Names(p.handle, c.prefix, names), STATUS_SUCCESS);
        EXPECT_EQ(names, c.want);
    }
    EXPECT_EQ(Names(create.handle, nullptr, names), STATUS_ACCESS_DENIED) << "names are private information";
    EXPECT_EQ(Names(nullptr, nullptr, names), STATUS_INVALID_HANDLE);
    PLSA_UNICODE_STRING list = nullptr;
    EXPECT_EQ(MvLsaEnumeratePrivateDataNames(p.handle, nullptr, &list, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(SecretStore, BadHandlesAndArgumentsAreRefused)
{
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE h = nullptr;
    EXPECT_EQ(LsaOpenPolicy(nullptr, nullptr, kBoth, &h), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LsaOpenPolicy(nullptr, &attributes, kBoth, nullptr), STATUS_INVALID_PARAMETER);
    Counted remote(u"otherhost");
    EXPECT_EQ(LsaOpenPolicy(&remote.us, &attributes, kBoth, &h), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(h, nullptr);
    Counted local(u"");
    ASSERT_EQ(LsaOpenPolicy(&local.us, &attributes, kBoth, &h), STATUS_SUCCESS);

    Counted name(u"L$A"), value(u"v");
    LSA_UNICODE_STRING empty{0, 2, name.us.Buffer};
    LSA_UNICODE_STRING odd{3, 8, name.us.Buffer};
    LSA_UNICODE_STRING overlong{8, 6, name.us.Buffer};
    LSA_UNICODE_STRING noBuffer{4, 6, nullptr};
    for (auto* bad : {&empty, &odd, &overlong, &noBuffer}) {
        PLSA_UNICODE_STRING out = nullptr;
        EXPECT_EQ(LsaStorePrivateData(h, bad, &value.us), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(LsaRetrievePrivateData(h, bad, &out), STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(LsaStorePrivateData(h, nullptr, &value.us), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LsaStorePrivateData(h, &name.us, &odd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LsaRetrievePrivateData(h, &name.us, nullptr), STATUS_INVALID_PARAMETER);

    int foreign = 0;
    EXPECT_EQ(LsaFreeMemory(nullptr), STATUS_SUCCESS);
    EXPECT_EQ(LsaFreeMemory(&foreign), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(LsaStorePrivateData(&foreign, &name.us, &value.us), STATUS_INVALID_HANDLE);

    EXPECT_EQ(LsaClose(h), STATUS_SUCCESS);
    EXPECT_EQ(LsaClose(h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(LsaStorePrivateData(h, &name.us, &value.us), STATUS_INVALID_HANDLE);
}

TEST(SecretStatus, ConvertsToWin32Codes)
{
    const std::pair<NTSTATUS, ULONG> cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_DISK_FULL, ERROR_DISK_FULL},
        {STATUS_INTERNAL_DB_CORRUPTION, ERROR_INTERNAL_DB_CORRUPTION},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {MV_NTSTATUS(0xC0DEC0DE), ERROR_MR_MID_NOT_FOUND},
    };
    for (const auto& [status, error] : cases) EXPECT_EQ(LsaNtStatusToWinError(status), error) << std::hex << status;
}

TEST_F(SecretStore, ThreadsShareOneHandleAndOneStore)
{
    Policy shared(kBoth);
    ASSERT_EQ(shared.status, STATUS_SUCCESS);
    std::vector<std::thread> threads;
    std::array<int, 6> failures{};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            Policy own(kBoth);
            Policy& p = (t % 2) ? shared : own;
            const std::u16string name = u"L$T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < 40; ++i) {
                const std::u16string value = u"v" + std::u16string(static_cast<std::size_t>(i + 1), u'.');
                std::u16string got;
                if (p.Store(name, value) != STATUS_SUCCESS || p.Retrieve(name, got) != STATUS_SUCCESS ||
                    got != value)
                    ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, (std::array<int, 6>{}));
}

}  // namespace
