// The platform's calls to the file system fail in turn: for one kind of call
// and one errno at a time, the k-th such call of a platform call fails
// (k = 1, 2, ...) until the platform call no longer reaches it. The call must
// fail with the code that the errno stands for, or succeed; an interrupted
// call (EINTR) must always succeed. Nothing reported written may be lost, no
// descriptor, lock or temporary file may stay behind, and the call must work
// again at once. This program runs on the platform's test build, whose
// calls of the file system (SQLite's included) can be made to fail.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <platform/fileapi.h>
#include <platform/ntsecapi.h>
#include <platform/registry.h>
#include <platform/typelib.h>

#include "conveyor.h"
#include "core/sys.h"
#include "core/unique_fd.h"
#include "harness.h"
#include "password_calls.h"
#include "http_servers.h"
#include "http_test_util.h"
#include "platform_root.h"
#include "http_servers_environment.h"

using namespace http_test;
using namespace torture;
namespace sys = molvane::core::sys;
using sys::Kind;

namespace {

// The program's own root, in place before the servers' environment first
// opens the registry.
const molvane_test::PlatformRoot g_root("molvane-torture-io");

std::string SecretsFolder() { return std::string(std::getenv("MOLVANE_PLATFORM_ROOT")) + "/secrets"; }

// ---- the faults ----

struct Fault {
    const char* step;  // what the harness says fails
    Kind kind;
    int error;
    bool lasting;      // every call of the kind from the k-th on fails
    // The codes a failure may carry, where they are not the platform's
    // usual one for the errno.
    std::vector<DWORD> codes = {};
};

// The fault that Run arms, and at which call.
Fault g_fault{};
std::size_t g_at = 0;

void ArmIo(std::size_t k)
{
    g_at = k;
    sys::ArmFault(g_fault.kind, k, g_fault.error, g_fault.lasting);
}

// The armed call was reached.
bool Reached() { return g_at > 0 && sys::FaultCalls() >= g_at; }


// The platform's usual code for the errno, as a caller sees it.
DWORD Win32Code(int error)
{
    switch (error) {
    case EIO: return ERROR_IO_DEVICE;
    case ENOSPC: return ERROR_DISK_FULL;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: return ERROR_ACCESS_DENIED;
    default: return 0;
    }
}

// Whether a failure's code is one the fault may give.
template <class Same>
bool OwnCode(Same same)
{
    if (g_fault.codes.empty()) return same(Win32Code(g_fault.error));
    for (const DWORD code : g_fault.codes)
        if (same(code)) return true;
    return false;
}

// A failure must carry the fault's own code; an interrupted call is made
// again and must not fail at all.
bool Win32Result(BOOL ok, const char*& problem)
{
    if (ok) return true;
    if (g_fault.error == EINTR)
        problem = "an interrupted call failed";
    else if (!OwnCode([](DWORD code) { return GetLastError() == code; }))
        problem = "a failure with another code";
    return false;
}

// The component fails with E_FAIL and says why in its text.
bool ComponentResult(HRESULT hr, const char*& problem)
{
    if (hr == S_OK) return true;
    if (g_fault.error == EINTR)
        problem = "an interrupted call failed";
    else if (hr != E_FAIL)
        problem = "a result other than E_FAIL";
    return false;
}

// A failure's text names the fault's own code.
void ExpectCodeInText()
{
    std::u16string text;
    const bool had = molvane_test::TakeErrorText(&text);
    if (g_last == S_OK) return;
    ASSERT_TRUE(had) << "no error object";
    auto names = [&](DWORD code) {
        const std::string named = code == ERROR_ACCESS_DENIED ? "ERROR_ACCESS_DENIED" : std::to_string(code);
        return Narrow(text).find("error code " + named) != std::string::npos;
    };
    EXPECT_TRUE(OwnCode(names)) << Narrow(text);
}

Countdown Failing(const Fault& f)
{
    g_fault = f;
    return {f.step, ArmIo, sys::DisarmFault, sys::FaultCalls, ComponentResult, ExpectCodeInText};
}

// ---- files ----

// Runs a case under each fault of a table; each must be met.
template <class Fixture>
class Faults : public Fixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_root.ok()) << "no folder for the platform root";
        Fixture::SetUp();
    }
    void Each(const Case& c, std::initializer_list<Fault> faults)
    {
        for (const Fault& f : faults) {
            SCOPED_TRACE(f.step);
            EXPECT_GT(this->Run(c, Failing(f)), 0u) << c.name << " makes no such call";
        }
    }
};

using FileFaults = Faults<Torture>;

// Gathered into blocks, reserved in growing steps: several writes and
// reservations, the last at close.
const std::string kData = Pattern(8 * 100000 + 123);
constexpr std::size_t kChunk = 100000;

// Writes the data as a caller that tries a failed write once more, from
// where it stopped, and gives up when that fails too. Returns whether all of
// it is reported written and the file closed.
bool WriteRetrying(const std::u16string& path, const char*& problem)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Win32Result(FALSE, problem);
    bool all = true;
    for (std::size_t at = 0; at < kData.size() && all;) {
        const DWORD n = static_cast<DWORD>(std::min(kChunk, kData.size() - at));
        DWORD written = 0;
        if (WriteFile(h, kData.data() + at, n, &written, nullptr)) {
            if (written != n) problem = "a short write reported whole";
            at += n;
            continue;
        }
        Win32Result(FALSE, problem);
        if (written > n) problem = "more written than asked";
        at += written;
        const DWORD rest = static_cast<DWORD>(std::min(kChunk, kData.size() - at));
        if (WriteFile(h, kData.data() + at, rest, &written, nullptr))
            at += rest;
        else
            all = Win32Result(FALSE, problem);
    }
    const BOOL closed = CloseHandle(h);
    if (!closed) Win32Result(FALSE, problem);
    return all && closed;
}

TEST_F(FileFaults, WrittenAndClosed)
{
    const std::string path = dir / "written";
    const std::u16string wpath = Wide(path);
    const Case c{"CreateFileW, WriteFile, CloseHandle", [&] { std::filesystem::remove(path); },
                 [&](const char*& problem) { return WriteRetrying(wpath, problem); },
                 [&](bool ok) {
                     ExpectReleased(path);
                     // Reported written is on disk.
                     if (ok) {
                         EXPECT_TRUE(ReadAll(path) == kData) << "data lost";
                     }
                     const char* problem = nullptr;
                     EXPECT_TRUE(WriteRetrying(wpath, problem));
                     EXPECT_EQ(problem, nullptr) << problem;
                     EXPECT_TRUE(ReadAll(path) == kData);
                 }};
    Each(c, {
                {"write (EIO)", Kind::Write, EIO, false},
                {"write (EIO, lasting)", Kind::Write, EIO, true},
                {"write (ENOSPC, lasting)", Kind::Write, ENOSPC, true},
                {"fallocate (ENOSPC)", Kind::Allocate, ENOSPC, false},
                {"fallocate (ENOSPC, lasting)", Kind::Allocate, ENOSPC, true},
                {"fallocate (EIO)", Kind::Allocate, EIO, false},
                {"close (EIO)", Kind::Close, EIO, false},
                {"open (EMFILE, lasting)", Kind::Open, EMFILE, true},
                {"flock (EINTR)", Kind::Lock, EINTR, false},
                {"write (EINTR)", Kind::Write, EINTR, false},
                {"fallocate (EINTR)", Kind::Allocate, EINTR, false},
            });
}

TEST_F(FileFaults, ReplacedAndDeleted)
{
    const std::string path = dir / "replaced";
    const std::u16string wpath = Wide(path);
    const Case replace{"CreateFileW replacing a file", [&] { WriteAll(path, "old contents"); },
                       [&](const char*& problem) {
                           HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                  FILE_ATTRIBUTE_NORMAL, nullptr);
                           if (h == INVALID_HANDLE_VALUE) return Win32Result(FALSE, problem);
                           return CloseHandle(h) ? true : Win32Result(FALSE, problem);
                       },
                       [&](bool ok) {
                           ExpectReleased(path);
                           // Emptied, or as it was.
                           EXPECT_EQ(ReadAll(path), ok ? "" : "old contents");
                       }};
    Each(replace, {
                        {"ftruncate (EINTR)", Kind::Truncate, EINTR, false},
                      {"flock (EINTR)", Kind::Lock, EINTR, false},
                  });
    const Case remove{"DeleteFileW", [&] { WriteAll(path, "doomed"); },
                      [&](const char*& problem) { return Win32Result(DeleteFileW(wpath.c_str()), problem); },
                      [&](bool ok) {
                          EXPECT_EQ(std::filesystem::exists(path), !ok);
                          std::filesystem::remove(path);
                      }};
    Each(remove, {
                     {"unlink (EIO)", Kind::Remove, EIO, false},
                     {"flock (EINTR)", Kind::Lock, EINTR, false},
                 });
}

// Creating a file that is not there yet cuts nothing: on ext4 a file cut to
// nothing is written out whole at its close, which stalls a download's end.
// A file that is there, even an empty one with space reserved, is cut.
TEST_F(FileFaults, OnlyAFileWithContentsIsCut)
{
    const std::string path = dir / "cut";
    const std::u16string wpath = Wide(path);
    const auto cutsWhenCreated = [&] {
        sys::ArmFault(Kind::Truncate, 0, 0);
        HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        const std::size_t cuts = sys::FaultCalls();
        sys::DisarmFault();
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(CloseHandle(h));
        return cuts;
    };
    std::filesystem::remove(path);
    EXPECT_EQ(cutsWhenCreated(), 0u) << "a new file";
    EXPECT_EQ(cutsWhenCreated(), 0u) << "an empty file";
    WriteAll(path, "old contents");
    EXPECT_EQ(cutsWhenCreated(), 1u) << "a file with contents";
    EXPECT_EQ(ReadAll(path), "");
    {
        molvane::core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_EQ(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, 65536), 0);
    }
    EXPECT_EQ(cutsWhenCreated(), 1u) << "an empty file with space reserved";
}

// The null device takes every write: after the first, which goes out as to
// any device, nothing is copied or written, and every byte counts as written.
TEST_F(FileFaults, NullDeviceWrittenOnce)
{
    HANDLE h = CreateFileW(u"/dev/null", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string block(300000, 'x');
    sys::ArmFault(Kind::Write, 0, 0);
    DWORD total = 0;
    for (int i = 0; i < 4; ++i) {
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
        total += written;
    }
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    const std::size_t writes = sys::FaultCalls();
    sys::DisarmFault();
    EXPECT_EQ(total, 4 * block.size());
    EXPECT_EQ(writes, 1u);
}

// ---- the component: a download, the secret store ----

using ComponentFaults = Faults<TortureObject>;


TEST_F(ComponentFaults, DownloadFile)
{
    const std::string data = Pattern(30000);
    g_apache->Publish("/io.bin", data);
    const molvane_test::Bstr url("http://127.0.0.1:" + std::to_string(g_apache->http()) + "/io.bin");
    const std::string local = dir / "io.bin";
    const molvane_test::Bstr localName(local), none("");
    int status = 0;
    const Case c{"DownloadFile",
                 [&] {
                     std::filesystem::remove(local);
                     SetErrorInfo(0, nullptr);
                 },
                 [&](const char*& problem) {
                     status = 0;
                     const HRESULT hr = obj->DownloadFile(url, localName, none, none, &status);
                     if (hr == S_OK && status != 200) problem = "not 200";
                     return Component(hr, problem);
                 },
                 [&](bool ok) {
                     ExpectErrorText();
                     ExpectReleased(local);
                     // A download reported done is whole.
                     if (ok) {
                         EXPECT_TRUE(ReadAll(local) == data);
                     }
                     std::filesystem::remove(local);
                     EXPECT_EQ(obj->DownloadFile(url, localName, none, none, &status), S_OK) << TakeDescription();
                     EXPECT_TRUE(ReadAll(local) == data);
                 }};
    // 30,000 bytes: the first 1,024 go out at once, the rest are gathered
    // whole and written at close.
    Each(c, {
                {"write (EIO)", Kind::Write, EIO, false},
                {"fallocate (ENOSPC, lasting)", Kind::Allocate, ENOSPC, true},
                {"close (EIO)", Kind::Close, EIO, false},
                {"open (EACCES)", Kind::Open, EACCES, false},
                {"flock (EINTR)", Kind::Lock, EINTR, false},
            });
}

// What the secret store's folder may hold between calls: no temporary
// file, whatever failed. SQLite's journal beside the database is rolled
// back by the next opener.
void ExpectNoTemporaries()
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(SecretsFolder(), ec)) {
        const std::string name = e.path().filename();
        EXPECT_TRUE(name == "host.key" || name == "secrets.db" || name == "secrets.db-journal")
            << name << " left in the store";
    }
}

TEST_F(ComponentFaults, Passwords)
{
    PasswordCalls passwords(obj, "ftp://io.example/");
    auto stored = [&](bool ok) {
        ExpectNoTemporaries();
        if (ok) {
            EXPECT_EQ(passwords.Stored(), passwords.value());
        }
    };

    // The first store makes the folder, the key and the database.
    const Case first = passwords.Store(
        "a first StorePassword", [] { std::filesystem::remove_all(SecretsFolder()); }, stored);
    Each(first, {
                    {"link (ENOSPC)", Kind::Link, ENOSPC, false},
                    {"link (ENOSPC, lasting)", Kind::Link, ENOSPC, true},
                    {"write (EIO)", Kind::Write, EIO, false},
                    {"fsync (EIO)", Kind::Sync, EIO, false},
                    {"open (EMFILE, lasting)", Kind::Open, EMFILE, true},
                    {"mkdir (ENOSPC)", Kind::MakeFolder, ENOSPC, false},
                    {"unlink (EIO)", Kind::Remove, EIO, false},
                    {"write (EINTR)", Kind::Write, EINTR, false},
                });

    // Where the file system has no unnamed files, a temporary name stands in.
    int fellBack = 0;
    Case named = first;
    named.name = "a first StorePassword without unnamed files";
    named.call = [&, store = first.call](const char*& problem) {
        const bool ok = store(problem);
        if (ok && Reached()) ++fellBack;
        return ok;
    };
    Each(named, {{"open (EOPNOTSUPP)", Kind::Open, EOPNOTSUPP, false, {ERROR_INTERNAL_ERROR}}});
    EXPECT_GE(fellBack, 2) << "the key and the database made under a temporary name";

    // A later store changes one entry: all of it or none of it.
    std::u16string before;
    const Case later = passwords.Store(
        "StorePassword over a stored one", [&] { before = passwords.Stored(); },
        [&](bool ok) {
            ExpectNoTemporaries();
            EXPECT_EQ(passwords.Stored(), ok ? passwords.value() : before);
        });
    Each(later, {
                    {"write (EIO)", Kind::Write, EIO, false},
                    {"write (ENOSPC, lasting)", Kind::Write, ENOSPC, true},
                    {"fsync (EIO)", Kind::Sync, EIO, false},
                    {"open (EIO, lasting)", Kind::Open, EIO, true},
                    {"open (ENOSPC)", Kind::Open, ENOSPC, false},
                    {"unlink (EIO)", Kind::Remove, EIO, false},
                });

    // SQLite takes a page of the database that the disk cannot read for a
    // damaged file.
    Each(passwords.Retrieve(), {
                                   {"read (EIO)", Kind::Read, EIO, false, {ERROR_IO_DEVICE, ERROR_INTERNAL_DB_CORRUPTION}},
                                   {"open (EMFILE, lasting)", Kind::Open, EMFILE, true},
                                   {"read (EINTR)", Kind::Read, EINTR, false},
                               });
}

// ---- the registry: a registration publishes one new version of the hive ----

using RegistryFaults = Faults<Torture>;


bool RegistrationResult(HRESULT hr, const char*& problem)
{
    if (hr == S_OK) return true;
    if (g_fault.error == EINTR)
        problem = "an interrupted call failed";
    else if (!OwnCode([&](DWORD code) { return hr == HRESULT_FROM_WIN32(code); }))
        problem = "a failure with another code";
    return false;
}

TEST_F(RegistryFaults, Registration)
{
    const std::string root = std::getenv("MOLVANE_PLATFORM_ROOT");
    const std::u16string module = Wide(std::string(MOLVANE_BINARY_DIR) + "/lib/Molvane.so");
    const std::string script = ReadAll(std::string(MOLVANE_SOURCE_DIR) + "/res/Molvane.rgs");
    const std::u16string description = Wide(std::string(MOLVANE_SOURCE_DIR) + "/res/Molvane.typelib.json");
    ASSERT_FALSE(script.empty());
    const MV_REGISTRAR_REPLACEMENT replacements[] = {{u"MODULE", module.c_str()}};
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(description.c_str(), &lib), S_OK);
    // As the module registers itself: the class's entries and the type
    // library, one change.
    auto registration = [&](BOOL doRegister) {
        if (const LSTATUS begun = MvRegistryBeginBatch(); begun != ERROR_SUCCESS) return HRESULT_FROM_WIN32(begun);
        HRESULT hr = MvRegistrarUpdate(script.data(), script.size(), replacements, 1, doRegister);
        if (SUCCEEDED(hr) && doRegister) hr = RegisterTypeLib(lib, module.c_str(), nullptr);
        const LSTATUS ended = MvRegistryEndBatch(SUCCEEDED(hr));
        return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ended);
    };
    const Case c{"a registration",
                 [&] { EXPECT_EQ(registration(FALSE), S_OK); },
                 [&](const char*& problem) { return RegistrationResult(registration(TRUE), problem); },
                 [&](bool ok) {
                     // All of it or none of it, and no copy of the hive left.
                     for (const char16_t* key : kClassKeys) EXPECT_EQ(Exists(key), ok) << Narrow(key);
                     EXPECT_FALSE(std::filesystem::exists(root + "/registry.db.new"));
                     EXPECT_EQ(registration(TRUE), S_OK);
                     for (const char16_t* key : kClassKeys) EXPECT_TRUE(Exists(key)) << Narrow(key);
                 }};
    // The registry's codes for a hive it cannot write, open or read; SQLite
    // takes a page it cannot read for a damaged file.
    Each(c, {
                {"rename (EIO)", Kind::Rename, EIO, false, {ERROR_CANTWRITE}},
                {"rename (ENOSPC)", Kind::Rename, ENOSPC, false},
                {"fsync (EIO)", Kind::Sync, EIO, false, {ERROR_CANTWRITE}},
                {"write (EIO)", Kind::Write, EIO, false, {ERROR_CANTWRITE}},
                {"write (ENOSPC, lasting)", Kind::Write, ENOSPC, true},
                {"read (EIO)", Kind::Read, EIO, false, {ERROR_CANTREAD, ERROR_CANTOPEN, ERROR_REGISTRY_CORRUPT}},
                {"open (EMFILE, lasting)", Kind::Open, EMFILE, true},
                {"flock (EINTR)", Kind::Lock, EINTR, false},
                {"unlink (EIO)", Kind::Remove, EIO, false, {ERROR_CANTWRITE}},
                {"write (EINTR)", Kind::Write, EINTR, false},
            });

    // The registrar alone publishes each entry by itself, and takes back
    // what it made when one fails.
    const Case alone{"MvRegistrarUpdate",
                     [&] { EXPECT_EQ(MvRegistrarUpdate(script.data(), script.size(), replacements, 1, FALSE), S_OK); },
                     [&](const char*& problem) {
                         return RegistrationResult(
                             MvRegistrarUpdate(script.data(), script.size(), replacements, 1, TRUE), problem);
                     },
                     c.check};
    Each(alone, {
                    {"rename (ENOSPC)", Kind::Rename, ENOSPC, false},
                    {"rename (ENOSPC, lasting)", Kind::Rename, ENOSPC, true},
                });
    lib->Release();
}

}  // namespace
