/*
 * Answers the late-bound calls an event source makes: it resolves the single name OnProgress,
 * checks and converts the three arguments, and passes them to the handler. Calls of another shape
 * get the matching DISP_E code before the handler runs.
 */
#include "listener.h"

#include <new>

namespace molvane_cli {

HRESULT ProgressListener::GetTypeInfoCount(UINT* pctinfo)
{
    // A count of 0 tells callers there is no type information, in line with GetTypeInfo's
    // E_NOTIMPL.
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;
    return S_OK;
}

HRESULT ProgressListener::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT ProgressListener::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID,
                                        DISPID* rgDispId)
{
    if (!rgszNames || !rgDispId || cNames == 0) return E_INVALIDARG;
    static constexpr char16_t kName[] = u"onprogress";
    bool match = rgszNames[0] != nullptr;
    // The count includes the terminating zero, so a longer name such as OnProgressX fails at index
    // 10, and a shorter one stops the loop at its own end.
    for (std::size_t i = 0; match && i < sizeof kName / sizeof kName[0]; ++i) {
        char16_t c = rgszNames[0][i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
        match = c == kName[i];
    }
    for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
    if (!match) return DISP_E_UNKNOWNNAME;
    rgDispId[0] = DISPID_OnProgress;
    // Further names would be parameter names, which are not known here: their ids stay
    // DISPID_UNKNOWN, though the first is filled in.
    return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT ProgressListener::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags,
                                 DISPPARAMS* pDispParams, VARIANT*, EXCEPINFO*, UINT* puArgErr)
{
    if (dispIdMember != DISPID_OnProgress) return DISP_E_MEMBERNOTFOUND;
    if (!(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (!pDispParams || pDispParams->cArgs != 3 || !pDispParams->rgvarg) return DISP_E_BADPARAMCOUNT;
    if (pDispParams->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    // Arguments arrive last first.
    LONG values[3] = {};
    for (UINT i = 0; i < 3; ++i) {
        VARIANT v;
        VariantInit(&v);
        if (FAILED(VariantChangeType(&v, &pDispParams->rgvarg[i], 0, VT_I4))) {
            if (puArgErr) *puArgErr = i;
            return DISP_E_TYPEMISMATCH;
        }
        // rgvarg[0] is the last argument and lands in values[2]. A VT_I4 owns nothing, so v needs
        // no clearing.
        values[2 - i] = v.lVal;
    }
    try {
        if (m_handler) m_handler(values[0], values[1], values[2]);
    } catch (...) {
        // Showing progress must never break the transfer it shows.
    }
    return S_OK;
}

}  // namespace molvane_cli
