// What the registry holds for one in-process server's path, found and
// removed in one batch: for a module whose file is gone, which therefore
// cannot unregister itself (see MvRegistryRemoveServer in registry.h).
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "com/registry_keys.h"
#include "core/sys.h"
#include "core/utf.h"
#include "platform/registry.h"
#include "platform/typelib.h"

namespace {

using molvane::com::OwnedBatch;
using molvane::com::OwnedKey;
using molvane::com::ReadString;
using molvane::com::SubkeyNames;

std::optional<GUID> GuidOf(const std::optional<std::u16string>& text)
{
    GUID g;
    // A missing text and one that does not parse as a GUID both give nullopt, so callers treat a
    // malformed entry like an absent one.
    if (!text || FAILED(CLSIDFromString(text->c_str(), &g))) return std::nullopt;
    return g;
}

std::u16string GuidText(REFGUID g)
{
    // The braced form is 38 characters, 39 with its terminating null, so 40 always holds it.
    OLECHAR text[40];
    StringFromGUID2(g, text, 40);
    return text;
}

// A whole name of hexadecimal digits, as versions and locales are written.
std::optional<unsigned> Hex(std::u16string_view text)
{
    // Eight digits fill 32 bits (ffffffff), so with this limit the sum below cannot overflow. An
    // empty text is refused because it would otherwise read as 0.
    if (text.empty() || text.size() > 8) return std::nullopt;
    unsigned v = 0;
    for (char16_t c : text) {
        const int d = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                      : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        // For "1a": v is 1 after the first digit, then 1 * 16 + 10 = 26.
        v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
}

struct ServedClass {
    GUID clsid;
    // The class is deleted by this spelling; one rebuilt from clsid could differ from the stored
    // name.
    std::u16string key;  // its name below CLSID, as written
    std::optional<GUID> appId;
    std::optional<GUID> typeLib;
};

// What one removal has found, shared by its steps. FindClasses fills classes and must run first,
// since the other steps match against that list. The path is held by reference, so the caller's
// string has to outlive this object.
struct Removal {
    const std::u16string& path;
    std::vector<ServedClass> classes;

    bool Names(REFGUID clsid) const
    {
        for (const auto& c : classes)
            if (c.clsid == clsid) return true;
        return false;
    }

    LSTATUS FindClasses(HKEY clsids)
    {
        std::vector<std::u16string> names;
        if (const LSTATUS st = SubkeyNames(clsids, &names); st != ERROR_SUCCESS) return st;
        for (const auto& name : names) {
            std::optional<std::u16string> server, appId, typeLib;
            LSTATUS st = ReadString(clsids, (name + u"\\InprocServer32").c_str(), nullptr, &server);
            if (st != ERROR_SUCCESS) return st;
            const auto clsid = GuidOf(name);
            // The path is compared character for character, with no resolving of links or of other
            // spellings. A class with no InprocServer32 default value leaves server empty and is
            // passed over.
            if (!server || *server != path || !clsid) continue;
            st = ReadString(clsids, name.c_str(), u"AppID", &appId);
            if (st == ERROR_SUCCESS) st = ReadString(clsids, (name + u"\\TypeLib").c_str(), nullptr, &typeLib);
            if (st != ERROR_SUCCESS) return st;
            classes.push_back({*clsid, name, GuidOf(appId), GuidOf(typeLib)});
        }
        return ERROR_SUCCESS;
    }

    // The keys directly below the root whose CLSID names a class served here.
    LSTATUS RemoveProgIds()
    {
        // The names are gathered before anything is deleted. RegEnumKeyExW finds a subkey by its
        // position, so deleting number 3 during the enumeration would move number 4 into its place
        // and the loop would skip it.
        std::vector<std::u16string> names;
        if (const LSTATUS st = SubkeyNames(HKEY_CLASSES_ROOT, &names); st != ERROR_SUCCESS) return st;
        for (const auto& name : names) {
            // These keys hold the registrations of many servers; taking one for a program's name
            // could delete all of them at once.
            if (name == u"CLSID" || name == u"AppID" || name == u"TypeLib" || name == u"Interface") continue;
            std::optional<std::u16string> clsid;
            LSTATUS st = ReadString(HKEY_CLASSES_ROOT, (name + u"\\CLSID").c_str(), nullptr, &clsid);
            if (st != ERROR_SUCCESS) return st;
            const auto named = GuidOf(clsid);
            if (!named || !Names(*named)) continue;
            st = RegDeleteTreeW(HKEY_CLASSES_ROOT, name.c_str());
            if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
        }
        return ERROR_SUCCESS;
    }

    // After the classes went: their AppIDs that no class names any more.
    LSTATUS RemoveAppIds(HKEY clsids)
    {
        std::vector<std::u16string> names;
        if (const LSTATUS st = SubkeyNames(clsids, &names); st != ERROR_SUCCESS) return st;
        // The AppIDs still named by the remaining classes. Were the served classes not deleted
        // yet, each would count as a user of its own AppID and none would be removed.
        std::vector<GUID> inUse;
        for (const auto& name : names) {
            std::optional<std::u16string> appId;
            if (const LSTATUS st = ReadString(clsids, name.c_str(), u"AppID", &appId); st != ERROR_SUCCESS) return st;
            if (const auto g = GuidOf(appId)) inUse.push_back(*g);
        }
        for (const auto& c : classes) {
            if (!c.appId) continue;
            bool used = false;
            for (const auto& g : inUse) used = used || g == *c.appId;
            if (used) continue;
            // Written from the GUID itself: the value cannot name another key.
            const LSTATUS st = RegDeleteTreeW(HKEY_CLASSES_ROOT, (u"AppID\\" + GuidText(*c.appId)).c_str());
            // Two served classes may share one AppID: the first pass deletes its key, and the
            // second gets ERROR_FILE_NOT_FOUND, which is no failure here.
            if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND) return st;
        }
        return ERROR_SUCCESS;
    }

    // One registered file of a library, in the terms UnRegisterTypeLib takes. They are collected
    // first and unregistered afterwards, so the walk does not change the keys it is enumerating.
    struct TypeLibRegistration {
        GUID lib;
        WORD major, minor;
        LCID lcid;
        SYSKIND syskind;
    };

    // The registrations of type libraries at this path, and those of the
    // classes' own libraries whose registered file is gone.
    LSTATUS FindTypeLibraries(std::vector<TypeLibRegistration>* gone) const
    {
        OwnedKey libs;
        LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"TypeLib", 0, KEY_READ, libs.out());
        if (st == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        std::vector<std::u16string> libNames, versions, locales;
        if (st != ERROR_SUCCESS || (st = SubkeyNames(libs.get(), &libNames)) != ERROR_SUCCESS) return st;
        for (const auto& libName : libNames) {
            const auto lib = GuidOf(libName);
            if (!lib) continue;
            bool ours = false;
            // lib holds a value here, so a class without a library, whose typeLib is empty, never
            // matches.
            for (const auto& c : classes) ours = ours || c.typeLib == lib;
            OwnedKey libKey;
            if ((st = RegOpenKeyExW(libs.get(), libName.c_str(), 0, KEY_READ, libKey.out())) != ERROR_SUCCESS ||
                (st = SubkeyNames(libKey.get(), &versions)) != ERROR_SUCCESS)
                return st;
            for (const auto& version : versions) {
                const std::u16string_view v(version);
                const auto dot = v.find(u'.');
                // "1.a" gives major 1 and minor 10. A name without a dot has no minor, and "1.2.3"
                // leaves "2.3", which is not hexadecimal; both are skipped.
                const auto major = Hex(v.substr(0, dot));
                const auto minor = dot == v.npos ? std::nullopt : Hex(v.substr(dot + 1));
                if (!major || !minor) continue;
                OwnedKey versionKey;
                if ((st = RegOpenKeyExW(libKey.get(), version.c_str(), 0, KEY_READ, versionKey.out())) !=
                        ERROR_SUCCESS ||
                    (st = SubkeyNames(versionKey.get(), &locales)) != ERROR_SUCCESS)
                    return st;
                for (const auto& locale : locales) {
                    // "409" gives 1033.
                    const auto lcid = Hex(locale);  // FLAGS and HELPDIR are no locales
                    if (!lcid) continue;
                    for (const auto& [sys, kind] : {std::pair{u"win16", SYS_WIN16}, {u"win32", SYS_WIN32},
                                                    {u"mac", SYS_MAC}, {u"win64", SYS_WIN64}}) {
                        std::optional<std::u16string> file;
                        st = ReadString(versionKey.get(), (locale + u"\\" + sys).c_str(), nullptr, &file);
                        if (st != ERROR_SUCCESS) return st;
                        // A registration at the path goes whichever library it belongs to. One at
                        // another path goes only if a served class names the library and its file
                        // is absent, so a library that still exists elsewhere stays registered.
                        if (file && (*file == path || (ours && !Exists(*file))))
                            gone->push_back({*lib, static_cast<WORD>(*major), static_cast<WORD>(*minor), *lcid, kind});
                    }
                }
            }
        }
        return ERROR_SUCCESS;
    }

    static bool Exists(const std::u16string& file)
    {
        // Text that is not valid UTF-16 cannot be turned into a path for Stat and counts as
        // absent.
        const auto utf8 = molvane::core::Utf8FromUtf16Strict(file);
        struct stat st {};
        return utf8 && molvane::core::sys::Stat(utf8->c_str(), &st) == 0;
    }
};

// ERROR_SUCCESS becomes S_OK; a failure such as 2 becomes 0x80070002.
HRESULT FromRegistry(LSTATUS st) { return HRESULT_FROM_WIN32(static_cast<DWORD>(st)); }

HRESULT RemoveServer(const std::u16string& path)
{
    // Every return before Commit, and an exception too, leaves the batch to its destructor, which
    // drops it.
    OwnedBatch batch;
    if (batch.begun != ERROR_SUCCESS) return FromRegistry(batch.begun);
    Removal removal{path, {}};
    OwnedKey clsids;
    LSTATUS st = RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, KEY_ALL_ACCESS, clsids.out());
    if (st == ERROR_SUCCESS) st = removal.FindClasses(clsids.get());
    else if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
    if (st == ERROR_SUCCESS) st = removal.RemoveProgIds();
    for (const auto& c : removal.classes) {
        if (st == ERROR_SUCCESS) st = RegDeleteTreeW(clsids.get(), c.key.c_str());
    }
    // Without a CLSID key the handle is null and enumerating it would fail with
    // ERROR_INVALID_HANDLE; classes is empty then, which keeps the call from being made.
    if (st == ERROR_SUCCESS && !removal.classes.empty()) st = removal.RemoveAppIds(clsids.get());
    if (st != ERROR_SUCCESS) return FromRegistry(st);
    std::vector<Removal::TypeLibRegistration> typeLibraries;
    if ((st = removal.FindTypeLibraries(&typeLibraries)) != ERROR_SUCCESS) return FromRegistry(st);
    for (const auto& r : typeLibraries) {
        const HRESULT hr = UnRegisterTypeLib(r.lib, r.major, r.minor, r.lcid, r.syskind);
        if (FAILED(hr)) return hr;
    }
    // Nothing was found under either heading, so there is no change to commit and the caller
    // learns that the path was not registered.
    if (removal.classes.empty() && typeLibraries.empty()) return REGDB_E_CLASSNOTREG;
    return FromRegistry(batch.Commit());
}

}  // namespace

// Takes an absolute path, written just as the registry holds it; null, empty and relative paths
// are refused. Exceptions stop here and do not cross the exported call.
MVAPI HRESULT MvRegistryRemoveServer(LPCWSTR lpModulePath)
{
    if (!lpModulePath || lpModulePath[0] != u'/') return E_INVALIDARG;
    try {
        return RemoveServer(lpModulePath);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
