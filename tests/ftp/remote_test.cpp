// Remote over FTP against a real vsftpd, which knows no MLSD: its folders
// come from LIST (Unix style, numeric owners), its sizes from SIZE, its
// times from MDTM; what it does not say itself (a missing folder lists as
// empty) is made out from the parent's listing.
#include <gtest/gtest.h>

#include <algorithm>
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

class FtpRemote : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        MOLVANE_REQUIRE_VSFTPD();
        ConveyorTest::SetUp();
    }
    void TearDown() override
    {
        if (obj) ConveyorTest::TearDown();
    }

    static std::u16string Url(const std::string& path) { return Wide("ftp://127.0.0.21/" + path); }
    static Bstr User() { return Bstr(Vsftpd().user()); }
    static Bstr Password() { return Bstr(Vsftpd().password()); }

    // Through the server, so that the files are the login user's own.
    void Store(const std::string& path, const std::string& data)
    {
        WriteAll(local / "up", data);
        ASSERT_EQ(obj->FTPPutFile(Bstr(Url(path)), Bstr(local / "up"), User(), Password()), S_OK) << TakeDescription();
    }
    static HRESULT Call(const std::function<HRESULT(IRemote*, BSTR, BSTR)>& call)
    {
        const Bstr user = User(), password = Password();
        return molvane_test::OnRemote([&](IRemote* r) { return call(r, user, password); });
    }

    ScratchDir local;
};

TEST_F(FtpRemote, ListReadsListWhereMlsdIsUnknown)
{
    ASSERT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->MakeFolder(Bstr(Url("listed/sub/")), u, p); }), S_OK)
        << TakeDescription();
    Store("listed/a b.txt", "1");
    Store("listed/big.bin", std::string(10241, 'x'));
    std::vector<RemoteFound> listed;
    ASSERT_EQ(molvane_test::RemoteList(Url("listed/"), User(), Password(), &listed), S_OK) << TakeDescription();
    std::map<std::u16string, RemoteFound> byName;
    for (const auto& e : listed) byName[e.name] = e;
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
    EXPECT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->RemoveFolder(Bstr(Url("full/")), VARIANT_FALSE, u, p); }),
              E_FAIL);
    EXPECT_EQ(TakeDescription(), "FtpRemoveDirectory failed: error code ERROR_INTERNET_EXTENDED_ERROR\n"
                                 "550 Remove directory operation failed.");
    EXPECT_TRUE(Exists(Vsftpd().home() + "/full/g.txt"));
    EXPECT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->RemoveFolder(Bstr(Url("full/g.txt")), VARIANT_TRUE, u, p); }),
              E_FAIL);
    EXPECT_EQ(TakeDescription(), "RemoveFolder failed: the URL names a file, not a folder");
    EXPECT_TRUE(Exists(Vsftpd().home() + "/full/g.txt"));
    ASSERT_EQ(Call([](IRemote* r, BSTR u, BSTR p) { return r->RemoveFolder(Bstr(Url("full")), VARIANT_TRUE, u, p); }),
              S_OK)
        << TakeDescription();
    EXPECT_FALSE(Exists(Vsftpd().home() + "/full"));
}

}  // namespace
