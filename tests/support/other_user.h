// A program run as another user (nobody, or one given) from any checkout. The build tree
// may lie in a folder that user cannot enter (a 0700 home, `mktemp -d`), so
// the program, the libraries it loads from outside the system's folders and
// any module it opens are copied into a scratch folder open to all, and run
// from there.
//
//   molvane_test::AsOtherUser nobody;            // or AsOtherUser other(65533)
//   if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
//   const std::string exe = nobody.Copy(program);     // with its libraries; CopySelf() for this one
//   const std::string module = nobody.Copy(modulePath);
//   AsOtherUser::Run(nobody.Command({"VAR=1", exe, "arg"}));  // setpriv ... env LD_LIBRARY_PATH=... VAR=1 exe arg
#pragma once

#include <spawn.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace molvane_test {

class AsOtherUser {
public:
    static constexpr uid_t kNobody = 65534;

    // The user runs with the group of the same number.
    explicit AsOtherUser(uid_t uid = kNobody) : m_uid(uid), m_dir("molvane-as-other-user", 0755)
    {
        if (::geteuid() != 0) m_why = "needs root to run a child as another user";
        else if (::access(kSetpriv, X_OK) != 0) m_why = std::string(kSetpriv) + " is missing";
        else if (m_dir.path().empty()) m_why = "cannot make a scratch folder";
        else if (std::string blocked = ClosedAncestor(m_dir.path()); !blocked.empty())
            m_why = "the scratch folder lies in " + blocked + ", which other users cannot enter (TMPDIR)";
    }

    // Empty when children can be run as the user here, else why not.
    const std::string& why() const { return m_why; }
    const std::string& dir() const { return m_dir.path(); }

    // Copies `file` into the scratch folder (a program or library also
    // brings the libraries it loads from outside the system's folders) and
    // returns the copy's path; empty when a copy failed.
    std::string Copy(const std::string& file)
    {
        const std::string copy = Place(file);
        if (copy.empty()) return {};
        for (const std::string& library : LoadedLibraries(file))
            if (Place(library).empty()) return {};
        return copy;
    }

    // This test program, copied as Copy does.
    std::string CopySelf() { return Copy(std::filesystem::read_symlink("/proc/self/exe")); }

    // argv for running `programAndArgs` (a copy made by Copy, after any
    // NAME=VALUE settings for its environment) as the user, without
    // supplementary groups, finding the copied libraries first.
    std::vector<std::string> Command(const std::vector<std::string>& programAndArgs) const
    {
        std::vector<std::string> argv = {kSetpriv, "--reuid=" + std::to_string(m_uid),
                                         "--regid=" + std::to_string(m_uid), "--clear-groups",
                                         "/usr/bin/env", "LD_LIBRARY_PATH=" + dir()};
        argv.insert(argv.end(), programAndArgs.begin(), programAndArgs.end());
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
    static constexpr const char* kSetpriv = "/usr/bin/setpriv";

    // The first folder on the way to `path` that others may not pass, or empty.
    static std::string ClosedAncestor(const std::filesystem::path& path)
    {
        std::filesystem::path walked;
        for (const auto& part : path) {
            walked /= part;
            struct stat st {};
            if (::stat(walked.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return walked.string();
        }
        return {};
    }

    static bool InSystemFolder(const std::string& path)
    {
        for (const char* prefix : {"/lib/", "/lib64/", "/usr/"})
            if (path.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // The libraries the dynamic linker resolves for `file` outside the
    // system's folders (ldd lists them without running the program).
    static std::vector<std::string> LoadedLibraries(const std::string& file)
    {
        std::vector<std::string> found;
        FILE* out = ::popen(("/usr/bin/ldd '" + file + "' 2>/dev/null").c_str(), "r");
        if (!out) return found;
        char line[4096];
        while (std::fgets(line, sizeof line, out)) {
            const std::string s(line);
            const auto arrow = s.find(" => /");
            if (arrow == std::string::npos) continue;
            const auto start = arrow + 4;
            const std::string path = s.substr(start, s.find(" (", start) - start);
            if (!InSystemFolder(path)) found.push_back(path);
        }
        ::pclose(out);
        return found;
    }

    std::string Place(const std::string& file)
    {
        const std::string copy = dir() + "/" + std::filesystem::path(file).filename().string();
        std::error_code ec;
        std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec || ::chmod(copy.c_str(), 0755) != 0) return {};
        return copy;
    }

    uid_t m_uid;
    TempDir m_dir;
    std::string m_why;
};

}  // namespace molvane_test
