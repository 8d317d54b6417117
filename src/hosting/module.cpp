// The module: its state, the class table, the entry point and the four
// exports (DllCanUnloadNow, DllGetClassObject, DllRegisterServer,
// DllUnregisterServer; see exports.map).
#include <new>
#include <string>

#include <platform/module.h>
#include <platform/registry.h>
#include <platform/typelib.h>

#include "hosting/dispatch.h"
#include "hosting/factory.h"
#include "hosting/module_state.h"
#include "transfer/conveyor.h"

#define MV_EXPORT extern "C" __attribute__((visibility("default")))

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u

namespace {

constexpr DWORD kConveyorScript = 101;
constexpr DWORD kRemoteScript = 102;
// Remote's type library: the module's type-library resource 2, reached as
// "<module path>/2".
constexpr char16_t kRemoteTypeLib[] = u"/2";

CMolvaneModule g_module;

// (Un)registration as one change of the registry: a step that fails, or a
// process that dies half-way, leaves the registry as it was, and another
// process never sees half of it.
struct RegistryBatch {
    HRESULT begun = HRESULT_FROM_WIN32(MvRegistryBeginBatch());
    bool ended = false;
    HRESULT Commit()
    {
        ended = true;
        return HRESULT_FROM_WIN32(MvRegistryEndBatch(TRUE));
    }
    ~RegistryBatch()
    {
        if (SUCCEEDED(begun) && !ended) MvRegistryEndBatch(FALSE);
    }
};

// One row of the class table; a row without a class identity ends it.
struct ClassTableRow {
    const CLSID* clsid;
    HRESULT (*updateRegistry)(BOOL doRegister);
    HRESULT (*createFactory)(IClassFactory** ppFactory);
    HRESULT (*createInstance)(IUnknown* outer, REFIID riid, void** ppv);
    IClassFactory* cachedFactory;  // read without the lock, written under it
    LPCOLESTR description;
    const void* categories;
    void (*objectMain)(bool starting);
};

HRESULT UpdateConveyorRegistry(BOOL doRegister);
HRESULT UpdateRemoteRegistry(BOOL doRegister);
void ConveyorObjectMain(bool) {}
void RemoteObjectMain(bool) {}

ClassTableRow g_classTable[] = {
    {&CLSID_Conveyor, UpdateConveyorRegistry, CreateConveyorFactory, CreateConveyorInstance, nullptr,
     nullptr, nullptr, ConveyorObjectMain},
    {&CLSID_Remote, UpdateRemoteRegistry, CreateRemoteFactory, CreateRemoteInstance, nullptr, nullptr,
     nullptr, RemoteObjectMain},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

GUID g_typeLibId{};

// The module's full path, or the failure: the platform's last error, or
// insufficient buffer when the path fills the whole buffer.
HRESULT ModulePath(std::u16string* path)
{
    WCHAR buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(g_module.Instance(), buf, MAX_PATH);
    if (n == 0) {
        const DWORD err = GetLastError();
        return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
    }
    if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    path->assign(buf, n);
    return S_OK;
}

// Applies a registry script resource with %MODULE% as the module's path.
HRESULT UpdateRegistryFromScript(DWORD scriptId, BOOL doRegister)
{
    std::u16string path;
    HRESULT hr = ModulePath(&path);
    if (FAILED(hr)) return hr;
    // The path stands inside a quoted string of the script.
    std::u16string quoted;
    for (char16_t c : path) {
        quoted += c;
        if (c == u'\'') quoted += u'\'';
    }
    const void* script = nullptr;
    DWORD size = 0;
    if (!MvFindResource(g_module.Instance(), "REGISTRY", scriptId, &script, &size))
        return HRESULT_FROM_WIN32(GetLastError());
    const MV_REGISTRAR_REPLACEMENT replacements[] = {{u"MODULE", quoted.c_str()}};
    return MvRegistrarUpdate(static_cast<const char*>(script), size, replacements, 1, doRegister);
}

HRESULT UpdateConveyorRegistry(BOOL doRegister) { return UpdateRegistryFromScript(kConveyorScript, doRegister); }
HRESULT UpdateRemoteRegistry(BOOL doRegister) { return UpdateRegistryFromScript(kRemoteScript, doRegister); }

// Loads the type library from the module (its resource 1), else from the
// file of the module's path with the extension ".tlb"; *location is where it
// was found.
HRESULT LoadModuleTypeLib(ITypeLib** lib, std::u16string* location)
{
    HRESULT hr = ModulePath(location);
    if (FAILED(hr)) return hr;
    hr = LoadTypeLib(location->c_str(), lib);
    if (SUCCEEDED(hr)) return hr;
    const auto slash = location->find_last_of(u'/');
    const auto dot = location->find_last_of(u'.');
    std::u16string tlb = location->substr(0, dot != location->npos && (slash == location->npos || dot > slash)
                                                 ? dot
                                                 : location->size()) +
                         u".tlb";
    hr = LoadTypeLib(tlb.c_str(), lib);
    if (SUCCEEDED(hr)) *location = tlb;
    return hr;
}

// Remote's library, from the module's resource 2.
HRESULT LoadRemoteTypeLib(ITypeLib** lib, std::u16string* location)
{
    HRESULT hr = ModulePath(location);
    if (FAILED(hr)) return hr;
    *location += kRemoteTypeLib;
    return LoadTypeLib(location->c_str(), lib);
}

using TypeLibLoader = HRESULT (*)(ITypeLib**, std::u16string*);
constexpr TypeLibLoader kTypeLibs[] = {LoadModuleTypeLib, LoadRemoteTypeLib};

HRESULT RegisterTypeLibFrom(TypeLibLoader load)
{
    ITypeLib* lib = nullptr;
    std::u16string location;
    HRESULT hr = load(&lib, &location);
    if (FAILED(hr)) return hr;
    // The library names no help file, so there is no help folder.
    hr = RegisterTypeLib(lib, location.c_str(), nullptr);
    lib->Release();
    return hr;
}

HRESULT UnregisterTypeLibFrom(TypeLibLoader load)
{
    ITypeLib* lib = nullptr;
    std::u16string location;
    HRESULT hr = load(&lib, &location);
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
        hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
        lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
    return hr;
}

// Both libraries; the first failure is the result.
HRESULT RegisterModuleTypeLibs()
{
    for (TypeLibLoader load : kTypeLibs) {
        const HRESULT hr = RegisterTypeLibFrom(load);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Both libraries, also when the first one's registration is gone already;
// the first failure is the result.
HRESULT UnregisterModuleTypeLibs()
{
    HRESULT result = S_OK;
    for (TypeLibLoader load : kTypeLibs) {
        const HRESULT hr = UnregisterTypeLibFrom(load);
        if (SUCCEEDED(result)) result = hr;
    }
    return result;
}

void InitializeModule()
{
    g_typeLibId = LIBID_Molvane;
    for (ClassTableRow* row = g_classTable; row->clsid; ++row) row->objectMain(true);
}

void TerminateModule()
{
    for (ClassTableRow* row = g_classTable; row->clsid; ++row) {
        IClassFactory* factory = __atomic_exchange_n(&row->cachedFactory, nullptr, __ATOMIC_ACQ_REL);
        if (factory) factory->Release();
        row->objectMain(false);
    }
    ReleaseCachedTypeInfo();
}

}  // namespace

CMolvaneModule& CMolvaneModule::Get() { return g_module; }

BOOL DllMain(HINSTANCE hInstance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeModule();
        DisableThreadLibraryCalls(hInstance);
    } else if (reason == DLL_PROCESS_DETACH) {
        TerminateModule();
    }
    return TRUE;
}

namespace {

// The runtime's start-up and shut-down of the module: set up the module
// state, then the entry point; at unload the reverse.
__attribute__((constructor)) void ModuleStartUp()
{
    HINSTANCE self = MvModuleFromAddress(reinterpret_cast<const void*>(&ModuleStartUp));
    g_module.Init(self);
    DllMain(self, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) void ModuleShutDown()
{
    DllMain(g_module.Instance(), DLL_PROCESS_DETACH, nullptr);
    g_module.Term();
}

}  // namespace

MV_EXPORT HRESULT DllCanUnloadNow() { return g_module.LockCount() == 0 ? S_OK : S_FALSE; }

MV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    for (ClassTableRow* row = g_classTable; row->clsid; ++row) {
        if (*row->clsid != rclsid) continue;
        IClassFactory* factory = __atomic_load_n(&row->cachedFactory, __ATOMIC_ACQUIRE);
        if (!factory) {
            CModuleLockGuard guard;
            factory = __atomic_load_n(&row->cachedFactory, __ATOMIC_ACQUIRE);
            if (!factory) {
                const HRESULT hr = row->createFactory(&factory);
                if (FAILED(hr)) return hr;
                __atomic_store_n(&row->cachedFactory, factory, __ATOMIC_RELEASE);
            }
        }
        return factory->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

MV_EXPORT HRESULT DllRegisterServer()
{
    RegistryBatch batch;
    if (FAILED(batch.begun)) return batch.begun;
    try {
        for (ClassTableRow* row = g_classTable; row->clsid; ++row) {
            const HRESULT hr = row->updateRegistry(TRUE);
            if (FAILED(hr)) return hr;
            // No component categories to register.
        }
        const HRESULT hr = RegisterModuleTypeLibs();
        return FAILED(hr) ? hr : batch.Commit();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

MV_EXPORT HRESULT DllUnregisterServer()
{
    RegistryBatch batch;
    if (FAILED(batch.begun)) return batch.begun;
    try {
        for (ClassTableRow* row = g_classTable; row->clsid; ++row) {
            // No component categories to unregister.
            const HRESULT hr = row->updateRegistry(FALSE);
            if (FAILED(hr)) return hr;
        }
        // The type library's registration may be gone already (removed by
        // hand, or by another unregistration): that is the result, but the
        // classes' entries go all the same, or they could never go.
        const HRESULT typeLib = UnregisterModuleTypeLibs();
        const HRESULT committed = batch.Commit();
        return FAILED(committed) ? committed : typeLib;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
