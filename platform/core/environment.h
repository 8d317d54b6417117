// The environment's variables as the platform takes them.
#pragma once

#include <stdlib.h>

namespace molvane::core {

// A variable of the environment, or null. A program that runs with more
// rights than its caller gave it (set-user-ID, set-group-ID, file
// capabilities) takes none: its caller would choose the trust anchors,
// proxies, timeouts, state root and trace file of its transfers.
inline const char* Setting(const char* name) { return ::secure_getenv(name); }

}  // namespace molvane::core
