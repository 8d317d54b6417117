// The component runtime: identities, IUnknown, class objects, task memory,
// activation of in-process servers.
#pragma once

#include <cstring>

#include "types.h"

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

inline bool operator==(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

// Declares an identity constant defined once in the platform library.
#define MV_DECLARE_IID(name) extern "C" MVAPI_CXX const IID name

MV_DECLARE_IID(IID_NULL);
MV_DECLARE_IID(IID_IUnknown);
MV_DECLARE_IID(IID_IClassFactory);

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_ALL 0x17u

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
using LPUNKNOWN = IUnknown*;

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;
};

// Task memory.
MVAPI void* CoTaskMemAlloc(std::size_t cb);
MVAPI void* CoTaskMemRealloc(void* pv, std::size_t cb);
MVAPI void CoTaskMemFree(void* pv);

// Identities as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
MVAPI int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
MVAPI HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
MVAPI HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
MVAPI HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
MVAPI HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);

// Runtime initialisation; kept for callers written against the usual
// sequence. The runtime needs no per-thread set-up.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
MVAPI HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
MVAPI HRESULT CoInitialize(void* pvReserved);
MVAPI void CoUninitialize();

// Activation through the registry.
MVAPI HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);
MVAPI HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID);
MVAPI HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid,
                               void** ppv);
MVAPI HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                               void** ppv);
MVAPI void CoFreeUnusedLibraries();

// The four exports of an in-process server module.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();
