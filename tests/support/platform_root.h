// MOLVANE_PLATFORM_ROOT pointed at a fresh, empty folder, so that the
// registry and the secret store start empty; the folder goes with it.
//
//   molvane_test::PlatformRoot root("molvane-x");        // for one test
//   ::testing::AddGlobalTestEnvironment(
//       new molvane_test::PlatformRootEnvironment("molvane-x"));  // for a program
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace molvane_test {

class PlatformRoot {
public:
    // `mode` as for TempDir.
    explicit PlatformRoot(const char* prefix, mode_t mode = 0) : m_dir(prefix, mode)
    {
        if (ok()) ::setenv("MOLVANE_PLATFORM_ROOT", m_dir.path().c_str(), 1);
    }
    ~PlatformRoot() { ::unsetenv("MOLVANE_PLATFORM_ROOT"); }
    PlatformRoot(const PlatformRoot&) = delete;
    PlatformRoot& operator=(const PlatformRoot&) = delete;

    bool ok() const { return !m_dir.path().empty(); }
    const std::string& dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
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
