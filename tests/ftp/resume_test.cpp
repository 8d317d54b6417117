// ResumeDownload over FTP against a scripted server
// (tests/servers/ftp/ftp_resume.py) for the answers that real servers give
// only by accident: REST refused, SIZE or MDTM missing, a file changed within
// the second, a resumed transfer that ends short. Every remote file holds the
// same 5000 bytes, last changed 2027-01-04 10:00:00.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <optional>
#include <string>
#include <vector>

#include <molvane/molvane.h>
#include <platform/kernel.h>
#include <platform/wininet.h>

#include "child_process.h"
#include "event_recorder.h"
#include "ftp_test_util.h"
#include "hosting/factory.h"

using molvane_test::Event;
using namespace ftp_test;

namespace {

const std::string kTag = "5000 20270104100000";

std::string Data()
{
    std::string s;
    for (int i = 0; i < 5000; ++i) s.push_back(static_cast<char>((7 * i + 3) % 251));
    return s;
}

std::optional<std::string> TagOf(const std::string& path)
{
    char value[256];
    const ssize_t n = ::getxattr(path.c_str(), "user.molvane.validator", value, sizeof(value));
    if (n < 0) return std::nullopt;
    return std::string(value, static_cast<std::size_t>(n));
}

class FtpResume : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start({"/usr/bin/python3", std::string(MOLVANE_SOURCE_DIR) + "/tests/servers/ftp/ftp_resume.py",
                                    "127.0.0.1", m_log}));
        ASSERT_EQ(CreateRemoteInstance(nullptr, IID_IRemote, reinterpret_cast<void**>(&m_remote)), S_OK);
        IConnectionPointContainer* cpc = nullptr;
        ASSERT_EQ(m_remote->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
        ASSERT_EQ(cpc->FindConnectionPoint(DIID__IRemoteEvents, &m_cp), S_OK);
        cpc->Release();
        rec.setEventInterface(DIID__IRemoteEvents);
        ASSERT_NE(rec.Advise(*m_cp), 0u);
    }
    void TearDown() override
    {
        if (m_cp) {
            rec.Unadvise();
            m_cp->Release();
        }
        if (m_remote) m_remote->Release();
    }

    std::u16string Url(const std::string& name) const
    {
        return Wide("ftp://127.0.0.1:" + std::to_string(Port()) + "/" + name);
    }
    INTERNET_PORT Port() const { return static_cast<INTERNET_PORT>(m_server.port()); }
    // The call's status, or -1 when it failed (its text in `failure`).
    int Resume(const std::string& name, const std::string& user = "u")
    {
        rec.clear();
        m_logged = ReadAll(m_log);
        int status = 0;
        const HRESULT hr = m_remote->ResumeDownload(Bstr(Url(name)), Bstr(local / "part"), Bstr(Wide(user)),
                                                    Bstr(u"p"), &status);
        failure = FAILED(hr) ? TakeDescription() : "";
        return FAILED(hr) ? -1 : status;
    }
    // The commands the server received during the last call.
    std::string Sent() const { return ReadAll(m_log).substr(m_logged.size()); }
    // A partial file of the first `length` bytes, with the tag given.
    std::string Partial(std::size_t length, const std::optional<std::string>& tag = kTag)
    {
        const std::string path = local / "part";
        ::unlink(path.c_str());
        WriteAll(path, Data().substr(0, length));
        if (tag) {
            EXPECT_EQ(::setxattr(path.c_str(), "user.molvane.validator", tag->data(), tag->size(), 0), 0);
        }
        return path;
    }

    ScratchDir local;
    molvane_test::EventRecorder rec;
    std::string failure;

private:
    ScratchDir m_logDir;
    std::string m_log = m_logDir / "commands.log";
    std::string m_logged;
    molvane_test::ChildProcess m_server;
    IRemote* m_remote = nullptr;
    IConnectionPoint* m_cp = nullptr;
};

// Fetched whole, then only the missing bytes, then nothing at all.
TEST_F(FtpResume, MovesOnlyTheMissingBytes)
{
    const std::string path = local / "part";
    ASSERT_EQ(Resume("plain.bin"), 200) << failure;
    EXPECT_TRUE(ReadAll(path) == Data());
    EXPECT_EQ(TagOf(path), kTag) << "recorded before the first byte";
    EXPECT_EQ(Sent().find("REST"), std::string::npos);

    ASSERT_EQ(::truncate(path.c_str(), 4500), 0);
    ASSERT_EQ(Resume("plain.bin"), 206) << failure;
    EXPECT_TRUE(ReadAll(path) == Data()) << "the rest appended, byte for byte";
    EXPECT_EQ(rec.events(), (std::vector<Event>{{cnvConnecting, 0, 0}, {cnvSendingRequest, 0, 0},
                                                {cnvTransferring, 500, 0}, {cnvComplete, 500, 500}}));
    EXPECT_NE(Sent().find("REST 4500\nRETR plain.bin\nSENT 500\n"), std::string::npos) << Sent();

    ASSERT_EQ(Resume("plain.bin"), 416) << failure;
    EXPECT_TRUE(ReadAll(path) == Data());
    EXPECT_EQ(rec.events(), (std::vector<Event>{{cnvConnecting, 0, 0}, {cnvSendingRequest, 0, 0}, {cnvComplete, 0, 0}}));
    EXPECT_EQ(Sent().find("RETR"), std::string::npos) << "complete: nothing asked for";
}

// Whatever does not prove the partial bytes to be the file's comes whole
// and is written from the start, never spliced.
TEST_F(FtpResume, FetchesWholeWhatItCannotProve)
{
    struct Case {
        const char* what;
        std::string name, user;
        std::size_t have;
        std::optional<std::string> tag;
        bool restSent;
        std::optional<std::string> tagAfter;
    };
    const std::vector<Case> cases = {
        {"MDTM changed", "plain.bin", "u", 3000, "5000 20270104095959", false, kTag},
        {"SIZE changed", "plain.bin", "u", 3000, "4000 20270104100000", false, kTag},
        {"no tag", "plain.bin", "u", 3000, std::nullopt, false, kTag},
        {"longer than the file", "plain.bin", "u", 5000 + 10, kTag, false, kTag},
        {"no SIZE", "nosize.bin", "u", 3000, kTag, false, std::nullopt},
        {"no MDTM", "nomdtm.bin", "u", 3000, kTag, false, std::nullopt},
        {"changed within the second", "fresh.bin", "u", 3000, kTag, false, std::nullopt},
        {"REST unknown (500)", "plain.bin", "norest500", 3000, kTag, true, kTag},
        {"REST unknown (502)", "plain.bin", "norest502", 3000, kTag, true, kTag},
        {"REST unknown (504)", "plain.bin", "norest504", 3000, kTag, true, kTag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path;
        if (c.have > 5000) {
            path = Partial(0, c.tag);
            WriteAll(path, Data() + std::string(c.have - 5000, 'x'));
        } else {
            path = Partial(c.have, c.tag);
        }
        ASSERT_EQ(Resume(c.name, c.user), 200) << failure;
        EXPECT_TRUE(ReadAll(path) == Data());
        EXPECT_EQ(TagOf(path), c.tagAfter) << "a file without a sound tag is fetched whole next time too";
        EXPECT_EQ(Sent().find("REST ") != std::string::npos, c.restSent) << Sent();
        EXPECT_EQ(rec.events().at(2), Event(cnvTransferring, c.name == "nosize.bin" ? 0 : 5000, 0));
    }
}

// A failing resume keeps the partial file and its tag.
TEST_F(FtpResume, FailuresKeepThePartialFile)
{
    struct Case {
        std::string name, user, message;
    };
    const std::vector<Case> cases = {
        {"plain.bin", "restrefused",
         "MvFtpOpenFileFrom failed: error code ERROR_INTERNET_EXTENDED_ERROR\n554 Restart not possible."},
        {"missing.bin", "u", "MvFtpOpenFileFrom failed: error code ERROR_INTERNET_EXTENDED_ERROR\n550 No such file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " as " + c.user);
        const std::string path = Partial(3000);
        EXPECT_EQ(Resume(c.name, c.user), -1);
        EXPECT_EQ(failure, c.message);
        EXPECT_TRUE(ReadAll(path) == Data().substr(0, 3000));
        EXPECT_EQ(TagOf(path), kTag);
        EXPECT_EQ(rec.events(), (std::vector<Event>{{cnvConnecting, 0, 0}, {cnvSendingRequest, 0, 0}}));
    }

    // A file rewritten while it was sent: the call fails, and the changed
    // time makes the next one a fetch of the whole file.
    std::string path = Partial(3000);
    EXPECT_EQ(Resume("moving.bin"), -1);
    EXPECT_EQ(failure, "InternetReadFile failed: error code ERROR_INTERNET_FORCE_RETRY");
    EXPECT_NE(Sent().find("RETR moving.bin\nSENT 2000\nSIZE moving.bin\nMDTM moving.bin\n"), std::string::npos)
        << Sent();
    EXPECT_EQ(rec.events().back().progressCode, cnvTransferring) << "no cnvComplete after a failure";

    // What came of a transfer that ended short stays, and so does the tag:
    // the next resume goes on from there.
    path = Partial(3000);
    EXPECT_EQ(Resume("short.bin"), -1);
    EXPECT_EQ(failure.rfind("InternetReadFile failed: error code ", 0), 0u) << failure;
    EXPECT_TRUE(ReadAll(path) == Data().substr(0, 4900));
    EXPECT_EQ(TagOf(path), kTag);
    EXPECT_EQ(rec.events().back().progressCode, cnvTransferring) << "no cnvComplete after a failure";
}

// The platform's reader: its connection serves nothing else while it is
// open, serves again once it is closed, and closing the connection first
// ends the read.
TEST_F(FtpResume, AnOpenFileHoldsItsConnection)
{
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", Port(), u"u", u"p", INTERNET_SERVICE_FTP,
                                            INTERNET_FLAG_PASSIVE, 0);
    ASSERT_NE(connection, nullptr) << GetLastError();
    const std::u16string tag = Wide(kTag);
    MV_FTP_OPENED_FILEW opened{};
    HINTERNET file = MvFtpOpenFileFromW(connection, u"plain.bin", 1000, tag.c_str(), &opened);
    ASSERT_NE(file, nullptr) << GetLastError();
    EXPECT_EQ(opened.ullFileSize, 5000u);
    EXPECT_EQ(opened.ullStart, 1000u);
    EXPECT_EQ(Narrow(opened.szValidator), kTag);
    WIN32_FIND_DATAW found{};
    EXPECT_FALSE(MvFtpGetFileInfoW(connection, u"plain.bin", &found));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    std::string got;
    char buffer[700];
    for (DWORD n = 1; n > 0;) {
        ASSERT_TRUE(InternetReadFile(file, buffer, sizeof(buffer), &n)) << GetLastError();
        got.append(buffer, n);
    }
    EXPECT_TRUE(got == Data().substr(1000));
    EXPECT_TRUE(InternetCloseHandle(file));
    EXPECT_TRUE(MvFtpGetFileInfoW(connection, u"plain.bin", &found)) << GetLastError();

    file = MvFtpOpenFileFromW(connection, u"plain.bin", 0, nullptr, &opened);
    ASSERT_NE(file, nullptr) << GetLastError();
    EXPECT_EQ(opened.ullStart, 0u);
    EXPECT_TRUE(InternetCloseHandle(connection));
    DWORD n = 0;
    EXPECT_FALSE(InternetReadFile(file, buffer, sizeof(buffer), &n));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(InternetCloseHandle(file));
    EXPECT_TRUE(InternetCloseHandle(session));
}

}  // namespace
