// StorePassword and RetrievePassword through the Conveyor object: the entry
// name, the messages, and the store shared by processes and users.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <platform/ntsecapi.h>
#include <platform/oleauto.h>

#include "com_strings.h"
#include "other_user.h"
#include "conveyor.h"
#include "hosting/factory.h"
#include "support.h"

#if !defined(SECRETS_CHILD)
#error "the child program must be named"
#endif

namespace {

using namespace credentials_test;
namespace fs = std::filesystem;

using molvane_test::Bstr;

std::u16string ErrorText()
{
    std::u16string text;
    return molvane_test::TakeErrorText(&text) ? text : u"(no error object)";
}

class Passwords : public FreshRootTest {
protected:
    void SetUp() override
    {
        FreshRootTest::SetUp();
        obj_ = new CConveyorObj();
        obj_->AddRef();
    }
    void TearDown() override
    {
        obj_->Release();
        FreshRootTest::TearDown();
    }

    // "" on success, else the error text.
    std::u16string Store(const std::u16string& url, const std::u16string& user,
                         const std::u16string& password)
    {
        Bstr u(url), n(user), p(password);
        const HRESULT hr = obj_->StorePassword(u, n, p);
        if (hr == S_OK) return u"";
        EXPECT_EQ(hr, E_FAIL);
        return ErrorText();
    }

    // The password, or "!" + the error text.
    std::u16string Retrieve(const std::u16string& url, const std::u16string& user)
    {
        Bstr u(url), n(user);
        BSTR sentinel = reinterpret_cast<BSTR>(&sentinel_);
        BSTR value = sentinel;
        const HRESULT hr = obj_->RetrievePassword(u, n, &value);
        if (hr != S_OK) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(value, sentinel) << "written through pRetVal on failure";
            return u"!" + ErrorText();
        }
        std::u16string out(value, SysStringLen(value));
        SysFreeString(value);
        return out;
    }

    // Reads an entry by its raw name, below the component.
    std::u16string RawEntry(const std::u16string& name)
    {
        LSA_OBJECT_ATTRIBUTES attributes{};
        LSA_HANDLE h = nullptr;
        if (!NT_SUCCESS(LsaOpenPolicy(nullptr, &attributes, POLICY_GET_PRIVATE_INFORMATION, &h)))
            return u"!open";
        std::u16string copy = name;
        LSA_UNICODE_STRING key{static_cast<USHORT>(copy.size() * 2),
                               static_cast<USHORT>(copy.size() * 2 + 2), copy.data()};
        PLSA_UNICODE_STRING data = nullptr;
        std::u16string out = u"!missing";
        if (NT_SUCCESS(LsaRetrievePrivateData(h, &key, &data))) {
            out.assign(data->Buffer, data->Length / 2);
            LsaFreeMemory(data);
        }
        LsaClose(h);
        return out;
    }

    std::string Child() const { return SECRETS_CHILD; }

    // Why the child cannot run as the other user here, or empty.
    const std::string& NobodyUnavailable()
    {
        if (!nobody_) nobody_.emplace();
        return nobody_->why();
    }

    // Runs the child as the other user, from a copy in a folder open to all:
    // the build tree may lie where that user cannot go.
    ChildResult AsNobody(std::vector<std::string> args)
    {
        if (nobodyChild_.empty()) nobodyChild_ = nobody_->Copy(Child());
        EXPECT_FALSE(nobodyChild_.empty()) << "copying the child into " << nobody_->dir();
        args.insert(args.begin(), nobodyChild_);
        return RunChild(nobody_->Command(args));
    }

    CConveyorObj* obj_ = nullptr;
    int sentinel_ = 0;
    std::optional<molvane_test::AsOtherUser> nobody_;
    std::string nobodyChild_;
};

TEST_F(Passwords, OneEntryServesAHostAndUserAcrossSchemesPortsAndCase)
{
    const struct {
        std::u16string storeUrl, storeUser, password, retrieveUrl, retrieveUser;
    } cases[] = {
        {u"ftp://Server1/file.txt", u"bob", u"pw-1", u"https://server1:8443/other/", u"BOB"},
        {u"ftp://joe:urlsecret@Host2/x", u"bob", u"pw-2", u"http://host2/", u"bob"},
        {u"http://h3/", u"dom/ain/joe", u"pw-3", u"ftp://H3:2121/", u"DOM/AIN/Joe"},
        {u"http://h4/", u"joe", std::u16string(u"ab\0cd", 5), u"http://h4/", u"joe"},
    };
    for (const auto& c : cases) ASSERT_EQ(Store(c.storeUrl, c.storeUser, c.password), u"");
    EXPECT_EQ(Retrieve(cases[0].retrieveUrl, cases[0].retrieveUser), u"pw-1");
    EXPECT_EQ(Retrieve(cases[1].retrieveUrl, cases[1].retrieveUser), u"pw-2");
    EXPECT_EQ(Retrieve(cases[2].retrieveUrl, cases[2].retrieveUser), u"pw-3");
    // Only the characters before the null are kept, and exactly those come back.
    const std::u16string cut = Retrieve(cases[3].retrieveUrl, cases[3].retrieveUser);
    EXPECT_EQ(cut, u"ab");
    EXPECT_EQ(cut.size(), 2u);
    // The URL's own user name is no part of the entry.
    EXPECT_EQ(Retrieve(u"http://joe@host2/", u"joe"),
              u"!No password stored for hostname 'host2', user 'joe'.");
}

TEST_F(Passwords, EntryNamesFollowTheFixedFormat)
{
    const struct {
        std::u16string url, user, name;
    } cases[] = {
        {u"https://Server1:8443/upload/", u"Joe", u"L$CONVEYOR/PASSWORD/SERVER1/JOE"},
        {u"ftp://a:b@Host2/x", u"bob", u"L$CONVEYOR/PASSWORD/HOST2/BOB"},
        {u"http://server%41/", u"u", u"L$CONVEYOR/PASSWORD/SERVER%41/U"},
        {u"http://h/", u"dom/us\u00e9r", u"L$CONVEYOR/PASSWORD/H/DOM/US\u00e9R"},
        {u"mailto:someone", u"bob", u"L$CONVEYOR/PASSWORD//BOB"},
        {u"http://h5/", std::u16string(u"jo\0hn", 5), u"L$CONVEYOR/PASSWORD/H5/JO"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::u16string value = u"value-" + std::u16string(1, static_cast<char16_t>(u'a' + i++));
        ASSERT_EQ(Store(c.url, c.user, value), u"") << Utf8(c.name);
        EXPECT_EQ(RawEntry(c.name), value) << Utf8(c.name);
    }
}

TEST_F(Passwords, OnlyAsciiLettersFoldAndUsersAreSeparate)
{
    ASSERT_EQ(Store(u"http://h/", u"\u00e9", u"lower"), u"");
    ASSERT_EQ(Store(u"http://h/", u"\u00c9", u"upper"), u"");
    ASSERT_EQ(Store(u"http://h/", u"bob", u"bobs"), u"");
    ASSERT_EQ(Store(u"http://h/", u"alice", u"alices"), u"");
    ASSERT_EQ(Store(u"http://h/", u"JOE", u"first"), u"");
    ASSERT_EQ(Store(u"http://H/", u"joe", u"second"), u"");  // same entry, replaced
    EXPECT_EQ(Retrieve(u"http://h/", u"\u00e9"), u"lower");
    EXPECT_EQ(Retrieve(u"http://h/", u"\u00c9"), u"upper");
    EXPECT_EQ(Retrieve(u"http://h/", u"bob"), u"bobs");
    EXPECT_EQ(Retrieve(u"http://h/", u"alice"), u"alices");
    EXPECT_EQ(Retrieve(u"http://h/", u"Joe"), u"second");
}

// Remote's listing: every stored host and user, as the store keeps them.
std::vector<std::pair<std::u16string, std::u16string>> Listed()
{
    std::vector<std::pair<std::u16string, std::u16string>> out;
    IRemote* remote = nullptr;
    EXPECT_EQ(CreateRemoteInstance(nullptr, IID_IRemote, reinterpret_cast<void**>(&remote)), S_OK);
    if (!remote) return out;
    IDispatch* list = nullptr;
    EXPECT_EQ(remote->ListPasswords(&list), S_OK) << Utf8(ErrorText());
    remote->Release();
    IRemoteEntries* entries = nullptr;
    if (list) list->QueryInterface(IID_IRemoteEntries, reinterpret_cast<void**>(&entries));
    if (list) list->Release();
    if (!entries) return out;
    int count = -1;
    entries->get_Count(&count);
    for (int i = 0; i < count; ++i) {
        IDispatch* item = nullptr;
        IStoredPassword* stored = nullptr;
        EXPECT_EQ(entries->Item(i, &item), S_OK);
        if (item) item->QueryInterface(IID_IStoredPassword, reinterpret_cast<void**>(&stored));
        if (item) item->Release();
        if (!stored) continue;
        BSTR host = nullptr, user = nullptr;
        stored->get_Host(&host);
        stored->get_UserName(&user);
        out.emplace_back(std::u16string(host, SysStringLen(host)), std::u16string(user, SysStringLen(user)));
        SysFreeString(host);
        SysFreeString(user);
        stored->Release();
    }
    entries->Release();
    return out;
}

TEST_F(Passwords, ListingNamesEveryHostAndUserAndNoPassword)
{
    EXPECT_TRUE(Listed().empty());
    EXPECT_FALSE(fs::exists(Dir())) << "listing an empty machine makes no store";

    ASSERT_EQ(Store(u"https://Server1:8443/x", u"bob", u"secret-one"), u"");
    ASSERT_EQ(Store(u"ftp://server1/", u"\u00e9/x", u"secret-two"), u"");  // a user may hold "/"
    ASSERT_EQ(Store(u"http://a.example/", u"Alice", u"secret-three"), u"");
    ASSERT_EQ(Store(u"http://A.EXAMPLE/", u"alice", u"replaced"), u"");  // the same entry
    // Another program's private data in the same store is no password.
    {
        LSA_OBJECT_ATTRIBUTES attributes{};
        LSA_HANDLE policy = nullptr;
        ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_CREATE_SECRET, &policy), STATUS_SUCCESS);
        std::u16string name = u"L$OTHER/THING", value = u"v";
        LSA_UNICODE_STRING n{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2 + 2), name.data()};
        LSA_UNICODE_STRING v{2, 4, value.data()};
        ASSERT_EQ(LsaStorePrivateData(policy, &n, &v), STATUS_SUCCESS);
        LsaClose(policy);
    }
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"A.EXAMPLE", u"ALICE"}, {u"SERVER1", u"BOB"}, {u"SERVER1", u"\u00e9/X"}};
    EXPECT_EQ(Listed(), expected) << "upper-cased ASCII, in the order of the names";

    IRemote* remote = nullptr;
    ASSERT_EQ(CreateRemoteInstance(nullptr, IID_IRemote, reinterpret_cast<void**>(&remote)), S_OK);
    ASSERT_EQ(remote->DeletePassword(Bstr(u"http://server1/"), Bstr(u"BOB")), S_OK);
    EXPECT_EQ(remote->ListPasswords(nullptr), E_POINTER);
    remote->Release();
    EXPECT_EQ(Listed(), (std::vector<std::pair<std::u16string, std::u16string>>{
                            {u"A.EXAMPLE", u"ALICE"}, {u"SERVER1", u"\u00e9/X"}}));
}

TEST_F(Passwords, FailuresCarryTheirMessagesAndLeaveTheEntry)
{
    EXPECT_EQ(Retrieve(u"ftp://Server1/", u"Joe"),
              u"!No password stored for hostname 'Server1', user 'Joe'.");
    EXPECT_FALSE(fs::exists(Dir())) << "a read made the store";
    ASSERT_EQ(Store(u"http://h/", u"joe", u"kept"), u"");

    EXPECT_EQ(Store(u"http://h/", u"joe", u""),
              u"The url, userName, and password parameters must all be specified.");
    EXPECT_EQ(Retrieve(u"http://h/", u""), u"!The url and userName parameters must be specified.");

    const std::u16string tooLongPassword(32767, u'p');
    const std::u16string message = Store(u"http://h/", u"joe", tooLongPassword);
    EXPECT_NE(message, u"");
    EXPECT_EQ(message.find(u"ppp"), std::u16string::npos) << "the password is in the message";
    // The longest name that fits: prefix (20) + "h" + "/" + user.
    const std::u16string longestUser(32766 - 22, u'u');
    EXPECT_EQ(Store(u"http://h/", longestUser + u"u", u"x").empty(), false);
    EXPECT_EQ(Retrieve(u"http://h/", longestUser + u"u").substr(0, 1), u"!");
    ASSERT_EQ(Store(u"http://h/", longestUser, std::u16string(32766, u'q')), u"");
    EXPECT_EQ(Retrieve(u"http://h/", longestUser), std::u16string(32766, u'q'));
    EXPECT_EQ(Retrieve(u"http://h/", u"joe"), u"kept");
}

TEST_F(Passwords, UnparsableUrlNeverOpensThePolicy)
{
    for (const std::u16string url : {u"Server1", u"server1/path"}) {
        const std::u16string expected = u"Failed to parse the URL '" + url + u"': error code ";
        const std::u16string stored = Store(url, u"joe", u"pw");
        EXPECT_EQ(stored.substr(0, expected.size()), expected);
        EXPECT_GT(stored.size(), expected.size());
        const std::u16string retrieved = Retrieve(url, u"joe");
        EXPECT_EQ(retrieved.substr(0, expected.size() + 1), u"!" + expected);
    }
    EXPECT_FALSE(fs::exists(Dir())) << "the store was opened";
}

// A name with a lone surrogate is refused before the policy is opened: opening
// it for writing would make the root, the store, its key and database.
TEST_F(Passwords, NameThatIsNotTextIsRefusedBeforeAnythingIsMade)
{
    const fs::path absent = root_ / "absent";
    ::setenv("MOLVANE_PLATFORM_ROOT", absent.c_str(), 1);
    const std::u16string user = u"jo" + std::u16string(1, char16_t(0xDC00)) + u"e";
    EXPECT_EQ(Store(u"http://h/", user, u"pw"), u"Failed to store LSA private data: error code 1113");
    EXPECT_EQ(Retrieve(u"http://h/", user), u"!Failed to retrieve LSA private data: error code 1113");
    EXPECT_FALSE(fs::exists(absent)) << "the refused call made the root";
    ::setenv("MOLVANE_PLATFORM_ROOT", root_.c_str(), 1);
    EXPECT_EQ(Store(u"http://h/", user, u"pw"), u"Failed to store LSA private data: error code 1113");
    EXPECT_TRUE(fs::is_empty(root_)) << "the refused call wrote into the root";
}

TEST_F(Passwords, PasswordNeverReachesTheDiskInTheClear)
{
    const std::u16string secret = u"Qv7-unique-marker-pw";
    ASSERT_EQ(Store(u"http://h/", u"joe", secret), u"");
    ASSERT_EQ(Store(u"http://h/", u"joe", secret), u"");
    for (const auto& e : fs::directory_iterator(Dir())) {
        const auto bytes = ReadFile(e.path());
        EXPECT_FALSE(Contains(bytes, Utf16LeBytes(secret))) << e.path();
        EXPECT_FALSE(Contains(bytes, Utf8(secret))) << e.path();
    }
}

TEST_F(Passwords, TamperedValueFailsCleanly)
{
    ASSERT_EQ(Store(u"http://h/", u"joe", u"secret"), u"");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((Dir() / "secrets.db").c_str(), &db), SQLITE_OK);
    // The first byte changed whatever it was (one value in 256 starts with FF).
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE entries SET value = (CASE WHEN substr(value, 1, 1) = X'FF' THEN X'00' "
                           "ELSE X'FF' END) || substr(value, 2)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(Retrieve(u"http://h/", u"joe"),
              u"!Failed to retrieve LSA private data: error code 1358");
    // A later store repairs the entry.
    ASSERT_EQ(Store(u"http://h/", u"joe", u"fresh"), u"");
    EXPECT_EQ(Retrieve(u"http://h/", u"joe"), u"fresh");
}

TEST_F(Passwords, EntriesOutliveTheProcessThatStoredThem)
{
    auto r = RunChild({Child(), "store", "ftp://Server1/file.txt", "bob", "from-child-\xc3\xa9"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Retrieve(u"https://server1:8443/other/", u"BOB"), u"from-child-\u00e9");

    ASSERT_EQ(Store(u"http://Server1/", u"bob", u"from-parent"), u"");
    r = RunChild({Child(), "retrieve", "ftp://SERVER1/", "Bob"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "from-parent");

    r = RunChild({Child(), "retrieve", "ftp://Server1/", "Joe"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "No password stored for hostname 'Server1', user 'Joe'.");
}

TEST_F(Passwords, EightWritersAtOnceLeaveAReadableStore)
{
    // Started on an empty root, so they also race to create the folder, the
    // key and the database.
    std::vector<std::pair<pid_t, int>> children;
    std::set<std::u16string> values;
    for (int i = 0; i < 8; ++i) {
        const std::string value = "value-" + std::to_string(i);
        values.insert(Utf16(value));
        int fd = -1;
        const pid_t pid = Spawn({Child(), "hammer", "http://shared/", "joe", value, "15"}, fd);
        ASSERT_GT(pid, 0);
        children.emplace_back(pid, fd);
    }
    for (auto& [pid, fd] : children) {
        const auto r = Finish(pid, fd);
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
    const std::u16string final = Retrieve(u"http://shared/", u"joe");
    EXPECT_TRUE(values.count(final)) << Utf8(final);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((Dir() / "secrets.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
    sqlite3_finalize(stmt);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM entries", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"host.key", "secrets.db"}));
}

TEST_F(Passwords, CallerWithoutTheRightIsRefusedAtOpen)
{
    if (const std::string& why = NobodyUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // The root is open to all; the store folder in it belongs to root alone.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(Store(u"http://h/", u"joe", u"roots-secret"), u"");

    auto r = AsNobody({"retrieve", "http://h/", "joe"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
    r = AsNobody({"store", "http://h/", "joe", "intruder"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
    EXPECT_EQ(Retrieve(u"http://h/", u"joe"), u"roots-secret");

    // A store the user may read but not write: retrieving works, storing is
    // refused at open, whether the database or its folder is read-only.
    // Root in turn refuses the store while that user owns it.
    const struct {
        const char* what;
        fs::perms folder, database;
    } readOnly[] = {
        {"database read-only", fs::perms::owner_all, fs::perms::owner_read},
        {"folder read-only", fs::perms::owner_read | fs::perms::owner_exec,
         fs::perms::owner_read | fs::perms::owner_write},
    };
    const auto giveTo = [&](uid_t owner) {
        for (const auto& p : {Dir(), Dir() / "host.key", Dir() / "secrets.db"})
            ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
    };
    for (const auto& c : readOnly) {
        SCOPED_TRACE(c.what);
        giveTo(kNobody);
        fs::permissions(Dir() / "secrets.db", c.database);
        fs::permissions(Dir(), c.folder);
        r = AsNobody({"retrieve", "http://h/", "joe"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, "roots-secret");
        r = AsNobody({"store", "http://h/", "joe", "intruder"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
        EXPECT_EQ(Retrieve(u"http://h/", u"joe"), u"!Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
        giveTo(0);
        fs::permissions(Dir(), fs::perms::owner_all);
        fs::permissions(Dir() / "secrets.db", fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(Retrieve(u"http://h/", u"joe"), u"roots-secret");
    }
}

// A state root on a folder open to all: another user who makes the store
// first does not get root's passwords sealed with a key of theirs.
TEST_F(Passwords, StoreThatAnotherUserMadeFirstIsRefused)
{
    if (const std::string& why = NobodyUnavailable(); !why.empty()) GTEST_SKIP() << why;
    fs::permissions(root_, fs::perms::all | fs::perms::sticky_bit);
    auto r = AsNobody({"store", "http://h/", "joe", "planted"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const auto key = ReadFile(Dir() / "host.key");
    const auto db = ReadFile(Dir() / "secrets.db");

    EXPECT_EQ(Store(u"http://h/", u"joe", u"roots-secret"),
              u"Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
    EXPECT_EQ(Store(u"http://h/", u"root", u"roots-secret"),
              u"Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
    EXPECT_EQ(Retrieve(u"http://h/", u"joe"), u"!Failed to open LSA policy: error code ERROR_ACCESS_DENIED");
    EXPECT_TRUE(ReadFile(Dir() / "host.key") == key) << "the key changed";
    EXPECT_TRUE(ReadFile(Dir() / "secrets.db") == db) << "the database changed";
    r = AsNobody({"retrieve", "http://h/", "root"});
    EXPECT_EQ(r.out, "No password stored for hostname 'h', user 'root'.");
}

TEST_F(Passwords, KeyGoneIsNamedAndNeverReplaced)
{
    ASSERT_EQ(Store(u"http://h/", u"joe", u"kept"), u"");
    const auto db = ReadFile(Dir() / "secrets.db");
    fs::remove(Dir() / "host.key");
    EXPECT_EQ(Retrieve(u"http://h/", u"joe"), u"!Failed to open LSA policy: error code ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(Store(u"http://h/", u"joe", u"new"), u"Failed to open LSA policy: error code ERROR_FILE_NOT_FOUND");
    EXPECT_FALSE(fs::exists(Dir() / "host.key"));
    EXPECT_TRUE(ReadFile(Dir() / "secrets.db") == db) << "the database changed";
}

}  // namespace
