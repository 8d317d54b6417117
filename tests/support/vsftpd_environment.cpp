// One vsftpd per test program, started before the first test and stopped
// after the last.
#include "ftp_server.h"

namespace {
[[maybe_unused]] auto* const g_vsftpd =
    ::testing::AddGlobalTestEnvironment(new molvane_test::VsftpdEnvironment);
}  // namespace
