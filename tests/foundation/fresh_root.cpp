// Every foundation test program runs against a machine state of its own: an
// empty platform root, so that nothing is registered unless a test does it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class FreshPlatformRoot : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "molvane-foundation-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        ::setenv("MOLVANE_PLATFORM_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_root.empty()) std::filesystem::remove_all(m_root, ec);
    }

private:
    std::string m_root;
};

[[maybe_unused]] auto* const g_root = ::testing::AddGlobalTestEnvironment(new FreshPlatformRoot);

}  // namespace
