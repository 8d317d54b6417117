// Names that are not valid UTF-16 (a lone surrogate) are refused with
// ERROR_NO_UNICODE_TRANSLATION and touch nothing. Converted leniently, the
// surrogate became U+FFFD and the name pointed at another file, key or
// entry: each call below has such a decoy beside it, which must stay as it
// was.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <molvane/molvane.h>
#include <platform/fileapi.h>
#include <platform/registry.h>
#include <platform/wininet.h>

#include "com_strings.h"
#include "conveyor.h"
#include "file_bytes.h"
#include "ftp_server.h"
#include "hosting_registry.h"
#include "http_servers.h"
#include "support.h"

using molvane_test::Bstr;
using molvane_test::ReadAll;
using molvane_test::WriteAll;
using molvane_test::Vsftpd;
using molvane_test::Wide;
using reliability::FreshPlatformRoot;
using reliability::TempDir;

namespace {

molvane_test::ScriptedHttp* g_scripted = nullptr;

class Servers : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_root = new FreshPlatformRoot();
        g_scripted = new molvane_test::ScriptedHttp();
        ASSERT_TRUE(g_scripted->Start());
        molvane_test::UnsetProxies();
    }
    void TearDown() override
    {
        delete g_scripted;
        delete m_root;
    }

private:
    FreshPlatformRoot* m_root = nullptr;
};
[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Servers);

// "a", a lone high surrogate, "b"; and the name it became when converted
// leniently.
const std::u16string kBad = u"a" + std::u16string(1, char16_t(0xD800)) + u"b";
const std::u16string kBadQuoted = u"a\\uD800b";
const std::string kDecoyUtf8 = "a\xEF\xBF\xBD" "b";
const std::u16string kDecoy = u"a\uFFFDb";
const std::u16string kStoreUrl = u"http://names.example/";

std::u16string Code(DWORD code) { return u"code " + Wide(std::to_string(code)); }
const std::u16string kRefused = Code(ERROR_NO_UNICODE_TRANSLATION);

std::u16string Failure(HRESULT hr)
{
    std::u16string text;
    if (hr != E_FAIL || !molvane_test::TakeErrorText(&text)) return u"no failure";
    return text;
}

std::u16string HttpBase() { return Wide("http://127.0.0.1:" + std::to_string(g_scripted->port())); }

// One call with a name that is not text, and what it must say.
struct Case {
    const char* what;
    std::function<std::u16string()> call;
    std::u16string expected;
    bool reachesServer;  // a request may go out (one that carries no body)
};

class Names : public ::testing::Test {
protected:
    void SetUp() override
    {
        obj = new CConveyorObj();
        obj->AddRef();
        WriteAll(dir / kDecoyUtf8, "local decoy");
        WriteAll(dir / "source", "bytes to send");
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (u"Names\\" + kDecoy).c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, kDecoy.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(u"decoy"), 12),
                  ERROR_SUCCESS);
        RegCloseKey(key);
        Bstr url(kStoreUrl), user(kDecoy), password(u"decoy-password");
        ASSERT_EQ(obj->StorePassword(url, user, password), S_OK);
        hive = molvane_test::DumpHive();
        SetErrorInfo(0, nullptr);
    }
    void TearDown() override
    {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Names");
        obj->Release();
    }

    std::u16string Local(const std::u16string& name) const { return Wide(dir.path()) + u"/" + name; }

    // Runs the cases, then checks after each that every decoy is as it was
    // and nothing else appeared.
    void Run(const std::vector<Case>& cases, const std::string& remoteHome = {})
    {
        for (const auto& c : cases) {
            g_scripted->ClearRequests();
            const std::u16string got = c.call();
            EXPECT_TRUE(got == c.expected) << c.what << ": " << molvane_test::Narrow(got);
            std::vector<std::string> files;
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                files.push_back(e.path().filename().string());
            std::sort(files.begin(), files.end());
            EXPECT_EQ(files, (std::vector<std::string>{kDecoyUtf8, "source"})) << c.what;
            EXPECT_EQ(ReadAll(dir / kDecoyUtf8), "local decoy") << c.what;
            const auto requests = g_scripted->Requests();
            EXPECT_TRUE(c.reachesServer || requests.empty()) << c.what;
            for (const auto& r : requests) EXPECT_EQ(r.body, 0) << c.what << ": " << r.line;
            EXPECT_EQ(molvane_test::DumpHive(), hive) << c.what;
            Bstr url(kStoreUrl), user(kDecoy), value;
            EXPECT_EQ(obj->RetrievePassword(url, user, value.out()), S_OK) << c.what;
            EXPECT_TRUE(value.str() == u"decoy-password") << c.what;
            if (!remoteHome.empty()) {
                std::vector<std::string> remote;
                for (const auto& e : std::filesystem::directory_iterator(remoteHome))
                    remote.push_back(e.path().filename().string());
                EXPECT_EQ(remote, (std::vector<std::string>{kDecoyUtf8})) << c.what;
                EXPECT_EQ(ReadAll(remoteHome + "/" + kDecoyUtf8), "remote decoy") << c.what;
            }
        }
    }

    CConveyorObj* obj = nullptr;
    TempDir dir;
    std::vector<std::string> hive;
};

TEST_F(Names, LocalPathsUrlsKeysAndEntriesThatAreNotTextAreRefused)
{
    const Bstr none(u"");
    auto download = [&](const std::u16string& url, const std::u16string& local, const std::u16string& user) {
        Bstr u(url), l(local), n(user), p(user.empty() ? u"" : u"pw");
        int status = 0;
        return Failure(obj->DownloadFile(u, l, n, p, &status));
    };
    auto registry = [](std::function<LSTATUS(HKEY)> call) {
        HKEY names = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Names", 0, KEY_ALL_ACCESS, &names) != ERROR_SUCCESS)
            return std::u16string(u"no key");
        const LSTATUS rc = call(names);
        RegCloseKey(names);
        return Code(rc);
    };
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectW(session, u"127.0.0.1", static_cast<INTERNET_PORT>(g_scripted->port()),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(connection, nullptr);
    const std::u16string localFailure =
        u"Failed to open local file '" + Local(kBadQuoted) + u"' : error code 1113";
    const std::u16string bodyUrl = HttpBase() + u"/body/4000";

    const std::vector<Case> cases = {
        {"DownloadFile: local path", [&] { return download(bodyUrl, Local(kBad), u""); }, localFailure, true},
        {"UploadFile: local path",
         [&] {
             Bstr u(HttpBase() + u"/put/201/201"), l(Local(kBad));
             int status = 0;
             return Failure(obj->UploadFile(u, l, none, none, &status));
         },
         localFailure, true},
        {"DownloadFile: URL path", [&] { return download(HttpBase() + u"/" + kBad, Local(u"out"), u""); },
         u"Failed to parse the URL '" + HttpBase() + u"/" + kBadQuoted + u"': error code 1113", false},
        {"DownloadFile: URL host", [&] { return download(u"http://" + kBad + u"/x", Local(u"out"), u""); },
         u"Failed to parse the URL 'http://" + kBadQuoted + u"/x': error code 1113", false},
        {"DownloadFile: user name", [&] { return download(bodyUrl, Local(u"out"), kBad); },
         u"Failed to connect to web server: error code 1113", false},
        {"StorePassword: entry name",
         [&] {
             Bstr u(kStoreUrl), n(kBad), p(u"intruder");
             return Failure(obj->StorePassword(u, n, p));
         },
         u"Failed to store LSA private data: error code 1113", false},
        {"RetrievePassword: entry name",
         [&] {
             Bstr u(kStoreUrl), n(kBad), value;
             return Failure(obj->RetrievePassword(u, n, value.out()));
         },
         u"Failed to retrieve LSA private data: error code 1113", false},
        {"CreateFileW",
         [&] {
             const HANDLE h = CreateFileW(Local(kBad).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return h == INVALID_HANDLE_VALUE ? Code(GetLastError()) : u"opened";
         },
         kRefused, false},
        {"DeleteFileW", [&] { return DeleteFileW(Local(kBad).c_str()) ? u"deleted" : Code(GetLastError()); },
         kRefused, false},
        {"InternetCrackUrlW",
         [&] {
             URL_COMPONENTSW parts{};
             parts.dwStructSize = sizeof(parts);
             parts.dwUrlPathLength = 1;
             const std::u16string url = HttpBase() + u"/" + kBad;
             return InternetCrackUrlW(url.c_str(), 0, 0, &parts) ? u"split" : Code(GetLastError());
         },
         kRefused, false},
        {"HttpOpenRequestW: object name",
         [&] {
             HINTERNET request = HttpOpenRequestW(connection, u"GET", (u"/" + kBad).c_str(), u"HTTP/1.0", nullptr,
                                                  nullptr, 0, 0);
             if (!request) return Code(GetLastError());
             InternetCloseHandle(request);
             return std::u16string(u"opened");
         },
         kRefused, false},
        {"RegCreateKeyExW: key name",
         [&] {
             return registry([&](HKEY names) {
                 HKEY key = nullptr;
                 const LSTATUS rc =
                     RegCreateKeyExW(names, kBad.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
                 if (rc == ERROR_SUCCESS) RegCloseKey(key);
                 return rc;
             });
         },
         kRefused, false},
        {"RegOpenKeyExW: key name",
         [&] {
             return registry([&](HKEY names) {
                 HKEY key = nullptr;
                 const LSTATUS rc = RegOpenKeyExW(names, kBad.c_str(), 0, KEY_READ, &key);
                 if (rc == ERROR_SUCCESS) RegCloseKey(key);
                 return rc;
             });
         },
         kRefused, false},
        {"RegSetValueExW: value name",
         [&] {
             return registry([&](HKEY names) {
                 return RegSetValueExW(names, kBad.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(u"x"), 4);
             });
         },
         kRefused, false},
    };
    Run(cases);
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
}

// The remote path and the local file of the FTP calls, against vsftpd with
// a decoy in the login folder.
TEST_F(Names, FtpPathsThatAreNotTextAreRefused)
{
    MOLVANE_REQUIRE_VSFTPD();
    const std::string home = Vsftpd().home();
    WriteAll(home + "/" + kDecoyUtf8, "remote decoy");
    const passwd* user = ::getpwnam(Vsftpd().user().c_str());
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::chown((home + "/" + kDecoyUtf8).c_str(), user->pw_uid, user->pw_gid), 0);
    const Bstr name(Wide(Vsftpd().user())), password(Wide(Vsftpd().password()));
    const std::u16string base = Wide(std::string("ftp://") + molvane_test::VsftpdServer::kAddress + "/");
    auto get = [&](const std::u16string& remote, const std::u16string& local) {
        Bstr u(base + remote), l(local);
        return Failure(obj->FTPGetFile(u, l, name, password));
    };
    auto put = [&](const std::u16string& local, const std::u16string& remote) {
        Bstr u(base + remote), l(local);
        return Failure(obj->FTPPutFile(u, l, name, password));
    };
    HINTERNET session = InternetOpenW(u"Molvane", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectW(session, Wide(molvane_test::VsftpdServer::kAddress).c_str(),
                                            INTERNET_DEFAULT_FTP_PORT, name, password, INTERNET_SERVICE_FTP,
                                            INTERNET_FLAG_PASSIVE, 0);
    ASSERT_NE(connection, nullptr) << GetLastError();
    auto platform = [](BOOL ok) { return ok ? std::u16string(u"done") : Code(GetLastError()); };

    const std::vector<Case> cases = {
        {"FTPGetFile: local path", [&] { return get(kDecoy, Local(kBad)); },
         u"FtpGetFile failed: error code 1113", true},
        {"FTPPutFile: local path", [&] { return put(Local(kBad), u"up.bin"); },
         u"FtpPutFile failed: error code 1113", true},
        {"FtpGetFileW: remote path",
         [&] {
             return platform(FtpGetFileW(connection, kBad.c_str(), Local(u"got").c_str(), FALSE,
                                         FILE_ATTRIBUTE_NORMAL, FTP_TRANSFER_TYPE_BINARY, 0));
         },
         kRefused, false},
        {"FtpPutFileW: remote path",
         [&] {
             return platform(
                 FtpPutFileW(connection, Local(u"source").c_str(), kBad.c_str(), FTP_TRANSFER_TYPE_BINARY, 0));
         },
         kRefused, false},
        {"FtpDeleteFileW: remote path", [&] { return platform(FtpDeleteFileW(connection, kBad.c_str())); },
         kRefused, false},
        {"InternetConnectW: FTP user name",
         [&] {
             HINTERNET c = InternetConnectW(session, Wide(molvane_test::VsftpdServer::kAddress).c_str(),
                                            INTERNET_DEFAULT_FTP_PORT, kBad.c_str(), password,
                                            INTERNET_SERVICE_FTP, INTERNET_FLAG_PASSIVE, 0);
             if (c) InternetCloseHandle(c);
             return c ? std::u16string(u"connected") : Code(GetLastError());
         },
         kRefused, false},
    };
    Run(cases, home);
    InternetCloseHandle(connection);
    InternetCloseHandle(session);
    std::filesystem::remove(home + "/" + kDecoyUtf8);
}

}  // namespace
