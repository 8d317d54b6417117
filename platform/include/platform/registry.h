// The registry: HKEY_CLASSES_ROOT, kept in an SQLite database under the
// platform root (registry.db), safe to use from several processes at once.
// Results are Win32 error codes (ERROR_SUCCESS on success), as the platform's
// registry calls return them. Key and value names compare without regard to
// ASCII case and keep the case they were created with. Access masks are
// accepted for compatibility; the file system's permissions on the database
// and its folder decide who may read and write (a caller that may not write
// gets ERROR_ACCESS_DENIED).
//
// Reading creates nothing: a root or hive that does not exist reads as an
// empty registry (ERROR_FILE_NOT_FOUND for any subkey). Readers never wait
// for one another or for a change in progress, and see each change whole or
// not at all; a change waits up to 10 s for another one (then ERROR_BUSY).
// A hive file that is not the registry's (not SQLite, a table or the root key
// missing) gives ERROR_REGISTRY_CORRUPT on every call and is left as it is.
#pragma once

#include "com.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using LPBYTE = BYTE*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Access rights (accepted, see above).
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_CREATED_NEW_KEY 0x1u
#define REG_OPENED_EXISTING_KEY 0x2u

// Limits: a key name (one path component) has at most 255 characters, a
// value name at most 16383, a value at most 1 MiB.
#define MV_REG_MAX_KEY_NAME 255u
#define MV_REG_MAX_VALUE_NAME 16383u
#define MV_REG_MAX_VALUE_DATA (1024u * 1024u)

// lpSubKey may hold several components separated by '\'; RegCreateKeyExW
// creates each one that is missing. A null or empty lpSubKey names hKey itself
// (a new handle to it). lpClass, lpSecurityAttributes are ignored.
MVAPI LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                              DWORD dwOptions, REGSAM samDesired,
                              const void* lpSecurityAttributes, PHKEY phkResult,
                              LPDWORD lpdwDisposition);
MVAPI LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                            PHKEY phkResult);
MVAPI LSTATUS RegCloseKey(HKEY hKey);

// A null or empty value name is the key's default value. cbData counts bytes;
// a REG_SZ value includes its terminating null.
MVAPI LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                             const BYTE* lpData, DWORD cbData);
// With lpData null, only the type and size are given. A buffer too small gives
// ERROR_MORE_DATA with *lpcbData set to the size needed.
MVAPI LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                               LPBYTE lpData, LPDWORD lpcbData);
MVAPI LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes a key that has no subkeys (one that has: ERROR_ACCESS_DENIED).
MVAPI LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes lpSubKey with all its subkeys and values; a null lpSubKey deletes
// hKey's subkeys and values but keeps hKey.
MVAPI LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// Subkeys enumerate in name order (without regard to case), values in the
// order they were first set. Past the end: ERROR_NO_MORE_ITEMS. *lpcchName is
// in characters, without the terminating null on return. lpClass, lpcchClass
// and lpftLastWriteTime are ignored.
MVAPI LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                            LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                            void* lpftLastWriteTime);
MVAPI LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                            LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// A batch: every change the calling thread makes to HKEY_CLASSES_ROOT until
// MvRegistryEndBatch becomes visible at once when it commits, and none of it
// when it does not (or when the process ends first). Other threads of the
// process wait for their calls meanwhile, other processes' changes wait for
// it, and other processes' readers see the registry as it was. Batches do
// not nest (ERROR_NOT_SUPPORTED); a hive that may not be written gives
// ERROR_ACCESS_DENIED at the start.
MVAPI LSTATUS MvRegistryBeginBatch();
MVAPI LSTATUS MvRegistryEndBatch(BOOL commit);

// The hive file of HKEY_CLASSES_ROOT (<platform root>/registry.db), for
// messages that name where the registry was looked for. *lpcchPath is the
// buffer's size in characters; on return, the path's length without its
// terminating null, or with ERROR_MORE_DATA the size needed.
MVAPI LSTATUS MvRegistryPath(LPWSTR lpPath, LPDWORD lpcchPath);

// What a caller's message about a failed lookup needs to know of the hive,
// creating nothing: ERROR_SUCCESS when it opens and is the registry's;
// ERROR_PATH_NOT_FOUND when the platform root is missing (or not a folder);
// ERROR_FILE_NOT_FOUND when the root holds no hive yet (nothing registered);
// ERROR_ACCESS_DENIED when the caller may not read it; ERROR_REGISTRY_CORRUPT
// when the file is not the registry's.
MVAPI LSTATUS MvRegistryCheck();

// Removes, as one batch, what the registry holds for the in-process server
// at lpModulePath (an absolute path), whether or not that file still exists:
// every class whose InprocServer32 is that path, the ProgIDs whose CLSID
// names one of those classes, their AppIDs (unless another class still names
// them), and the type library registrations made for that path, or named by
// those classes and whose registered file is gone. S_OK; REGDB_E_CLASSNOTREG
// when nothing is registered for the path; E_INVALIDARG for a path that is
// not absolute; a registry failure as its HRESULT_FROM_WIN32 code.
MVAPI HRESULT MvRegistryRemoveServer(LPCWSTR lpModulePath);

// The registrar: applies a registry script (8-bit text, UTF-8) to
// HKEY_CLASSES_ROOT.
//
// Syntax: the root "HKCR" (or "HKEY_CLASSES_ROOT"), then blocks in braces.
// An entry is a key: [NoRemove|ForceRemove] name [= s 'default'] [{ ... }],
// or a named value of the enclosing key: val name = s 'value'. Names may be
// quoted ('...', with '' standing for one quote). %NAME% is replaced by the
// value given for NAME (%% is a single %); an unknown name is an error. The
// replacement is inserted as script text, so a value that goes inside quotes
// must have its single quotes doubled by the caller.
//
// Register mode: depth first; a ForceRemove key is deleted with its subkeys
// first; each key is opened or created, its default and listed values set. On
// any failure the script is applied again in unregister mode (ignoring
// failures) and the first failure is returned.
// Unregister mode: depth first; a missing key is skipped with its contents;
// listed values are deleted, listed subkeys handled, then the key is deleted
// unless it is NoRemove or still has a subkey.
//
// A malformed script (syntax, nesting deeper than 32, longer than 1 MiB, a
// name or value beyond the registry's limits) gives E_INVALIDARG and
// changes nothing. Registry failures come back as HRESULT_FROM_WIN32 codes.
struct MV_REGISTRAR_REPLACEMENT {
    LPCWSTR name;   // without the % signs, e.g. u"MODULE"
    LPCWSTR value;  // the text put in its place
};
MVAPI HRESULT MvRegistrarUpdate(const char* script, std::size_t length,
                                const MV_REGISTRAR_REPLACEMENT* replacements, ULONG count,
                                BOOL doRegister);
