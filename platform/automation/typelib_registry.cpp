// Registration of type libraries under HKEY_CLASSES_ROOT:
//   TypeLib\{LIBID}\<major>.<minor>        default: the library's documentation string
//       FLAGS                              the library flags, as a decimal number
//       HELPDIR                            when a help folder is given
//       <lcid>\<win16|win32|mac|win64>     the library's path
//   Interface\{IID}                        for its dispatch interfaces (marshalling data)
//       ProxyStubClsid, ProxyStubClsid32, TypeLib (val Version)
// Versions and locales are written in hexadecimal, as clients expect.
#include <cstdio>
#include <string>
#include <vector>

#include "automation/typelib_model.h"
#include "com/hive.h"
#include "com/registry_keys.h"
#include "core/utf.h"
#include "platform/registry.h"
#include "platform/typelib.h"

namespace {

using molvane::com::OwnedKey;

// The standard marshallers for dispatch-only and for dual interfaces.
constexpr const char16_t* kDispatchMarshaller = u"{00020420-0000-0000-C000-000000000046}";
// Chosen in WriteRegistration for interfaces whose dual field is set; the others get the dispatch
// marshaller.
constexpr const char16_t* kDualMarshaller = u"{00020424-0000-0000-C000-000000000046}";

// The braced text of a GUID has 38 characters, so it fits in the buffer with its terminator.
std::u16string GuidText(REFGUID g)
{
    OLECHAR buf[40];
    StringFromGUID2(g, buf, 40);
    return buf;
}

// Gives lower-case digits without prefix or padding, so 0x0409 becomes "409" and 10 becomes "a".
// Key names for versions and locales are built from this; FindRegisteredPath opens locale keys by
// the same spelling. The digits are ASCII, so widening them one by one is exact.
std::u16string Hex(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%x", v);
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// Used for FLAGS and for the Version value of an Interface key, where version 1.10 reads "1.10";
// the version's key name is "1.a" instead.
std::u16string Decimal(unsigned v)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%u", v);
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

// Returns null for a value outside the four kinds. Callers test for that before they build a key
// path, because the result is appended to a string.
const char16_t* SysKindName(SYSKIND k)
{
    switch (k) {
    case SYS_WIN16: return u"win16";
    case SYS_WIN32: return u"win32";
    case SYS_MAC: return u"mac";
    case SYS_WIN64: return u"win64";
    }
    return nullptr;
}

// Writes the key's default value when name is null. The registry counts bytes and the terminator
// belongs to the data, so "ab" is stored as (2 + 1) * 2 = 6 bytes.
LSTATUS SetString(HKEY key, const char16_t* name, const std::u16string& value)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Reads a string value; false when it is missing or not a string.
bool GetString(HKEY key, const char16_t* name, std::u16string* out)
{
    DWORD type = 0, size = 0;
    // The first query fetches only type and size, so the type and the size limit are checked
    // before anything is allocated.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size > MV_REG_MAX_VALUE_DATA) return false;
    // The extra zeroed element leaves room for a terminator, since stored string data need not end
    // in one. An odd size fits as well: 5 bytes give 5 / 2 + 1 = 3 elements, which is 6 bytes.
    std::vector<char16_t> buf(size / sizeof(char16_t) + 1, 0);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    // size now holds what the second query delivered, which may be less than the first reported.
    // The text handed out ends at the first null character.
    buf[size / sizeof(char16_t)] = 0;
    *out = buf.data();
    return true;
}

// Collects all names before returning, so a caller may delete keys while it walks the list.
// Deleting during the enumeration itself would shift the indexes and skip entries.
std::vector<std::u16string> SubKeys(HKEY key)
{
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
        char16_t name[MV_REG_MAX_KEY_NAME + 1];
        // The length goes in as the buffer's capacity with terminator and comes back as the name's
        // length without it, so it is set anew in each round.
        DWORD len = MV_REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, len);
    }
    return names;
}

// Asks for index 0 only, which is enough to tell an empty key from one with children.
bool HasSubKeys(HKEY key)
{
    char16_t name[MV_REG_MAX_KEY_NAME + 1];
    DWORD len = MV_REG_MAX_KEY_NAME + 1;
    return RegEnumKeyExW(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Parses a hexadecimal number of up to 8 digits that fills the whole text.
bool ParseHex(const std::u16string& s, unsigned* out)
{
    // Eight hexadecimal digits are 32 bits, so v cannot overflow. *out is written only on success.
    if (s.empty() || s.size() > 8) return false;
    unsigned v = 0;
    for (char16_t c : s) {
        unsigned d;
        if (c >= u'0' && c <= u'9') d = c - u'0';
        else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
        else return false;
        v = v * 16 + d;
    }
    *out = v;
    return true;
}

// The registered path of the library: the version with the same major
// number and the highest minor number not below the one asked, then the
// locale asked, its primary language or the neutral locale.
HRESULT FindRegisteredPath(REFGUID guid, WORD major, WORD minor, LCID lcid, std::u16string* path)
{
    const std::u16string libKey = u"TypeLib\\" + GuidText(guid);
    OwnedKey lib;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_READ, lib.out()) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    // -1 means that no version matched yet, so minor number 0 can still win.
    int best = -1;
    std::u16string bestName;
    for (const std::u16string& name : SubKeys(lib.get())) {
        const auto dot = name.find(u'.');
        unsigned maj, min;
        // Subkeys that are not of the form "<hex>.<hex>" are passed over rather than treated as
        // errors.
        if (dot == std::u16string::npos || !ParseHex(name.substr(0, dot), &maj) ||
            !ParseHex(name.substr(dot + 1), &min))
            continue;
        // With 1.2, 1.a and 2.0 registered, a request for 1.3 skips 1.2 as too low and 2.0 for its
        // major number, and takes 1.a, minor 10. Minor numbers of 0x80000000 and above turn
        // negative in the cast and drop out as not greater than best.
        if (maj != major || min < minor || static_cast<int>(min) <= best) continue;
        best = static_cast<int>(min);
        // The name is kept as found, because its digits may be written otherwise than Hex would
        // write them, for instance in upper case or with leading zeros.
        bestName = name;
    }
    if (best < 0) return TYPE_E_LIBNOTREGISTERED;
    OwnedKey version;
    if (RegOpenKeyExW(lib.get(), bestName.c_str(), 0, KEY_READ, version.out()) != ERROR_SUCCESS)
        return TYPE_E_LIBNOTREGISTERED;
    // The low ten bits of a locale are its primary language: 0x0409 gives the keys "409", then
    // "9", then "0". The search stays within the chosen version; a lower version that has the
    // locale is not consulted.
    const LCID candidates[] = {lcid, lcid & 0x3FFu, 0};
    for (LCID candidate : candidates) {
        // For each locale win32 is tried before win64, so a win64 path for the exact locale still
        // comes before a win32 path for the primary language.
        for (const char16_t* sys : {u"win32", u"win64"}) {
            const std::u16string sub = Hex(candidate) + u"\\" + sys;
            OwnedKey where;
            if (RegOpenKeyExW(version.get(), sub.c_str(), 0, KEY_READ, where.out()) != ERROR_SUCCESS)
                continue;
            // A missing, non-string or empty path does not end the search; the next platform or
            // locale is tried.
            if (GetString(where.get(), nullptr, path) && !path->empty()) return S_OK;
        }
    }
    return TYPE_E_LIBNOTREGISTERED;
}

// A copy of all that registration needs from the library, filled by ReadFacts. WriteRegistration
// works from it without calling the type library objects, and RegisterTypeLib takes the identity
// for its clean-up from it.
struct LibraryFacts {
    TLIBATTR attr{};
    std::u16string doc;
    struct Interface {
        GUID iid;
        std::u16string name;
        // Selects the marshaller: true when the type carries the dual or the OLE automation flag.
        bool dual;
    };
    std::vector<Interface> interfaces;
};

HRESULT ReadFacts(ITypeLib* lib, LibraryFacts* facts)
{
    TLIBATTR* attr = nullptr;
    HRESULT hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    // The attributes are copied because the library's own structure must be given back with
    // ReleaseTLibAttr.
    facts->attr = *attr;
    lib->ReleaseTLibAttr(attr);
    BSTR name = nullptr, doc = nullptr;
    // Index -1 asks for the documentation of the library itself rather than of one of its types.
    hr = lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // Falls back from the documentation string to the library's name and then to an empty text.
    // This must precede the two frees, as it copies from the strings.
    facts->doc = doc ? doc : (name ? name : u"");
    SysFreeString(name);
    SysFreeString(doc);
    const UINT count = lib->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        TYPEKIND kind;
        // Only dispatch interfaces get Interface keys. A type whose kind or information cannot be
        // read is left out without failing the whole registration.
        if (FAILED(lib->GetTypeInfoType(i, &kind)) || kind != TKIND_DISPATCH) continue;
        ITypeInfo* info = nullptr;
        if (FAILED(lib->GetTypeInfo(i, &info))) continue;
        TYPEATTR* ta = nullptr;
        if (SUCCEEDED(info->GetTypeAttr(&ta))) {
            BSTR typeName = nullptr;
            // The name may stay null here; the interface is then recorded with an empty name.
            info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr);
            facts->interfaces.push_back({ta->guid, typeName ? typeName : u"",
                                         (ta->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0});
            SysFreeString(typeName);
            info->ReleaseTypeAttr(ta);
        }
        info->Release();
    }
    return S_OK;
}

// Names the version's key, in hexadecimal: major 1 and minor 10 give "1.a". WriteRegistration and
// Unregister both use it, so they arrive at the same key.
std::u16string VersionText(WORD major, WORD minor) { return Hex(major) + u"." + Hex(minor); }

// Removes the Interface keys that name this library and version.
void RemoveInterfaces(REFGUID guid, WORD major, WORD minor)
{
    OwnedKey interfaces;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, u"Interface", 0, KEY_ALL_ACCESS, interfaces.out()) !=
        ERROR_SUCCESS)
        return;
    const std::u16string libText = GuidText(guid);
    // Registered versions use decimal digits in Version, as written below.
    const std::u16string versionText = Decimal(major) + u"." + Decimal(minor);
    for (const std::u16string& iid : SubKeys(interfaces.get())) {
        OwnedKey typeLib;
        const std::u16string sub = iid + u"\\TypeLib";
        if (RegOpenKeyExW(interfaces.get(), sub.c_str(), 0, KEY_READ, typeLib.out()) != ERROR_SUCCESS)
            continue;
        std::u16string lib, version;
        // Equal lengths are required here because the loop below indexes both texts with the same
        // counter.
        if (!GetString(typeLib.get(), nullptr, &lib) || lib.size() != libText.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < lib.size(); ++i) {
            char16_t a = lib[i], b = libText[i];
            // Folds ASCII letters to upper case, since a GUID may have been written in either
            // case; 'a' - 32 is 'A'.
            if (a >= u'a' && a <= u'f') a = static_cast<char16_t>(a - 32);
            if (b >= u'a' && b <= u'f') b = static_cast<char16_t>(b - 32);
            same = same && a == b;
        }
        if (!same) continue;
        // An entry with a different Version belongs to another version of the library and stays.
        // One without a readable Version counts as a match.
        if (GetString(typeLib.get(), u"Version", &version) && version != versionText) continue;
        RegDeleteTreeW(interfaces.get(), iid.c_str());
    }
}

// Works from the inside out: the platform key, then its locale if empty, then the version with its
// interfaces, then the library. Each outer level goes only when nothing registered remains beneath
// it. The interface keys are shared by all locales and platforms of a version, so they last until
// the final one is removed.
HRESULT Unregister(REFGUID guid, WORD major, WORD minor, LCID lcid, SYSKIND syskind)
{
    const char16_t* sys = SysKindName(syskind);
    if (!sys) return E_INVALIDARG;
    const std::u16string libKey = u"TypeLib\\" + GuidText(guid);
    OwnedKey lib;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, libKey.c_str(), 0, KEY_ALL_ACCESS, lib.out()) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    const std::u16string versionName = VersionText(major, minor);
    OwnedKey version;
    if (RegOpenKeyExW(lib.get(), versionName.c_str(), 0, KEY_ALL_ACCESS, version.out()) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    const std::u16string localeName = Hex(lcid);
    {
        OwnedKey locale;
        if (RegOpenKeyExW(version.get(), localeName.c_str(), 0, KEY_ALL_ACCESS, locale.out()) !=
            ERROR_SUCCESS)
            return TYPE_E_REGISTRYACCESS;
        const LSTATUS st = RegDeleteTreeW(locale.get(), sys);
        // A platform that is not registered is no error; the steps after it still clear away a
        // locale that is empty.
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return TYPE_E_REGISTRYACCESS;
        const bool localeEmpty = !HasSubKeys(locale.get());
        if (localeEmpty && RegDeleteTreeW(version.get(), localeName.c_str()) != ERROR_SUCCESS)
            return TYPE_E_REGISTRYACCESS;
    }
    // FLAGS and HELPDIR belong to the version; another locale keeps it.
    bool otherLocale = false;
    for (const std::u16string& name : SubKeys(version.get())) {
        unsigned ignored;
        // Tells locales from the other subkeys by their spelling: "409" is a hexadecimal number,
        // while "FLAGS" and "HELPDIR" contain letters beyond F. The locale just handled also
        // counts if it still holds another platform's path, so the version is kept then too.
        if (ParseHex(name, &ignored)) otherLocale = true;
    }
    if (otherLocale) return S_OK;
    RemoveInterfaces(guid, major, minor);
    if (RegDeleteTreeW(lib.get(), versionName.c_str()) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    // The library's key goes with its last version; while other versions remain it is left in
    // place.
    if (!HasSubKeys(lib.get()) && RegDeleteTreeW(HKEY_CLASSES_ROOT, libKey.c_str()) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    return S_OK;
}

// Writes the version, its flags, help folder and path first, then one Interface key for each entry
// in facts. It stops at the first failure and leaves what was written so far; RegisterTypeLib
// starts the clean-up. Existing keys are opened and their values overwritten, so registering again
// updates them.
HRESULT WriteRegistration(const LibraryFacts& facts, LPCOLESTR path, LPCOLESTR helpDir)
{
    const TLIBATTR& a = facts.attr;
    const char16_t* sys = SysKindName(a.syskind);
    if (!sys) return TYPE_E_REGISTRYACCESS;
    const std::u16string libText = GuidText(a.guid);
    const std::u16string versionKey = u"TypeLib\\" + libText + u"\\" + VersionText(a.wMajorVerNum, a.wMinorVerNum);
    OwnedKey version;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, versionKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        version.out(), nullptr) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    if (SetString(version.get(), nullptr, facts.doc) != ERROR_SUCCESS) return TYPE_E_REGISTRYACCESS;
    OwnedKey flags;
    if (RegCreateKeyExW(version.get(), u"FLAGS", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, flags.out(),
                        nullptr) != ERROR_SUCCESS ||
        SetString(flags.get(), nullptr, Decimal(a.wLibFlags)) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    // Without a help folder HELPDIR is not touched, so a value from an earlier registration stays.
    if (helpDir) {
        OwnedKey help;
        if (RegCreateKeyExW(version.get(), u"HELPDIR", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            help.out(), nullptr) != ERROR_SUCCESS ||
            SetString(help.get(), nullptr, helpDir) != ERROR_SUCCESS)
            return TYPE_E_REGISTRYACCESS;
    }
    // Locale 0x409 on win32 gives "409\win32", the same form that FindRegisteredPath looks up.
    // Creating the path also creates the locale key between.
    const std::u16string where = Hex(a.lcid) + u"\\" + sys;
    OwnedKey location;
    if (RegCreateKeyExW(version.get(), where.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        location.out(), nullptr) != ERROR_SUCCESS ||
        SetString(location.get(), nullptr, path) != ERROR_SUCCESS)
        return TYPE_E_REGISTRYACCESS;
    // Must keep the spelling RemoveInterfaces compares with; otherwise unregistering would pass
    // these keys over.
    const std::u16string versionValue = Decimal(a.wMajorVerNum) + u"." + Decimal(a.wMinorVerNum);
    for (const auto& itf : facts.interfaces) {
        const std::u16string key = u"Interface\\" + GuidText(itf.iid);
        OwnedKey k, ps, ps32, tl;
        const char16_t* marshaller = itf.dual ? kDualMarshaller : kDispatchMarshaller;
        // The order of the conditions matters: each key is created before the string set on it,
        // and the subkeys need k to be open. The first failure skips the rest.
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            k.out(), nullptr) != ERROR_SUCCESS ||
            SetString(k.get(), nullptr, itf.name) != ERROR_SUCCESS ||
            RegCreateKeyExW(k.get(), u"ProxyStubClsid", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            ps.out(), nullptr) != ERROR_SUCCESS ||
            SetString(ps.get(), nullptr, marshaller) != ERROR_SUCCESS ||
            RegCreateKeyExW(k.get(), u"ProxyStubClsid32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            ps32.out(), nullptr) != ERROR_SUCCESS ||
            SetString(ps32.get(), nullptr, marshaller) != ERROR_SUCCESS ||
            RegCreateKeyExW(k.get(), u"TypeLib", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, tl.out(),
                            nullptr) != ERROR_SUCCESS ||
            SetString(tl.get(), nullptr, libText) != ERROR_SUCCESS ||
            SetString(tl.get(), u"Version", versionValue) != ERROR_SUCCESS)
            return TYPE_E_REGISTRYACCESS;
    }
    return S_OK;
}

}  // namespace

MVAPI HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                             ITypeLib** pptlib)
{
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    try {
        std::u16string path;
        // The version found may have a higher minor number than the one asked, so the caller can
        // receive a newer library.
        const HRESULT hr = FindRegisteredPath(rguid, wVerMajor, wVerMinor, lcid, &path);
        if (FAILED(hr)) return hr;
        // Reading a library from a module loads it, which runs its code:
        // only a registry of the caller's or root's may name one.
        if (!molvane::com::LastReadTrusted()) return E_ACCESSDENIED;
        if (!molvane::com::ModuleFileTrusted(molvane::core::Utf8FromUtf16(path))) return E_ACCESSDENIED;
        return LoadTypeLib(path.c_str(), pptlib);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Loading and registering in one call: registration sits above loading.
MVAPI HRESULT LoadTypeLibEx(LPCOLESTR szFile, REGKIND regkind, ITypeLib** pptlib)
{
    // Checked before LoadTypeLib runs, so an invalid kind returns with *pptlib unchanged.
    // REGKIND_DEFAULT loads without registering, just as REGKIND_NONE does.
    if (regkind != REGKIND_DEFAULT && regkind != REGKIND_REGISTER && regkind != REGKIND_NONE)
        return E_INVALIDARG;
    HRESULT hr = LoadTypeLib(szFile, pptlib);
    if (FAILED(hr) || regkind != REGKIND_REGISTER) return hr;
    hr = RegisterTypeLib(*pptlib, szFile, nullptr);
    // The call fails as a whole: the loaded library is released and the pointer cleared, so the
    // caller has nothing to release.
    if (FAILED(hr)) {
        (*pptlib)->Release();
        *pptlib = nullptr;
    }
    return hr;
}

// Uses the same search as LoadRegTypeLib but only reports the path and does not open the file. On
// success the caller owns the string and frees it with SysFreeString.
MVAPI HRESULT QueryPathOfRegTypeLib(REFGUID guid, USHORT wMaj, USHORT wMin, LCID lcid,
                                    BSTR* lpbstrPathName)
{
    if (!lpbstrPathName) return E_INVALIDARG;
    *lpbstrPathName = nullptr;
    try {
        std::u16string path;
        const HRESULT hr = FindRegisteredPath(guid, wMaj, wMin, lcid, &path);
        if (FAILED(hr)) return hr;
        *lpbstrPathName = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
        return *lpbstrPathName ? S_OK : E_OUTOFMEMORY;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

MVAPI HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir)
{
    if (!ptlib || !szFullPath || !*szFullPath) return E_INVALIDARG;
    try {
        LibraryFacts facts;
        HRESULT hr = ReadFacts(ptlib, &facts);
        if (FAILED(hr)) return hr;
        hr = WriteRegistration(facts, szFullPath, szHelpDir);
        if (FAILED(hr)) {
            // Leave no half registration behind.
            Unregister(facts.attr.guid, facts.attr.wMajorVerNum, facts.attr.wMinorVerNum,
                       facts.attr.lcid, facts.attr.syskind);
        }
        // Returns the error of the write; the result of the clean-up is not reported.
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Keeps an allocation failure in the string building from leaving the function as an exception.
MVAPI HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                SYSKIND syskind)
{
    try {
        return Unregister(libID, wVerMajor, wVerMinor, lcid, syskind);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
