#include "core/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace mvp {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/molvane";

void MakeDirectories(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) == 0) return;
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) MakeDirectories(path.substr(0, slash));
    // Another process may create it at the same moment; EEXIST is success.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return;
}

}  // namespace

std::string PlatformRoot()
{
    const char* env = std::getenv("MOLVANE_PLATFORM_ROOT");
    std::string root = (env && *env) ? env : kDefaultRoot;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    MakeDirectories(root);
    return root;
}

}  // namespace mvp
