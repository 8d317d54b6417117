#include "core/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/sys.h"

namespace molvane::core {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/molvane";

}  // namespace

std::string_view PlatformRootView()
{
    const char* env = std::getenv("MOLVANE_PLATFORM_ROOT");
    std::string_view root = (env && *env) ? env : kDefaultRoot;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    return root;
}

std::string PlatformRootPath() { return std::string(PlatformRootView()); }

int CreateRootDirectories(const std::string& path)
{
    struct stat st {};
    if (path.empty() || sys::Stat(path.c_str(), &st) == 0) return 0;
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (const int e = CreateRootDirectories(path.substr(0, slash)); e != 0) return e;
    }
    // Another process may create it at the same moment; EEXIST is success.
    if (sys::Mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    return 0;
}

std::string PlatformRoot()
{
    std::string root = PlatformRootPath();
    // A failure to create it is left for the caller's own open to report.
    (void)CreateRootDirectories(root);
    return root;
}

}  // namespace molvane::core
