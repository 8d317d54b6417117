// FTPGetFile, FTPPutFile and FTPDeleteFile, and Remote's ResumeDownload,
// against the real vsftpd, each with its k-th allocation failing in turn
// (see harness.h).
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ftp_server.h"
#include "harness.h"
#include "hosting/factory.h"
#include "platform_root.h"

using namespace torture;
using http_test::Pattern;
using molvane_test::Bstr;
using molvane_test::ReadAll;
using molvane_test::TakeDescription;
using molvane_test::Vsftpd;
using molvane_test::WriteAll;

namespace {

// Each call is tried under a failing allocation and judged from both ends: the component talks FTP
// to the server, while the test plants, reads and removes the same files directly in the server's
// home folder. A case first restores the files and clears the error object, then passes its
// HRESULT through Component, and its check runs disarmed, ending with a repeat that must succeed.
// The environment is registered during static initialisation, ahead of the tests, and googletest
// owns it from then on.
const auto* const kRoot =
    ::testing::AddGlobalTestEnvironment(new molvane_test::PlatformRootEnvironment("molvane-torture-ftp"));

TEST_F(TortureObject, Ftp)
{
    MOLVANE_REQUIRE_VSFTPD();
    const std::string home = Vsftpd().home();
    const std::string data = Pattern(70000);
    WriteAll(home + "/torture-get.bin", data);
    const std::string local = dir / "got.bin", upload = dir / "put.bin";
    WriteAll(upload, data);
    // The strings are built before Run arms the countdown; built inside a call, they would add the
    // test's own allocations to the count.
    const std::string base = "ftp://127.0.0.21/";
    const Bstr source(base + "torture-get.bin"), target(base + "torture-put.bin"),
        doomed(base + "torture-doomed.bin"), localName(local), uploadName(upload), user(Vsftpd().user()),
        password(Vsftpd().password());
    // Needed before the armed call and again before the repeat, since a delete that succeeded
    // leaves nothing to delete.
    auto plant = [&] { WriteAll(home + "/torture-doomed.bin", "to be deleted"); };

    const Case cases[] = {
        {"FTPGetFile",
         [&] {
             // The previous round's repeat left a complete file, which would pass for this round's
             // download.
             std::filesystem::remove(local);
             SetErrorInfo(0, nullptr);
         },
         [&](const char*& problem) { return Component(obj->FTPGetFile(source, localName, user, password), problem); },
         [&](bool ok) {
             // Comes before the repeat, which could replace the error object left by the armed
             // call.
             ExpectErrorText();
             if (ok) {
                 EXPECT_TRUE(ReadAll(local) == data);
             }
             std::filesystem::remove(local);
             EXPECT_EQ(obj->FTPGetFile(source, localName, user, password), S_OK) << TakeDescription();
             EXPECT_TRUE(ReadAll(local) == data);
         }},
        {"FTPPutFile",
         [&] {
             std::filesystem::remove(home + "/torture-put.bin");
             SetErrorInfo(0, nullptr);
         },
         [&](const char*& problem) { return Component(obj->FTPPutFile(target, uploadName, user, password), problem); },
         [&](bool ok) {
             ExpectErrorText();
             if (ok) {
                 EXPECT_TRUE(ReadAll(home + "/torture-put.bin") == data);
             }
             // Whatever the armed upload left on the server stays there, so the repeat must also
             // cope with an existing file, partial or whole.
             EXPECT_EQ(obj->FTPPutFile(target, uploadName, user, password), S_OK) << TakeDescription();
             EXPECT_TRUE(ReadAll(home + "/torture-put.bin") == data);
         }},
        {"FTPDeleteFile",
         [&] {
             plant();
             SetErrorInfo(0, nullptr);
         },
         [&](const char*& problem) { return Component(obj->FTPDeleteFile(doomed, user, password), problem); },
         [&](bool ok) {
             ExpectErrorText();
             // After a failure either state of the file is accepted; only a reported success must
             // have removed it.
             if (ok) {
                 EXPECT_FALSE(std::filesystem::exists(home + "/torture-doomed.bin"));
             }
             plant();
             EXPECT_EQ(obj->FTPDeleteFile(doomed, user, password), S_OK) << TakeDescription();
             EXPECT_FALSE(std::filesystem::exists(home + "/torture-doomed.bin"));
         }},
    };
    for (const Case& c : cases) Run(c);
}

// A resume that fails anywhere leaves a partial file that the next one
// completes with the rest.
TEST_F(TortureObject, FtpResume)
{
    MOLVANE_REQUIRE_VSFTPD();
    const std::string remote = Vsftpd().home() + "/torture-resume.bin";
    const std::string data = Pattern(70000);
    WriteAll(remote, data);
    // A file changed within the last second has no validator.
    const timeval when{::time(nullptr) - 60, 0};
    const timeval times[2] = {when, when};
    ASSERT_EQ(::utimes(remote.c_str(), times), 0);
    IRemote* r = nullptr;
    ASSERT_EQ(CreateRemoteInstance(nullptr, IID_IRemote, reinterpret_cast<void**>(&r)), S_OK);
    const std::string local = dir / "resumed.bin";
    const Bstr source("ftp://127.0.0.21/torture-resume.bin"), localName(local), user(Vsftpd().user()),
        password(Vsftpd().password());
    int status = 0;
    // This first, whole download creates the local file that the case then shortens before each
    // resume.
    ASSERT_EQ(r->ResumeDownload(source, localName, user, password, &status), S_OK) << TakeDescription();
    ASSERT_EQ(status, 200);

    const Case resume = {
        "ResumeDownload",
        [&] {
            // Keeps 30000 of the 70000 bytes, leaving 40000 to fetch. A failed ASSERT here leaves
            // only the lambda, not the test.
            ASSERT_EQ(::truncate(local.c_str(), 30000), 0);
            SetErrorInfo(0, nullptr);
        },
        [&](const char*& problem) { return Component(r->ResumeDownload(source, localName, user, password, &status), problem); },
        [&](bool ok) {
            ExpectErrorText();
            if (ok) {
                EXPECT_TRUE(ReadAll(local) == data);
            }
            ASSERT_EQ(::truncate(local.c_str(), 30000), 0);
            EXPECT_EQ(r->ResumeDownload(source, localName, user, password, &status), S_OK) << TakeDescription();
            // 206 tells a continued transfer from a whole one, which gave 200 above.
            EXPECT_EQ(status, 206);
            EXPECT_TRUE(ReadAll(local) == data);
        }};
    Run(resume);
    // The case's lambdas use r, so its reference is held until Run is done.
    r->Release();
}

}  // namespace
