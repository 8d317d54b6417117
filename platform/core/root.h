// The directory that holds the machine's state (registry hive, secret
// store): MOLVANE_PLATFORM_ROOT when set, else /var/lib/molvane.
#pragma once

#include <string>
#include <string_view>

namespace molvane::core {

// Read afresh on every call, so that a process (a test) may switch roots.
// Creates nothing: for lookups, which must leave the machine as it is.
std::string PlatformRootPath();
// The same without a copy, valid until the environment changes: for the
// calls that only compare it with the root they used last.
std::string_view PlatformRootView();

// Creates `root` (and missing parents) with mode 0755 where it does not
// exist: 0, or the errno of the folder that could not be made.
int CreateRootDirectories(const std::string& root);

// PlatformRootPath(), created first where it is missing.
std::string PlatformRoot();

}  // namespace molvane::core
