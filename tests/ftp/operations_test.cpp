// FTPGetFile, FTPPutFile and FTPDeleteFile against a real vsftpd: the bytes,
// the remote path as the server sees it, the events and the failure texts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <molvane/molvane.h>
#include <platform/oleauto.h>

#include "conveyor.h"
#include "conveyor_fixture.h"
#include "event_recorder.h"
#include "ftp_server.h"
#include "ftp_test_util.h"

using molvane_test::Event;
using molvane_test::Vsftpd;
using namespace ftp_test;

namespace {

const std::vector<Event> kSuccessEvents = {{cnvConnecting, 0, 0}, {cnvSendingRequest, 0, 0},
                                           {cnvComplete, 0, 0}};
const std::vector<Event> kCallFailedEvents = {{cnvConnecting, 0, 0}, {cnvSendingRequest, 0, 0}};
const std::vector<Event> kConnectFailedEvents = {{cnvConnecting, 0, 0}};

class FtpOperations : public molvane_test::ConveyorTest {
protected:
    void SetUp() override
    {
        MOLVANE_REQUIRE_VSFTPD();
        ConveyorTest::SetUp();
        user = Vsftpd().user();
        password = Vsftpd().password();
        home = Vsftpd().home();
    }
    void TearDown() override
    {
        if (!obj) return;
        EXPECT_TRUE(rec.problems().empty());
        ConveyorTest::TearDown();
    }

    std::string Url(const std::string& path) const { return "ftp://127.0.0.21/" + path; }

    HRESULT Get(const std::string& url, const std::string& local)
    {
        return obj->FTPGetFile(Bstr(url), Bstr(local), Bstr(user), Bstr(password));
    }
    HRESULT Put(const std::string& url, const std::string& local)
    {
        return obj->FTPPutFile(Bstr(url), Bstr(local), Bstr(user), Bstr(password));
    }
    HRESULT Del(const std::string& url)
    {
        return obj->FTPDeleteFile(Bstr(url), Bstr(user), Bstr(password));
    }

    std::string user, password, home;
    ScratchDir local;
};

TEST_F(FtpOperations, GetPutDeleteMoveExactBytes)
{
    const std::string sample = BinarySample();
    WriteAll(home + "/get-me.bin", sample);

    ASSERT_EQ(Get(Url("get-me.bin"), local / "got.bin"), S_OK) << TakeDescription();
    EXPECT_EQ(ReadAll(local / "got.bin"), sample);
    EXPECT_EQ(rec.events(), kSuccessEvents);

    rec.clear();
    WriteAll(local / "up.bin", sample + "up");
    ASSERT_EQ(Put(Url("put-me.bin"), local / "up.bin"), S_OK) << TakeDescription();
    EXPECT_EQ(ReadAll(home + "/put-me.bin"), sample + "up");
    EXPECT_EQ(rec.events(), kSuccessEvents);

    rec.clear();
    ASSERT_EQ(Del(Url("put-me.bin")), S_OK) << TakeDescription();
    EXPECT_FALSE(Exists(home + "/put-me.bin"));
    EXPECT_EQ(rec.events(), kSuccessEvents);

    // Binary both ways, no size asked before the retrieval.
    const std::string log = Vsftpd().ProtocolLog();
    EXPECT_NE(log.find("\"TYPE I\""), std::string::npos);
    EXPECT_EQ(log.find("\"TYPE A\""), std::string::npos);
    EXPECT_EQ(log.find("\"SIZE get-me.bin\""), std::string::npos);
}

TEST_F(FtpOperations, EmptyFilesTravelToo)
{
    WriteAll(home + "/empty.txt", "");
    ASSERT_EQ(Get(Url("empty.txt"), local / "empty.txt"), S_OK) << TakeDescription();
    EXPECT_TRUE(Exists(local / "empty.txt"));
    EXPECT_EQ(ReadAll(local / "empty.txt"), "");

    ASSERT_EQ(Put(Url("empty-up.txt"), local / "empty.txt"), S_OK) << TakeDescription();
    EXPECT_TRUE(Exists(home + "/empty-up.txt"));
}

// How the URL's path names the remote file: the command the server received,
// and the file that was read.
TEST_F(FtpOperations, RemotePathIsTakenLiterallyRelativeToLoginFolder)
{
    ::mkdir((home + "/dir").c_str(), 0755);
    struct Case {
        std::string urlPath;     // after "ftp://127.0.0.21"
        std::string serverName;  // the name as RETR carries it
        std::string file;        // the file on disk
    };
    const std::vector<Case> cases = {
        {"/dir/file.txt", "dir/file.txt", home + "/dir/file.txt"},
        {"/a%20b.txt", "a%20b.txt", home + "/a%20b.txt"},
        {"/file.txt;type=a", "file.txt;type=a", home + "/file.txt;type=a"},
        {"/" + home + "/abs.txt", home + "/abs.txt", home + "/abs.txt"},  // "//" is absolute
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urlPath);
        const std::string content = "line one\r\nline two\n" + c.serverName;
        WriteAll(c.file, content);
        rec.clear();
        ASSERT_EQ(Get("ftp://127.0.0.21" + c.urlPath, local / "out"), S_OK) << TakeDescription();
        EXPECT_EQ(ReadAll(local / "out"), content);
        EXPECT_NE(Vsftpd().ProtocolLog().find("\"RETR " + c.serverName + "\""), std::string::npos);
        EXPECT_EQ(rec.events(), kSuccessEvents);
    }
    // "a%20b.txt" named the file of that literal name, not "a b.txt".
    EXPECT_FALSE(Exists(home + "/a b.txt"));
}

// Dot segments are the server's to resolve: each operation sends the path
// as written (the command vsftpd logged) and acts on the file the server
// finds there.
TEST_F(FtpOperations, DotSegmentsGoToTheServerAsWritten)
{
    ::mkdir((home + "/a").c_str(), 0755);
    // The login folder seen from two levels up: <tmp>/<fixture>/home.
    const std::string fixture = std::filesystem::path(Vsftpd().dir()).filename().string();
    enum class Op { Get, Put, Delete };
    struct Case {
        Op op;
        std::string urlPath;  // after "ftp://127.0.0.21"
        std::string command;  // as vsftpd logged it
        std::string file;     // in the login folder
    };
    const std::vector<Case> cases = {
        {Op::Get, "/a/../b.txt", "RETR a/../b.txt", "b.txt"},
        {Op::Get, "/./c.txt", "RETR ./c.txt", "c.txt"},
        {Op::Put, "/../../" + fixture + "/home/up.txt", "STOR ../../" + fixture + "/home/up.txt", "up.txt"},
        {Op::Put, "/a/./../d.txt", "STOR a/./../d.txt", "d.txt"},
        {Op::Delete, "/a/../gone.txt", "DELE a/../gone.txt", "gone.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.urlPath);
        const std::string remote = home + "/" + c.file;
        const std::string url = "ftp://127.0.0.21" + c.urlPath;
        rec.clear();
        switch (c.op) {
        case Op::Get:
            WriteAll(remote, "remote " + c.file);
            ASSERT_EQ(Get(url, local / "got"), S_OK) << TakeDescription();
            EXPECT_EQ(ReadAll(local / "got"), "remote " + c.file);
            break;
        case Op::Put:
            WriteAll(local / "up", "local " + c.file);
            ASSERT_EQ(Put(url, local / "up"), S_OK) << TakeDescription();
            EXPECT_EQ(ReadAll(remote), "local " + c.file);
            break;
        case Op::Delete:
            WriteAll(remote, "doomed");
            ASSERT_EQ(Del(url), S_OK) << TakeDescription();
            EXPECT_FALSE(Exists(remote));
            break;
        }
        EXPECT_NE(Vsftpd().ProtocolLog().find("\"" + c.command + "\""), std::string::npos);
        EXPECT_EQ(rec.events(), kSuccessEvents);
    }
}

TEST_F(FtpOperations, PortAndSchemeOfTheUrlAreIgnored)
{
    WriteAll(home + "/port.txt", "twenty-one");
    for (const std::string url : {"ftp://127.0.0.21:2121/port.txt", "http://127.0.0.21/port.txt",
                                  "https://127.0.0.21:8443/port.txt",
                                  "ftp://someone:secret@127.0.0.21/port.txt"}) {
        SCOPED_TRACE(url);
        std::remove((local / "port.txt").c_str());
        ASSERT_EQ(Get(url, local / "port.txt"), S_OK) << TakeDescription();
        EXPECT_EQ(ReadAll(local / "port.txt"), "twenty-one");
    }
    // The login is the arguments', not the URL's.
    EXPECT_EQ(Vsftpd().ProtocolLog().find("\"USER someone\""), std::string::npos);
}

TEST_F(FtpOperations, GetOverwritesAnExistingLocalFile)
{
    WriteAll(home + "/short.txt", "new");
    WriteAll(local / "existing.txt", "an older and much longer content");
    ASSERT_EQ(Get(Url("short.txt"), local / "existing.txt"), S_OK) << TakeDescription();
    EXPECT_EQ(ReadAll(local / "existing.txt"), "new");
}

TEST_F(FtpOperations, AnonymousLoginWithEmptyCredentials)
{
    WriteAll(Vsftpd().anon() + "/pub.txt", "for everyone");
    ASSERT_EQ(obj->FTPGetFile(Bstr(Url("pub.txt")), Bstr(local / "pub.txt"), Bstr(""), Bstr("")),
              S_OK)
        << TakeDescription();
    EXPECT_EQ(ReadAll(local / "pub.txt"), "for everyone");

    // Null user name and password (an early-bound caller) log in the same way.
    rec.clear();
    ASSERT_EQ(obj->FTPGetFile(Bstr(Url("pub.txt")), Bstr(local / "pub2.txt"), nullptr, nullptr),
              S_OK)
        << TakeDescription();
    EXPECT_EQ(rec.events(), kSuccessEvents);

    // The anonymous area is read-only: the server's refusal is the text.
    rec.clear();
    WriteAll(local / "up.txt", "x");
    EXPECT_EQ(obj->FTPPutFile(Bstr(Url("up.txt")), Bstr(local / "up.txt"), Bstr(""), Bstr("")),
              E_FAIL);
    EXPECT_EQ(TakeDescription(),
              "FtpPutFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 Permission denied.");
    EXPECT_EQ(rec.events(), kCallFailedEvents);
}

// Each failure: its exact text, the events up to the failing step, and
// nothing left open.
TEST_F(FtpOperations, FailuresCarryTheServersReplyAndRaiseEventsUpToTheFailingStep)
{
    WriteAll(local / "keep.txt", "keep me");
    WriteAll(local / "up.txt", "data");
    const std::string missingDir = local / "no-such-dir/file.txt";
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        std::string message;
        std::vector<Event> events;
    };
    const std::vector<Case> cases = {
        {"missing remote file", [&] { return Get(Url("missing.txt"), local / "keep.txt"); },
         "FtpGetFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 Failed to open file.",
         kCallFailedEvents},
        {"wrong password",
         [&] {
             return obj->FTPGetFile(Bstr(Url("x")), Bstr(local / "keep.txt"), Bstr(user),
                                    Bstr("not-the-password"));
         },
         "Failed to connect to FTP server: error code ERROR_INTERNET_EXTENDED_ERROR\n530 Login "
         "incorrect.",
         kConnectFailedEvents},
        {"unreachable host", [&] { return Get("ftp://127.0.0.22/x", local / "keep.txt"); },
         "Failed to connect to FTP server: error code ERROR_INTERNET_CANNOT_CONNECT",
         kConnectFailedEvents},
        {"missing local file for put", [&] { return Put(Url("new.txt"), local / "absent.txt"); },
         "FtpPutFile failed: error code ERROR_FILE_NOT_FOUND", kCallFailedEvents},
        {"local folder missing for put", [&] { return Put(Url("new.txt"), missingDir); },
         "FtpPutFile failed: error code ERROR_PATH_NOT_FOUND", kCallFailedEvents},
        {"local folder missing for get",
         [&] {
             WriteAll(home + "/there.txt", "x");
             return Get(Url("there.txt"), missingDir);
         },
         "FtpGetFile failed: error code ERROR_PATH_NOT_FOUND", kCallFailedEvents},
        {"put into a missing remote folder", [&] { return Put(Url("nowhere/new.txt"), local / "up.txt"); },
         "FtpPutFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n553 Could not create file.",
         kCallFailedEvents},
        {"delete a missing file", [&] { return Del(Url("missing.txt")); },
         "FtpDeleteFile failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 Delete operation "
         "failed.",
         kCallFailedEvents},
        {"unparsable url", [&] { return Get("no scheme here", local / "keep.txt"); },
         "Failed to parse the URL 'no scheme here': error code ", {}},
    };

    const int descriptorsBefore = OpenDescriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(c.call(), E_FAIL);
        const std::string text = TakeDescription();
        if (c.message.back() == ' ')
            EXPECT_EQ(text.rfind(c.message, 0), 0u) << text;  // the code's name follows
        else
            EXPECT_EQ(text, c.message);
        EXPECT_EQ(rec.events(), c.events);
    }
    EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
    // A refused retrieval leaves the local file as it was; a refused upload
    // creates nothing.
    EXPECT_EQ(ReadAll(local / "keep.txt"), "keep me");
    EXPECT_FALSE(Exists(home + "/new.txt"));
}

TEST_F(FtpOperations, EmptyRemotePathFailsAsACall)
{
    for (const std::string url : {"ftp://127.0.0.21", "ftp://127.0.0.21/"}) {
        SCOPED_TRACE(url);
        rec.clear();
        EXPECT_EQ(Get(url, local / "listing.txt"), E_FAIL);
        EXPECT_EQ(TakeDescription().rfind("FtpGetFile failed: error code ", 0), 0u);
        EXPECT_EQ(rec.events(), kCallFailedEvents);
        // No folder listing lands in the local file.
        EXPECT_FALSE(Exists(local / "listing.txt"));
    }
}

}  // namespace
