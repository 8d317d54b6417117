// Every foundation test program runs against a machine state of its own: an
// empty platform root, so that nothing is registered unless a test does it.
#include <gtest/gtest.h>

#include "platform_root.h"

namespace {

[[maybe_unused]] auto* const g_root =
    ::testing::AddGlobalTestEnvironment(new molvane_test::PlatformRootEnvironment("molvane-foundation"));

}  // namespace
