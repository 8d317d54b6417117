// The real module, Molvane.so, as a client sees it: registration and its
// exact registry entries, activation by ProgID, unregistration, and the
// rules for foreign entries, odd paths and a hive that cannot be written.
// This program links only the platform library.
#include <gtest/gtest.h>

#include <molvane/client.hpp>
#include <molvane/molvane.h>
#include <platform/module.h>
#include <platform/registry.h>
#include <platform/typelib.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "file_bytes.h"
#include "hosting_registry.h"
#include "loaded_module.h"
#include "http_servers.h"
#include "other_user.h"
#include "throwing_listener.h"

namespace {

using molvane_test::ChildProcess;
using molvane_test::DumpHive;
using molvane_test::HiveRoot;
using molvane_test::LoadedModule;
using molvane_test::Narrow;
using molvane_test::AsOtherUser;
using molvane_test::ReadValue;
using molvane_test::Wide;
using Lines = std::vector<std::string>;

const std::string kModule = std::string(MOLVANE_BINARY_DIR) + "/lib/Molvane.so";
constexpr const char* kClsid = "{B3B399E1-E117-4D31-845A-491EE6B27BCF}";
constexpr const char* kLibid = "{CF76075E-7374-4C40-8F49-8E0F3CE40393}";
constexpr const char* kRemoteClsid = "{6F4F02FF-E492-496C-9273-536590B2DF84}";
constexpr const char* kRemoteLibid = "{BB01C3E7-8C36-4A56-9AC4-CB5C9CCC234E}";
// Written by the type library's registration, which is checked through
// LoadRegTypeLib instead.
const std::vector<std::string> kTypeLibKeys{"TypeLib", "Interface"};

// Conveyor's entries, with the module at `path`.
Lines ConveyorRegistered(const std::string& path)
{
    const std::string c = kClsid;
    return {
        "AppID",
        "AppID\\" + c + " = 'Molvane'",
        "AppID\\" + c + " [DllSurrogate] = ''",
        "CLSID",
        "CLSID\\" + c + " = 'Molvane.Conveyor Class'",
        "CLSID\\" + c + " [AppID] = '" + c + "'",
        "CLSID\\" + c + "\\InprocServer32 = '" + path + "'",
        "CLSID\\" + c + "\\InprocServer32 [ThreadingModel] = 'Both'",
        "CLSID\\" + c + "\\ProgID = 'Molvane.Conveyor.1'",
        "CLSID\\" + c + "\\Programmable",
        "CLSID\\" + c + "\\TypeLib = '" + kLibid + "'",
        "CLSID\\" + c + "\\VersionIndependentProgID = 'Molvane.Conveyor'",
        "Molv.Conveyor = 'Molvane.Conveyor Class'",
        "Molv.Conveyor\\CLSID = '" + c + "'",
        "Molv.Conveyor\\CurVer = 'Molv.Conveyor.1'",
        "Molv.Conveyor.1 = 'Molvane.Conveyor Class'",
        "Molv.Conveyor.1\\CLSID = '" + c + "'",
        "Molvane.Conveyor = 'Molvane.Conveyor Class'",
        "Molvane.Conveyor\\CLSID = '" + c + "'",
        "Molvane.Conveyor\\CurVer = 'Molvane.Conveyor.1'",
        "Molvane.Conveyor.1 = 'Molvane.Conveyor Class'",
        "Molvane.Conveyor.1\\CLSID = '" + c + "'",
    };
}

// Remote's entries, written by the same registration.
Lines RemoteRegistered(const std::string& path)
{
    const std::string c = kRemoteClsid;
    return {
        "AppID\\" + c + " = 'Molvane Remote'",
        "AppID\\" + c + " [DllSurrogate] = ''",
        "CLSID\\" + c + " = 'Molvane.Remote Class'",
        "CLSID\\" + c + " [AppID] = '" + c + "'",
        "CLSID\\" + c + "\\InprocServer32 = '" + path + "'",
        "CLSID\\" + c + "\\InprocServer32 [ThreadingModel] = 'Both'",
        "CLSID\\" + c + "\\ProgID = 'Molvane.Remote.1'",
        "CLSID\\" + c + "\\Programmable",
        "CLSID\\" + c + "\\TypeLib = '" + kRemoteLibid + "'",
        "CLSID\\" + c + "\\VersionIndependentProgID = 'Molvane.Remote'",
        "Molvane.Remote = 'Molvane.Remote Class'",
        "Molvane.Remote\\CLSID = '" + c + "'",
        "Molvane.Remote\\CurVer = 'Molvane.Remote.1'",
        "Molvane.Remote.1 = 'Molvane.Remote Class'",
        "Molvane.Remote.1\\CLSID = '" + c + "'",
    };
}

// The entries the registration writes, in the order the hive lists them (a
// key's values before its subkeys, a key's subtree before its next
// sibling); the type libraries' own registrations are checked apart.
Lines Registered(const std::string& path)
{
    Lines all = ConveyorRegistered(path);
    for (auto& l : RemoteRegistered(path)) all.push_back(l);
    auto order = [](std::string s) {
        for (char& ch : s) ch = ch == ' ' ? '\x01' : ch == '\\' ? '\x02' : ch;
        return s;
    };
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
    return all;
}

// A machine's hive has CLSID and AppID before anything registers.
void SeedHive()
{
    for (const char16_t* k : {u"CLSID", u"AppID"}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, k, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
}

bool TypeLibRegistered(REFGUID libid = LIBID_Molvane, WORD minor = 1)
{
    ITypeLib* lib = nullptr;
    if (FAILED(LoadRegTypeLib(libid, 1, minor, 0, &lib))) return false;
    lib->Release();
    return true;
}

class ModuleTest : public ::testing::Test {
protected:
    HiveRoot root;
};

TEST(ModuleExports, ResourcesOfTheModule)
{
    LoadedModule m(kModule);
    ASSERT_NE(m.handle, nullptr);
    const void* data = nullptr;
    DWORD size = 0;
    ASSERT_TRUE(MvFindResource(m.handle, "REGISTRY", 101, &data, &size));
    const std::string script(static_cast<const char*>(data), size);
    EXPECT_EQ(script.rfind("HKCR\r\n{\r\n\tMolvane.Conveyor.1 = s 'Molvane.Conveyor Class'\r\n", 0), 0u);
    EXPECT_EQ(script.find("\n", 0) , script.find("\r\n") + 1) << "CR LF line ends";
    EXPECT_NE(script.find("\t\t\tInprocServer32 = s '%MODULE%'\r\n"), std::string::npos);
    // Remote's script and type library stand beside Conveyor's, which stay
    // as they were.
    ASSERT_TRUE(MvFindResource(m.handle, "REGISTRY", 102, &data, &size));
    const std::string remote(static_cast<const char*>(data), size);
    EXPECT_EQ(remote.rfind("HKCR\r\n{\r\n\tMolvane.Remote.1 = s 'Molvane.Remote Class'\r\n", 0), 0u);
    for (auto [type, id] : {std::pair{"TYPELIB", 1u}, {"TYPELIB", 2u}, {"VERSION", 1u}, {"STRING", 100u},
                            {"MANIFEST", 2u}})
        EXPECT_TRUE(MvFindResource(m.handle, type, id, &data, &size)) << type << " " << id;
    EXPECT_FALSE(MvFindResource(m.handle, "REGISTRY", 103, &data, &size));
    // The platform library has no resources of its own, though the module
    // depends on it.
    EXPECT_FALSE(MvFindResource(MvModuleFromAddress(reinterpret_cast<const void*>(&RegOpenKeyExW)), "REGISTRY",
                                101, &data, &size));
}

TEST_F(ModuleTest, RegisterCreateUnregister)
{
    SeedHive();
    LoadedModule m(kModule);
    ASSERT_NE(m.registerServer, nullptr);
    ASSERT_EQ(m.registerServer(), S_OK);
    EXPECT_EQ(DumpHive(kTypeLibKeys), Registered(kModule));
    EXPECT_TRUE(TypeLibRegistered()) << "registered as version 1.1";
    EXPECT_TRUE(TypeLibRegistered(LIBID_MolvaneRemote, 0)) << "Remote's, as version 1.0";

    // Creation through either namespace and either form.
    for (const char16_t* progId : {u"Molvane.Conveyor", u"Molvane.Conveyor.1", u"Molv.Conveyor", u"Molv.Conveyor.1"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << Narrow(progId);
        EXPECT_EQ(clsid, CLSID_Conveyor);
        IConveyor* conveyor = nullptr;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IConveyor, reinterpret_cast<void**>(&conveyor)),
                  S_OK);
        // A failed call's error object names the registered ProgID.
        int status = 0;
        EXPECT_EQ(conveyor->DownloadFile(nullptr, nullptr, nullptr, nullptr, &status), E_FAIL);
        IErrorInfo* info = nullptr;
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
        BSTR source = nullptr;
        ASSERT_EQ(info->GetSource(&source), S_OK);
        EXPECT_EQ(Narrow(source ? source : u""), "Molvane.Conveyor.1");
        SysFreeString(source);
        info->Release();

        // Late-bound: names without regard to case, results as the call's value.
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(u"downloadFILE");
        EXPECT_EQ(conveyor->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
        EXPECT_EQ(id, 0x60020001);
        conveyor->Release();
    }
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Conveyor, &progId), S_OK);
    EXPECT_EQ(Narrow(progId), "Molvane.Conveyor.1");
    CoTaskMemFree(progId);

    ASSERT_EQ(m.unregisterServer(), S_OK);
    EXPECT_EQ(DumpHive(kTypeLibKeys), (Lines{"AppID", "CLSID"}));
    EXPECT_FALSE(TypeLibRegistered());
    EXPECT_FALSE(TypeLibRegistered(LIBID_MolvaneRemote, 0));
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Molvane.Conveyor", &clsid), CO_E_CLASSSTRING);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Conveyor, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);

    // Entries already gone are skipped; the result is the type library's.
    EXPECT_TRUE(FAILED(m.unregisterServer()));
    EXPECT_EQ(DumpHive(kTypeLibKeys), (Lines{"AppID", "CLSID"}));
    CoFreeUnusedLibraries();
}

// Calls a member by name, arguments in declared order; the result in *out.
HRESULT CallByName(IDispatch* d, const char16_t* member, std::vector<std::u16string> args, VARIANT* out,
                   EXCEPINFO* excep)
{
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(member);
    HRESULT hr = d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id);
    if (FAILED(hr)) return hr;
    std::vector<VARIANT> v(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        VARIANT& a = v[args.size() - 1 - i];  // reverse order
        VariantInit(&a);
        a.vt = VT_BSTR;
        a.bstrVal = SysAllocString(args[i].c_str());
    }
    DISPPARAMS params{v.data(), nullptr, static_cast<UINT>(v.size()), 0};
    hr = d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, out, excep, nullptr);
    for (auto& a : v) VariantClear(&a);
    return hr;
}

// The client of the module as scripts use it: created by ProgID, called by
// name, optional arguments left out.
TEST_F(ModuleTest, LateBoundClientDrivesOperations)
{
    LoadedModule m(kModule);
    ASSERT_EQ(m.registerServer(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"Molv.Conveyor", &clsid), S_OK);
    IDispatch* d = nullptr;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);

    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(CallByName(d, u"StorePassword", {u"ftp://files.example/x", u"ann", u"s3cret"}, &result, nullptr), S_OK);
    ASSERT_EQ(CallByName(d, u"retrievepassword", {u"http://files.example/", u"ann"}, &result, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(Narrow(result.bstrVal), "s3cret");
    VariantClear(&result);

    // A failure reaches the caller with its message and source.
    EXCEPINFO excep{};
    const std::string local = root.dir() + "/out.bin";
    EXPECT_EQ(CallByName(d, u"DownloadFile", {u"", Wide(local)}, &result, &excep), DISP_E_EXCEPTION);
    EXPECT_EQ(Narrow(excep.bstrDescription ? excep.bstrDescription : u""),
              "The url and localPathname parameters must both be specified.");
    EXPECT_EQ(Narrow(excep.bstrSource ? excep.bstrSource : u""), "Molvane.Conveyor.1");
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
    d->Release();
    EXPECT_EQ(m.unregisterServer(), S_OK);
}

// A listener's exception stops at the component, whatever C++ runtime the
// listener was built with: the call goes on and returns its status.
TEST_F(ModuleTest, ListenerThatThrowsLeavesTheCallItsResult)
{
    molvane_test::UnsetProxies();
    molvane_test::ScriptedHttp server;
    ASSERT_TRUE(server.Start());
    LoadedModule m(kModule);
    ASSERT_EQ(m.registerServer(), S_OK);
    IConveyor* conveyor = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Conveyor, nullptr, CLSCTX_ALL, IID_IConveyor, reinterpret_cast<void**>(&conveyor)),
              S_OK);
    int calls = 0;
    const auto listener = MakeThrowingListener(&calls);
    molvane::Connection events;
    ASSERT_EQ(events.Connect(conveyor, DIID__IConveyorEvents, listener.get()), S_OK);

    const std::u16string url = Wide("http://127.0.0.1:" + std::to_string(server.port()) + "/body/15000");
    const std::u16string local = Wide(root.dir() + "/out.bin");
    BSTR u = SysAllocString(url.c_str()), l = SysAllocString(local.c_str());
    int status = 0;
    EXPECT_EQ(conveyor->DownloadFile(u, l, nullptr, nullptr, &status), S_OK);
    EXPECT_EQ(status, 200);
    // 1, 2, 3, a 3 after the tenth of 15 blocks, 4: each reached the listener.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(std::filesystem::file_size(Narrow(local)), 15000u);
    SysFreeString(u);
    SysFreeString(l);
    events.Disconnect();
    conveyor->Release();
    EXPECT_EQ(m.unregisterServer(), S_OK);
}

// Reads and frees the failure a late-bound call left: "source: description".
std::string Failure(EXCEPINFO& excep)
{
    std::string text = Narrow(excep.bstrSource ? excep.bstrSource : u"") + ": " +
                       Narrow(excep.bstrDescription ? excep.bstrDescription : u"");
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
    excep = {};
    return text;
}

// Remote, the module's second class: its own ProgID, members only it has,
// and failures that name it.
TEST_F(ModuleTest, RemoteIsCreatedByItsProgIdAndCalledLateBound)
{
    LoadedModule m(kModule);
    ASSERT_EQ(m.registerServer(), S_OK);
    for (const char16_t* progId : {u"Molvane.Remote", u"Molvane.Remote.1"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << Narrow(progId);
        EXPECT_EQ(clsid, CLSID_Remote);
    }
    LPOLESTR progId = nullptr;
    ASSERT_EQ(ProgIDFromCLSID(CLSID_Remote, &progId), S_OK);
    EXPECT_EQ(Narrow(progId), "Molvane.Remote.1");
    CoTaskMemFree(progId);

    IDispatch* conveyor = nullptr;
    IDispatch* remote = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Conveyor, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&conveyor)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_Remote, nullptr, CLSCTX_ALL, IID_IDispatch, reinterpret_cast<void**>(&remote)),
              S_OK);
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    EXPECT_EQ(CallByName(conveyor, u"DeletePassword", {u"http://files.example/", u"ann"}, &result, nullptr),
              DISP_E_UNKNOWNNAME)
        << "Conveyor's interface is as it was";

    EXPECT_EQ(CallByName(conveyor, u"StorePassword", {u"ftp://files.example/x", u"ann", u"s3cret"}, &result, nullptr),
              S_OK);
    EXPECT_EQ(CallByName(remote, u"deletepassword", {u"http://files.example/", u"ann"}, &result, nullptr), S_OK);
    EXPECT_EQ(CallByName(conveyor, u"RetrievePassword", {u"http://files.example/", u"ann"}, &result, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(Failure(excep), "Molvane.Conveyor.1: No password stored for hostname 'files.example', user 'ann'.");

    EXPECT_EQ(CallByName(remote, u"DeletePassword", {u"http://files.example/", u"ann"}, &result, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(Failure(excep), "Molvane.Remote.1: No password stored for hostname 'files.example', user 'ann'.");
    EXPECT_EQ(CallByName(remote, u"DeletePassword", {u"http://files.example/", u""}, &result, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(Failure(excep), "Molvane.Remote.1: The url and userName parameters must be specified.");

    // Its error objects name IRemote, which says it supports them.
    IRemote* early = nullptr;
    ASSERT_EQ(remote->QueryInterface(IID_IRemote, reinterpret_cast<void**>(&early)), S_OK);
    EXPECT_EQ(early->DeletePassword(nullptr, nullptr), E_FAIL);
    early->Release();
    IErrorInfo* info = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
    GUID iid{};
    EXPECT_EQ(info->GetGUID(&iid), S_OK);
    EXPECT_EQ(iid, IID_IRemote);
    info->Release();
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(remote->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IRemote), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IConveyor), S_FALSE);
    support->Release();
    remote->Release();
    conveyor->Release();
    EXPECT_EQ(m.unregisterServer(), S_OK);
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Molvane.Remote", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ModuleTest, ForeignSubkeyKeepsClassKeyUntilNextRegistration)
{
    LoadedModule m(kModule);
    ASSERT_EQ(m.registerServer(), S_OK);
    EXPECT_EQ(DumpHive(kTypeLibKeys), Registered(kModule)) << "CLSID and AppID are created when missing";
    const std::u16string classKey = Wide(std::string("CLSID\\") + kClsid);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (classKey + u"\\Foreign").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);

    ASSERT_EQ(m.unregisterServer(), S_OK);
    EXPECT_EQ(DumpHive(kTypeLibKeys), (Lines{"AppID", "CLSID", "CLSID\\" + std::string(kClsid) + " = 'Molvane.Conveyor Class'",
                                          "CLSID\\" + std::string(kClsid) + "\\Foreign"}));
    ASSERT_EQ(m.registerServer(), S_OK);
    EXPECT_EQ(DumpHive(kTypeLibKeys), Registered(kModule)) << "the stale subkey went with the class key";
}

// A copy of the module in a folder of its own, made for it.
std::string CopyOfModule(const std::string& dir)
{
    EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string copy = dir + "/Molvane.so";
    std::filesystem::copy_file(kModule, copy);
    return copy;
}

TEST_F(ModuleTest, PathWithSingleQuote)
{
    const std::string copy = CopyOfModule(root.dir() + "/it's here");
    {
        LoadedModule m(copy);
        ASSERT_NE(m.registerServer, nullptr);
        ASSERT_EQ(m.registerServer(), S_OK);
        EXPECT_EQ(ReadValue(Wide(std::string("CLSID\\") + kClsid + "\\InprocServer32")), Wide(copy));
        IUnknown* obj = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_Conveyor, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&obj)),
                  S_OK);
        obj->Release();
        EXPECT_EQ(m.unregisterServer(), S_OK);
    }
    CoFreeUnusedLibraries();
}

// The module a child run as another user loads: the copy it can reach.
std::string ChildModule()
{
    const char* copy = std::getenv("MOLVANE_HOSTING_MODULE");
    return copy ? copy : kModule;
}

// Child mode of the test below: registers as a user who may only read.
TEST(ModuleChild, RegisterWithoutWriteAccess)
{
    if (!std::getenv("MOLVANE_HOSTING_CHILD")) GTEST_SKIP() << "run by ReadOnlyHiveLeavesNothing";
    LoadedModule m(ChildModule());
    ASSERT_NE(m.registerServer, nullptr);
    EXPECT_EQ(m.registerServer(), E_ACCESSDENIED);
}

TEST_F(ModuleTest, ReadOnlyHiveLeavesNothing)
{
    SeedHive();
    const Lines before = DumpHive();
    if (::geteuid() == 0) {
        // Root writes through any file mode: register as nobody instead, in
        // a child, against the hive that root owns, and in a root that
        // nobody may create.
        AsOtherUser nobody;
        if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
        const std::string self = nobody.CopySelf();
        const std::string module = nobody.Copy(kModule);
        ASSERT_FALSE(self.empty() || module.empty()) << "copying the child into " << nobody.dir();
        for (const std::string& where : {root.dir(), root.dir() + "/not/yet"}) {
            EXPECT_EQ(AsOtherUser::Run(nobody.Command({"MOLVANE_HOSTING_CHILD=1", "MOLVANE_PLATFORM_ROOT=" + where,
                                                    "MOLVANE_HOSTING_MODULE=" + module, self,
                                                    "--gtest_filter=ModuleChild.RegisterWithoutWriteAccess"})),
                      0)
                << "the child's expectations failed in " << where;
        }
        EXPECT_FALSE(std::filesystem::exists(root.dir() + "/not"));
    } else {
        ASSERT_EQ(::chmod(root.db().c_str(), 0444), 0);
        ASSERT_EQ(::chmod(root.dir().c_str(), 0555), 0);
        LoadedModule m(kModule);
        EXPECT_EQ(m.registerServer(), E_ACCESSDENIED);
        ::chmod(root.dir().c_str(), 0755);
    }
    EXPECT_EQ(DumpHive(), before);
}

TEST_F(ModuleTest, UnregistrationRemovesTheClassAfterTheTypeLibraryWent)
{
    SeedHive();
    LoadedModule m(kModule);
    ASSERT_EQ(m.registerServer(), S_OK);
    ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, Wide(std::string("TypeLib\\") + kLibid).c_str()), ERROR_SUCCESS);
    EXPECT_EQ(m.unregisterServer(), TYPE_E_REGISTRYACCESS) << "the type library's failure is the result";
    EXPECT_EQ(DumpHive(kTypeLibKeys), (Lines{"AppID", "CLSID"})) << "the script's entries are gone all the same";
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Conveyor, nullptr, CLSCTX_ALL, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
}

// A class of some other module, with an AppID of its own.
constexpr const char* kForeignClass = "{5EED0002-0002-4000-8000-000000000002}";

HRESULT RegisterForeignClass(const std::string& module)
{
    const std::string c = kForeignClass;
    const std::string script = "HKCR { Foreign.Class { CLSID = s '" + c + "' } NoRemove CLSID { " + c +
                               " { InprocServer32 = s '" + module + "' val AppID = s '" + c +
                               "' } } NoRemove AppID { " + c + " = s 'Foreign' } }";
    return MvRegistrarUpdate(script.data(), script.size(), nullptr, 0, TRUE);
}

TEST_F(ModuleTest, RegistrationOfAModuleThatIsGoneIsRemovedByItsPath)
{
    SeedHive();
    // Another module's class stays; its file is there but is no module.
    const std::string foreign = root.dir() + "/foreign.so";
    molvane_test::WriteAll(foreign, "not a module");
    ASSERT_EQ(RegisterForeignClass(foreign), S_OK);
    const Lines others = DumpHive();
    CLSID foreignClsid{};
    ASSERT_EQ(CLSIDFromString(Wide(kForeignClass).c_str(), &foreignClsid), S_OK);
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(foreignClsid, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_ERRORINDLL)
        << "a file that does not load is not a missing one";

    const std::string copy = CopyOfModule(root.dir() + "/gone");
    {
        LoadedModule m(copy);
        ASSERT_NE(m.registerServer, nullptr);
        ASSERT_EQ(m.registerServer(), S_OK);
    }
    ASSERT_TRUE(TypeLibRegistered());
    ASSERT_EQ(::unlink(copy.c_str()), 0);
    EXPECT_EQ(CoCreateInstance(CLSID_Conveyor, nullptr, CLSCTX_ALL, IID_IUnknown, &p), CO_E_DLLNOTFOUND);

    EXPECT_EQ(MvRegistryRemoveServer(Wide(copy).c_str()), S_OK);
    EXPECT_EQ(DumpHive(kTypeLibKeys), others) << "the classes, ProgIDs and AppID registered for the path went";
    EXPECT_FALSE(TypeLibRegistered());
    EXPECT_EQ(DumpHive(), (Lines{"AppID", "AppID\\" + std::string(kForeignClass) + " = 'Foreign'", "CLSID",
                                 "CLSID\\" + std::string(kForeignClass),
                                 "CLSID\\" + std::string(kForeignClass) + " [AppID] = '" + kForeignClass + "'",
                                 "CLSID\\" + std::string(kForeignClass) + "\\InprocServer32 = '" + foreign + "'",
                                 "Foreign.Class", "Foreign.Class\\CLSID = '" + std::string(kForeignClass) + "'",
                                 "Interface", "TypeLib"}))
        << "and the type library's entries with them";
    EXPECT_EQ(MvRegistryRemoveServer(Wide(copy).c_str()), REGDB_E_CLASSNOTREG) << "nothing is left for it";
    EXPECT_EQ(MvRegistryRemoveServer(u"relative/Molvane.so"), E_INVALIDARG);
}

// A reader that holds every lock it can get on the hive's files, as any
// user may: a read transaction of its own, and shared locks of both kinds
// on each file of the root it can open. Says "ready", then holds on until
// its parent goes.
constexpr const char* kHostileReader = R"(
import fcntl, os, sqlite3, sys, time
root = sys.argv[1]
held = []
for name in sorted(os.listdir(root)):
    try:
        fd = os.open(os.path.join(root, name), os.O_RDONLY)
    except OSError:
        continue
    held.append(fd)
    for lock in (fcntl.lockf, fcntl.flock):
        try:
            lock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        except OSError:
            pass
db = sqlite3.connect("file:" + root + "/registry.db?mode=ro", uri=True, isolation_level=None)
db.execute("BEGIN")
db.execute("SELECT count(*) FROM keys").fetchall()
print("ready", flush=True)
parent = os.getppid()
while os.getppid() == parent:
    time.sleep(0.1)
)";

// Child mode of the test below: looks the class up as a third user.
TEST(ModuleChild, LookUpWhileAnotherUserHoldsTheHive)
{
    if (!std::getenv("MOLVANE_HOSTING_LOOKUP")) GTEST_SKIP() << "run by AnotherUsersReaderBlocksNothing";
    const auto start = std::chrono::steady_clock::now();
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"Molvane.Conveyor", &clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_Conveyor);
    EXPECT_TRUE(ReadValue(Wide(std::string("CLSID\\") + kClsid + "\\InprocServer32")).has_value());
    // Waiting on a lock would take seconds: the writers' wait is 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the lookup stalled";
}

TEST_F(ModuleTest, AnotherUsersReaderBlocksNeitherRegistrationNorLookups)
{
    AsOtherUser third(65533);
    if (!third.why().empty()) GTEST_SKIP() << third.why();
    const std::string self = third.CopySelf();
    ASSERT_FALSE(self.empty()) << "copying the child into " << third.dir();
    LoadedModule m(kModule);
    ASSERT_EQ(m.registerServer(), S_OK);
    ChildProcess reader;
    ASSERT_TRUE(reader.Start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "/usr/bin/python3", "-c", kHostileReader, root.dir()}));
    ASSERT_EQ(reader.line(), "ready");

    // Registration again (a whole new state), while a third user looks up.
    HRESULT registered = E_FAIL;
    std::thread writer([&] { registered = m.registerServer(); });
    const int lookup = AsOtherUser::Run(third.Command({"MOLVANE_HOSTING_LOOKUP=1", "MOLVANE_PLATFORM_ROOT=" + root.dir(),
                                                       self, "--gtest_filter=ModuleChild.LookUpWhileAnotherUserHoldsTheHive"}));
    writer.join();
    EXPECT_EQ(registered, S_OK);
    EXPECT_EQ(lookup, 0) << "the lookup failed or stalled";
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Written", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(m.unregisterServer(), S_OK);
    EXPECT_FALSE(reader.Exited()) << "the reader held on throughout";
}

// The class object as the registry of the current root leads to it.
HRESULT ActivationResult()
{
    IClassFactory* f = nullptr;
    const HRESULT hr =
        CoGetClassObject(CLSID_Conveyor, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&f));
    if (f) f->Release();
    return hr;
}

// Makes the registered class name `module` as its server.
void NameServer(const std::string& module)
{
    HKEY server = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, Wide(std::string("CLSID\\") + kClsid + "\\InprocServer32").c_str(), 0,
                            KEY_ALL_ACCESS, &server),
              ERROR_SUCCESS);
    const std::u16string path = Wide(module);
    ASSERT_EQ(RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(server);
}

// Child mode of the test below: activates the class as another user.
TEST(ModuleChild, ActivateAsAnotherUser)
{
    const char* expect = std::getenv("MOLVANE_HOSTING_ACTIVATE");
    if (!expect) GTEST_SKIP() << "run by ModuleNamedByARegistryOthersControlIsNotLoaded";
    EXPECT_EQ(ActivationResult(), std::string(expect) == "loads" ? S_OK : E_ACCESSDENIED);
}

// Whoever may change a registry could name their own code in it: activation
// follows a registry to a module only where the state root and the file are
// the caller's or root's, nobody else may change them, and no symbolic link
// leads to the file. The names in it are still read.
TEST_F(ModuleTest, ModuleNamedByARegistryOthersControlIsNotLoaded)
{
    {
        LoadedModule m(kModule);
        ASSERT_EQ(m.registerServer(), S_OK);
    }
    const std::string registered = root.db();
    const bool asRoot = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool loads;
        bool needsRoot;
        std::function<int(const std::string& dir, const std::string& db)> change;
    };
    const Case cases[] = {
        {"the caller's own", true, false, [](auto&, auto&) { return 0; }},
        {"a registry others may change", false, false, [](auto&, auto& db) { return ::chmod(db.c_str(), 0646); }},
        {"a registry its group may change", false, false, [](auto&, auto& db) { return ::chmod(db.c_str(), 0664); }},
        {"a state root others may change", false, false, [](auto& dir, auto&) { return ::chmod(dir.c_str(), 0777); }},
        {"a registry reached through a symbolic link", false, false,
         [](auto&, auto& db) {
             return std::rename(db.c_str(), (db + ".real").c_str()) || ::symlink("registry.db.real", db.c_str());
         }},
        {"a registry of another user", false, true, [](auto&, auto& db) { return ::chown(db.c_str(), 65534, 65534); }},
        {"a state root of another user", false, true,
         [](auto& dir, auto&) { return ::chown(dir.c_str(), 65534, 65534); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !asRoot) continue;
        molvane_test::TempDir where("molvane-trust", 0755);
        const std::string db = where.path() + "/registry.db";
        std::filesystem::copy_file(registered, db);
        ASSERT_EQ(c.change(where.path(), db), 0);
        ::setenv("MOLVANE_PLATFORM_ROOT", where.path().c_str(), 1);
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromProgID(u"Molvane.Conveyor", &clsid), S_OK);
        EXPECT_EQ(ActivationResult(), c.loads ? S_OK : E_ACCESSDENIED);
        // The type library is read from the module, which loading it runs.
        ITypeLib* lib = nullptr;
        EXPECT_EQ(LoadRegTypeLib(LIBID_Molvane, 1, 1, 0, &lib), c.loads ? S_OK : E_ACCESSDENIED);
        if (lib) lib->Release();
    }
    ::setenv("MOLVANE_PLATFORM_ROOT", root.dir().c_str(), 1);

    // Another user activates through root's registry, and not through that
    // of a third user.
    AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const std::string self = nobody.CopySelf();
    const std::string module = nobody.Copy(kModule);
    ASSERT_FALSE(self.empty() || module.empty()) << "copying the child into " << nobody.dir();
    ASSERT_NO_FATAL_FAILURE(NameServer(module));
    for (const bool third : {false, true}) {
        SCOPED_TRACE(third ? "a third user's registry" : "root's registry");
        if (third) {
            ASSERT_EQ(::chown(root.db().c_str(), 65533, 65533), 0);
        }
        EXPECT_EQ(AsOtherUser::Run(nobody.Command({std::string("MOLVANE_HOSTING_ACTIVATE=") + (third ? "refused" : "loads"),
                                                   "MOLVANE_PLATFORM_ROOT=" + root.dir(), self,
                                                   "--gtest_filter=ModuleChild.ActivateAsAnotherUser"})),
                  0);
    }
}

// A registry of root's that names a module another user may swap (theirs,
// writable by others, or in a folder others may write) would run their code
// as root: it is not loaded. A folder that is sticky, as /tmp is, lets others
// replace nothing of root's.
TEST_F(ModuleTest, ModuleAnotherUserMaySwapIsNotLoaded)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    {
        LoadedModule m(kModule);
        ASSERT_EQ(m.registerServer(), S_OK);
    }
    struct Case {
        const char* what;
        mode_t folder;
        mode_t file;
        bool nobodysFile;
        bool loads;
    } cases[] = {
        {"in a folder others may write", 0777, 0755, false, false},
        {"in a folder its group may write", 0775, 0755, false, false},
        {"writable by others", 0755, 0757, false, false},
        {"another user's", 0755, 0755, true, false},
        {"root's, in a sticky folder", 01777, 0755, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        molvane_test::TempDir where("molvane-module-trust", 0755);
        const std::string folder = where.path() + "/lib";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string module = folder + "/Molvane.so";
        std::filesystem::copy_file(kModule, module);
        ASSERT_EQ(::chmod(module.c_str(), c.file), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        if (c.nobodysFile) {
            ASSERT_EQ(::chown(module.c_str(), 65534, 65534), 0);
        }
        // Reached through a link in a folder of root's, as well.
        const std::string link = where.path() + "/link.so";
        ASSERT_EQ(::symlink(module.c_str(), link.c_str()), 0);
        for (const std::string& named : {module, link}) {
            ASSERT_NO_FATAL_FAILURE(NameServer(named));
            EXPECT_EQ(ActivationResult(), c.loads ? S_OK : E_ACCESSDENIED) << named;
        }
    }
}

TEST_F(ModuleTest, FailedWriteMidwayRemovesWhatWasWritten)
{
    SeedHive();
    // The hive refuses keys below AppID, as it would for lack of rights to
    // them; the ProgIDs and the class key are written by then.
    ASSERT_EQ(std::system(("/usr/bin/python3 -c \"import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
                           "c.execute(\\\"CREATE TRIGGER deny BEFORE INSERT ON keys WHEN NEW.parent = "
                           "(SELECT id FROM keys WHERE parent = 1 AND name = 'AppID') "
                           "BEGIN SELECT RAISE(ABORT, 'denied'); END\\\"); c.commit()\" '" + root.db() + "'")
                              .c_str()),
              0);
    LoadedModule m(kModule);
    EXPECT_TRUE(FAILED(m.registerServer()));
    EXPECT_EQ(DumpHive(), (Lines{"AppID", "CLSID"}));
    EXPECT_FALSE(TypeLibRegistered()) << "the type library step does not run";
}

}  // namespace

// A program that runs with more rights than its caller gave it (here
// set-user-ID root, run by another user) takes none of the platform's
// settings from that caller's environment: trust anchors, proxies, a state
// root or a trace file of theirs would hand them its transfers. A receive
// timeout that is no number, which InternetOpenW refuses from anyone
// else's environment, shows it.
TEST(SecureExecution, ACallersEnvironmentSetsNothingInASetUserIdProgram)
{
    molvane_test::AsOtherUser nobody;
    if (!nobody.why().empty()) GTEST_SKIP() << nobody.why();
    const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string probe = nobody.Copy(bin / "hosting_secure_env_probe");
    const std::string lib = nobody.Copy(bin.parent_path() / "lib" / "libmolvane-platform.so.1");
    ASSERT_FALSE(probe.empty() || lib.empty());
    const auto run = [&] {
        return molvane_test::AsOtherUser::Run(
            nobody.Command({"MOLVANE_INTERNET_RECEIVE_TIMEOUT_MS=soon", probe, lib}));
    };
    EXPECT_EQ(run(), 1) << "an ordinary caller's setting is refused";
    ASSERT_EQ(::chmod(probe.c_str(), 04755), 0);
    const int secure = run();
    if (secure == 1) GTEST_SKIP() << "the scratch folder's file system ignores set-user-ID";
    EXPECT_EQ(secure, 10) << "the session opens, the caller's setting unread";
}
