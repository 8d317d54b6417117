// The handle lookups that every small read and write goes through: a handle
// closed a moment ago is refused, on the thread that used it and on others,
// and reads of any size return the file's bytes in order.
#include <sys/stat.h>

#include <filesystem>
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

}  // namespace
