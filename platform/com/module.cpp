// Loaded modules over the dynamic linker: an HMODULE is the dlopen handle
// (glibc's link map of the object).
#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/utf.h"
#include "platform/kernel.h"

namespace {

// readlink adds no terminator, so the string is built from the returned length; a failed or empty
// read gives an empty path, which GetModuleFileNameW reports as ERROR_MOD_NOT_FOUND.
std::string ProgramPath()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

// The full path of a loaded object; relative names (as given to dlopen) are
// made absolute.
std::string PathOf(HMODULE module)
{
    if (!module) return ProgramPath();
    const auto* map = static_cast<const link_map*>(module);
    // The dynamic linker leaves the main program's own link map unnamed, so an empty name is
    // answered from /proc as for a null module.
    if (!map->l_name || !*map->l_name) return ProgramPath();
    std::string name = map->l_name;
    if (name.front() != '/') {
        char resolved[PATH_MAX];
        // Resolved against the working directory at the time of this call, not of the load; if
        // that fails, the name stays relative.
        if (::realpath(name.c_str(), resolved)) name = resolved;
    }
    return name;
}

}  // namespace

MVAPI HMODULE LoadLibraryW(LPCWSTR lpLibFileName)
{
    const auto path = lpLibFileName ? molvane::core::Utf8FromUtf16Strict(lpLibFileName) : std::nullopt;
    if (!path || path->empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // RTLD_NOW binds every symbol here, so a library with an unresolved one fails to load instead
    // of failing at its first call.
    void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return handle;
}

MVAPI BOOL FreeLibrary(HMODULE hLibModule)
{
    if (!hLibModule || ::dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

MVAPI void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    if (!lpProcName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A null module searches from the main program. The handle opened for that is closed again
    // below, so that the calls leave no reference behind.
    void* handle = hModule ? hModule : ::dlopen(nullptr, RTLD_NOW);
    void* sym = ::dlsym(handle, lpProcName);
    if (!hModule) ::dlclose(handle);
    if (!sym) SetLastError(ERROR_PROC_NOT_FOUND);
    return sym;
}

// The link map found is the same value dlopen returns for that object, but no reference is taken:
// it must not be passed to FreeLibrary on its own account.
MVAPI HMODULE MvModuleFromAddress(const void* address)
{
    Dl_info info{};
    link_map* map = nullptr;
    if (!address || ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
        !map) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return map;
}

MVAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const std::string path = PathOf(hModule);
    const auto wide = path.empty() ? std::nullopt : molvane::core::Utf16FromUtf8Strict(path);
    if (!wide) {
        lpFilename[0] = 0;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // Equality counts as too small because the terminator needs a place: with nSize 8, an
    // 8-character path is cut to 7 characters plus the null, and 8 is returned. A path of 7 fits
    // and returns 7.
    if (wide->size() >= nSize) {
        std::memcpy(lpFilename, wide->data(), (nSize - 1) * sizeof(WCHAR));
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, wide->data(), wide->size() * sizeof(WCHAR));
    lpFilename[wide->size()] = 0;
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide->size());
}

// Nothing to turn off: the dynamic linker does not call modules when threads start or end.
MVAPI BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }

MVAPI BOOL MvFindResource(HMODULE hModule, LPCSTR type, DWORD id, const void** data, DWORD* size)
{
    if (data) *data = nullptr;
    if (size) *size = 0;
    if (!type || !data || !size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A proper handle for the module, taken by its name: the value given may
    // be any link map (one from MvModuleFromAddress, say, for the vDSO),
    // which dlsym would not take safely.
    void* handle = nullptr;
    if (!hModule) {
        handle = ::dlopen(nullptr, RTLD_NOW);
    } else {
        const auto* map = static_cast<const link_map*>(hModule);
        // RTLD_NOLOAD yields a handle only if the object is already loaded, so a lookup never
        // brings a module in.
        if (map->l_name && *map->l_name) handle = ::dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
    }
    void* sym = handle ? ::dlsym(handle, MV_RESOURCE_TABLE_SYMBOL) : nullptr;
    // dlsym also searches the module's dependencies: only a table that lies
    // inside the module itself is its own.
    const bool own = sym && MvModuleFromAddress(sym) == (hModule ? hModule : handle);
    // The table is read after this reference is dropped, and the caller gets pointers from it
    // uncopied, so the module must be kept loaded by someone else.
    if (handle) ::dlclose(handle);
    if (!own) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    const auto* table = static_cast<const MV_RESOURCE_TABLE*>(sym);
    for (DWORD i = 0; i < table->count; ++i) {
        const MV_RESOURCE_ENTRY& e = table->entries[i];
        // The first entry matching both id and type wins; types compare case-sensitively, and
        // entries without a type are passed over.
        if (e.id == id && e.type && std::strcmp(e.type, type) == 0) {
            *data = e.data;
            *size = e.size;
            return TRUE;
        }
    }
    // Here the module has a table but no such entry; a module without a table of its own gets
    // ERROR_RESOURCE_TYPE_NOT_FOUND above.
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return FALSE;
}
