// The name that files/ and secrets/ still give core's parts (mvp::GuardedCall,
// mvp::PlatformRoot and the like), until they have namespaces of their own.
#pragma once

namespace molvane::core {}

namespace mvp {
using namespace molvane::core;
}
