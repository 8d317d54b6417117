// The proxy rules on their own: which hosts no_proxy names, and which proxy
// URLs can be used as written.
#include <gtest/gtest.h>

#include <string>

#include "internet/proxy.h"

using molvane::internet::NamedByNoProxy;
using molvane::internet::ValidProxyUrl;

namespace {

TEST(NoProxy, NamesHostsDomainsAndNetworks)
{
    struct Case {
        const char* list;
        const char* host;
        bool named;
    } cases[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.Example.COM", true},
        {".example.com", "www.example.com", true},
        {"example.com.", "example.com", true},
        {"example.com", "example.com.", true},
        {"example.com", "badexample.com", false},
        {"www.example.com", "example.com", false},
        {"localhost, example.com", "example.com", true},
        {"localhost\texample.com", "example.com", true},
        // Addresses, written as entries.
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1.", "127.0.0.1", true},
        {".127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.9.9.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"10.0.0.0/9", "10.127.0.1", true},
        {"10.0.0.0/9", "10.128.0.1", false},
        {"0.0.0.0/0", "192.0.2.7", true},
        {"::/0", "2001:db8::1", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"127.0.0.1/33", "127.0.0.1", false},
        {"127.0.0.1/x", "127.0.0.1", false},
        {"::1", "::1", true},
        {"[::1]", "::1", true},
        {"2001:db8::/32", "2001:db8:1::5", true},
        {"2001:db8::/32", "2001:db9::5", false},
        // A host written in another form of the same address.
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"127.0.0.0/8", "::ffff:127.1.2.3", true},
        {"127.0.0.1", "2130706433", true},
        {"127.0.0.1", "0x7f000001", true},
        {"127.0.0.1", "0177.0.0.1", true},
        {"127.0.0.1", "127.1", true},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::ffff:127.0.0.0/104", "127.5.5.5", true},
        {"127.0.0.1", "127.0.0.1.example", false},
        {"", "example.com", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NamedByNoProxy(c.list, c.host), c.named) << "'" << c.list << "' for " << c.host;
}

TEST(ProxyUrl, OnlyWhatCanBeUsedAsWritten)
{
    struct Case {
        const char* url;
        bool valid;
    } cases[] = {
        {"", true},
        {"http://proxy.example:3128", true},
        {"proxy.example:3128", true},
        {"HTTPS://[::1]:3128/", true},
        {"socks5h://127.0.0.1:1080", true},
        {"http://bob:pr%40xy@127.0.0.1:3128", true},
        {"http://bob:a:b@c@127.0.0.1:3128", true},
        // libcurl gives these up and would connect directly.
        {"http://bob:pw%00@127.0.0.1:3128", false},
        {"http://bob:pw%0a@127.0.0.1:3128", false},
        {"http://bob%0D:pw@127.0.0.1:3128", false},
        {"http://bob:pw%zz@127.0.0.1:3128", false},
        {"http://bob:pw%4@127.0.0.1:3128", false},
        {"http://bob:p w@127.0.0.1:3128", false},
        {"http://127.0.0.1:3128\r\n", false},
        {"gopher://127.0.0.1:3128", false},
        {"http://:3128", false},
        {"http://127.0.0.1:31x8", false},
        {"http://127.0.0.1:99999", false},
        {"http://[::1:3128", false},
        {"http://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ValidProxyUrl(c.url), c.valid) << c.url;
}

}  // namespace
