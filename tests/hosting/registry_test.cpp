// The registry over SQLite and the registrar, on real hive files.
#include <gtest/gtest.h>

#include <platform/registry.h>
#include <sqlite3.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "hosting_registry.h"
#include "other_user.h"
#include "scoped_mount.h"
#include "temp_dir.h"

// Runs the registry calls and the registrar against real SQLite hive files in temporary folders.
// MOLVANE_PLATFORM_ROOT names the folder in use and belongs to the whole process, so tests that
// change it set it back or remove it at their end. Tests write through Create, SetSz or Apply and
// mostly compare the full listing from DumpHive, which also shows entries that should not be
// there. Where a second process or user is needed, this same program is started again with a
// filter for one child test; that test skips itself unless its environment variable is set, and
// its exit status carries the result back.
extern char** environ;

namespace {

using molvane_test::DumpHive;
using molvane_test::HiveRoot;
using molvane_test::ReadAll;
using molvane_test::ReadValue;
using molvane_test::TempDir;
using molvane_test::Wide;
using Lines = std::vector<std::string>;

// Stores a string value; a null name means the key's default value. The size is in bytes and
// counts the terminator: u"1" gives (1 + 1) * 2 = 4.
LSTATUS SetSz(HKEY key, const char16_t* name, std::u16string_view v)
{
    // A view need not end in a terminator, so the text is copied into a string that has one.
    std::u16string s(v);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                          static_cast<DWORD>((s.size() + 1) * 2));
}

// Opens the key, or creates it together with missing parents, and returns a handle the caller must
// close. A failure is recorded without stopping the test, so callers that depend on the handle
// check it for null.
HKEY Create(const char16_t* path, DWORD* disposition = nullptr)
{
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, disposition),
              ERROR_SUCCESS);
    return k;
}

// Runs a registrar script with %MODULE% replaced by module. TRUE for reg writes the entries, FALSE
// removes them.
HRESULT Apply(const std::string& script, BOOL reg, const char16_t* module = u"/m.so")
{
    MV_REGISTRAR_REPLACEMENT r[] = {{u"MODULE", module}};
    return MvRegistrarUpdate(script.data(), script.size(), r, 1, reg);
}

TEST(Registry, KeysValuesAndEnumeration)
{
    HiveRoot root;
    DWORD disp = 0;
    HKEY k = Create(u"A\\B\\C", &disp);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    // This handle on A\B stays open to the end of the test, where it is used after its key was
    // deleted and again after it was closed.
    k = Create(u"a\\b", &disp);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY) << "names compare without regard to case";
    EXPECT_EQ(SetSz(k, nullptr, u"default"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(k, u"second", u"2"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(k, u"first", u"1"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(k, u"SECOND", u"two"), ERROR_SUCCESS) << "overwrites, keeps its place";
    RegCloseKey(Create(u"A\\B\\alpha"));
    RegCloseKey(Create(u"A\\B\\Zulu"));

    // Subkeys are listed without regard to case, so alpha comes before C; byte order would put it
    // last. Values keep the order of their first writing: second stays ahead of first although it
    // was overwritten later under another spelling.
    EXPECT_EQ(DumpHive(), (Lines{"A", "A\\B = 'default'", "A\\B [second] = 'two'", "A\\B [first] = '1'",
                                 "A\\B\\alpha", "A\\B\\C", "A\\B\\Zulu"}));

    // Sizes and short buffers.
    DWORD type = 0, size = 0;
    // A null data pointer asks for type and size only. The size is 4 bytes: one character and the
    // terminator, two bytes each.
    EXPECT_EQ(RegQueryValueExW(k, u"first", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 4u);
    BYTE small[2];
    size = sizeof(small);
    EXPECT_EQ(RegQueryValueExW(k, u"first", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    // The call reports the size needed, not the size passed in, so a caller can allocate and try
    // again.
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegQueryValueExW(k, u"missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    WCHAR name[3];
    // Subkey 0 is alpha, whose five characters and terminator do not fit in three.
    DWORD cch = 3;
    EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    cch = 3;
    // The subkeys alpha, C and Zulu have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(RegEnumKeyExW(k, 3, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Deleting.
    EXPECT_EQ(RegDeleteValueW(k, u"first"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(k, u"first"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B"), ERROR_ACCESS_DENIED) << "it has subkeys";
    // RegDeleteKeyW takes only keys without subkeys; RegDeleteTreeW below removes A with all that
    // is left under it.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B\\C"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CLASSES_ROOT, u"A\\B\\C"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"A"), ERROR_SUCCESS);
    EXPECT_EQ(DumpHive(), Lines{});
    // The open handle now names a deleted key.
    EXPECT_EQ(SetSz(k, nullptr, u"x"), ERROR_KEY_DELETED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(k, u"X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE) << "a closed handle is refused, not used";
    EXPECT_EQ(SetSz(k, nullptr, u"x"), ERROR_INVALID_HANDLE);
}

TEST(Registry, BadNamesAreRefused)
{
    HiveRoot root;
    HKEY k = nullptr;
    // One character more than the 255 that a registry key name may have.
    const std::u16string tooLong(256, u'k');
    // In turn: a leading separator, an empty name in the middle, a trailing separator and a name
    // that is too long.
    for (const char16_t* bad : {u"\\A", u"A\\\\B", u"A\\", tooLong.c_str()}) {
        EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, bad, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_INVALID_PARAMETER);
        // k is shared by all rounds and starts as null, so this shows that no refused call wrote a
        // handle.
        EXPECT_EQ(k, nullptr);
    }
    // An empty path names the root key itself.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u""), ERROR_ACCESS_DENIED) << "the root stays";
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Missing", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DumpHive(), Lines{});
}

// Child mode of the test below: writes 40 keys below Concurrent\<id>.
TEST(Registry, ChildWriter)
{
    // Set by the parent test; an ordinary run of the whole program does not have it and skips. The
    // hive used is the one that the inherited MOLVANE_PLATFORM_ROOT names.
    const char* id = std::getenv("MOLVANE_HIVE_CHILD");
    if (!id) GTEST_SKIP() << "run by SafeAcrossProcesses";
    for (int i = 0; i < 40; ++i) {
        const auto path = molvane_test::Wide("Concurrent\\" + std::string(id) + "\\k" + std::to_string(i));
        // Create also makes the missing parents, so children running at once compete to create
        // Concurrent itself.
        HKEY k = Create(path.c_str());
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(SetSz(k, u"n", molvane_test::Wide(std::to_string(i))), ERROR_SUCCESS);
        RegCloseKey(k);
    }
}

TEST(Registry, SafeAcrossProcesses)
{
    HiveRoot root;
    constexpr int kChildren = 4;
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
        const std::string env = "MOLVANE_HIVE_CHILD=" + std::to_string(c);
        const std::string rootEnv = "MOLVANE_PLATFORM_ROOT=" + root.dir();
        // Kept in a modifiable string because argv takes char*, not const char*.
        std::string filter = "--gtest_filter=Registry.ChildWriter";
        // Resolves to the running program, so the test needs no path to its own binary.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter.data(), nullptr};
        // The child gets these two variables and nothing else from this process's environment.
        char* envp[] = {const_cast<char*>(env.c_str()), const_cast<char*>(rootEnv.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp), 0);
        pids.push_back(pid);
    }
    // The children were all started before the first wait, so that their writes can overlap.
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A gtest program exits with a nonzero status when a test failed, so 0 says that the
        // child's writes succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int keys = 0;
    for (int c = 0; c < kChildren; ++c) {
        for (int i = 0; i < 40; ++i) {
            const auto v = ReadValue(molvane_test::Wide("Concurrent\\" + std::to_string(c) + "\\k" + std::to_string(i)),
                                     u"n");
            // Adds 1 for each value that reads back as written. A lost or mixed-up write lowers
            // the sum below 4 * 40 = 160.
            keys += v == molvane_test::Wide(std::to_string(i));
        }
    }
    EXPECT_EQ(keys, kChildren * 40);
}

// Root writing in a root that belongs to another user leaves the hive and
// its lock that user's, who may go on writing there.
TEST(Registry, RootWritingInAnotherUsersRootLeavesTheFilesTheirs)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    HiveRoot root;
    // The folder changes hands before the first write, so root writes the key below into a folder
    // that is no longer its own.
    ASSERT_EQ(::chown(root.dir().c_str(), 65534, 65534), 0);
    RegCloseKey(Create(u"ByRoot"));
    for (const char* name : {"/registry.db", "/registry.lock"}) {
        struct stat st {};
        ASSERT_EQ(::stat((root.dir() + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 65534u) << name;
    }
    // The child is a copy of this program run as the other user. Its writes go to the hive that
    // root has just written, so wrong ownership of the hive or the lock would make it fail.
    const std::string self = nobody.CopySelf();
    ASSERT_FALSE(self.empty()) << "copying the child into " << nobody.dir();
    EXPECT_EQ(molvane_test::AsOtherUser::Run(nobody.Command({"MOLVANE_HIVE_CHILD=0", "MOLVANE_PLATFORM_ROOT=" + root.dir(),
                                                             self, "--gtest_filter=Registry.ChildWriter"})),
              0);
    // k39 is the last of the 40 keys, numbered from 0, that the child writes.
    EXPECT_EQ(ReadValue(u"Concurrent\\0\\k39", u"n"), u"39");
    // Root's earlier key is still there and sorts ahead of Concurrent.
    EXPECT_EQ(DumpHive().front(), "ByRoot");
}

// A root named through a folder another user may write: their link there
// chooses neither the hive whose modules root would load nor where root's
// changes are written.
TEST(Registry, ARootThroughAnotherUsersLinkIsNeitherReadNorWritten)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    HiveRoot root;
    RegCloseKey(Create(u"Some.Class"));
    TempDir hostile("molvane-hive-hostile", 0755);
    ASSERT_EQ(::chown(hostile.path().c_str(), 65534, 65534), 0);
    const std::string link = hostile / "sub";
    ASSERT_EQ(::symlink(root.dir().c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself; chown would follow it and give away the folder
    // it points to.
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    const std::string before = ReadAll(root.db());
    // Both names lead to the same hive. The first round proves that the key can be read under the
    // real path, so the refusal in the second comes from the way the root is named.
    for (const auto& [named, result] : {std::pair{root.dir(), ERROR_SUCCESS}, {link, ERROR_ACCESS_DENIED}}) {
        ::setenv("MOLVANE_PLATFORM_ROOT", named.c_str(), 1);
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Some.Class", 0, KEY_READ, &k), static_cast<LSTATUS>(result))
            << named;
        if (k) RegCloseKey(k);
    }
    // The loop left MOLVANE_PLATFORM_ROOT set to the link, so this write is tried through it.
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Planted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_ACCESS_DENIED);
    if (k) RegCloseKey(k);
    ::setenv("MOLVANE_PLATFORM_ROOT", root.dir().c_str(), 1);
    // Comparing the bytes of the file also catches a change that a listing of keys would not show.
    EXPECT_EQ(ReadAll(root.db()), before);
}

// The lock that root hands over is the lock: a registry.lock that another user
// made a second name of a file of root's (a hard link, which a machine without
// fs.protected_hardlinks lets anyone make) leaves that file root's.
TEST(Registry, RootHandsOverNoFileThatTheLockIsAnotherNameOf)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    HiveRoot root;
    const molvane_test::TempDir elsewhere("molvane-victim", 0700);
    const std::string victim = elsewhere.path() + "/victim";
    molvane_test::WriteAll(victim, "root's own");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    // Made before the first write, so the name registry.lock is already taken when root comes to
    // lock the hive.
    ASSERT_EQ(::link(victim.c_str(), (root.dir() + "/registry.lock").c_str()), 0);
    ASSERT_EQ(::chown(root.dir().c_str(), 65534, 65534), 0);
    RegCloseKey(Create(u"ByRoot"));
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // Both names share one inode, so a change of owner made through registry.lock would show up
    // here.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(molvane_test::ReadAll(victim), "root's own");
}

// Child mode of the test below: a lookup as a user who may not read the
// hive, which must say so.
TEST(Registry, ChildLookUpWithoutReadAccess)
{
    if (!std::getenv("MOLVANE_HIVE_UNREADABLE")) GTEST_SKIP() << "run by UnreadableHiveSaysSo";
    CLSID clsid{};
    // Access denied must stay distinct from an unknown class; a caller told that the class is not
    // registered would look for the cause in the wrong place.
    EXPECT_EQ(CLSIDFromProgID(u"Some.Class", &clsid), E_ACCESSDENIED);
    EXPECT_EQ(MvRegistryCheck(), ERROR_ACCESS_DENIED);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Some.Class", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
}

// A root or a hive that the caller may not read is no empty registry.
TEST(Registry, UnreadableHiveSaysSo)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const std::string self = nobody.CopySelf();
    ASSERT_FALSE(self.empty()) << "copying the child into " << nobody.dir();
    // Two ways to be locked out: a folder that cannot be entered, and a hive that can be found but
    // not opened.
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "root folder 0700" : "hive 0600");
        HiveRoot root;
        RegCloseKey(Create(u"Some.Class\\CLSID"));
        // The rights are taken away after the write, so the hive exists and holds the key that the
        // child asks for.
        ASSERT_EQ(::chmod(folder ? root.dir().c_str() : root.db().c_str(), folder ? 0700 : 0600), 0);
        EXPECT_EQ(molvane_test::AsOtherUser::Run(
                      nobody.Command({"MOLVANE_HIVE_UNREADABLE=1", "MOLVANE_PLATFORM_ROOT=" + root.dir(), self,
                                      "--gtest_filter=Registry.ChildLookUpWithoutReadAccess"})),
                  0);
    }
}

// A disk that fills up fails the change with its own code; the hive holds
// what it held, nothing of the change is left, and the next change works.
TEST(Registry, FullDiskFailsTheChangeAndKeepsTheHive)
{
    TempDir dir("molvane-full");
    molvane_test::ScopedMount small("molvane-full", dir / "small", "tmpfs", MS_NOSUID | MS_NODEV, "size=256k",
                                    "mounting a small tmpfs is not permitted here");
    if (!small.ok()) GTEST_SKIP() << small.why();
    ::setenv("MOLVANE_PLATFORM_ROOT", (dir / "small").c_str(), 1);
    HKEY k = Create(u"Kept");
    // With its terminator one value takes 8001 * 2 = 16,002 bytes. Four take about 64 KB, which
    // leaves room on the 256 KB disk until the filler is written.
    const std::u16string big(8000, u'v');
    for (int i = 0; i < 4; ++i) ASSERT_EQ(SetSz(k, Wide("value" + std::to_string(i)).c_str(), big), ERROR_SUCCESS);
    const Lines before = DumpHive();
    {
        // Everything that is left, taken.
        std::FILE* filler = std::fopen((dir / "small/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        const std::string block(4096, 'f');
        // The flush sends each block to the disk at once. Without it a block could sit in the
        // stream's buffer and count as written although the disk was full.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
    }
    // Uses the handle opened before the disk filled up; the same handle must work again once there
    // is room.
    EXPECT_EQ(SetSz(k, u"more", big), ERROR_DISK_FULL);
    EXPECT_EQ(DumpHive(), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "small/registry.db.new")) << "the change's copy stayed";
    // Removing the filler frees the space again, so the next write shows that the failed one left
    // no lasting state behind.
    ASSERT_EQ(::unlink((dir / "small/filler").c_str()), 0);
    EXPECT_EQ(SetSz(k, u"more", u"after"), ERROR_SUCCESS);
    RegCloseKey(k);
    ::unsetenv("MOLVANE_PLATFORM_ROOT");
}

// Damage and its callers compare this pointer by address, not by text, so the constant itself has
// to be passed.
constexpr const char* kFifo = "a FIFO";

// Replaces the hive with a damaged copy of itself, as a new file, the way
// a restore from a bad backup would: `sql` run on the copy, no database at
// all when null, or a FIFO (which must not make a call wait).
void Damage(const std::string& db, const char* sql)
{
    // The copy is prepared beside the hive, on the same file system, so the rename below can
    // replace the hive in one step with a different file.
    const std::string copy = db + ".damaged";
    if (!sql) {
        // A file filled with one repeated byte lacks the header that SQLite looks for at the start
        // of a database.
        molvane_test::WriteAll(copy, std::string(8192, '\x33'));
    } else if (sql == kFifo) {
        ASSERT_EQ(::mkfifo(copy.c_str(), 0644), 0);
    } else {
        std::filesystem::copy_file(db, copy);
        sqlite3* conn = nullptr;
        ASSERT_EQ(sqlite3_open(copy.c_str(), &conn), SQLITE_OK);
        // EXPECT lets the function go on after a failure, so the connection is still closed.
        EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(conn);
    }
    ASSERT_EQ(std::rename(copy.c_str(), db.c_str()), 0);
}

// The same identifier as a struct and as the text stored in the hive. Change both together, or the
// entries made by the test no longer belong to the class it asks for.
constexpr CLSID kSomeClass = {0x5eed0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr const char16_t* kSomeClassText = u"{5EED0001-0001-4000-8000-000000000001}";

// A hive that is not the registry's says so on every path, lookups and
// activation included, the same from the root as from an open key; the file
// stays as it was.
TEST(Registry, DamagedHiveIsNamedOnEveryPath)
{
    const struct {
        const char* what;
        const char* sql;
    } cases[] = {
        {"not a database", nullptr},
        {"no table of keys", "DROP TABLE keys"},
        {"no table of values", "DROP TABLE vals"},
        {"no root key", "DELETE FROM keys WHERE id = 1"},
        {"the root key under another", "UPDATE keys SET parent = 2 WHERE id = 1"},
        {"a column of values missing", "ALTER TABLE vals DROP COLUMN data"},
        {"keys a view, not a table", "ALTER TABLE keys RENAME TO k0; CREATE VIEW keys AS SELECT * FROM k0"},
        {"not a file", kFifo},
    };
    // The registry calls return this code as it is; the COM calls further down return it wrapped
    // by HRESULT_FROM_WIN32.
    constexpr LSTATUS kDamaged = ERROR_REGISTRY_CORRUPT;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HiveRoot root;
        HKEY progId = Create(u"Some.Class\\CLSID");
        ASSERT_EQ(SetSz(progId, nullptr, kSomeClassText), ERROR_SUCCESS);
        RegCloseKey(progId);
        // With the ProgID entry above, this completes the chain from Some.Class to a class
        // identifier to a module path. A lookup that fails below therefore does so because of the
        // damage, not for lack of an entry.
        HKEY cls = Create((std::u16string(u"CLSID\\") + kSomeClassText + u"\\InprocServer32").c_str());
        ASSERT_EQ(SetSz(cls, nullptr, u"/opt/some.so"), ERROR_SUCCESS);
        RegCloseKey(cls);
        HKEY open = nullptr;
        // Opened while the hive is still whole, so the calls through it show what an old handle
        // reports after the file was replaced.
        ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Some.Class", 0, KEY_READ, &open), ERROR_SUCCESS);
        Damage(root.db(), c.sql);
        // Opening a FIFO to read waits for a writer, so its content is not read here; the
        // comparison at the end skips it for the same reason.
        const std::string bytes = c.sql == kFifo ? std::string() : ReadAll(root.db());

        HKEY k = nullptr;
        DWORD size = 0;
        WCHAR name[16];
        DWORD cch = 16;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Some.Class", 0, KEY_READ, &k), kDamaged);
        EXPECT_EQ(RegOpenKeyExW(open, u"CLSID", 0, KEY_READ, &k), kDamaged) << "a walk from an open key";
        EXPECT_EQ(RegQueryValueExW(open, nullptr, nullptr, nullptr, nullptr, &size), kDamaged);
        EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, nullptr, nullptr, nullptr, nullptr, &size), kDamaged);
        EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), kDamaged);
        EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  kDamaged);
        // Two bytes are a valid empty string, just the terminator, so nothing but the state of the
        // hive can refuse this write.
        EXPECT_EQ(RegSetValueExW(open, u"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(u""), 2), kDamaged);
        // The opens and the create above share k; it must still be null after all of them failed.
        EXPECT_EQ(k, nullptr);

        CLSID clsid{};
        void* object = nullptr;
        LPOLESTR text = nullptr;
        EXPECT_EQ(CLSIDFromProgID(u"Some.Class", &clsid), HRESULT_FROM_WIN32(kDamaged));
        EXPECT_EQ(ProgIDFromCLSID(kSomeClass, &text), HRESULT_FROM_WIN32(kDamaged));
        EXPECT_EQ(CoCreateInstance(kSomeClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  HRESULT_FROM_WIN32(kDamaged));
        EXPECT_EQ(MvRegistryCheck(), kDamaged);
        EXPECT_TRUE(c.sql == kFifo || ReadAll(root.db()) == bytes) << "left as it was";
        RegCloseKey(open);
    }
}

// Looking up, in a root that does not exist and in one that holds no hive
// yet, finds nothing and creates nothing; the first write makes both.
TEST(Registry, LookupsCreateNothing)
{
    TempDir dir("molvane-lookups");
    // Two levels are absent, so the write at the end has to create both folders as well as the
    // hive.
    const std::string missing = dir / "missing/root";
    for (const std::string& rootDir : {missing, dir.path()}) {
        SCOPED_TRACE(rootDir);
        ::setenv("MOLVANE_PLATFORM_ROOT", rootDir.c_str(), 1);
        HKEY k = nullptr;
        WCHAR name[16];
        DWORD cch = 16, size = 0;
        CLSID clsid{};
        void* object = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, u"v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
        // Without a hive the root key acts as an empty one: enumeration ends at once and does not
        // fail.
        EXPECT_EQ(RegEnumKeyExW(HKEY_CLASSES_ROOT, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
                  ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(CLSIDFromProgID(u"Molvane.Conveyor", &clsid), CO_E_CLASSSTRING);
        EXPECT_EQ(CoCreateInstance(kSomeClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
        // Lookups answer alike in both rounds; this check tells them apart, with path not found
        // for an absent folder and file not found for an absent hive.
        EXPECT_EQ(MvRegistryCheck(), rootDir == missing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        // dir is the parent of the missing root as well, so this one check covers both rounds.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the lookups left something behind";
        WCHAR path[512];
        DWORD length = 512;
        // The path is given even though no file exists there. The returned length leaves out the
        // terminator, as the comparison below needs.
        ASSERT_EQ(MvRegistryPath(path, &length), ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(path, length), Wide(rootDir + "/registry.db"));
    }

    ::setenv("MOLVANE_PLATFORM_ROOT", missing.c_str(), 1);
    // The first write must create the missing folders and the hive without any help from the test.
    HKEY k = Create(u"CLSID");
    RegCloseKey(k);
    EXPECT_TRUE(std::filesystem::exists(missing + "/registry.db"));
    EXPECT_EQ(MvRegistryCheck(), ERROR_SUCCESS);
    ::unsetenv("MOLVANE_PLATFORM_ROOT");
}

// Covers the script language in one text: the NoRemove and ForceRemove prefixes, a named value
// with val, a quoted key name with a space, a key without a value and nested blocks. Inside quotes
// two quote marks stand for one and %% for a single percent sign, so '100%%' is stored as 100%.
constexpr const char* kScript =
    "HKCR\r\n{\r\n"
    "\tNoRemove Shared\r\n\t{\r\n"
    "\t\tForceRemove Ours = s 'It''s ours'\r\n\t\t{\r\n"
    "\t\t\tval Path = s '%MODULE%'\r\n"
    "\t\t\t'Sub Key' = s '100%%'\r\n"
    "\t\t\tEmpty\r\n"
    "\t\t}\r\n"
    "\t}\r\n"
    "\tTop = s 'top'\r\n"
    "}\r\n";

TEST(Registrar, RegisterAndUnregister)
{
    HiveRoot root;
    // The caller doubles the quotes of a value that goes inside a quoted string.
    ASSERT_EQ(Apply(kScript, TRUE, u"/opt/it''s/m.so"), S_OK);
    // The doubled quote in the module path has become a single one, which shows that the
    // replacement goes in before the quoted string is read.
    const Lines registered{"Shared", "Shared\\Ours = 'It's ours'", "Shared\\Ours [Path] = '/opt/it's/m.so'",
                           "Shared\\Ours\\Empty", "Shared\\Ours\\Sub Key = '100%'", "Top = 'top'"};
    EXPECT_EQ(DumpHive(), registered);

    // ForceRemove rewrites the key: a stale entry below it goes.
    HKEY k = Create(u"Shared\\Ours\\Stale");
    RegCloseKey(k);
    ASSERT_EQ(Apply(kScript, TRUE, u"/opt/it''s/m.so"), S_OK);
    EXPECT_EQ(DumpHive(), registered);

    // A foreign subkey keeps its key (and that key's parents); listed values go.
    k = Create(u"Shared\\Ours\\Foreign");
    RegCloseKey(k);
    ASSERT_EQ(Apply(kScript, FALSE), S_OK);
    // Path, Empty, Sub Key and Top are gone. Ours keeps its default value because Foreign keeps
    // the key itself alive.
    EXPECT_EQ(DumpHive(), (Lines{"Shared", "Shared\\Ours = 'It's ours'", "Shared\\Ours\\Foreign"}));
    // Clears the tree by hand, so the next removal runs into keys that are already missing.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Shared\\Ours"), ERROR_SUCCESS);
    // Missing keys are skipped; NoRemove keys stay.
    EXPECT_EQ(Apply(kScript, FALSE), S_OK);
    EXPECT_EQ(DumpHive(), Lines{"Shared"});
}

TEST(Registrar, MalformedScriptsChangeNothing)
{
    HiveRoot root;
    HKEY k = Create(u"Keep");
    RegCloseKey(k);
    // Forty nested keys with matching braces, so the depth is the one thing wrong with this
    // script.
    const std::string deep = [] {
        std::string s = "HKCR {";
        for (int i = 0; i < 40; ++i) s += " K {";
        for (int i = 0; i < 40; ++i) s += " }";
        return s + " }";
    }();
    // Each script breaks a single rule, such as an open quote, a missing or extra brace, another
    // root, an unknown replacement, a name that is empty or too long, bytes that are not valid
    // text, or an oversized value. Keep it that way in new cases, so that a refusal points to its
    // cause.
    const std::string cases[] = {
        "HKCR { A = s 'unterminated }",
        "HKCR { A { B }",
        "HKCR { A } }",
        "HKLM { Software }",
        "HKCR { A = d '1' }",
        "HKCR { A = s '%UNKNOWN%' }",
        "HKCR { A = s '%MODULE' }",
        "HKCR { Delete A }",
        "HKCR { val = s 'x' }",
        "HKCR { A = 'no type' }",
        "HKCR { 'A\\B' }",
        "HKCR { '' }",
        "HKCR { NoRemove NoRemove A }",
        "HKCR { " + std::string(256, 'n') + " }",
        "HKCR { A = s '\xff\xfe' }",
        "HKCR { A } junk",
        deep,
        "HKCR { A = s '" + std::string(1024 * 1024, 'x') + "' }",
    };
    for (const auto& script : cases) {
        // The block in front is well formed. A registrar that wrote entries before it had checked
        // the whole text would leave Written behind, and the listing below would show it.
        EXPECT_EQ(Apply("HKCR { Written }\r\n" + script, TRUE), E_INVALIDARG) << script.substr(0, 60);
        EXPECT_EQ(Apply(script, FALSE), E_INVALIDARG) << script.substr(0, 60);
    }
    EXPECT_EQ(DumpHive(), Lines{"Keep"});
    // A null script with a nonzero length is refused before anything is read from it.
    EXPECT_EQ(MvRegistrarUpdate(nullptr, 5, nullptr, 0, TRUE), E_INVALIDARG);
}

TEST(Registrar, FailureMidwayRollsBack)
{
    HiveRoot root;
    // Exists before the script runs, so the test covers additions to an old key as well as keys
    // that are new.
    HKEY k = Create(u"Shared");
    ASSERT_EQ(SetSz(k, nullptr, u"before"), ERROR_SUCCESS);
    RegCloseKey(k);
    // The hive refuses any key named Poison, as a hive would refuse a write
    // for lack of rights, after earlier entries were written.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.db().c_str(), &db), SQLITE_OK);
    // The trigger is stored in the hive file, so it also acts on the connection that the registrar
    // opens later.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER poison BEFORE INSERT ON keys WHEN NEW.name = 'Poison' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the script runs, so this connection cannot hold a lock that makes the
    // registrar fail for another reason.
    sqlite3_close(db);

    // First, Inner and the values of Shared come ahead of Poison, so there is work to undo when
    // the insert is refused; Last comes after it.
    const std::string script =
        "HKCR { First = s '1' { Inner } NoRemove Shared { Mine = s 'm' val V = s 'v' Poison } Last }";
    // Any failure code will do here; what matters is the state of the hive afterwards.
    EXPECT_TRUE(FAILED(Apply(script, TRUE)));
    EXPECT_EQ(DumpHive(), (Lines{"Shared = 'before'"})) << "everything written before the failure is gone";
}

}  // namespace
