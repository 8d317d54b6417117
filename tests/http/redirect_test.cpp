// The redirect rule alone: a table of answers (status, Location, the hop
// they answer) and the next hop or failure each gives. No server.
#include <gtest/gtest.h>

#include <string>

#include "internet/http_redirect.h"

using namespace molvane::internet;

namespace {

TEST(NextHop, FromAnAnswerToTheNextHopOrTheFailure)
{
    Peer origin;
    origin.host = "origin.test";
    origin.port = 8080;
    const Hop named{"http://origin.test:8080/dir/file?q=1", false, "origin.test", true, true};
    const Hop elsewhere{"http://other.test/x", false, "other.test", false, false};
    const Hop secured{"https://origin.test:8080/file", true, "origin.test", true, true};
    struct Case {
        const char* name;
        long status;
        std::string location;
        Hop answered;
        int redirects;
        bool follow;
        DWORD error;
        std::string url;  // of the next hop
        std::string host;
        bool secure;
        bool credentials;
    };
    const Case cases[] = {
        {"not a redirect", 200, "/elsewhere", named, 0, false, 0, "", "", false, false},
        {"not modified is no redirect", 304, "/elsewhere", named, 0, false, 0, "", "", false, false},
        {"redirect without Location", 302, "", named, 0, false, 0, "", "", false, false},
        {"relative path, same origin", 301, "/next", named, 0, true, 0, "http://origin.test:8080/next",
         "origin.test", false, true},
        {"relative to the answered path", 303, "other", named, 0, true, 0,
         "http://origin.test:8080/dir/other", "origin.test", false, true},
        {"307 keeps following", 307, "/a", named, 9, true, 0, "http://origin.test:8080/a", "origin.test",
         false, true},
        {"308 too", 308, "/b", named, 0, true, 0, "http://origin.test:8080/b", "origin.test", false,
         true},
        {"another host gets no credentials", 302, "http://other.test/x", named, 0, true, 0,
         "http://other.test/x", "other.test", false, false},
        {"another port gets no credentials", 302, "http://origin.test:8081/x", named, 0, true, 0,
         "http://origin.test:8081/x", "origin.test", false, false},
        {"the origin in another scheme is another origin", 302, "https://origin.test:8080/x", named, 0,
         true, 0, "https://origin.test:8080/x", "origin.test", true, false},
        {"the origin again, from another host", 302, "http://ORIGIN.test:8080/back", elsewhere, 1, true,
         0, "http://ORIGIN.test:8080/back", "ORIGIN.test", false, true},
        {"a Unicode name goes out in ASCII", 302, "http://b\u00fccher.test/", named, 0, true, 0,
         "http://xn--bcher-kva.test/", "xn--bcher-kva.test", false, false},
        {"the eleventh redirect", 302, "/again", named, 10, false, ERROR_HTTP_REDIRECT_FAILED, "", "",
         false, false},
        {"a scheme that is not HTTP", 302, "ftp://origin.test/file", named, 0, false,
         ERROR_HTTP_REDIRECT_FAILED, "", "", false, false},
        {"from HTTPS to HTTP", 302, "http://origin.test:8080/file", secured, 0, false,
         ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR, "", "", false, false},
        {"HTTPS stays HTTPS", 302, "/next", secured, 0, true, 0, "https://origin.test:8080/next",
         "origin.test", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RedirectStep step = NextHop(c.status, c.location, c.answered, c.redirects, origin, false);
        EXPECT_EQ(step.follow, c.follow);
        EXPECT_EQ(step.error, c.error);
        if (!c.follow) continue;
        EXPECT_EQ(step.next.url, c.url);
        EXPECT_EQ(step.next.host, c.host);
        EXPECT_EQ(step.next.secure, c.secure);
        EXPECT_EQ(step.next.credentials, c.credentials);
        EXPECT_FALSE(step.next.ownTarget);
    }
}

}  // namespace
