// The automation runtime: automation strings, variants, dispatch, error
// objects, connection points and class information.
#pragma once

#include "com.h"

// An automation string points at its first character; a 32-bit byte length
// stands just before it and a null character follows it.
using BSTR = OLECHAR*;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using DISPID = LONG;
using MEMBERID = DISPID;
using DATE = double;

// True has all 16 bits set, so that a bitwise NOT turns it into VARIANT_FALSE. Comparing a
// VARIANT_BOOL with TRUE, which is 1, therefore fails for a true value; compare with VARIANT_FALSE
// instead.
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

// The low twelve bits name the base type and the high bits modify it. A reference to a string is
// VT_BYREF | VT_BSTR, 0x4008; masking with VT_TYPEMASK gives back 8, VT_BSTR.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_PTR = 26,
    VT_SAFEARRAY = 27,
    VT_CARRAY = 28,
    VT_USERDEFINED = 29,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct IDispatch;
struct ITypeInfo;
struct ITypeLib;

// vt decides which union member is valid, and it must be set together with the value: VariantClear
// trusts it when choosing what to free or release. With VT_BYREF the union holds a pointer to
// storage owned elsewhere.
struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        SHORT iVal;
        USHORT uiVal;
        signed char cVal;
        BYTE bVal;
        float fltVal;
        double dblVal;
        DATE date;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        LONG* plVal;
        ULONG* pulVal;
        INT* pintVal;
        SHORT* piVal;
        BYTE* pbVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        VARIANT* pvarVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } brecVal;
    };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->lVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_ERROR(v) ((v)->scode)

// VariantChangeType flags.
#define VARIANT_NOVALUEPROP 0x1u
// Converts a boolean to the words True or False; without it the text is the number, -1 or 0.
#define VARIANT_ALPHABOOL 0x2u

// Arguments are stored last to first: for f(a, b, c), rgvarg[0] is c and rgvarg[2] is a. Named
// arguments occupy the first cNamedArgs places, matched by index with rgdispidNamedArgs, and are
// included in cArgs.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
// The member that gives a collection's enumerator (IEnumVARIANT).
#define DISPID_NEWENUM (-4)
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u
#define LOCALE_NEUTRAL 0x0000u

MV_DECLARE_IID(IID_IDispatch);
MV_DECLARE_IID(IID_IErrorInfo);
MV_DECLARE_IID(IID_ICreateErrorInfo);
MV_DECLARE_IID(IID_ISupportErrorInfo);
MV_DECLARE_IID(IID_IConnectionPoint);
MV_DECLARE_IID(IID_IConnectionPointContainer);
MV_DECLARE_IID(IID_IEnumConnections);
MV_DECLARE_IID(IID_IEnumVARIANT);
MV_DECLARE_IID(IID_IEnumConnectionPoints);
MV_DECLARE_IID(IID_IProvideClassInfo);
MV_DECLARE_IID(IID_IProvideClassInfo2);

// Declaration order fixes the vtable layout shared with separately built modules: IUnknown takes
// slots 0 to 2, so Invoke is slot 6. Adding, removing or reordering a method in this or a base
// interface breaks existing callers.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                  DISPID* rgDispId) = 0;
    virtual HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                           DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                           UINT* puArgErr) = 0;
};

struct IErrorInfo : IUnknown {
    virtual HRESULT GetGUID(GUID* pGUID) = 0;
    virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* pdwHelpContext) = 0;
};

// An object is filled through this interface, queried for IErrorInfo, and then made current with
// SetErrorInfo.
struct ICreateErrorInfo : IUnknown {
    virtual HRESULT SetGUID(REFGUID rguid) = 0;
    virtual HRESULT SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD dwHelpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
    // The answer no is S_FALSE, which is a success code, so callers must compare with S_OK instead
    // of using SUCCEEDED.
    virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

struct IConnectionPointContainer;
struct IEnumConnections;
struct IEnumConnectionPoints;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

// Advise keeps a reference to the sink until Unadvise receives the matching cookie. A sink that
// also holds the source forms a cycle, which only Unadvise breaks.
struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};

// A collection's items, one after another: Next copies up to celt of them
// into rgVar (the caller clears them) and gives S_FALSE when fewer were left.
struct IEnumVARIANT : IUnknown {
    virtual HRESULT Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumVARIANT** ppEnum) = 0;
};

struct IEnumConnections : IUnknown {
    // Returns S_FALSE when fewer than cConnections were left, with the number delivered in
    // pcFetched. The caller releases the pUnk of every entry delivered.
    virtual HRESULT Next(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
    virtual HRESULT Skip(ULONG cConnections) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

#define GUIDKIND_DEFAULT_SOURCE_DISP_IID 1u

struct IProvideClassInfo : IUnknown {
    virtual HRESULT GetClassInfo(ITypeInfo** ppTI) = 0;
};

struct IProvideClassInfo2 : IProvideClassInfo {
    virtual HRESULT GetGUID(DWORD dwGuidKind, GUID* pGUID) = 0;
};

// Automation strings.
MVAPI BSTR SysAllocString(const OLECHAR* psz);
// Copies exactly ui characters, embedded nulls included, and adds a terminator. A null strIn gives
// a string of that length with its characters left for the caller to fill.
MVAPI BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Copies bytes without converting them to wide characters. A length of 3 is kept as it is, so
// SysStringByteLen gives 3 and SysStringLen gives 1.
MVAPI BSTR SysAllocStringByteLen(LPCSTR psz, UINT len);
MVAPI BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
MVAPI void SysFreeString(BSTR bstrString);
MVAPI UINT SysStringLen(BSTR pbstr);
MVAPI UINT SysStringByteLen(BSTR bstr);

// UTF-8 and UTF-16 for programs that see only these headers: the codec the
// platform itself uses. Text that is not well-formed (bad UTF-8; a lone
// surrogate in UTF-16, unless fReplace makes it U+FFFD) gives FALSE with
// ERROR_NO_UNICODE_TRANSLATION, and nothing is written. lpOut takes the
// result, *pcchOut (*pcbOut) its length: room for cbText units, or for
// 3 * cchText bytes, is always enough; less gives FALSE with
// ERROR_INSUFFICIENT_BUFFER. No copy of the text is left behind (it may
// be a password).
MVAPI BOOL MvUtf16FromUtf8(LPCSTR lpText, std::size_t cbText, LPWSTR lpOut, std::size_t cchOut,
                           std::size_t* pcchOut);
MVAPI BOOL MvUtf8FromUtf16(LPCWSTR lpText, std::size_t cchText, BOOL fReplace, LPSTR lpOut,
                           std::size_t cbOut, std::size_t* pcbOut);

// Variants.
MVAPI void VariantInit(VARIANT* pvarg);
// The variant must have been initialised, since a random vt could make this free a random pointer.
// Data reached through VT_BYREF is left alone, and vt becomes VT_EMPTY.
MVAPI HRESULT VariantClear(VARIANT* pvarg);
// Clears the destination first, then duplicates a string or adds a reference to an object, so both
// variants need their own VariantClear.
MVAPI HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
// Like VariantCopy, but follows VT_BYREF, so the result owns its value and outlives the referenced
// storage.
MVAPI HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc);
MVAPI HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags,
                                VARTYPE vt);
MVAPI HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid,
                                  USHORT wFlags, VARTYPE vt);

// Error objects, one current object per thread.
MVAPI HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
MVAPI HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Hands the current object to the caller, who releases it, and clears the thread's slot. A second
// call therefore gives S_FALSE and null until another error is set.
MVAPI HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
