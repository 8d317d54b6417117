// The handle lookups that every small read and write goes through: a handle
// closed a moment ago is refused, on the thread that used it and on others,
// reads of any size return the file's bytes in order, and small writes to
// files, pipes and devices are gathered without losing a failure.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <platform/fileapi.h>
#include <platform/kernel.h>
#include <platform/wininet.h>

#include "http_servers.h"
#include "http_test_util.h"

using namespace http_test;

namespace {

class Handles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = molvane_test::MakeTempDir("molvane-handles");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    HANDLE Open(const std::string& name, DWORD access, DWORD disposition)
    {
        return CreateFileW(Wide(dir + "/" + name).c_str(), access, 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::string dir;
};

TEST_F(Handles, AFileHandleClosedAfterUseIsRefused)
{
    char byte = 'x';
    DWORD done = 0;
    // Closed by the thread that used it, and by another thread.
    for (const bool elsewhere : {false, true}) {
        HANDLE h = Open("f", GENERIC_WRITE, CREATE_ALWAYS);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(WriteFile(h, &byte, 1, &done, nullptr));
        if (elsewhere) {
            BOOL closed = FALSE;
            std::thread([&] { closed = CloseHandle(h); }).join();
            ASSERT_TRUE(closed);
        } else {
            ASSERT_TRUE(CloseHandle(h));
        }
        EXPECT_FALSE(WriteFile(h, &byte, 1, &done, nullptr)) << elsewhere;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << elsewhere;
        EXPECT_FALSE(ReadFile(h, &byte, 1, &done, nullptr)) << elsewhere;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << elsewhere;
    }
    // A new file that happens to get the old handle value is that new file.
    HANDLE a = Open("a", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_TRUE(WriteFile(a, "a", 1, &done, nullptr));
    ASSERT_TRUE(CloseHandle(a));
    HANDLE b = Open("b", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_TRUE(WriteFile(b, "b", 1, &done, nullptr));
    ASSERT_TRUE(CloseHandle(b));
    EXPECT_EQ(ReadAll(dir + "/a"), "a");
    EXPECT_EQ(ReadAll(dir + "/b"), "b");
}

TEST_F(Handles, AnInternetHandleClosedAfterUseIsRefused)
{
    for (const bool elsewhere : {false, true}) {
        HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        ASSERT_NE(session, nullptr);
        // Only recorded: nothing is sent to port 9.
        HINTERNET connect =
            InternetConnectW(session, u"127.0.0.1", 9, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
        ASSERT_NE(connect, nullptr);
        HINTERNET request = HttpOpenRequestW(connect, u"GET", u"/", u"HTTP/1.0", nullptr, nullptr, 0, 0);
        ASSERT_NE(request, nullptr);
        ASSERT_TRUE(InternetCloseHandle(request));
        if (elsewhere) {
            BOOL closed = FALSE;
            std::thread([&] { closed = InternetCloseHandle(connect); }).join();
            ASSERT_TRUE(closed);
        } else {
            ASSERT_TRUE(InternetCloseHandle(connect));
        }
        EXPECT_EQ(HttpOpenRequestW(connect, u"GET", u"/", u"HTTP/1.0", nullptr, nullptr, 0, 0), nullptr)
            << elsewhere;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << elsewhere;
        EXPECT_TRUE(InternetCloseHandle(session));
    }
}

TEST_F(Handles, ReadsOfEverySizeReturnTheBytesInOrder)
{
    const std::string data = Pattern(3 * 1024 * 1024 + 333);
    WriteAll(dir + "/r", data);
    HANDLE h = Open("r", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Small reads, reads larger than any buffer below, and reads across the
    // end, in turns.
    const DWORD sizes[] = {1024, 700 * 1024, 1, 256 * 1024, 1024 * 1024, 5000};
    std::string back(data.size() + 4096, '\0');
    std::size_t got = 0;
    for (std::size_t i = 0;; ++i) {
        DWORD n = 0;
        const DWORD want = std::min<DWORD>(sizes[i % 6], static_cast<DWORD>(back.size() - got));
        ASSERT_TRUE(ReadFile(h, back.data() + got, want, &n, nullptr));
        if (n == 0) break;
        got += n;
    }
    EXPECT_EQ(got, data.size());
    back.resize(got);
    EXPECT_TRUE(back == data);
    ASSERT_TRUE(CloseHandle(h));
}

TEST_F(Handles, SpaceReservedForGatheredWritesIsGivenBackAtClose)
{
    // A size that ends neither a 1024-byte chunk nor a reservation step.
    const std::string data = Pattern(3 * 1000 * 1000 + 1);
    HANDLE h = Open("w", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (std::size_t off = 0; off < data.size(); off += 1024) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(1024, data.size() - off));
        ASSERT_TRUE(WriteFile(h, data.data() + off, n, &written, nullptr));
    }
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ReadAll(dir + "/w") == data);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/w").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), data.size());
    // Allocated: the data, rounded up to the file system's blocks, no more.
    EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, data.size() + 64 * 1024);
}

// Moving and cutting a file with gathered writes pending: what was written
// lands where the file stood, and nothing of it comes back after a cut.
TEST_F(Handles, PositionAndEndOfFileWithGatheredWrites)
{
    const std::string head = Pattern(300000), tail = std::string(5000, 'x');
    auto write = [](HANDLE h, const std::string& bytes) {
        for (std::size_t off = 0; off < bytes.size(); off += 1024) {
            DWORD written = 0;
            const DWORD n = static_cast<DWORD>(std::min<std::size_t>(1024, bytes.size() - off));
            ASSERT_TRUE(WriteFile(h, bytes.data() + off, n, &written, nullptr));
        }
    };
    HANDLE h = Open("f", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    write(h, head);
    ASSERT_TRUE(CloseHandle(h));
    // Appended after the end.
    h = Open("f", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER zero{}, at{};
    ASSERT_TRUE(SetFilePointerEx(h, zero, &at, FILE_END));
    EXPECT_EQ(at.QuadPart, static_cast<LONGLONG>(head.size()));
    write(h, tail);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ReadAll(dir + "/f") == head + tail);
    // Cut at the start while writes are gathered, then written anew.
    h = Open("f", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    write(h, head);
    ASSERT_TRUE(SetFilePointerEx(h, zero, &at, FILE_BEGIN));
    EXPECT_EQ(at.QuadPart, 0);
    ASSERT_TRUE(SetEndOfFile(h));
    write(h, tail);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(ReadAll(dir + "/f"), tail);
    EXPECT_FALSE(SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) << "a closed handle";
}

TEST_F(Handles, AFileKeepsItsTagsBesideItsBytes)
{
    HANDLE h = Open("t", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    WCHAR value[8];
    DWORD length = 8;
    EXPECT_FALSE(MvGetFileTagW(h, u"validator", value, &length));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(MvSetFileTagW(h, u"validator", nullptr)) << "taking away none is no failure";
    ASSERT_TRUE(MvSetFileTagW(h, u"validator", u"\"tag-\u00e9\""));
    length = 7;
    EXPECT_FALSE(MvGetFileTagW(h, u"validator", value, &length));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 8u) << "seven characters and the null";
    WCHAR room[16];
    length = 16;
    ASSERT_TRUE(MvGetFileTagW(h, u"validator", room, &length));
    EXPECT_EQ(std::u16string(room, length), u"\"tag-\u00e9\"");
    char raw[32] = {};
    EXPECT_EQ(::getxattr((dir + "/t").c_str(), "user.molvane.validator", raw, sizeof(raw)), 8)
        << "UTF-8 in an extended attribute";
    ASSERT_TRUE(MvSetFileTagW(h, u"validator", nullptr));
    length = 16;
    EXPECT_FALSE(MvGetFileTagW(h, u"validator", room, &length));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(MvSetFileTagW(h, u"", u"x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(CloseHandle(h));
}

// A file's first write goes out at once, with nothing reserved beyond it:
// another reader sees it before the handle closes, and a file that one write
// fills is done with that write.
TEST_F(Handles, AFirstWriteGoesOutAtOnce)
{
    const std::string data = Pattern(1024);
    HANDLE h = Open("first", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), 1024, &written, nullptr));
    EXPECT_TRUE(ReadAll(dir + "/first") == data);
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/first").c_str(), &st), 0);
    EXPECT_LE(static_cast<std::size_t>(st.st_blocks) * 512, 64u * 1024);
    ASSERT_TRUE(WriteFile(h, data.data(), 1024, &written, nullptr));
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ReadAll(dir + "/first") == data + data);
}

// Write system calls this process has made so far.
long long WriteCalls()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

HANDLE OpenForWriting(const std::string& path)
{
    return CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// In 1024-byte WriteFile calls, as a download makes them.
bool WriteInChunks(HANDLE h, const std::string& data)
{
    for (std::size_t off = 0; off < data.size(); off += 1024) {
        DWORD written = 0;
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(1024, data.size() - off));
        if (!WriteFile(h, data.data() + off, n, &written, nullptr) || written != n) return false;
    }
    return true;
}

std::string Descriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

TEST_F(Handles, WritesToPipesAndDevicesAreGathered)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string drained;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) drained.append(buf, static_cast<std::size_t>(n));
    });
    const std::string data = Pattern(8 * 1024 * 1024 + 5);
    for (const std::string& path : {std::string("/dev/null"), Descriptor(fds[1])}) {
        SCOPED_TRACE(path);
        const long long before = WriteCalls();
        HANDLE h = OpenForWriting(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(WriteInChunks(h, data));
        EXPECT_TRUE(CloseHandle(h));
        // 8193 calls when each WriteFile goes out by itself; gathered, a
        // pipe's 64 KiB at a time makes 129.
        EXPECT_LT(WriteCalls() - before, 256);
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(drained == data) << drained.size() << " bytes came through";
}

// Opened without sharing, a device still lets every other opener in: a
// download to /dev/null must not fail because another one runs.
TEST_F(Handles, ADeviceIsNotHeldByItsOpener)
{
    HANDLE first = OpenForWriting("/dev/null");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    HANDLE second = OpenForWriting("/dev/null");
    EXPECT_NE(second, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(first);
}

// A device that refuses every write fails the first WriteFile; a pipe whose
// reader left after the last WriteFile fails the close. Neither raises a
// SIGPIPE that would end the process.
TEST_F(Handles, PipeAndDeviceFailuresShowAtAWriteOrAtTheClose)
{
    HANDLE full = OpenForWriting("/dev/full");
    ASSERT_NE(full, INVALID_HANDLE_VALUE);
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(full, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);
    CloseHandle(full);

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    HANDLE h = OpenForWriting(Descriptor(fds[1]));
    ::close(fds[1]);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::string first = Pattern(1024);
    ASSERT_TRUE(WriteInChunks(h, first));
    std::string back(first.size(), '\0');
    ASSERT_EQ(::read(fds[0], back.data(), back.size()), static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == first);
    ::close(fds[0]);
    ASSERT_TRUE(WriteInChunks(h, Pattern(10 * 1024)));
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);

    sigset_t pending, blocked;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(::sigismember(&blocked, SIGPIPE), 0) << "SIGPIPE was left blocked";
}

}  // namespace
