// Temporary folders of the tests, under the system's temporary directory.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace molvane_test {

// A new, empty folder named prefix-XXXXXX; empty when none could be made.
inline std::string MakeTempDir(const char* prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

// A temporary folder, removed with everything in it. A `mode` other than 0
// is set on it (0755: servers and children that run as another user may
// walk into it).
class TempDir {
public:
    explicit TempDir(const char* prefix, mode_t mode = 0) : m_path(MakeTempDir(prefix))
    {
        if (mode != 0 && !m_path.empty()) ::chmod(m_path.c_str(), mode);
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

}  // namespace molvane_test
