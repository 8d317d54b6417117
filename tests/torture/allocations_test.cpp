// Each C++ allocation of a call fails in turn (k = 1, 2, ...) until the call
// no longer reaches the k-th: the call must fail with its own out-of-memory
// result or succeed, let no exception out, and leave nothing behind. After
// every k the same call, made again without faults, must succeed with the
// right result, and the descriptors open must be those open before.
// Under the address sanitizer the countdown's malloc and free are still the
// sanitizer's, so what a failure path leaks or frees twice shows up too.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <platform/fileapi.h>
#include <platform/ntsecapi.h>
#include <platform/registry.h>
#include <platform/typelib.h>
#include <platform/wininet.h>

#include "conveyor.h"
#include "countdown.h"
#include "counted_string.h"
#include "harness.h"
#include "password_calls.h"
#include "error.h"
#include "http_servers.h"
#include "http_test_util.h"
#include "platform_root.h"

using namespace http_test;
using namespace torture;
using molvane_test::Apache;

namespace {

Apache* g_apache = nullptr;
// Apache gives no redirect on demand.
molvane_test::ScriptedHttp* g_scripted = nullptr;

// Set in the environment of a child that runs the cold-start sequence with
// its k-th allocation failing.
constexpr const char* kColdStart = "MOLVANE_TORTURE_COLD_START";

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A cold-start child uses its parent's root and servers.
        if (std::getenv(kColdStart)) return;
        m_root.emplace("molvane-torture");
        ASSERT_TRUE(m_root->ok());
        g_apache = new Apache();
        ASSERT_TRUE(g_apache->Start()) << "Apache did not start";
        g_scripted = new molvane_test::ScriptedHttp();
        ASSERT_TRUE(g_scripted->Start()) << "scripted server did not start";
        // Trust the servers' own CA.
        ::setenv("SSL_CERT_FILE", g_apache->ca().c_str(), 1);
        molvane_test::UnsetProxies();
        // Opened once per process: the registry, the secret store, error reporting.
        ReportError(u"warm-up");
        SetErrorInfo(0, nullptr);
    }
    void TearDown() override
    {
        delete g_scripted;
        g_scripted = nullptr;
        delete g_apache;
        g_apache = nullptr;
        m_root.reset();
    }

private:
    std::optional<molvane_test::PlatformRoot> m_root;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);


// ---- registry ----

constexpr DWORD kOk = ERROR_SUCCESS;
// Names past the short-string size, so that their copies allocate.
constexpr const char16_t* kDeep = u"Torture\\A new key with a long name\\and another one below it\\Key";
constexpr const char16_t* kLongValue = u"a value name longer than any short string";

bool RegistryResult(LSTATUS s, const char*& problem)
{
    if (s == kOk) return true;
    if (s != static_cast<LSTATUS>(ERROR_NOT_ENOUGH_MEMORY)) problem = "a registry failure other than out of memory";
    return false;
}

HKEY Create(const char16_t* path)
{
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr), kOk)
        << Narrow(path);
    return h;
}

void SetString(HKEY h, const char16_t* name, const std::u16string& v)
{
    EXPECT_EQ(RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * 2)),
              kOk);
}

std::u16string GetString(HKEY h, const char16_t* name)
{
    char16_t buf[256] = {};
    DWORD type = 0, size = sizeof buf;
    const LSTATUS s = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    EXPECT_EQ(s, kOk);
    EXPECT_EQ(type, REG_SZ);
    return s == kOk ? std::u16string(buf) : std::u16string();
}

TEST_F(Torture, Registry)
{
    HKEY values = Create(u"Torture\\Values");
    SetString(values, u"kept", u"kept value");
    HKEY subkeys = Create(u"Torture\\Subkeys");
    for (const char16_t* s : {u"Torture\\Subkeys\\alpha with a long name", u"Torture\\Subkeys\\beta with a long name"}) RegCloseKey(Create(s));
    int round = 0;
    std::u16string value;

    const Case cases[] = {
        {"RegCreateKeyExW", [] { RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Torture\\A new key with a long name"); },
         [](const char*& problem) {
             HKEY h = nullptr;
             DWORD disposition = 0;
             const LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, kDeep, 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &h, &disposition);
             if (s == kOk) {
                 if (disposition != REG_CREATED_NEW_KEY) problem = "not created new";
                 RegCloseKey(h);
             } else if (h) {
                 problem = "a handle given out on failure";
             }
             return RegistryResult(s, problem);
         },
         [&](bool ok) {
             if (ok) {
                 EXPECT_TRUE(Exists(kDeep));
             }
             // A write right after: nothing of the failed call may hold the database.
             HKEY h = Create(kDeep);
             SetString(h, u"v", u"after");
             EXPECT_EQ(GetString(h, u"v"), u"after");
             RegCloseKey(h);
         }},
        {"RegSetValueExW",
         [&] {
             ++round;
             value = u"value of round " + Wide(std::to_string(round));
         },
         [&](const char*& problem) {
             return RegistryResult(RegSetValueExW(values, kLongValue, 0, REG_SZ,
                                                  reinterpret_cast<const BYTE*>(value.c_str()),
                                                  static_cast<DWORD>((value.size() + 1) * 2)),
                                   problem);
         },
         [&](bool ok) {
             if (ok) {
                 EXPECT_EQ(GetString(values, kLongValue), value);
             }
             SetString(values, kLongValue, value + u" again");
             EXPECT_EQ(GetString(values, kLongValue), value + u" again");
             EXPECT_EQ(GetString(values, u"kept"), u"kept value");
         }},
        {"RegQueryValueExW", nullptr,
         [&](const char*& problem) {
             char16_t buf[64] = {};
             DWORD type = 0, size = sizeof buf;
             const LSTATUS s = RegQueryValueExW(values, u"kept", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
             if (s == kOk && (type != REG_SZ || size != 22 || std::u16string_view(buf) != u"kept value"))
                 problem = "wrong value";
             return RegistryResult(s, problem);
         },
         [&](bool) { EXPECT_EQ(GetString(values, u"kept"), u"kept value"); }},
        {"RegEnumKeyExW", nullptr,
         [&](const char*& problem) {
             char16_t name[32] = {};
             DWORD n = 32;
             const LSTATUS s = RegEnumKeyExW(subkeys, 1, name, &n, nullptr, nullptr, nullptr, nullptr);
             if (s == kOk && std::u16string_view(name, n) != u"beta with a long name") problem = "wrong name";
             return RegistryResult(s, problem);
         },
         [&](bool) {
             char16_t name[32] = {};
             DWORD n = 32;
             EXPECT_EQ(RegEnumKeyExW(subkeys, 0, name, &n, nullptr, nullptr, nullptr, nullptr), kOk);
             EXPECT_EQ(std::u16string(name), u"alpha with a long name");
         }},
        {"RegDeleteTreeW",
         [] {
             HKEY h = Create(u"Torture\\Tree\\a\\b");
             SetString(h, kLongValue, u"y");
             RegCloseKey(h);
             RegCloseKey(Create(u"Torture\\Tree\\c"));
         },
         [](const char*& problem) { return RegistryResult(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Torture\\Tree"), problem); },
         [](bool ok) {
             if (ok) {
                 EXPECT_FALSE(Exists(u"Torture\\Tree"));
             } else if (Exists(u"Torture\\Tree")) {
                 // All or nothing.
                 EXPECT_TRUE(Exists(u"Torture\\Tree\\a\\b"));
                 EXPECT_TRUE(Exists(u"Torture\\Tree\\c"));
                 EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Torture\\Tree"), kOk);
             }
             EXPECT_FALSE(Exists(u"Torture\\Tree"));
             EXPECT_TRUE(Exists(u"Torture\\Subkeys\\beta with a long name"));
         }},
    };
    for (const Case& c : cases) Run(c);
    RegCloseKey(values);
    RegCloseKey(subkeys);
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"Torture"), kOk);
}

// ---- files and URLs ----

bool Lasting(BOOL ok, const char*& problem)
{
    if (ok) return true;
    if (GetLastError() != ERROR_NOT_ENOUGH_MEMORY) problem = "a failure other than out of memory";
    return false;
}

TEST_F(Torture, FileWrittenAndClosed)
{
    const std::string path = dir / "written";
    const std::u16string wpath = Wide(path);
    const std::string data = Pattern(5000);
    const Case c{"CreateFileW, WriteFile, CloseHandle", [&] { std::filesystem::remove(path); },
                 [&](const char*& problem) {
                     HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
                     if (h == INVALID_HANDLE_VALUE) return Lasting(FALSE, problem);
                     DWORD written = 0;
                     bool ok = Lasting(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr),
                                       problem);
                     if (ok && written != data.size()) problem = "short write";
                     if (!CloseHandle(h)) {
                         problem = "CloseHandle failed";
                         ok = false;
                     }
                     return ok;
                 },
                 [&](bool ok) {
                     ExpectReleased(path);
                     if (ok) {
                         EXPECT_TRUE(ReadAll(path) == data);
                     }
                     HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
                     ASSERT_NE(h, INVALID_HANDLE_VALUE);
                     DWORD written = 0;
                     EXPECT_TRUE(WriteFile(h, "again", 5, &written, nullptr));
                     EXPECT_TRUE(CloseHandle(h));
                     EXPECT_EQ(ReadAll(path), "again");
                 }};
    Run(c);
}

TEST_F(Torture, CrackUrl)
{
    const std::u16string url = u"https://user:secret@host.example:8443/a/b%20c?x=1#f";
    struct Parts {
        char16_t scheme[16], host[64], user[16], password[16], path[64], extra[32];
    };
    auto crack = [&](Parts& p) {
        URL_COMPONENTSW uc{.dwStructSize = sizeof(URL_COMPONENTSW),
                           .lpszScheme = p.scheme, .dwSchemeLength = 16, .nScheme = {},
                           .lpszHostName = p.host, .dwHostNameLength = 64, .nPort = 0,
                           .lpszUserName = p.user, .dwUserNameLength = 16,
                           .lpszPassword = p.password, .dwPasswordLength = 16,
                           .lpszUrlPath = p.path, .dwUrlPathLength = 64,
                           .lpszExtraInfo = p.extra, .dwExtraInfoLength = 32};
        const BOOL ok = InternetCrackUrlW(url.c_str(), 0, 0, &uc);
        return std::make_pair(ok, uc.nPort);
    };
    // Views: nothing may allocate here while the countdown runs.
    auto right = [](const Parts& p, INTERNET_PORT port) {
        using V = std::u16string_view;
        return V(p.scheme) == u"https" && V(p.host) == u"host.example" && V(p.user) == u"user" &&
               V(p.password) == u"secret" && V(p.path) == u"/a/b%20c" && V(p.extra) == u"?x=1#f" &&
               port == 8443;
    };
    const Case c{"InternetCrackUrlW", nullptr,
                 [&](const char*& problem) {
                     Parts p{};
                     const auto [ok, port] = crack(p);
                     if (ok && !right(p, port)) problem = "wrong parts";
                     return Lasting(ok, problem);
                 },
                 [&](bool) {
                     Parts p{};
                     const auto [ok, port] = crack(p);
                     EXPECT_TRUE(ok);
                     EXPECT_TRUE(right(p, port));
                 }};
    Run(c);
}

// ---- the secret store ----

using molvane_test::Counted;

bool StatusResult(NTSTATUS s, const char*& problem)
{
    if (NT_SUCCESS(s)) return true;
    if (s != STATUS_NO_MEMORY) problem = "a status other than out of memory";
    return false;
}

constexpr ACCESS_MASK kBoth = POLICY_CREATE_SECRET | POLICY_GET_PRIVATE_INFORMATION;

// Opens, stores or retrieves (value null), closes.
NTSTATUS Secret(Counted& name, Counted* value, std::u16string* got, const char*& problem)
{
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    NTSTATUS s = LsaOpenPolicy(nullptr, &attributes, kBoth, &policy);
    if (!NT_SUCCESS(s)) {
        if (policy) problem = "a policy handle given out on failure";
        return s;
    }
    if (value) {
        s = LsaStorePrivateData(policy, &name.us, &value->us);
    } else {
        PLSA_UNICODE_STRING data = nullptr;
        s = LsaRetrievePrivateData(policy, &name.us, &data);
        if (NT_SUCCESS(s) && got) {
            got->assign(data->Buffer, data->Length / 2);
        } else if (!NT_SUCCESS(s) && data) {
            problem = "data given out on failure";
        }
        if (data) LsaFreeMemory(data);
    }
    if (LsaClose(policy) != STATUS_SUCCESS) problem = "LsaClose failed";
    return s;
}

TEST_F(Torture, SecretStore)
{
    Counted name(u"L$torture"), kept(u"L$torture-kept");
    Counted keptValue(u"a kept secret");
    const char* problem = nullptr;
    ASSERT_EQ(Secret(kept, &keptValue, nullptr, problem), STATUS_SUCCESS);
    int round = 0;
    std::optional<Counted> value;
    std::u16string got;
    got.reserve(64);
    auto retrieve = [&](const Counted& key) {
        std::u16string out;
        const char* p = nullptr;
        EXPECT_EQ(Secret(const_cast<Counted&>(key), nullptr, &out, p), STATUS_SUCCESS);
        return out;
    };
    const Case cases[] = {
        {"LsaStorePrivateData",
         [&] { value.emplace(u"secret of round " + Wide(std::to_string(++round))); },
         [&](const char*& problem) { return StatusResult(Secret(name, &*value, nullptr, problem), problem); },
         [&](bool ok) {
             if (ok) {
                 EXPECT_EQ(retrieve(name), value->text);
             }
             Counted again(value->text + u" again");
             const char* p = nullptr;
             EXPECT_EQ(Secret(name, &again, nullptr, p), STATUS_SUCCESS);
             EXPECT_EQ(retrieve(name), again.text);
         }},
        {"LsaRetrievePrivateData", [&] { got.clear(); },
         [&](const char*& problem) {
             const bool ok = StatusResult(Secret(kept, nullptr, &got, problem), problem);
             if (ok && got != keptValue.text) problem = "wrong secret";
             return ok;
         },
         [&](bool) { EXPECT_EQ(retrieve(kept), keptValue.text); }},
    };
    for (const Case& c : cases) Run(c);
}


TEST_F(TortureObject, Passwords)
{
    PasswordCalls passwords(obj, "ftp://torture.example/");
    const Case cases[] = {
        passwords.Store("StorePassword", nullptr,
                        [&](bool ok) {
                            if (ok) {
                                EXPECT_EQ(passwords.Stored(), passwords.value());
                            }
                        }),
        passwords.Retrieve(),
    };
    for (const Case& c : cases) Run(c);
}

TEST_F(TortureObject, WholeTransfers)
{
    const std::string data = Pattern(30000);
    g_apache->Publish("/torture.bin", data);
    const std::string base = "http://127.0.0.1:" + std::to_string(g_apache->http());
    const molvane_test::Bstr source(base + "/torture.bin"), target(base + "/dav/torture-up.bin"),
        folder(base + "/dav/torture-folder/"),
        secure("https://127.0.0.1:" + std::to_string(g_apache->https()) + "/digest/torture.bin"),
        doomed(base + "/basic/doomed.bin"),
        redirected("http://127.0.0.1:" + std::to_string(g_scripted->port()) + "/redirect/30000"),
        coded("http://127.0.0.1:" + std::to_string(g_scripted->port()) + "/te/gzip,deflate/30000/pattern"),
        user(Apache::kUser), password(Apache::kPassword);
    const std::string doomedFile = g_apache->docroot() + "/basic/doomed.bin";
    g_apache->Publish("/digest/torture.bin", data);
    auto plant = [&] { g_apache->Publish("/basic/doomed.bin", "to be deleted"); };
    const std::string local = dir / "local.bin", upload = dir / "upload.bin";
    WriteAll(upload, data);
    const molvane_test::Bstr localName(local), uploadName(upload), none("");
    // Each request lets go of both local files (see RequestCase).
    auto request = [&](const char* name, std::function<void()> reset, std::function<HRESULT(int*)> send, int want,
                       std::function<bool()> done) {
        return RequestCase(name, std::move(reset), std::move(send), want, std::move(done), {local, upload});
    };
    const std::string uploaded = g_apache->docroot() + "/dav/torture-up.bin";
    const std::string created = g_apache->docroot() + "/dav/torture-folder";
    auto noLocal = [&] { std::filesystem::remove(local); };
    auto downloaded = [&] { return ReadAll(local) == data; };
    const Case cases[] = {
        request("DownloadFile", noLocal,
                [&](int* r) { return obj->DownloadFile(source, localName, none, none, r); }, 200, downloaded),
        request("DownloadFile through a redirect", noLocal,
                [&](int* r) { return obj->DownloadFile(redirected, localName, none, none, r); }, 200, downloaded),
        request("DownloadFile in two transfer codings", noLocal,
                [&](int* r) { return obj->DownloadFile(coded, localName, none, none, r); }, 200, downloaded),
        request("UploadFile", [&] { std::filesystem::remove(uploaded); },
                [&](int* r) { return obj->UploadFile(target, uploadName, none, none, r); }, 201,
                [&] { return ReadAll(uploaded) == data; }),
        request("CreateFolder", [&] { std::filesystem::remove_all(created); },
                [&](int* r) { return obj->CreateFolder(folder, none, none, r); }, 201,
                [&] { return std::filesystem::is_directory(created); }),
        request("DownloadFile over TLS with a digest login", noLocal,
                [&](int* r) { return obj->DownloadFile(secure, localName, user, password, r); }, 200, downloaded),
        request("Delete with a basic login", plant, [&](int* r) { return obj->Delete(doomed, user, password, r); },
                204, [&] { return !std::filesystem::exists(doomedFile); }),
    };
    for (const Case& c : cases) Run(c);
}

// ---- hosting: the type library, the class's registration, a late-bound call ----

bool PlatformResult(HRESULT hr, const char*& problem)
{
    if (hr == S_OK) return true;
    // The registrar passes the registry's own code on.
    if (hr != E_OUTOFMEMORY && hr != HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY))
        problem = "a result other than out of memory";
    return false;
}

TEST_F(TortureObject, Hosting)
{
    const std::u16string module = Wide(std::string(MOLVANE_BINARY_DIR) + "/lib/Molvane.so");
    const std::string script = ReadAll(std::string(MOLVANE_SOURCE_DIR) + "/res/Molvane.rgs");
    ASSERT_FALSE(script.empty());
    const MV_REGISTRAR_REPLACEMENT replacements[] = {{u"MODULE", module.c_str()}};
    auto registrar = [&](BOOL doRegister) {
        return MvRegistrarUpdate(script.data(), script.size(), replacements, 1, doRegister);
    };
    ITypeLib* lib = nullptr;

    const std::string local = dir / "late.bin";
    const std::string data = Pattern(3000);
    g_apache->Publish("/late.bin", data);
    const molvane_test::Bstr url("http://127.0.0.1:" + std::to_string(g_apache->http()) + "/late.bin"),
        localName(local), none("");
    // DownloadFile(url, local, user, password), arguments last to first.
    VARIANT args[4];
    for (VARIANT& a : args) {
        VariantInit(&a);
        a.vt = VT_BSTR;
    }
    args[3].bstrVal = url;
    args[2].bstrVal = localName;
    args[1].bstrVal = none;
    args[0].bstrVal = none;
    DISPPARAMS params{args, nullptr, 4, 0};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO ei{};
    HRESULT invoked = S_OK;
    auto invoke = [&]() {
        LPOLESTR names[] = {const_cast<LPOLESTR>(u"DownloadFile")};
        DISPID id = 0;
        HRESULT hr = obj->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
        if (hr == S_OK) hr = obj->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, &ei, nullptr);
        return hr;
    };
    auto clearException = [&] {
        SysFreeString(ei.bstrSource);
        SysFreeString(ei.bstrDescription);
        SysFreeString(ei.bstrHelpFile);
        ei = EXCEPINFO{};
    };

    const Case loading[] = {
        {"LoadTypeLib", nullptr,
         [&](const char*& problem) {
             const HRESULT hr = LoadTypeLib(module.c_str(), &lib);
             if (hr != S_OK && lib) problem = "a library given out on failure";
             return PlatformResult(hr, problem);
         },
         [&](bool ok) {
             if (lib) {
                 EXPECT_TRUE(ok);
                 lib->Release();
                 lib = nullptr;
             }
             ASSERT_EQ(LoadTypeLib(module.c_str(), &lib), S_OK);
             EXPECT_GT(lib->GetTypeInfoCount(), 0u);
             lib->Release();
             lib = nullptr;
         }},
        {"MvRegistrarUpdate", [&] { EXPECT_EQ(registrar(FALSE), S_OK); },
         [&](const char*& problem) { return PlatformResult(registrar(TRUE), problem); },
         [&](bool ok) {
             // All of it or, after a failure, none of it.
             for (const char16_t* key : kClassKeys) EXPECT_EQ(Exists(key), ok) << Narrow(key);
             EXPECT_EQ(registrar(TRUE), S_OK);
             for (const char16_t* key : kClassKeys) EXPECT_TRUE(Exists(key)) << Narrow(key);
         }},
    };
    for (const Case& c : loading) Run(c);

    // The late-bound call finds the library through the registry.
    ASSERT_EQ(LoadTypeLib(module.c_str(), &lib), S_OK);
    ASSERT_EQ(RegisterTypeLib(lib, module.c_str(), nullptr), S_OK);
    lib->Release();
    const Case late{"Invoke DownloadFile",
                    [&] {
                        std::filesystem::remove(local);
                        SetErrorInfo(0, nullptr);
                    },
                    [&](const char*& problem) {
                        invoked = invoke();
                        if (invoked == S_OK) {
                            if (result.vt != VT_INT || result.intVal != 200) problem = "not 200";
                            return true;
                        }
                        if (invoked == DISP_E_EXCEPTION) {
                            if (ei.scode != E_OUTOFMEMORY && ei.scode != E_FAIL) problem = "an odd exception code";
                        } else if (invoked != E_OUTOFMEMORY) {
                            problem = "neither E_OUTOFMEMORY nor DISP_E_EXCEPTION";
                        }
                        return false;
                    },
                    [&](bool) {
                        if (invoked == DISP_E_EXCEPTION && ei.scode == E_FAIL) {
                            EXPECT_NE(SysStringLen(ei.bstrDescription), 0u) << "no error text";
                        }
                        clearException();
                        VariantClear(&result);
                        EXPECT_EQ(invoke(), S_OK);
                        EXPECT_EQ(result.vt, VT_INT);
                        EXPECT_EQ(result.intVal, 200);
                        VariantClear(&result);
                        clearException();
                        EXPECT_TRUE(ReadAll(local) == data);
                    }};
    Run(late);
}

// ---- the first calls of a process ----

// What the platform sets up on first use (the registry's database, the
// secret store, the error source) is made while allocations fail, in a
// fresh process for each k: a failed first use must not spoil later ones.
enum ColdResult { kColdFailedSoundly = 0, kColdDone = 1, kColdBroken = 2 };

const std::u16string message = u"an error text for a cold start";

// The secret's name and value are made before the countdown starts.
bool ColdSequence(Counted& name, Counted& value, const char*& problem)
{
    HKEY h = nullptr;
    const char16_t text[] = u"cold start value";
    bool ok = RegistryResult(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Torture Cold Start Key", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &h, nullptr),
                             problem);
    if (ok) {
        ok = RegistryResult(RegSetValueExW(h, kLongValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                           sizeof text),
                            problem);
        RegCloseKey(h);
    }
    const bool stored = StatusResult(Secret(name, &value, nullptr, problem), problem);
    // The component's own helper: it may pass running out of memory on
    // (its callers' frame turns that into E_OUTOFMEMORY).
    bool reported = true;
    try {
        if (ReportError(message) != E_FAIL) problem = "ReportError gave something other than E_FAIL";
    } catch (const std::bad_alloc&) {
        reported = false;
    }
    return ok && stored && reported;
}

TEST(ColdStart, FirstCallsOfAProcess)
{
    if (const char* k = std::getenv(kColdStart)) {
        const char* problem = nullptr;
        bool ok = false, threw = false;
        Counted name(u"L$torture-cold"), value(u"a cold start secret");
        torture::Arm(std::strtoul(k, nullptr, 10));
        try {
            ok = ColdSequence(name, value, problem);
        } catch (...) {
            threw = true;
        }
        const bool reached = torture::Disarm();
        auto broken = [](const char* why) {
            std::fprintf(stderr, "cold start: %s\n", why);
            std::_Exit(kColdBroken);
        };
        if (threw) broken("an exception came out");
        if (problem) broken(problem);
        if (!ok && !reached) broken("failed with no allocation failing");
        // Again without faults: all of it works.
        SetErrorInfo(0, nullptr);
        const char* again = nullptr;
        if (!ColdSequence(name, value, again) || again) broken(again ? again : "the calls fail afterwards");
        std::u16string text;
        if (!molvane_test::TakeErrorText(&text) || text != message) broken("no error text afterwards");
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Torture Cold Start Key", 0, KEY_READ, &h) != kOk ||
            GetString(h, kLongValue) != u"cold start value")
            broken("the value is not there afterwards");
        RegCloseKey(h);
        // exit, not _Exit: a sanitizer's leak check runs at exit.
        std::exit(reached ? kColdFailedSoundly : kColdDone);
    }
    const char* self = "/proc/self/exe";
    // Opening the files this program's root already has, then making them
    // in a root of their own for each k.
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "in a fresh root" : "in the program's root");
        std::size_t k = 1;
        for (;; ++k) {
            molvane_test::TempDir root("molvane-torture-cold");
            std::vector<std::string> env = {std::string(kColdStart) + "=" + std::to_string(k)};
            if (fresh) env.push_back("MOLVANE_PLATFORM_ROOT=" + root.path());
            for (char** e = environ; *e; ++e)
                if (!fresh || std::strncmp(*e, "MOLVANE_PLATFORM_ROOT=", 22) != 0) env.push_back(*e);
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            std::string filter = "--gtest_filter=ColdStart.*";
            char* argv[] = {const_cast<char*>(self), filter.data(), nullptr};
            posix_spawn_file_actions_t quiet;
            posix_spawn_file_actions_init(&quiet);
            posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            ASSERT_EQ(posix_spawn(&pid, self, &quiet, nullptr, argv, envp.data()), 0);
            posix_spawn_file_actions_destroy(&quiet);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status)) << "allocation " << k << ": the child died of signal " << WTERMSIG(status);
            ASSERT_NE(WEXITSTATUS(status), kColdBroken) << "allocation " << k << ": broken";
            if (WEXITSTATUS(status) == kColdDone) break;
            // Anything else: the sanitizer's report (a leak) on the child's stderr.
            ASSERT_EQ(WEXITSTATUS(status), kColdFailedSoundly) << "allocation " << k;
        }
        std::printf("first calls %s: failed allocations 1 to %zu, each in a new process\n",
                    fresh ? "in a fresh root" : "in the program's root", k - 1);
        EXPECT_GT(k, 1u);
    }
}

}  // namespace
