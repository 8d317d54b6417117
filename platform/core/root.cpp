#include "core/root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "core/environment.h"
#include "core/path_walk.h"
#include "core/sys.h"

namespace molvane::core {

namespace {

constexpr const char* kDefaultRoot = "/var/lib/molvane";

}  // namespace

std::string_view PlatformRootView()
{
    const char* env = Setting("MOLVANE_PLATFORM_ROOT");
    std::string_view root = (env && *env) ? env : kDefaultRoot;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    return root;
}

std::string PlatformRootPath() { return std::string(PlatformRootView()); }

int CreateRootDirectories(const std::string& path)
{
    if (path.empty()) return 0;
    // Walked as any caller's path: a link another user controls on the
    // way does not decide where the state is made.
    WalkedPath place;
    return WalkPath((path + "/.").c_str(), {.makeFolders = true, .folderMode = 0755}, place);
}

std::string PlatformRoot()
{
    std::string root = PlatformRootPath();
    // A failure to create it is left for the caller's own open to report.
    (void)CreateRootDirectories(root);
    return root;
}

}  // namespace molvane::core
