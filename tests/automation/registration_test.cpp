// Registering type libraries: the TypeLib and Interface keys written,
// version matching in LoadRegTypeLib, and unregistration of exactly one
// registration.
#include <gtest/gtest.h>
#include <molvane/molvane.h>
#include <platform/registry.h>
#include <platform/typelib.h>

#include <fstream>
#include <iterator>

#include <unistd.h>

#include "support.h"

using namespace automation_test;

namespace {

// Registers and unregisters descriptions of Molvane's type library and checks the effect on
// HKEY_CLASSES_ROOT. KeyExists and Value read the registry directly, while Register and
// LoadRegistered go through the type library functions, so the stored keys and the lookup are
// checked independently. The tests share one registry, and the first expects to find no
// registration, so each test has to remove what it registers.
[[maybe_unused]] auto* const g_root = ::testing::AddGlobalTestEnvironment(new FreshRoot);

const char16_t* const kLibKey = u"TypeLib\\{CF76075E-7374-4C40-8F49-8E0F3CE40393}";

// Any failure to open the key counts as absent, not only a missing key.
bool KeyExists(const char16_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// A null name reads the key's default value. The marker texts keep a missing key, a missing value
// and an empty value apart when a comparison fails.
std::u16string Value(const std::u16string& path, const char16_t* name = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return u"<no key>";
    char16_t buf[1024] = {};
    // The size offered is one character short of the zeroed buffer, so the text stays terminated
    // even if the stored value has no terminator. A longer value fails the query and reads as no
    // value.
    DWORD size = sizeof(buf) - sizeof(char16_t), type = 0;
    const LSTATUS st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return u"<no value>";
    return buf;
}

// A copy of Molvane's description with another version number.
std::u16string DescriptionOfVersion(const std::string& version)
{
    std::ifstream in(SourceDir() + "/res/Molvane.typelib.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Must match the description to the letter, spaces included; otherwise find returns npos and
    // replace throws.
    const std::string from = "\"version\": \"1.1\"";
    text.replace(text.find(from), from.size(), "\"version\": \"" + version + "\"");
    // The process id keeps test runs going on at the same time from overwriting each other's
    // files.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("molvane-" + version + "-" + std::to_string(::getpid()) + ".tlb")).string();
    // The temporary stream is destroyed at the end of this statement, so the file is written out
    // and closed before its path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return Wide(path);
}

HRESULT Register(const std::u16string& path)
{
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLib(path.c_str(), &lib);
    if (FAILED(hr)) return hr;
    hr = RegisterTypeLib(lib, path.c_str(), nullptr);
    lib->Release();
    return hr;
}

// lib starts as a non-null marker, so the check on failure proves that LoadRegTypeLib cleared it.
// The attributes are copied before they are released, and on failure attr is left untouched.
HRESULT LoadRegistered(WORD major, WORD minor, LCID lcid, TLIBATTR* attr)
{
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    const HRESULT hr = LoadRegTypeLib(LIBID_Molvane, major, minor, lcid, &lib);
    if (FAILED(hr)) {
        EXPECT_EQ(lib, nullptr);
        return hr;
    }
    TLIBATTR* a = nullptr;
    EXPECT_EQ(lib->GetLibAttr(&a), S_OK);
    *attr = *a;
    lib->ReleaseTLibAttr(a);
    lib->Release();
    return hr;
}

TEST(TypeLibRegistration, WritesTheLibraryAndItsInterfacesAndRemovesExactlyThem)
{
    const std::u16string path = MolvaneDescription();
    TLIBATTR attr{};
    EXPECT_EQ(LoadRegistered(1, 0, 0, &attr), TYPE_E_LIBNOTREGISTERED);

    ASSERT_EQ(Register(path), S_OK);
    const std::u16string version = std::u16string(kLibKey) + u"\\1.1";
    EXPECT_EQ(Value(version), u"Molvane 1.1 Type Library");
    EXPECT_EQ(Value(version + u"\\FLAGS"), u"0");
    EXPECT_EQ(Value(version + u"\\0\\win32"), path);
    EXPECT_FALSE(KeyExists((version + u"\\HELPDIR").c_str()));
    for (const char16_t* itf : {u"Interface\\{ACFE9F5A-F6E7-4B67-A806-59680CE43B96}",
                                u"Interface\\{18A6FE46-F20C-414D-8A1B-049A5449E1EC}"}) {
        EXPECT_EQ(Value(std::u16string(itf) + u"\\TypeLib"), u"{CF76075E-7374-4C40-8F49-8E0F3CE40393}");
        EXPECT_EQ(Value(std::u16string(itf) + u"\\TypeLib", u"Version"), u"1.1");
    }
    EXPECT_EQ(Value(u"Interface\\{ACFE9F5A-F6E7-4B67-A806-59680CE43B96}"), u"IConveyor");
    // The two interfaces are given different proxy classes, so registration has to choose by
    // interface and cannot write one fixed value.
    EXPECT_EQ(Value(u"Interface\\{ACFE9F5A-F6E7-4B67-A806-59680CE43B96}\\ProxyStubClsid32"),
              u"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Value(u"Interface\\{18A6FE46-F20C-414D-8A1B-049A5449E1EC}\\ProxyStubClsid32"),
              u"{00020420-0000-0000-C000-000000000046}");

    // Asks for 1.0 in language 0x409 although 1.1 is registered under language 0, so both the
    // minor version and the language have to fall back. The caller frees the returned path.
    BSTR found = nullptr;
    ASSERT_EQ(QueryPathOfRegTypeLib(LIBID_Molvane, 1, 0, 0x409, &found), S_OK);
    EXPECT_EQ(std::u16string(found), path);
    SysFreeString(found);

    // Another program's interface key and a second registration stay.
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Interface\\{00000000-1111-2222-3333-444444444444}\\TypeLib",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr), ERROR_SUCCESS);
    RegCloseKey(other);

    // Names the exact version, 1.1. As it is the only one, the library's whole key has to go with
    // it, while the shared TypeLib parent stays.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Molvane, 1, 1, 0, SYS_WIN32), S_OK);
    EXPECT_FALSE(KeyExists(kLibKey));
    EXPECT_FALSE(KeyExists(u"Interface\\{ACFE9F5A-F6E7-4B67-A806-59680CE43B96}"));
    EXPECT_FALSE(KeyExists(u"Interface\\{18A6FE46-F20C-414D-8A1B-049A5449E1EC}"));
    EXPECT_TRUE(KeyExists(u"Interface\\{00000000-1111-2222-3333-444444444444}"));
    EXPECT_TRUE(KeyExists(u"TypeLib"));
    EXPECT_EQ(LoadRegistered(1, 0, 0, &attr), TYPE_E_LIBNOTREGISTERED);
    // A second removal finds nothing and must report that instead of succeeding.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Molvane, 1, 1, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
}

TEST(TypeLibRegistration, ARequestIsMetBySameMajorAndTheHighestMinorNotBelowIt)
{
    const std::u16string v11 = MolvaneDescription();
    const std::u16string v13 = DescriptionOfVersion("1.3");
    const std::u16string v20 = DescriptionOfVersion("2.0");
    ASSERT_EQ(Register(v11), S_OK);
    ASSERT_EQ(Register(v13), S_OK);
    ASSERT_EQ(Register(v20), S_OK);
    const struct {
        WORD major, minor;
        LCID lcid;
        HRESULT hr;
        WORD gotMinor;
    } cases[] = {
        {1, 0, 0, S_OK, 3},     {1, 1, 0, S_OK, 3},     {1, 3, 0, S_OK, 3},
        {1, 4, 0, TYPE_E_LIBNOTREGISTERED, 0},          {0, 0, 0, TYPE_E_LIBNOTREGISTERED, 0},
        {2, 0, 0x0409, S_OK, 0}, {3, 0, 0, TYPE_E_LIBNOTREGISTERED, 0},
    };
    // With 1.1, 1.3 and 2.0 registered, a request for 1.0 or 1.1 gets 1.3, the highest minor. 1.4
    // fails because no 1.x reaches it, and 0.0 and 3.0 fail because another major never stands in.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        TLIBATTR attr{};
        ASSERT_EQ(LoadRegistered(c.major, c.minor, c.lcid, &attr), c.hr);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(attr.wMajorVerNum, c.major);
            EXPECT_EQ(attr.wMinorVerNum, c.gotMinor);
        }
    }
    // Removing 1.3 leaves 1.1 to answer.
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Molvane, 1, 3, 0, SYS_WIN32), S_OK);
    TLIBATTR attr{};
    ASSERT_EQ(LoadRegistered(1, 0, 0, &attr), S_OK);
    EXPECT_EQ(attr.wMinorVerNum, 1);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Molvane, 1, 1, 0, SYS_WIN32), S_OK);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Molvane, 2, 0, 0, SYS_WIN32), S_OK);
    // The library's key goes only with its last version, here 2.0.
    EXPECT_FALSE(KeyExists(kLibKey));

    // A registration whose file has gone cannot be loaded.
    ASSERT_EQ(Register(v13), S_OK);
    // Removed only after registering, since Register has to load the file. Copying character by
    // character gives the right path only while it is plain ASCII.
    std::filesystem::remove(std::string(v13.begin(), v13.end()));
    std::filesystem::remove(std::string(v20.begin(), v20.end()));
    // The registration is found but its file is not, which must be told apart from not being
    // registered. Unregistering then still works without the file.
    EXPECT_EQ(LoadRegistered(1, 0, 0, &attr), TYPE_E_CANTLOADLIBRARY);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Molvane, 1, 3, 0, SYS_WIN32), S_OK);
}

TEST(TypeLibRegistration, RefusesBadArguments)
{
    ITypeLib* lib = nullptr;
    ASSERT_EQ(LoadTypeLib(MolvaneDescription().c_str(), &lib), S_OK);
    // The library is loaded but never registered here, and every registration attempt is expected
    // to fail, so there is nothing to unregister at the end.
    EXPECT_EQ(RegisterTypeLib(nullptr, u"/x", nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisterTypeLib(lib, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(RegisterTypeLib(lib, u"", nullptr), E_INVALIDARG);
    EXPECT_EQ(LoadRegTypeLib(LIBID_Molvane, 1, 0, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(UnRegisterTypeLib(LIBID_Molvane, 1, 1, 0, static_cast<SYSKIND>(9)), E_INVALIDARG);
    lib->Release();
}

}  // namespace
