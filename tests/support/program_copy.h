// This test program and the build's libraries, copied into a scratch folder
// that any user may enter, so that a child run as another user can start
// it even when the build lies under a folder others cannot enter (a 0700
// home or mktemp folder).
//
//   molvane_test::ProgramCopy copy;
//   ASSERT_TRUE(copy.ok());
//   // copy.lib("Molvane.so") is the module the child should load.
//   auto argv = copy.AsUser(65534, {"MOLVANE_X=1"}, {"--gtest_filter=Suite.Child"});
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace molvane_test {

class ProgramCopy {
public:
    ProgramCopy() : m_dir("molvane-program", 0755)
    {
        std::error_code ec;
        if (m_dir.path().empty()) return;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return;
        m_program = m_dir / self.filename().string();
        std::filesystem::copy_file(self, m_program, ec);
        if (ec) return;
        // The libraries with their links, as the build lays them out.
        std::filesystem::create_directory(m_dir / "lib", ec);
        for (const auto& e : std::filesystem::directory_iterator(std::string(MOLVANE_BINARY_DIR) + "/lib", ec)) {
            if (!e.is_directory())
                std::filesystem::copy(e.path(), m_dir / ("lib/" + e.path().filename().string()),
                                      std::filesystem::copy_options::copy_symlinks, ec);
            if (ec) return;
        }
        m_ok = !ec;
    }

    bool ok() const { return m_ok; }
    std::string lib(const std::string& name) const { return m_dir / ("lib/" + name); }

    // The command line that runs the copy as `uid` (its own group, no
    // supplementary groups) with `env` added to a clean environment.
    std::vector<std::string> AsUser(uid_t uid, const std::vector<std::string>& env,
                                    const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                      "--regid=" + std::to_string(uid), "--clear-groups", "/usr/bin/env", "-i",
                                      "LD_LIBRARY_PATH=" + (m_dir / "lib")};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.push_back(m_program);
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // Runs a command line to its end: its exit status, or -1 when it did not
    // start or did not exit by itself.
    static int Run(const std::vector<std::string>& argv)
    {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

private:
    TempDir m_dir;
    std::string m_program;
    bool m_ok = false;
};

}  // namespace molvane_test
