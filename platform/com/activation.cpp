// Activation of in-process servers through HKEY_CLASSES_ROOT: ProgIDs,
// CLSID\{...}\InprocServer32, the module loaded once per process and asked
// for its class object, and unloaded again when it says it may be. A key or
// value that is not there means the class is not registered; any other
// registry failure (a damaged or unreadable hive) is the call's result, as
// its HRESULT_FROM_WIN32 code.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "com/hive.h"
#include "com/registry_keys.h"
#include "core/utf.h"
#include "platform/com.h"
#include "platform/registry.h"

namespace {

constexpr int kMaxCurVerHops = 8;

// A registry failure other than a missing key or value, as the call's result.
HRESULT FromRegistry(LSTATUS st)
{
    return st == ERROR_NOT_ENOUGH_MEMORY ? E_OUTOFMEMORY : HRESULT_FROM_WIN32(static_cast<DWORD>(st));
}

// The default value of HKCR\<path>, when it is a string.
LSTATUS ReadString(const std::u16string& path, std::optional<std::u16string>* out)
{
    return molvane::com::ReadString(HKEY_CLASSES_ROOT, path.c_str(), nullptr, out);
}

std::u16string ClsidKey(REFCLSID clsid)
{
    OLECHAR text[40];
    StringFromGUID2(clsid, text, 40);
    return std::u16string(u"CLSID\\") + text;
}

// A ProgID names a key directly below HKCR; a path separator would let it
// name some other key.
bool ValidProgId(std::u16string_view id)
{
    return !id.empty() && id.size() <= MV_REG_MAX_KEY_NAME && id.find(u'\\') == id.npos;
}

struct LoadedServer {
    std::string path;
    void* handle;
    PFN_DllGetClassObject getClassObject;
    PFN_DllCanUnloadNow canUnloadNow;
};

// Recursive: a server's DllGetClassObject may itself activate classes.
std::recursive_mutex g_serversLock;
std::vector<LoadedServer> g_servers;

HRESULT FindServer(const std::string& path, LoadedServer* out)
{
    for (const auto& s : g_servers) {
        if (s.path == path) {
            *out = s;
            return S_OK;
        }
    }
    // A module that another user may swap would run their code as the caller.
    if (!molvane::com::ModuleFileTrusted(path)) return E_ACCESSDENIED;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A file that is there but does not load is not a missing one.
    if (!handle) return ::access(path.c_str(), F_OK) == 0 ? CO_E_ERRORINDLL : CO_E_DLLNOTFOUND;
    auto get = reinterpret_cast<PFN_DllGetClassObject>(::dlsym(handle, "DllGetClassObject"));
    auto can = reinterpret_cast<PFN_DllCanUnloadNow>(::dlsym(handle, "DllCanUnloadNow"));
    if (!get) {
        ::dlclose(handle);
        return CO_E_ERRORINDLL;
    }
    g_servers.push_back({path, handle, get, can});
    *out = g_servers.back();
    return S_OK;
}

}  // namespace

MVAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid)
{
    if (!lpszProgID || !lpclsid) return E_INVALIDARG;
    *lpclsid = IID_NULL;
    try {
        std::u16string progId(lpszProgID);
        if (!ValidProgId(progId)) return CO_E_CLASSSTRING;
        // A version-independent ProgID names its current version; the
        // CLSID of that version wins, the key's own is the fall-back.
        std::optional<std::u16string> clsid;
        std::u16string current = progId;
        for (int hop = 0; hop < kMaxCurVerHops; ++hop) {
            std::optional<std::u16string> next;
            if (const LSTATUS st = ReadString(current + u"\\CurVer", &next); st != ERROR_SUCCESS)
                return FromRegistry(st);
            if (!next || !ValidProgId(*next) || *next == current) break;
            current = *next;
        }
        if (current != progId) {
            if (const LSTATUS st = ReadString(current + u"\\CLSID", &clsid); st != ERROR_SUCCESS)
                return FromRegistry(st);
        }
        if (!clsid) {
            if (const LSTATUS st = ReadString(progId + u"\\CLSID", &clsid); st != ERROR_SUCCESS)
                return FromRegistry(st);
        }
        if (!clsid) return CO_E_CLASSSTRING;
        CLSID value;
        if (FAILED(CLSIDFromString(clsid->c_str(), &value))) return CO_E_CLASSSTRING;
        *lpclsid = value;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

MVAPI HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID)
{
    if (!lplpszProgID) return E_INVALIDARG;
    *lplpszProgID = nullptr;
    try {
        std::optional<std::u16string> progId;
        if (const LSTATUS st = ReadString(ClsidKey(clsid) + u"\\ProgID", &progId); st != ERROR_SUCCESS)
            return FromRegistry(st);
        if (!progId || progId->empty()) return REGDB_E_CLASSNOTREG;
        auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((progId->size() + 1) * sizeof(OLECHAR)));
        if (!out) return E_OUTOFMEMORY;
        std::memcpy(out, progId->c_str(), (progId->size() + 1) * sizeof(OLECHAR));
        *lplpszProgID = out;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

MVAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void*, REFIID riid, void** ppv)
{
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    try {
        std::optional<std::u16string> server;
        if (const LSTATUS st = ReadString(ClsidKey(rclsid) + u"\\InprocServer32", &server); st != ERROR_SUCCESS)
            return FromRegistry(st);
        if (!server || server->empty()) return REGDB_E_CLASSNOTREG;
        // Whoever may change the registry could name their own code here:
        // only a registry of the caller's or root's is followed to a module.
        if (!molvane::com::LastReadTrusted()) return E_ACCESSDENIED;
        const auto path = molvane::core::Utf8FromUtf16Strict(*server);
        if (!path) return CO_E_DLLNOTFOUND;
        // Held across the call so that CoFreeUnusedLibraries cannot unload
        // the module while its DllGetClassObject runs.
        std::lock_guard<std::recursive_mutex> guard(g_serversLock);
        LoadedServer s;
        const HRESULT hr = FindServer(*path, &s);
        if (FAILED(hr)) return hr;
        return s.getClassObject(rclsid, riid, ppv);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

MVAPI HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                               void** ppv)
{
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (!factory) return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

MVAPI void CoFreeUnusedLibraries()
{
    std::lock_guard<std::recursive_mutex> guard(g_serversLock);
    for (auto it = g_servers.begin(); it != g_servers.end();) {
        // A module without DllCanUnloadNow stays loaded.
        if (it->canUnloadNow && it->canUnloadNow() == S_OK) {
            ::dlclose(it->handle);
            it = g_servers.erase(it);
        } else {
            ++it;
        }
    }
}
