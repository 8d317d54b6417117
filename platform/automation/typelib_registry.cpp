// Registration of type libraries: HKCR\TypeLib\{LIBID}\major.minor.
#include "platform/typelib.h"

MVAPI HRESULT LoadRegTypeLib(REFGUID, WORD, WORD, LCID, ITypeLib** pptlib)
{
    if (!pptlib) return E_INVALIDARG;
    *pptlib = nullptr;
    return TYPE_E_LIBNOTREGISTERED;
}
