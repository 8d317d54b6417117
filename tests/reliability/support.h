// Shared pieces of the reliability tests: where their scripts are, temporary
// folders and a fresh platform root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "http_test_util.h"
#include "platform_root.h"

namespace reliability {

inline std::string SourceDir() { return MOLVANE_SOURCE_DIR; }
inline std::string BinaryDir() { return MOLVANE_BINARY_DIR; }

inline std::string Script(const std::string& name) { return SourceDir() + "/tests/reliability/" + name; }

// A temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const char* prefix = "molvane-rel")
        : m_path(molvane_test_MakeTemp(prefix))
    {
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    static std::string molvane_test_MakeTemp(const char* prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) return {};
        ::chmod(pattern.c_str(), 0755);
        return pattern;
    }
    std::string m_path;
};

// MOLVANE_PLATFORM_ROOT pointed at a fresh folder for the life of the object.
class FreshPlatformRoot : public molvane_test::PlatformRoot {
public:
    FreshPlatformRoot() : PlatformRoot("molvane-rel-root", 0755) {}
};

inline std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace reliability
