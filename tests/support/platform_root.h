// MOLVANE_PLATFORM_ROOT pointed at a fresh, empty folder, so that the
// registry and the secret store start empty; the folder goes with it.
//
//   molvane_test::PlatformRoot root("molvane-x");        // for one test
//   ::testing::AddGlobalTestEnvironment(
//       new molvane_test::PlatformRootEnvironment("molvane-x"));  // for a program
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace molvane_test {

class PlatformRoot {
public:
    // A `mode` other than 0 is set on the folder (0755: a child that runs as
    // another user may read it).
    explicit PlatformRoot(const char* prefix, mode_t mode = 0)
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return;
        m_dir = pattern;
        if (mode != 0) ::chmod(m_dir.c_str(), mode);
        ::setenv("MOLVANE_PLATFORM_ROOT", m_dir.c_str(), 1);
    }
    ~PlatformRoot()
    {
        ::unsetenv("MOLVANE_PLATFORM_ROOT");
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    PlatformRoot(const PlatformRoot&) = delete;
    PlatformRoot& operator=(const PlatformRoot&) = delete;

    bool ok() const { return !m_dir.empty(); }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
};

// One fresh root for a whole test program.
class PlatformRootEnvironment : public ::testing::Environment {
public:
    explicit PlatformRootEnvironment(const char* prefix) : m_prefix(prefix) {}
    void SetUp() override
    {
        m_root.emplace(m_prefix);
        ASSERT_TRUE(m_root->ok()) << "cannot make a temporary folder";
    }
    void TearDown() override { m_root.reset(); }

private:
    const char* m_prefix;
    std::optional<PlatformRoot> m_root;
};

}  // namespace molvane_test
