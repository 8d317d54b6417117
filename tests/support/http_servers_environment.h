// Apache and the scripted server, started once for an HTTP test program and
// reached through g_apache and g_scripted; the client side talks to them
// directly (UnsetProxies) and trusts their CA. Include it in one source file
// of the program.
#pragma once

#include <gtest/gtest.h>

#include <molvane/molvane.h>

#include "error.h"
#include "http_servers.h"

namespace http_test {

inline molvane_test::Apache* g_apache = nullptr;
inline molvane_test::ScriptedHttp* g_scripted = nullptr;

class ServersEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_apache = new molvane_test::Apache();
        ASSERT_TRUE(g_apache->Start()) << "Apache did not start";
        g_scripted = new molvane_test::ScriptedHttp();
        ASSERT_TRUE(g_scripted->Start()) << "scripted server did not start";
        molvane_test::TalkToTestServers(*g_apache);
        // Error reporting opens the machine's registry once; do it before any
        // test counts descriptors.
        ReportError(u"warm-up");
        SetErrorInfo(0, nullptr);
    }
    void TearDown() override
    {
        delete g_scripted;
        delete g_apache;
    }
};
inline const auto* const kServersEnvironment = ::testing::AddGlobalTestEnvironment(new ServersEnvironment);

}  // namespace http_test
