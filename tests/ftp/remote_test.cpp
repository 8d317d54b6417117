// Remote over FTP against a real vsftpd, which knows no MLSD: its folders
// come from LIST (Unix style, numeric owners), its sizes from SIZE, its
// times from MDTM; what it does not say itself (a missing folder lists as
// empty) is made out from the parent's listing.
#include <gtest/gtest.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <molvane/molvane.h>

#include "conveyor_fixture.h"
#include "ftp_server.h"
#include "ftp_test_util.h"
#include "remote_calls.h"

using molvane_test::RemoteFound;
using molvane_test::Vsftpd;
using namespace ftp_test;

namespace {

// Runs folder, listing, info, delete and resume calls of IRemote against a live vsftpd and checks
// both their results and what the server did. Files reach the server through Store or straight
// into the login user's home. The calls then go through Call, RemoteList or RemoteInfo, and the
// tests read back the home folder, the local copy or the protocol log. The tests use path names of
// their own, because some of what they put on the server stays there when they end.
class FtpRemote : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        MOLVANE_REQUIRE_VSFTPD();
        ConveyorTest::SetUp();
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp was skipped or failed. If SetUp left before the base
        // class made obj, there is nothing for the base class to take down.
        if (obj) ConveyorTest::TearDown();
    }

    // The path goes in as given, with no escaping: the space in "listed/a b.txt" stays a space,
    // and a trailing slash is the caller's choice.
    static std::u16string Url(const std::string& path) { return Wide("ftp://127.0.0.21/" + path); }
    static Bstr User() { return Bstr(Vsftpd().user()); }
    static Bstr Password() { return Bstr(Vsftpd().password()); }

    // Through the server, so that the files are the login user's own.
    void Store(const std::string& path, const std::string& data)
    {
        WriteAll(local / "up", data);
        // A failed ASSERT leaves Store alone; the test that called it runs on and fails at its own
        // checks.
        ASSERT_EQ(obj->FTPPutFile(Bstr(Url(path)), Bstr(local / "up"), User(), Password()), S_OK) << TakeDescription();
    }
    static HRESULT Call(const std::function<HRESULT(IRemote*, BSTR, BSTR)>& call)
    {
        // The lambda below holds both strings by reference, so they have to outlive the OnRemote
        // call.
        const Bstr user = User(), password = Password();
        return molvane_test::OnRemote([&](IRemote* r) { return call(r, user, password); });
    }

    ScratchDir local;
};

TEST_F(FtpRemote, ListReadsListWhereMlsdIsUnknown)
{
    // One call has to make both levels, since the uploads below need "listed" itself to be there.
    ASSERT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->MakeFolder(Bstr(Url("listed/sub/")), u, p); }), S_OK)
        << TakeDescription();
    Store("listed/a b.txt", "1");
    // 10241 is 10 * 1024 + 1, so a size rounded to whole kilobytes would not match.
    Store("listed/big.bin", std::string(10241, 'x'));
    std::vector<RemoteFound> listed;
    ASSERT_EQ(molvane_test::RemoteList(Url("listed/"), User(), Password(), &listed), S_OK) << TakeDescription();
    std::map<std::u16string, RemoteFound> byName;
    for (const auto& e : listed) byName[e.name] = e;
    // This has to stop the test before the lookups below, because operator[] adds an empty entry
    // for a name that is not there.
    ASSERT_EQ(byName.size(), 3u);
    EXPECT_EQ(byName[u"a b.txt"].size, 1);
    EXPECT_EQ(byName[u"big.bin"].size, 10241);
    EXPECT_TRUE(byName[u"sub"].folder);
    for (const auto& e : listed) EXPECT_EQ(e.modified.size(), 20u) << Narrow(e.name);
    // An empty LIST of a folder that stands is an empty collection.
    listed.clear();
    ASSERT_EQ(molvane_test::RemoteList(Url("listed/sub/"), User(), Password(), &listed), S_OK) << TakeDescription();
    EXPECT_TRUE(listed.empty());
    const std::string log = Vsftpd().ProtocolLog();
    // The closing quote belongs to the search: without it "LIST listed" would also match a command
    // for listed/sub. A missing entry gives npos, the largest value, so the order check means
    // something only together with the two checks for npos.
    const auto mlsd = log.find("\"MLSD listed\""), list = log.find("\"LIST listed\"");
    EXPECT_NE(mlsd, std::string::npos) << "MLSD is asked first";
    EXPECT_NE(list, std::string::npos) << "LIST after its refusal";
    EXPECT_LT(mlsd, list);
}

TEST_F(FtpRemote, InfoOnFilesFoldersAndMissingNames)
{
    Store("info.bin", std::string(1234, 'i'));
    struct Case {
        std::string path;
        bool exists, folder;
        LONGLONG size;
        std::u16string name;
    };
    // The folder is asked for with and without its slash and has to give the same bare name. A
    // name inside a missing folder counts as missing, just like one in a folder that stands.
    const std::vector<Case> cases = {
        {"info.bin", true, false, 1234, u"info.bin"},
        {"info-folder/", true, true, 0, u"info-folder"},
        {"info-folder", true, true, 0, u"info-folder"},
        {"missing.txt", false, false, 0, u"missing.txt"},
        {"no-such-folder/missing.txt", false, false, 0, u"missing.txt"},
    };
    ASSERT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->MakeFolder(Bstr(Url("info-folder")), u, p); }), S_OK)
        << TakeDescription();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RemoteFound f;
        // A missing name is an answer and not an error: the call gives S_OK and exists is false.
        ASSERT_EQ(molvane_test::RemoteInfo(Url(c.path), User(), Password(), &f), S_OK) << TakeDescription();
        EXPECT_EQ(f.exists, c.exists);
        EXPECT_EQ(f.folder, c.folder);
        EXPECT_EQ(f.size, c.size);
        EXPECT_EQ(f.name, c.name);
        if (c.exists && !c.folder) {
            EXPECT_EQ(f.modified.size(), 20u) << "MDTM's time";
        }
    }
}

// vsftpd answers LIST of a missing folder with an empty listing, and RMD of
// a folder that holds files with a refusal; both show as failures.
TEST_F(FtpRemote, MissingAndFullFoldersFail)
{
    std::vector<RemoteFound> listed;
    EXPECT_EQ(molvane_test::RemoteList(Url("no such folder/"), User(), Password(), &listed), E_FAIL);
    EXPECT_EQ(TakeDescription(), "FtpFindFirstFile failed: error code ERROR_PATH_NOT_FOUND");

    ASSERT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->MakeFolder(Bstr(Url("full/a/b/")), u, p); }), S_OK)
        << TakeDescription();
    Store("full/a/b/f.txt", "f");
    Store("full/g.txt", "g");
    // With VARIANT_FALSE a folder that still holds something is refused; the same tree goes with
    // VARIANT_TRUE at the end of the test.
    EXPECT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->RemoveFolder(Bstr(Url("full/")), VARIANT_FALSE, u, p); }),
              E_FAIL);
    // The description has two parts: the failed function with its error name, then the server's
    // own reply on a new line.
    EXPECT_EQ(TakeDescription(), "FtpRemoveDirectory failed: error code ERROR_INTERNET_EXTENDED_ERROR\n"
                                 "550 Remove directory operation failed.");
    EXPECT_TRUE(Exists(Vsftpd().home() + "/full/g.txt"));
    // Even with VARIANT_TRUE, a URL that names a file has to fail and leave the file in place.
    EXPECT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->RemoveFolder(Bstr(Url("full/g.txt")), VARIANT_TRUE, u, p); }),
              E_FAIL);
    EXPECT_EQ(TakeDescription(), "RemoveFolder failed: the URL names a file, not a folder");
    EXPECT_TRUE(Exists(Vsftpd().home() + "/full/g.txt"));
    ASSERT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->RemoveFolder(Bstr(Url("full")), VARIANT_TRUE, u, p); }),
              S_OK)
        << TakeDescription();
    EXPECT_FALSE(Exists(Vsftpd().home() + "/full"));
}

// A 100 MB file cut at 90 %: the resume moves the missing 10 MB alone, as
// vsftpd's own transfer log counts them.
TEST_F(FtpRemote, ResumeMovesOnlyTheMissingBytes)
{
    // kSize is 104857600 and divides by ten without a rest, so kCut is 94371840 and 10485760 bytes
    // are left to fetch.
    constexpr long long kSize = 100LL * 1024 * 1024, kCut = kSize / 10 * 9;
    std::string data(static_cast<std::size_t>(kSize), '\0');
    // The pattern moves on by one with each 4096-byte block: byte 0 is 0 and byte 4096 is 1, so
    // data shifted by one block does not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    const std::string remote = Vsftpd().home() + "/resume-100M.bin";
    WriteAll(remote, data);
    // A file changed within the last second has no validator.
    const timeval when{::time(nullptr) - 60, 0};
    const timeval times[2] = {when, when};
    ASSERT_EQ(::utimes(remote.c_str(), times), 0);
    const std::string path = local / "resume-100M.bin";
    // The lambda returns a value, so it cannot use ASSERT, which returns nothing. The callers
    // assert on the status instead, and that stops the test.
    auto resume = [&] {
        int status = 0;
        EXPECT_EQ(Call([&](IRemote* r, BSTR u, BSTR p) {
                      return r->ResumeDownload(Bstr(Url("resume-100M.bin")), Bstr(Wide(path)), u, p, &status);
                  }),
                  S_OK)
            << TakeDescription();
        return status;
    };
    ASSERT_EQ(resume(), 200);
    ASSERT_EQ(::truncate(path.c_str(), kCut), 0);
    // The first fetch is logged too; remembering the length here keeps its entries out of the
    // search below.
    const std::size_t logged = Vsftpd().ProtocolLog().size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(resume(), 206);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // Comparing inside EXPECT_TRUE keeps gtest from printing 100 MB when the contents differ.
    EXPECT_TRUE(ReadAll(path) == data) << "the rest appended, byte for byte";
    const std::string log = Vsftpd().ProtocolLog().substr(logged);
    EXPECT_NE(log.find("\"REST " + std::to_string(kCut) + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("/resume-100M.bin\", " + std::to_string(kSize - kCut) + " bytes"), std::string::npos)
        << "only the missing tenth moved: " << log;
    // The time is printed for information and decides nothing.
    std::printf("resumed the last %lld of %lld bytes in %lld ms\n", kSize - kCut, kSize, static_cast<long long>(ms));
    ::unlink(remote.c_str());
}

}  // namespace
