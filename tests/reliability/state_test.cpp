// What outlives a process: the secret store and the registry. A process
// killed in the middle of StorePassword or DllRegisterServer leaves the
// previous state or the new one, whole; a store that may not be written or
// is not a database gives a clear failure and changes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include <molvane/molvane.h>
#include <platform/module.h>

#include "conveyor.h"
#include "hosting_registry.h"
#include "loaded_module.h"
#include "scoped_mount.h"
#include "support.h"

extern char** environ;

using namespace http_test;
using namespace reliability;

namespace {

const std::string kModule = BinaryDir() + "/lib/Molvane.so";

// A child whose output is read line by line; killed without warning.
class Victim {
public:
    // The first argument is the program's path, as posix_spawn searches no PATH. If the pipe or
    // the spawn fails, m_pid stays or returns to -1, which started() reports; callers check it
    // before anything else.
    explicit Victim(const std::vector<std::string>& args)
    {
        int fds[2];
        // O_CLOEXEC keeps both pipe ends out of the child except the copy dup2 puts on its stdout.
        // The parent closes its write end below, so the read loops see end of file once the child
        // is dead.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The pid is unspecified after a failed spawn, so it is reset: Kill() signals only a
        // positive pid, and kill(-1) would reach every process the user may signal.
        if (::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        m_out = fds[0];
    }
    ~Victim()
    {
        // Reaps the child even when a failed ASSERT leaves the test early, so it cannot go on
        // writing to the state folder.
        Kill();
        if (m_out >= 0) ::close(m_out);
    }
    // Waits for the first line (the child is at work), then for `delay`.
    void LetRun(std::chrono::microseconds delay)
    {
        char c;
        // Reading single bytes stops exactly at the newline and leaves later output in the pipe
        // for Kill(). The loop also ends if the child dies before printing a full line.
        while (::read(m_out, &c, 1) == 1) {
            m_text += c;
            if (c == '\n') break;
        }
        std::this_thread::sleep_for(delay);
    }
    // SIGKILL, then everything it wrote before dying.
    std::vector<std::string> Kill()
    {
        // A second call, such as the destructor's, skips the signal and the read and just splits
        // the same text again.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            // Waiting comes first, so the child can change nothing more once the caller looks at
            // the state. What it wrote stays readable in the pipe after its death.
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(m_out, buf, sizeof buf)) > 0) m_text.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Only lines ending in a newline count. With "41\n42" the result is just "41", so a number
        // cut short by the kill is never taken for a whole one.
        for (std::size_t nl; (nl = m_text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(m_text.substr(start, nl - start));
        return lines;
    }
    bool started() const { return m_pid > 0; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// Gives the stored value, or the failure's description when the call does not return S_OK; pass
// `hr` to tell the two apart.
std::string Retrieve(CConveyorObj& obj, const std::string& url, const std::string& user, HRESULT* hr = nullptr)
{
    Bstr u(url), n(user);
    BSTR out = nullptr;
    const HRESULT r = obj.RetrievePassword(u, n, &out);
    if (hr) *hr = r;
    std::string value = r == S_OK ? Narrow(out) : TakeDescription();
    SysFreeString(out);
    return value;
}

HRESULT Store(CConveyorObj& obj, const std::string& url, const std::string& user, const std::string& pw)
{
    Bstr u(url), n(user), p(pw);
    return obj.StorePassword(u, n, p);
}

class State : public ::testing::Test {
protected:
    void SetUp() override
    {
        obj = new CConveyorObj();
        obj->AddRef();
    }
    void TearDown() override { obj->Release(); }
    CConveyorObj* obj = nullptr;
};

constexpr int kKills = 12;

TEST_F(State, KilledInTheMiddleOfStorePasswordLeavesTheOldValueOrTheNew)
{
    molvane_test::HiveRoot root;
    // A fixed seed repeats the same delays on every run, though where each kill lands still
    // depends on scheduling.
    std::mt19937 random(20261218);
    for (int i = 0; i < kKills; ++i) {
        Victim v({STATE_CHILD, "store-loop", "victim"});
        ASSERT_TRUE(v.started());
        v.LetRun(std::chrono::microseconds(random() % 40000));
        const auto lines = v.Kill();
        // LetRun() returns without a line only if the output ended first, so an empty list means
        // the child never got to work.
        ASSERT_FALSE(lines.empty());
        // The last number the child reported. If that is 57, value-57 and value-58 both pass:
        // store 58 may have finished before its line was printed.
        const long done = std::stol(lines.back());
        // The store that was in flight may or may not have reached the disk.
        const std::string value = Retrieve(*obj, "ftp://killed.example/", "victim");
        EXPECT_TRUE(value == "value-" + std::to_string(done) || value == "value-" + std::to_string(done + 1))
            << "after " << done << " stores: " << value;
    }
    // Still a store that takes and gives.
    ASSERT_EQ(Store(*obj, "ftp://killed.example/", "victim", "after"), S_OK);
    EXPECT_EQ(Retrieve(*obj, "ftp://killed.example/", "victim"), "after");
}

TEST_F(State, KilledInTheMiddleOfRegistrationLeavesOneWholeState)
{
    molvane_test::HiveRoot root;
    // Unregistration keeps the top-level keys that the script never removes.
    std::vector<std::string> fresh, registered, unregistered;
    {
        molvane_test::LoadedModule m(kModule);
        ASSERT_TRUE(m.registerServer && m.unregisterServer);
        // These three dumps are the only whole states accepted below, so they are taken before any
        // child runs. The loop then starts from the unregistered state, and each later round from
        // whatever the previous kill left.
        fresh = molvane_test::DumpHive();
        ASSERT_EQ(m.registerServer(), S_OK);
        registered = molvane_test::DumpHive();
        ASSERT_EQ(m.unregisterServer(), S_OK);
        unregistered = molvane_test::DumpHive();
    }
    std::mt19937 random(1218);
    int seenRegistered = 0, seenEmpty = 0;
    for (int i = 0; i < kKills; ++i) {
        Victim v({STATE_CHILD, "register-loop", kModule});
        ASSERT_TRUE(v.started());
        v.LetRun(std::chrono::microseconds(random() % 30000));
        v.Kill();
        const auto now = molvane_test::DumpHive();
        if (now == registered) ++seenRegistered;
        else if (now == unregistered || now == fresh) ++seenEmpty;
        else ADD_FAILURE() << "kill " << i << " left a partial registration of " << now.size() << " lines";
    }
    // The split is printed, not checked, because it depends on timing.
    std::printf("%d kills: %d left it registered, %d unregistered\n", kKills, seenRegistered, seenEmpty);
    // Whichever state the last kill left, a new registration must succeed and give exactly the
    // same hive as an undisturbed one.
    molvane_test::LoadedModule m(kModule);
    EXPECT_EQ(m.registerServer(), S_OK);
    EXPECT_EQ(molvane_test::DumpHive(), registered);
}

TEST_F(State, ReadOnlyStateRefusesChangesClearlyAndKeepsWhatItHolds)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "root");
    ::setenv("MOLVANE_PLATFORM_ROOT", (dir / "root").c_str(), 1);
    molvane_test::LoadedModule m(kModule);
    ASSERT_EQ(m.registerServer(), S_OK);
    const auto registered = molvane_test::DumpHive();
    // The registration and this value must be in place while the folder is still writable; the
    // checks below compare against them.
    ASSERT_EQ(Store(*obj, "ftp://ro.example/", "joe", "kept"), S_OK);

    // The same folder seen a second time, read-only.
    molvane_test::ScopedMount view(dir / "root", dir / "view", nullptr, MS_BIND, nullptr,
                                   "bind mounts are not permitted here");
    // Linux ignores MS_RDONLY when a bind mount is first made, so a second call is needed to set
    // it.
    view.Remount(MS_REMOUNT | MS_BIND | MS_RDONLY, "cannot make the bind mount read-only");
    if (!view.ok()) {
        ::unsetenv("MOLVANE_PLATFORM_ROOT");
        GTEST_SKIP() << view.why();
    }
    ::setenv("MOLVANE_PLATFORM_ROOT", (dir / "view").c_str(), 1);
    EXPECT_EQ(molvane_test::DumpHive(), registered);
    EXPECT_EQ(m.unregisterServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(m.registerServer(), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(molvane_test::DumpHive(), registered);
    EXPECT_EQ(Store(*obj, "ftp://ro.example/", "joe", "changed"), E_FAIL);
    // The HRESULT is a plain E_FAIL; only the description names the cause.
    EXPECT_EQ(TakeDescription(), "Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
    EXPECT_EQ(Retrieve(*obj, "ftp://ro.example/", "joe"), "kept");
    ::unsetenv("MOLVANE_PLATFORM_ROOT");
}

TEST_F(State, CorruptRegistryFailsRegistrationAndIsLeftAsItWas)
{
    molvane_test::HiveRoot root;
    const std::string garbage(8192, '\x33');
    WriteAll(root.db(), garbage);
    molvane_test::LoadedModule m(kModule);
    const HRESULT reg = m.registerServer();
    EXPECT_EQ(reg, HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)) << std::hex << reg;
    EXPECT_EQ(m.unregisterServer(), HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT));
    // Compared inside EXPECT_TRUE so that a mismatch does not print both 8 KiB strings.
    EXPECT_TRUE(ReadAll(root.db()) == garbage);
}

}  // namespace
