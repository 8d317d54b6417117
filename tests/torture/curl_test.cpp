// Every allocation libcurl makes for a plain HTTP transfer fails in turn (see
// curl_allocator.cpp and harness.h): a handle, a URL, a header list or an
// option's copy that libcurl cannot make fails the call as out of memory; it
// never goes on without it (a PUT sent as a GET), nor answers with what it had
// so far (a redirect taken for the final answer). TLS and FTP are left out:
// libcurl 7.88's own handling of a failed allocation there frees a buffer
// twice (TLS) and lists the folder in place of the file (FTP).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "http_servers_environment.h"

using namespace torture;
using http_test::g_scripted;
using http_test::Pattern;
using molvane_test::Bstr;
using molvane_test::ReadAll;
using molvane_test::WriteAll;

namespace {

TEST_F(TortureObject, LibcurlAllocations)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(g_scripted->port());
    const std::string data = Pattern(30000);
    const std::string local = dir / "got.bin", upload = dir / "put.bin";
    WriteAll(upload, data);
    const Bstr redirected(base + "/redirect/30000"), target(base + "/put/201/201"), localName(local),
        uploadName(upload), none("");
    auto uploaded = [&] {
        const auto requests = g_scripted->Requests();
        return !requests.empty() && requests.back().body == static_cast<long long>(data.size());
    };
    // Another status is a redirect taken for the answer, or the PUT sent as
    // another method.
    const Case cases[] = {
        RequestCase("DownloadFile through a redirect", [&] { std::filesystem::remove(local); },
                    [&](int* r) { return obj->DownloadFile(redirected, localName, none, none, r); }, 200,
                    [&] { return ReadAll(local) == data; }, {local}),
        RequestCase("UploadFile", [&] { g_scripted->ClearRequests(); },
                    [&](int* r) { return obj->UploadFile(target, uploadName, none, none, r); }, 201, uploaded,
                    {upload}),
    };
    for (const Case& c : cases) Run(c);
}

}  // namespace
