// Basic scalar types, result codes and error codes of the platform.
// Values follow the published numeric conventions so that callers can
// compare codes they already know.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(MOLVANE_PLATFORM_BUILD)
// C linkage keeps the exported names unmangled, so two MVAPI functions cannot share a name as
// overloads; the attribute exports them even when the build hides symbols by default.
#define MVAPI extern "C" __attribute__((visibility("default")))
#else
#define MVAPI extern "C"
#endif
#define MVAPI_CXX __attribute__((visibility("default")))

#define STDMETHODCALLTYPE
// STDMETHOD(Foo)() PURE; expands to virtual HRESULT Foo() = 0;.
#define STDMETHOD(name) virtual HRESULT name
#define STDMETHOD_(type, name) virtual type name
// Carries no virtual, because C++ does not allow that word on a definition outside the class.
#define STDMETHODIMP HRESULT
#define STDMETHODIMP_(type) type
#define PURE = 0

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD_PTR = std::uintptr_t;
using ULONG_PTR = std::uintptr_t;
using BOOL = std::int32_t;
using BOOLEAN = std::uint8_t;
using LCID = std::uint32_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using NTSTATUS = std::int32_t;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;

#ifndef TRUE
// BOOL is a 32-bit integer and any nonzero value counts as true, so test results against FALSE, as
// LocalFile::Close does, not for equality with TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, hence not null: a null check does not notice a failed CreateFileW. LocalFile also
// uses this value for "not open".
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define MAX_PATH 260

// Only the sign decides, so S_FALSE (1) passes, and so does a raw Win32 code such as 5; convert
// those with HRESULT_FROM_WIN32 first.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// The literal 0x80004005 is unsigned and positive; the cast to HRESULT makes it -2147467259, so
// the sign tests see a failure.
#define MV_HR(x) static_cast<HRESULT>(static_cast<std::uint32_t>(x))

constexpr HRESULT HRESULT_FROM_WIN32(DWORD code)
{
    // Zero stays S_OK; otherwise the low 16 bits go under 0x8007, so 5 becomes 0x80070005, which
    // is E_ACCESSDENIED. Pass plain Win32 codes only: an HRESULT would be altered, 0x80004005
    // turning into 0x80074005.
    return code == 0 ? 0 : static_cast<HRESULT>((code & 0x0000FFFFu) | 0x80070000u);
}

// Result codes.
#define S_OK MV_HR(0x00000000)
#define S_FALSE MV_HR(0x00000001)
#define E_NOTIMPL MV_HR(0x80004001)
#define E_NOINTERFACE MV_HR(0x80004002)
#define E_POINTER MV_HR(0x80004003)
#define E_ABORT MV_HR(0x80004004)
#define E_FAIL MV_HR(0x80004005)
#define E_UNEXPECTED MV_HR(0x8000FFFF)
#define E_ACCESSDENIED MV_HR(0x80070005)
#define E_HANDLE MV_HR(0x80070006)
// The low half is 14, ERROR_OUTOFMEMORY. ERROR_NOT_ENOUGH_MEMORY (8) converts to 0x80070008
// instead and does not compare equal to this.
#define E_OUTOFMEMORY MV_HR(0x8007000E)
#define E_INVALIDARG MV_HR(0x80070057)
#define CLASS_E_NOAGGREGATION MV_HR(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE MV_HR(0x80040111)
#define REGDB_E_READREGDB MV_HR(0x80040150)
#define REGDB_E_WRITEREGDB MV_HR(0x80040151)
#define REGDB_E_KEYMISSING MV_HR(0x80040152)
#define REGDB_E_CLASSNOTREG MV_HR(0x80040154)
#define CO_E_CLASSSTRING MV_HR(0x800401F3)
#define CO_E_DLLNOTFOUND MV_HR(0x800401F8)
#define CO_E_ERRORINDLL MV_HR(0x800401F9)
#define CONNECT_E_NOCONNECTION MV_HR(0x80040200)
#define CONNECT_E_ADVISELIMIT MV_HR(0x80040201)
#define CONNECT_E_CANNOTCONNECT MV_HR(0x80040202)
#define DISP_E_UNKNOWNINTERFACE MV_HR(0x80020001)
#define DISP_E_MEMBERNOTFOUND MV_HR(0x80020003)
#define DISP_E_PARAMNOTFOUND MV_HR(0x80020004)
// The low half is a Win32 code only under 0x8007; the 5 here has nothing to do with
// ERROR_ACCESS_DENIED.
#define DISP_E_TYPEMISMATCH MV_HR(0x80020005)
#define DISP_E_UNKNOWNNAME MV_HR(0x80020006)
#define DISP_E_NONAMEDARGS MV_HR(0x80020007)
#define DISP_E_BADVARTYPE MV_HR(0x80020008)
#define DISP_E_EXCEPTION MV_HR(0x80020009)
#define DISP_E_OVERFLOW MV_HR(0x8002000A)
#define DISP_E_BADINDEX MV_HR(0x8002000B)
#define DISP_E_PARAMNOTOPTIONAL MV_HR(0x8002000F)
#define DISP_E_BADPARAMCOUNT MV_HR(0x8002000E)
#define TYPE_E_ELEMENTNOTFOUND MV_HR(0x8002802B)
#define TYPE_E_LIBNOTREGISTERED MV_HR(0x8002801D)
#define TYPE_E_INVALIDSTATE MV_HR(0x80028029)
#define TYPE_E_CANTLOADLIBRARY MV_HR(0x80029C4A)
#define TYPE_E_REGISTRYACCESS MV_HR(0x8002801C)
#define TYPE_E_INVDATAREAD MV_HR(0x80028018)
#define TYPE_E_UNSUPFORMAT MV_HR(0x80028019)

// Win32 error codes (GetLastError values).
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
// FtpGetFileW falls back on this when writing or closing the local file fails without leaving an
// error code.
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_BUSY 170u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_MORE_DATA 234u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_INVALID_ADDRESS 487u
// Reported by the FTP calls for a remote name that fails strict conversion to UTF-8, apart from
// ERROR_INVALID_PARAMETER for names with line breaks.
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_IO_DEVICE 1117u
#define ERROR_NOT_FOUND 1168u
#define ERROR_LOGON_FAILURE 1326u
#define ERROR_BAD_FORMAT 11u
#define ERROR_CANTOPEN 1011u
#define ERROR_CANTREAD 1012u
#define ERROR_CANTWRITE 1013u
#define ERROR_REGISTRY_CORRUPT 1015u
#define ERROR_KEY_DELETED 1018u
// The largest code in this list, well within the 16 bits that HRESULT_FROM_WIN32 keeps.
#define ERROR_INTERNAL_ERROR 1359u
