// The platform's URL splitting, handle checks and local files.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>

#include <platform/fileapi.h>
#include <platform/kernel.h>
#include <platform/wininet.h>

#include "child_process.h"
#include "http_test_util.h"
#include "other_user.h"

using namespace http_test;

namespace {

struct Cracked {
    BOOL ok;
    DWORD error;
    std::string host, path, user, password;
    int scheme;
    int port;
};

Cracked Crack(const std::string& url)
{
    const std::u16string w = Wide(url);
    URL_COMPONENTSW p{};
    p.dwStructSize = sizeof(p);
    p.dwHostNameLength = 1;
    p.dwUrlPathLength = 1;
    p.dwUserNameLength = 1;
    p.dwPasswordLength = 1;
    Cracked c{};
    c.ok = InternetCrackUrlW(w.c_str(), 0, 0, &p);
    c.error = c.ok ? 0 : GetLastError();
    if (!c.ok) return c;
    c.host = Narrow(std::u16string(p.lpszHostName, p.dwHostNameLength));
    c.path = p.lpszUrlPath ? Narrow(p.lpszUrlPath) : "";  // to the end of the URL
    c.user = p.lpszUserName ? Narrow(std::u16string(p.lpszUserName, p.dwUserNameLength)) : "";
    c.password = p.lpszPassword ? Narrow(std::u16string(p.lpszPassword, p.dwPasswordLength)) : "";
    c.scheme = p.nScheme;
    c.port = p.nPort;
    return c;
}

TEST(CrackUrl, SplitsHostPortSchemeAndPath)
{
    struct Case {
        const char* url;
        const char* host;
        const char* path;
        int scheme;
        int port;
    } cases[] = {
        {"http://example.test/a/b?q=1#f", "example.test", "/a/b?q=1#f", INTERNET_SCHEME_HTTP, 80},
        {"https://example.test:8443/x", "example.test", "/x", INTERNET_SCHEME_HTTPS, 8443},
        {"https://example.test", "example.test", "", INTERNET_SCHEME_HTTPS, 443},
        {"ftp://h/dir/f.txt", "h", "/dir/f.txt", INTERNET_SCHEME_FTP, 21},
        {"HTTP://h?only=query", "h", "?only=query", INTERNET_SCHEME_HTTP, 80},
        {"http://[::1]:8080/v6", "::1", "/v6", INTERNET_SCHEME_HTTP, 8080},
        {"http://h/a%20b/../c", "h", "/a%20b/../c", INTERNET_SCHEME_HTTP, 80},
    };
    for (const auto& c : cases) {
        const Cracked r = Crack(c.url);
        ASSERT_TRUE(r.ok) << c.url << " error " << r.error;
        EXPECT_EQ(r.host, c.host) << c.url;
        EXPECT_EQ(r.path, c.path) << c.url;
        EXPECT_EQ(r.scheme, c.scheme) << c.url;
        EXPECT_EQ(r.port, c.port) << c.url;
    }
    const Cracked u = Crack("http://bob:s3cret@host:81/p");
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(u.user, "bob");
    EXPECT_EQ(u.password, "s3cret");
    EXPECT_EQ(u.host, "host");
    EXPECT_EQ(u.port, 81);
}

TEST(CrackUrl, RefusesWhatIsNoUrl)
{
    struct Case {
        const char* url;
        DWORD error;
    } cases[] = {
        {"example.test/path", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"gopherx://h/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
        {"http://h:99999/", ERROR_INTERNET_INVALID_URL},
        {"http://h:12ab/", ERROR_INTERNET_INVALID_URL},
        {"http://h:0/", ERROR_INTERNET_INVALID_URL},
        {"http:///nohost", ERROR_INTERNET_INVALID_URL},
        {"http:h/", ERROR_INTERNET_INVALID_URL},
        {"http://[::1/", ERROR_INTERNET_INVALID_URL},
    };
    for (const auto& c : cases) {
        const Cracked r = Crack(c.url);
        EXPECT_FALSE(r.ok) << c.url;
        EXPECT_EQ(r.error, c.error) << c.url;
    }
}

TEST(InternetHandles, StaleAndForeignHandlesAreRefused)
{
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // A session is no request.
    DWORD status = 0, size = 4;
    EXPECT_FALSE(HttpQueryInfoW(session, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                                &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    HINTERNET connect = InternetConnectW(session, u"127.0.0.1", 9, nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connect, nullptr);  // only recorded: nothing listens on port 9
    EXPECT_TRUE(InternetCloseHandle(connect));
    EXPECT_TRUE(InternetCloseHandle(session));
    EXPECT_FALSE(InternetCloseHandle(session));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    int local = 0;
    DWORD read = 0;
    char buf[4];
    EXPECT_FALSE(InternetReadFile(&local, buf, sizeof buf, &read));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A cancelled session: the handles made from it before and after fail every
// call but the close, which still frees each; a handle that is not open
// cannot be cancelled.
TEST(InternetHandles, CancelReachesEveryHandleOfTheSession)
{
    const DWORD open = MvInternetOpenHandleCount();
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connect = InternetConnectW(session, u"127.0.0.1", 9, nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connect, nullptr);
    HINTERNET request = HttpOpenRequestW(connect, u"GET", u"/", u"HTTP/1.0", nullptr, nullptr, 0, 0);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(MvInternetOpenHandleCount(), open + 3);

    EXPECT_TRUE(MvInternetCancel(request));  // its session, through any of its handles
    EXPECT_FALSE(HttpSendRequestW(request, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_EQ(HttpOpenRequestW(connect, u"GET", u"/", u"HTTP/1.0", nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
    EXPECT_EQ(InternetConnectW(session, u"127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_FTP,
                               INTERNET_FLAG_PASSIVE, 0),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);

    for (HINTERNET h : {request, connect, session}) EXPECT_TRUE(InternetCloseHandle(h));
    EXPECT_EQ(MvInternetOpenHandleCount(), open);
    EXPECT_FALSE(MvInternetCancel(session));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Text a caller hands the platform that would stand in a request head (the
// agent, the host) is refused when it could end a line or name another
// server, before any connection is made.
TEST(InternetHandles, HeadTextThatCouldReshapeARequestIsRefused)
{
    for (const char16_t* agent : {u"Molvane\r\nX-Injected: 1", u"Molvane\n", u"Molvane\r"}) {
        EXPECT_EQ(InternetOpenW(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    for (const char16_t* host : {u"127.0.0.1\r\nX-Injected: 1", u"evil.example/x?", u"user@127.0.0.1",
                                 u"127.0.0.1#", u"a b", u"back\\slash"}) {
        for (DWORD service : {DWORD(INTERNET_SERVICE_HTTP), DWORD(INTERNET_SERVICE_FTP)}) {
            HINTERNET c = InternetConnectW(session, host, 9, nullptr, nullptr, service, 0, 0);
            EXPECT_EQ(c, nullptr) << Narrow(host) << " " << service;
            EXPECT_EQ(GetLastError(), ERROR_INTERNET_NAME_NOT_RESOLVED) << Narrow(host) << " " << service;
            if (c) InternetCloseHandle(c);
        }
    }
    EXPECT_TRUE(InternetCloseHandle(session));
}

class Files : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = (std::filesystem::temp_directory_path() / ("molvane-files-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::u16string W(const std::string& name) const { return Wide(dir + "/" + name); }
    std::string dir;
};

TEST_F(Files, OpenFailuresCarryTheirCodes)
{
    WriteAll(dir + "/ro.txt", "x");
    ::chmod((dir + "/ro.txt").c_str(), 0444);
    struct Case {
        std::u16string path;
        DWORD access, disposition, error;
    } cases[] = {
        {W("missing.txt"), GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {W("nodir/missing.txt"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {W("nodir/new.txt"), GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {Wide(dir), GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {u"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        HANDLE h = CreateFileW(c.path.c_str(), c.access, 0, nullptr, c.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << Narrow(c.path);
        EXPECT_EQ(GetLastError(), c.error) << Narrow(c.path);
    }
    if (::geteuid() != 0) {
        EXPECT_EQ(CreateFileW(W("ro.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
}

// A FIFO is deleted as a file is: its open, which looks for a holder, does
// not wait for a writer that never comes.
TEST_F(Files, DeletingAFifoDoesNotWaitForAWriter)
{
    const std::string path = dir + "/fifo";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto deleted = std::async(std::launch::async, [&] { return DeleteFileW(Wide(path).c_str()); });
    if (deleted.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "DeleteFileW waits for a writer";
        ::close(::open(path.c_str(), O_WRONLY | O_NONBLOCK));  // the writer it waits for
    }
    EXPECT_TRUE(deleted.get());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(Files, ExclusiveHolderInAnotherProcessKeepsDataAndRefusesOpeners)
{
    const std::string path = dir + "/held.txt";
    WriteAll(path, "precious");
    auto holder = std::make_unique<HeldByAnotherProcess>(path);
    ASSERT_TRUE(holder->held());
    for (DWORD disposition : {static_cast<DWORD>(CREATE_ALWAYS), static_cast<DWORD>(OPEN_EXISTING)}) {
        HANDLE h = CreateFileW(Wide(path).c_str(), disposition == CREATE_ALWAYS ? GENERIC_WRITE : GENERIC_READ,
                               0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(ReadAll(path), "precious");
    holder.reset();
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(path), "");
}

// Holds a flock() on a file opened read-only until its parent goes.
constexpr const char* kLockHolder = R"(
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX if sys.argv[2] == "exclusive" else fcntl.LOCK_SH)
print("locked", flush=True)
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.1)
)";

// flock() works on any descriptor: whoever may read a file can lock it. Only
// the lock of a user who may write the file refuses another's writer or
// reader; a mere reader's lock holds up nobody.
TEST(FilesOfOtherUsers, OnlyTheLockOfOneWhoMayWriteRefusesAnOpen)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const struct {
        const char* what;
        mode_t mode;
        bool nobodyOwns;
        const char* lock;
        bool refused;
    } cases[] = {
        {"a reader's shared lock", 0644, false, "shared", false},
        {"a reader's exclusive lock", 0644, false, "exclusive", false},
        {"the lock of one whom the mode lets write", 0666, false, "exclusive", true},
        {"the lock of the file's owner", 0644, true, "exclusive", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = nobody.dir() + "/held-" + std::to_string(n++);
        WriteAll(path, "before");
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.nobodyOwns) {
            ASSERT_EQ(::chown(path.c_str(), molvane_test::AsOtherUser::kNobody, molvane_test::AsOtherUser::kNobody), 0);
        }
        molvane_test::ChildProcess holder;
        ASSERT_TRUE(holder.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  "/usr/bin/python3", "-c", kLockHolder, path, c.lock}));
        ASSERT_EQ(holder.line(), "locked");

        HANDLE w = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (c.refused) {
            EXPECT_EQ(w, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_EQ(ReadAll(path), "before");
        } else {
            ASSERT_NE(w, INVALID_HANDLE_VALUE) << "error " << GetLastError();
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(w, "after", 5, &written, nullptr));
            EXPECT_TRUE(CloseHandle(w));
            EXPECT_EQ(ReadAll(path), "after");
        }
        HANDLE r = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(r == INVALID_HANDLE_VALUE, c.refused);
        if (r != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(r));
        }
    }
}

// In a folder that others may write, what another user planted there is not
// taken as it stands: root's download would truncate the file a link names,
// hang on a FIFO, or fill a file its planter reads. The caller's own entries
// and the folder owner's are used as anywhere else.
TEST(FilesOfOtherUsers, WhatAnotherUserPlantsInASharedFolderIsNotOpened)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const uid_t kNobody = molvane_test::AsOtherUser::kNobody;
    const std::string victim = nobody.dir() + "/victim";
    WriteAll(victim, "root's own");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string shared = nobody.dir() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    enum Entry { NobodysLink, RootsLink, NobodysFifo, NobodysFile, RootsFile, SecondName, Fresh };
    const struct {
        const char* what;
        Entry entry;
        DWORD disposition;
        bool refused;
        bool writes = false;  // besides a disposition that makes the file
    } cases[] = {
        {"another user's link, written", NobodysLink, CREATE_ALWAYS, true},
        {"another user's link, read", NobodysLink, OPEN_EXISTING, true},
        {"another user's FIFO, written", NobodysFifo, CREATE_ALWAYS, true},
        {"another user's FIFO, read", NobodysFifo, OPEN_EXISTING, true},
        {"another user's file, written", NobodysFile, CREATE_ALWAYS, true},
        {"another user's file, read", NobodysFile, OPEN_EXISTING, false},
        // A resume appends to the file as it stands: the planter reads what
        // comes, and chose the bytes before it.
        {"another user's file, opened to be written", NobodysFile, OPEN_EXISTING, true, true},
        {"the caller's link", RootsLink, CREATE_ALWAYS, false},
        {"the caller's file", RootsFile, CREATE_ALWAYS, false},
        // A hard link to a file of the caller's elsewhere, which a planter
        // makes where fs.protected_hardlinks is off.
        {"a second name of the caller's file, written", SecondName, CREATE_ALWAYS, true},
        {"a second name of the caller's file, opened to be written", SecondName, OPEN_EXISTING, true, true},
        {"a second name of the caller's file, read", SecondName, OPEN_EXISTING, false},
        {"a new file", Fresh, CREATE_ALWAYS, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(victim, "root's own");
        const std::string path = shared + "/entry-" + std::to_string(n++);
        switch (c.entry) {
        case NobodysLink:
        case RootsLink:
            ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
            if (c.entry == NobodysLink) {
                ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0);
            }
            break;
        case NobodysFifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
            break;
        case NobodysFile:
        case RootsFile:
            WriteAll(path, "planted");
            if (c.entry == NobodysFile) {
                ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
            }
            break;
        case SecondName:
            ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0);
            break;
        case Fresh:
            break;
        }
        const bool write = c.disposition == CREATE_ALWAYS || c.writes;
        HANDLE h = CreateFileW(Wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ, write ? 0 : FILE_SHARE_READ,
                               nullptr, c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (c.refused) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
        } else {
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
            DWORD written = 0;
            if (write) {
                EXPECT_TRUE(WriteFile(h, "downloaded", 10, &written, nullptr));
            }
            EXPECT_TRUE(CloseHandle(h));
        }
        EXPECT_EQ(ReadAll(victim), c.entry == RootsLink ? "downloaded" : "root's own");
    }
}

// A folder that another user owns is theirs to write whatever its mode: a
// second name they made there of a file of root's elsewhere is refused as
// in a sticky folder, while their own files there are used as usual.
TEST(FilesOfOtherUsers, ASecondNameInAFolderAnotherUserOwnsIsNotWritten)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const uid_t kNobody = molvane_test::AsOtherUser::kNobody;
    const std::string victim = nobody.dir() + "/victim";
    const std::string theirs = nobody.dir() + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    const std::string own = theirs + "/own";
    WriteAll(own, "theirs");
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    const std::string second = theirs + "/second";
    WriteAll(victim, "root's own");
    ASSERT_EQ(::link(victim.c_str(), second.c_str()), 0);
    for (const DWORD disposition : {CREATE_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING}) {
        SCOPED_TRACE(disposition);
        HANDLE h = CreateFileW(Wide(second).c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            WriteFile(h, "downloaded", 10, &written, nullptr);
            CloseHandle(h);
        }
        EXPECT_EQ(ReadAll(victim), "root's own");
    }
    HANDLE h = CreateFileW(Wide(second).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "a second name is still read";
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = CreateFileW(Wide(own).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "downloaded", 10, &written, nullptr));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(own), "downloaded");
}

constexpr const char* kFifoPlanter = R"(
import os, sys
print("planting", flush=True)
parent = os.getppid()
while os.getppid() == parent:
    for _ in range(200):
        try:
            os.mkfifo(sys.argv[1], 0o666)
            os.unlink(sys.argv[1])
        except OSError:
            pass
)";

// The entry is looked at before it is opened: another user who makes a FIFO
// of the name in between (a new file's name, in a sticky folder) must not
// leave root's download waiting at the open for a reader that never comes.
TEST(FilesOfOtherUsers, AFifoPlantedWhileTheFileOpensDoesNotHoldTheOpen)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const std::string shared = nobody.dir() + "/racing";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string path = shared + "/download";
    molvane_test::ChildProcess planter;
    ASSERT_TRUE(planter.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "/usr/bin/python3", "-c", kFifoPlanter, path}));
    ASSERT_EQ(planter.line(), "planting");
    // The opens run in a child of their own, which is ended if one hangs.
    const pid_t opener = ::fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        for (int i = 0; i < 5000; ++i) {
            HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
                ::unlink(path.c_str());
            } else if (GetLastError() != ERROR_ACCESS_DENIED) {
                ::_exit(2);
            }
        }
        ::_exit(0);
    }
    int status = -1;
    for (int waited = 0; waited < 600 && ::waitpid(opener, &status, WNOHANG) == 0; ++waited) ::usleep(100000);
    const bool hung = ::waitpid(opener, &status, WNOHANG) == 0;
    if (hung) {
        ::kill(opener, SIGKILL);
        ::waitpid(opener, &status, 0);
    }
    EXPECT_FALSE(hung) << "an open waited on a FIFO that another user made meanwhile";
    if (!hung) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// A folder on the way that another user controls is walked, not trusted: a
// link there is followed only when it is the caller's or root's, or when
// nobody but the caller and root may write the folder holding it, else
// nothing is opened, made or deleted. Root's download to mallory/sub/out
// would otherwise land wherever mallory points sub; a user's own links,
// and root's, keep working.
TEST(FilesOfOtherUsers, ALinkAnotherUserControlsOnTheWayIsNotFollowed)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const uid_t kNobody = molvane_test::AsOtherUser::kNobody;
    const uid_t kMallory = 65533;
    const std::string base = nobody.dir();
    const std::string target = base + "/target";  // where a followed link leads
    const auto folder = [&](const std::string& name, mode_t mode, uid_t owner) {
        const std::string path = base + "/" + name;
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    };
    const auto link = [&](const std::string& to, const std::string& name, uid_t owner) {
        const std::string path = base + "/" + name;
        ASSERT_EQ(::symlink(to.c_str(), path.c_str()), 0);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    };
    folder("target", 0755, kNobody);
    folder("mallory", 0755, kMallory);  // written by mallory alone
    folder("sticky", 01777, 0);
    folder("rootdir", 0755, 0);
    folder("home", 0755, kNobody);
    link(target, "mallory/sub", kMallory);
    link(target, "mallory/roots", 0);
    link(target + "/victim", "mallory/last", kMallory);
    link(base + "/mallory", "sticky/evil", kMallory);
    link(target, "rootdir/theirs", kMallory);
    link(target, "rootdir/roots", 0);
    link("../mallory/sub", "rootdir/through", 0);
    link(target, "home/own", kNobody);
    link("own", "home/again", kNobody);

    enum Act { Write, Read, Delete };
    const struct {
        const char* what;
        uid_t caller;
        const char* cwd;  // relative to base; the path is relative to it
        const char* path;
        Act act;
        bool followed;
    } cases[] = {
        {"another user's link in their folder", 0, "", "mallory/sub/out", Write, false},
        {"read through it", 0, "", "mallory/sub/victim", Read, false},
        {"deleted through it", 0, "", "mallory/sub/victim", Delete, false},
        {"as the last component", 0, "", "mallory/last", Write, false},
        {"the hostile folder itself a link", 0, "", "sticky/evil/roots/out", Write, false},
        {"then ..", 0, "", "mallory/sub/../target/out", Write, false},
        {"from a cwd", 0, "mallory", "sub/out", Write, false},
        {"reached through root's link", 0, "", "rootdir/through/out", Write, false},
        {"root's link in another user's folder", 0, "", "mallory/roots/out", Write, true},
        {"another user's link in root's folder", 0, "", "rootdir/theirs/out", Write, true},
        {"root's link from a cwd", 0, "rootdir", "roots/out", Write, true},
        {"plain ..", 0, "target", "../target/../target/out", Write, true},
        {"the caller's own links", kNobody, "", "home/again/out", Write, true},
        {"root's link, as another caller", kNobody, "", "rootdir/roots/out", Write, true},
        {"a third user's link, as another caller", kNobody, "home", "../mallory/sub/out", Write, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(target + "/victim", "root's own");
        ASSERT_EQ(::chown((target + "/victim").c_str(), kNobody, kNobody), 0);
        const std::string cwd = base + "/" + c.cwd;
        const std::string named = c.path;
        const bool fresh = named.ends_with("/out");  // a new file, one name per case
        const std::string path = fresh ? named + "-" + std::to_string(n) : named;
        const std::string landed = target + "/out-" + std::to_string(n++);
        // 0 when the call succeeded, else its error; run by the caller in a
        // child of its own, since the cwd and the user are the process's.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::chdir(cwd.c_str()) != 0 ||
                (c.caller != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(c.caller, c.caller, c.caller) != 0 ||
                                   ::setresuid(c.caller, c.caller, c.caller) != 0)))
                ::_exit(255);
            const std::u16string wide = Wide(path);
            if (c.act == Delete) ::_exit(DeleteFileW(wide.c_str()) ? 0 : static_cast<int>(GetLastError()));
            const bool write = c.act == Write;
            HANDLE h = CreateFileW(wide.c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr,
                                   write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) ::_exit(static_cast<int>(GetLastError()));
            DWORD done = 0;
            const bool ok = write && WriteFile(h, "downloaded", 10, &done, nullptr);
            ::_exit(CloseHandle(h) && (ok || !write) ? 0 : 254);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.followed ? 0 : static_cast<int>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(ReadAll(target + "/victim"), "root's own");
        EXPECT_EQ(std::filesystem::exists(landed), c.followed && fresh);
    }
}

TEST_F(Files, GatheredWritesReadBackAndSizesAreWhole)
{
    const std::u16string path = W("data.bin");
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string data = Pattern(700 * 1024 + 17);
    for (std::size_t off = 0; off < data.size(); off += 1024) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(1024, data.size() - off));
        ASSERT_TRUE(WriteFile(h, data.data() + off, n, &written, nullptr));
        ASSERT_EQ(written, n);
    }
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(dir + "/data.bin"), data);
    // Nothing stays reserved beyond the data.
    EXPECT_EQ(std::filesystem::file_size(dir + "/data.bin"), data.size());

    h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(h, &size));
    EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(data.size()));
    DWORD high = 1;
    EXPECT_EQ(GetFileSize(h, &high), data.size());
    EXPECT_EQ(high, 0u);
    std::string back;
    char buf[1024];
    DWORD read = 0;
    while (ReadFile(h, buf, sizeof buf, &read, nullptr) && read) back.append(buf, read);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Files, FullDiskFailsTheWriteThatHitsIt)
{
    HANDLE h = CreateFileW(u"/dev/full", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char buf[1024] = {};
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(h, buf, sizeof buf, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    CloseHandle(h);
}

}  // namespace
