// Remote over FTP against a scripted server (tests/servers/ftp/ftp_listings.py)
// on a port of its own, named in the URL: listings and replies that real
// servers do not give on demand.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <molvane/molvane.h>

#include "child_process.h"
#include "ftp_test_util.h"
#include "remote_calls.h"

using molvane_test::RemoteFound;
using namespace ftp_test;

namespace {

class FtpListings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start({"/usr/bin/python3",
                                    std::string(MOLVANE_SOURCE_DIR) + "/tests/servers/ftp/ftp_listings.py", "127.0.0.1",
                                    m_removed.string()}));
    }
    std::u16string Url(const std::string& path) const
    {
        return Wide("ftp://127.0.0.1:" + std::to_string(m_server.port()) + "/" + path);
    }
    HRESULT List(const std::string& path, std::vector<RemoteFound>* listed) const
    {
        return molvane_test::RemoteList(Url(path), Bstr("u"), Bstr("p"), listed);
    }
    HRESULT Info(const std::string& path, RemoteFound* found) const
    {
        return molvane_test::RemoteInfo(Url(path), Bstr("u"), Bstr("p"), found);
    }
    HRESULT Move(const std::string& from, const std::string& to, bool overwrite) const
    {
        return molvane_test::OnRemote([&](IRemote* r) {
            return r->Move(Bstr(Url(from)), Bstr(Url(to)), overwrite ? VARIANT_TRUE : VARIANT_FALSE, Bstr("u"),
                           Bstr("p"));
        });
    }

    HRESULT RemoveFolder(const std::string& path) const
    {
        return molvane_test::OnRemote([&](IRemote* r) {
            return r->RemoveFolder(Bstr(Url(path)), VARIANT_TRUE, Bstr("u"), Bstr("p"));
        });
    }
    // The DELE and RMD commands the server got, one "VERB path" a line.
    std::string Removed() const { return std::filesystem::exists(m_removed) ? ReadAll(m_removed) : ""; }

private:
    ScratchDir m_scratch;
    std::filesystem::path m_removed = m_scratch / "removed";
    molvane_test::ChildProcess m_server;
};

struct Expected {
    std::u16string name;
    bool folder;
    LONGLONG size;
    std::u16string modified;
};

void ExpectEntries(const std::vector<RemoteFound>& listed, const std::vector<Expected>& expected)
{
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(Narrow(expected[i].name));
        EXPECT_EQ(listed[i].name, expected[i].name);
        EXPECT_TRUE(listed[i].exists);
        EXPECT_EQ(listed[i].folder, expected[i].folder);
        EXPECT_EQ(listed[i].size, expected[i].size);
        EXPECT_EQ(listed[i].modified, expected[i].modified);
    }
}

// The folder and its parent, and lines of no known form, are no entries;
// a link is listed as what it is (a file here, never followed).
TEST_F(FtpListings, MlsdLinesOfEveryKind)
{
    std::vector<RemoteFound> listed;
    ASSERT_EQ(List("mixed/", &listed), S_OK) << TakeDescription();
    ExpectEntries(listed, {{u"plain.txt", false, 12, u"2027-01-04T10:00:00Z"},
                           {u"sub folder", true, 0, u"2026-12-31T23:59:59Z"},
                           {u"link", false, 0, u"2027-01-04T10:00:00Z"},
                           {u"odd facts", false, 0, u""}});
}

TEST_F(FtpListings, ListInDosStyleWhereMlsdIsUnknown)
{
    std::vector<RemoteFound> listed;
    ASSERT_EQ(List("dos/", &listed), S_OK) << TakeDescription();
    ExpectEntries(listed, {{u"report.txt", false, 1234, u"2027-01-04T10:00:00Z"},
                           {u"archive", true, 0, u"2026-12-31T23:59:00Z"}});
}

TEST_F(FtpListings, TenThousandEntries)
{
    std::vector<RemoteFound> listed;
    ASSERT_EQ(List("big", &listed), S_OK) << TakeDescription();
    ASSERT_EQ(listed.size(), 10000u);
    for (std::size_t i : {std::size_t{0}, std::size_t{4321}, std::size_t{9999}}) {
        char name[8];
        std::snprintf(name, sizeof(name), "f%05zu", i);
        EXPECT_EQ(listed[i].name, Wide(name));
        EXPECT_EQ(listed[i].size, static_cast<LONGLONG>(i));
    }
}

TEST_F(FtpListings, InfoOfOddSizesAndMissingTimes)
{
    RemoteFound f;
    ASSERT_EQ(Info("f.bin", &f), S_OK) << TakeDescription();
    EXPECT_TRUE(f.exists);
    EXPECT_EQ(f.size, 42);
    EXPECT_EQ(f.modified, u"") << "MDTM was refused: no time, no failure";

    RemoteFound odd;
    EXPECT_EQ(Info("odd.bin", &odd), E_FAIL);
    EXPECT_EQ(TakeDescription(), "MvFtpGetFileInfo failed: error code ERROR_INTERNET_EXTENDED_ERROR\n213 lots");
    EXPECT_EQ(Info("huge.bin", &odd), E_FAIL) << "no size a file can have";
    EXPECT_EQ(TakeDescription(),
              "MvFtpGetFileInfo failed: error code ERROR_INTERNET_EXTENDED_ERROR\n213 9223372036854775808");

    // A server without SIZE: the parent's listing says it all.
    RemoteFound listedOnly;
    ASSERT_EQ(Info("nosize/a.txt", &listedOnly), S_OK) << TakeDescription();
    EXPECT_TRUE(listedOnly.exists);
    EXPECT_EQ(listedOnly.size, 7);
    EXPECT_EQ(listedOnly.modified, u"2027-01-04T10:00:00Z");
    RemoteFound notListed;
    ASSERT_EQ(Info("nosize/b.txt", &notListed), S_OK) << TakeDescription();
    EXPECT_FALSE(notListed.exists);

    // SIZE refused, and no parent listing that shows it: missing.
    RemoteFound missing;
    ASSERT_EQ(Info("gone/missing.txt", &missing), S_OK) << TakeDescription();
    EXPECT_FALSE(missing.exists);
}

TEST_F(FtpListings, RenameRefusals)
{
    struct Case {
        const char* from;
        bool overwrite;
        const char* text;
    };
    const Case cases[] = {
        {"keep.txt", true, "FtpRenameFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n553 Not allowed."},
        {"keep.txt", false, "FtpRenameFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n553 Not allowed."},
        // No go-ahead: RNTO is not sent (it would succeed here).
        {"hasty.txt", true, "FtpRenameFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n200 renaming, maybe"},
        {"missing.txt", true, "FtpRenameFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 No such thing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        EXPECT_EQ(Move(c.from, "new.txt", c.overwrite), E_FAIL);
        EXPECT_EQ(TakeDescription(), c.text);
    }
    // RNTO renames on the one server only: another port, or another
    // protocol, is refused before anything is sent.
    for (const std::u16string& to : {Wide("ftp://127.0.0.1:1/new.txt"), std::u16string(u"http://127.0.0.1/new.txt")}) {
        SCOPED_TRACE(Narrow(to));
        EXPECT_EQ(molvane_test::OnRemote([&](IRemote* r) {
                      return r->Move(Bstr(Url("keep.txt")), Bstr(to), VARIANT_TRUE, Bstr("u"), Bstr("p"));
                  }),
                  E_FAIL);
        EXPECT_EQ(TakeDescription(), "Move failed: over FTP the destination must be on the same server");
    }
}

// A recursive removal goes by the server's listing, which may name anything:
// a name that leads out of the folder (a path, a parent, the Windows
// separator) stops the removal of that folder before anything of it goes,
// and a listing that loops ends at a depth no tree has.
TEST_F(FtpListings, RecursiveRemovalNeverLeavesTheFolder)
{
    static constexpr const char* kDotted =
        "RemoveFolder failed: the URL's path holds a segment . or .., which may name the login folder or one "
        "above it; name the folder itself";
    ASSERT_EQ(RemoveFolder("tree/"), S_OK) << TakeDescription();
    EXPECT_EQ(Removed(), "DELE tree/a.txt\nDELE tree/d/b.txt\nRMD tree/d\nRMD tree\n");

    struct Case {
        const char* folder;
        const char* text;
    };
    const Case cases[] = {
        {"trap/", "RemoveFolder failed: the listing of 'trap' names '../../victim.txt', which is no entry of that "
                  "folder; nothing of it was removed"},
        {"trapback/", "RemoveFolder failed: the listing of 'trapback' names '..\\..\\victim.txt', which is no "
                      "entry of that folder; nothing of it was removed"},
        {"loop/", "RemoveFolder failed: the folders go more than 128 deep (a listing that loops); nothing below "
                  "that was removed"},
        // Dot segments can name the login folder, the root, or any folder above.
        {"./", kDotted},
        {"tree/d/..", kDotted},
        {"tree/../../x/", kDotted},
        {"/.", kDotted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string before = Removed();
        EXPECT_EQ(RemoveFolder(c.folder), E_FAIL);
        EXPECT_EQ(TakeDescription(), c.text);
        EXPECT_EQ(Removed(), before) << "nothing removed";
    }
}

}  // namespace
