#include "core/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace mvp {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/molvane";

}  // namespace

std::string PlatformRootPath()
{
    const char* env = std::getenv("MOLVANE_PLATFORM_ROOT");
    std::string root = (env && *env) ? env : kDefaultRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

void CreateRootDirectories(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) == 0) return;
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) CreateRootDirectories(path.substr(0, slash));
    // Another process may create it at the same moment; EEXIST is success.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return;
}

std::string PlatformRoot()
{
    std::string root = PlatformRootPath();
    CreateRootDirectories(root);
    return root;
}

}  // namespace mvp
