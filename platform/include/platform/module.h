// Loaded modules (shared objects): handles, file names, entry points and
// resources.
//
// An HMODULE is the module's dynamic-linker handle (the value dlopen gives
// for it); null stands for the program itself.
//
// Resources: a module that has resources exports one data symbol,
// MvModuleResources (an MV_RESOURCE_TABLE), which stands in for a resource
// section. Molvane's build generates it from the files in res/ (see
// src/hosting/module.cmake). Resource types are names:
//   "REGISTRY" 101  registry script, 8-bit text with CR LF line ends
//   "TYPELIB"  1    type library description (res/Molvane.typelib.json)
//   "VERSION"  1    version data (res/version.json.in)
//   "STRING"   100  the module's name
//   "MANIFEST" 2    an empty assembly manifest
// Every resource's data is followed by one zero byte that its size does not
// count, so text resources can be read as C strings.
//
// To read a resource of a module file by its path: LoadLibraryW(path),
// MvFindResource, copy the data, FreeLibrary. Loading runs the module's
// start-up code, as loading it for use would.
#pragma once

#include "types.h"

struct MV_RESOURCE_ENTRY {
    const char* type;
    DWORD id;
    WORD language;  // 0x0409
    const void* data;
    DWORD size;     // bytes, without the trailing zero
};

struct MV_RESOURCE_TABLE {
    DWORD count;
    const MV_RESOURCE_ENTRY* entries;
};

#define MV_RESOURCE_TABLE_SYMBOL "MvModuleResources"

// Loads a module (dlopen, symbols bound now, kept local). Null with the last
// error set (ERROR_MOD_NOT_FOUND) when it cannot be loaded. Each successful
// load must be matched by FreeLibrary.
MVAPI HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
MVAPI BOOL FreeLibrary(HMODULE hLibModule);
MVAPI void* GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// The module that contains `address` (a function or datum of it), without
// adding a load reference; null (last error ERROR_MOD_NOT_FOUND) if none.
// A module finds its own handle with MvModuleFromAddress(&some_function).
MVAPI HMODULE MvModuleFromAddress(const void* address);

// The module's full path. Returns the characters copied without the null. A
// buffer too small is filled with a truncated, null-terminated path, and the
// result is nSize with the last error ERROR_INSUFFICIENT_BUFFER. 0 with the
// last error set on failure.
MVAPI DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// Thread attach/detach notifications do not exist here; always TRUE.
MVAPI BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

// Finds resource (type, id) in the module's own resource table (not in any
// module it depends on). FALSE with the last error ERROR_RESOURCE_TYPE_NOT_FOUND
// (module without resources) or ERROR_RESOURCE_NAME_NOT_FOUND. The data stays
// valid while the module is loaded.
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
MVAPI BOOL MvFindResource(HMODULE hModule, LPCSTR type, DWORD id, const void** data, DWORD* size);
