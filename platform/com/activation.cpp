// Activation through the registry. Until the registry exists, no class is
// registered.
#include "platform/com.h"

MVAPI HRESULT CLSIDFromProgID(LPCOLESTR, LPCLSID lpclsid)
{
    if (lpclsid) *lpclsid = IID_NULL;
    return CO_E_CLASSSTRING;
}

MVAPI HRESULT ProgIDFromCLSID(REFCLSID, LPOLESTR* lplpszProgID)
{
    if (lplpszProgID) *lplpszProgID = nullptr;
    return REGDB_E_CLASSNOTREG;
}

MVAPI HRESULT CoGetClassObject(REFCLSID, DWORD, void*, REFIID, void** ppv)
{
    if (ppv) *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
}

MVAPI HRESULT CoCreateInstance(REFCLSID, IUnknown*, DWORD, REFIID, void** ppv)
{
    if (ppv) *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
}

MVAPI void CoFreeUnusedLibraries() {}
