// Whatever the layers below gather or read ahead, the component's loop sees
// 1024-byte chunks: the events of a 1 MiB transfer are exactly those of one
// event per ten full chunks, and the bytes arrive unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <molvane/molvane.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "event_recorder.h"
#include "http_servers.h"
#include "http_test_util.h"

using namespace http_test;
using molvane_test::Event;
using molvane_test::kConnecting;
using molvane_test::kSending;

namespace {

molvane_test::Apache* g_apache = nullptr;
molvane_test::ScriptedHttp* g_scripted = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        molvane_test::UnsetProxies();
        g_apache = new molvane_test::Apache();
        ASSERT_TRUE(g_apache->Start()) << "Apache did not start";
        g_scripted = new molvane_test::ScriptedHttp();
        ASSERT_TRUE(g_scripted->Start()) << "scripted server did not start";
    }
    void TearDown() override
    {
        delete g_scripted;
        delete g_apache;
    }
};
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new Servers);

// The sequence the transfer loop promises for `size` bytes moved in
// 1024-byte chunks: the start, one event after every tenth chunk, the end.
std::vector<Event> ExpectedEvents(int size)
{
    std::vector<Event> want = {{cnvConnecting, 0, 0}, {cnvSendingRequest, 0, 0}, {cnvTransferring, size, 0}};
    const int chunks = (size + 1023) / 1024;
    for (int n = 10; n <= chunks; n += 10) want.push_back({cnvTransferring, size, std::min(size, n * 1024)});
    want.push_back({cnvComplete, size, size});
    return want;
}

class Streaming : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        ConveyorTest::SetUp();
        dir = molvane_test::MakeTempDir("molvane-streaming");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        EXPECT_TRUE(rec.problems().empty());
        ConveyorTest::TearDown();
        std::filesystem::remove_all(dir);
    }

    std::string Apache(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(g_apache->http()) + path;
    }
    std::string Scripted(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(g_scripted->port()) + path;
    }

    std::string dir;
};

TEST_F(Streaming, DownloadOfOneMebibyteRaisesExactlyTheExpectedEvents)
{
    // Apache sends in large bursts, far ahead of the reader; the scripted
    // server writes its body in one go after the headers.
    struct Case {
        const char* name;
        int size;
        bool scripted;
    } cases[] = {
        {"Apache, 1 MiB", 1 << 20, false},
        {"Apache, 1 MiB + 700", (1 << 20) + 700, false},
        {"scripted, 1 MiB + 700", (1 << 20) + 700, true},
    };
    for (const auto& c : cases) {
        rec.clear();
        const std::string data = Pattern(static_cast<std::size_t>(c.size));
        std::string url;
        if (c.scripted) {
            url = Scripted("/body/" + std::to_string(c.size));
        } else {
            g_apache->Publish("/events.bin", data);
            url = Apache("/events.bin");
        }
        const std::string local = dir + "/download.bin";
        Bstr u(url), l(local);
        int result = 0;
        ASSERT_EQ(obj->DownloadFile(u, l, nullptr, nullptr, &result), S_OK) << c.name << ": " << TakeDescription();
        EXPECT_EQ(result, 200) << c.name;
        EXPECT_EQ(rec.events(), ExpectedEvents(c.size)) << c.name;
        EXPECT_TRUE(ReadAll(local) == data) << c.name;
    }
}

TEST_F(Streaming, UploadOfOneMebibyteRaisesExactlyTheExpectedEvents)
{
    for (const int size : {1 << 20, (1 << 20) + 700}) {
        rec.clear();
        const std::string data = Pattern(static_cast<std::size_t>(size));
        const std::string local = dir + "/upload.bin";
        WriteAll(local, data);
        const std::string name = "/dav/events-" + std::to_string(size) + ".bin";
        Bstr u(Apache(name)), l(local);
        int result = 0;
        ASSERT_EQ(obj->UploadFile(u, l, nullptr, nullptr, &result), S_OK) << size << ": " << TakeDescription();
        EXPECT_EQ(result, 201) << size;
        EXPECT_EQ(rec.events(), ExpectedEvents(size)) << size;
        EXPECT_TRUE(ReadAll(g_apache->docroot() + name) == data) << size;
    }
}

// The process's peak resident set so far, in KiB.
long PeakKiB()
{
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(Streaming, UploadRefusedAtItsHeadersKeepsMemoryFlat)
{
    // Apache refuses a body over its limit (1 GiB by default) as soon as it
    // has the head: no byte of the file is read or sent, and the resource
    // it would have replaced stays as it was.
    const long size = (1L << 30) + 1;
    const std::string local = dir + "/too-large.bin";
    {
        std::ofstream(local, std::ios::binary).put('x');
        std::filesystem::resize_file(local, static_cast<std::uintmax_t>(size));  // sparse
    }
    ASSERT_TRUE(g_apache->Publish("/dav/too-large.bin", "the old content"));
    const long before = PeakKiB();
    Bstr u(Apache("/dav/too-large.bin")), l(local);
    int result = 0;
    ASSERT_EQ(obj->UploadFile(u, l, nullptr, nullptr, &result), S_OK) << TakeDescription();
    EXPECT_EQ(result, 413);
    EXPECT_EQ(rec.events(), (std::vector<Event>{kConnecting, kSending}));
    EXPECT_EQ(ReadAll(g_apache->docroot() + "/dav/too-large.bin"), "the old content");
    EXPECT_LT(PeakKiB() - before, 64 * 1024);
}

}  // namespace
