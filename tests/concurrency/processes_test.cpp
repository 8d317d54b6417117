// Eight processes at once on one machine state: each stores and retrieves
// its own password and registers or unregisters the module, over and over.
// Afterwards every entry holds its last value and the registry is either
// exactly registered or exactly empty.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <molvane/molvane.h>
#include <platform/module.h>

#include "conveyor.h"
#include "hosting_registry.h"
#include "loaded_module.h"

extern char** environ;

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 20;
const std::string kModule = std::string(MOLVANE_BINARY_DIR) + "/lib/Molvane.so";

pid_t Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

std::string Retrieve(CConveyorObj& obj, const std::string& user)
{
    const molvane_test::Bstr u(u"ftp://shared.example/"), n(user);
    BSTR out = nullptr;
    const HRESULT hr = obj.RetrievePassword(u, n, &out);
    std::string value = hr == S_OK ? molvane_test::Narrow(out) : "<failed>";
    SysFreeString(out);
    return value;
}

TEST(Processes, EightAtOnceKeepTheStoresReadableAndConsistent)
{
    molvane_test::HiveRoot root;
    // What one registration alone writes, to compare with afterwards.
    std::vector<std::string> registered;
    {
        molvane_test::LoadedModule m(kModule);
        ASSERT_NE(m.handle, nullptr);
        ASSERT_EQ(m.registerServer(), S_OK);
        registered = molvane_test::DumpHive();
        ASSERT_EQ(m.unregisterServer(), S_OK);
    }
    const std::vector<std::string> empty = molvane_test::DumpHive();

    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = Spawn({STATE_CHILD, "mix", "user" + std::to_string(i), std::to_string(kRounds), kModule});
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    CConveyorObj* obj = new CConveyorObj();
    obj->AddRef();
    for (int i = 0; i < kProcesses; ++i)
        EXPECT_EQ(Retrieve(*obj, "user" + std::to_string(i)), "user" + std::to_string(i) + "-" + std::to_string(kRounds - 1));
    obj->Release();
    // Each child ended with an unregistration, but another one's registration
    // may have come last: either way the hive is one whole state.
    const auto now = molvane_test::DumpHive();
    EXPECT_TRUE(now == registered || now == empty) << "a mixed registry state with " << now.size() << " lines";
}

}  // namespace
