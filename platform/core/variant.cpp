/*
 * Initialises, clears, copies and converts VARIANT values. The copying and converting calls build
 * their result in a local first, and clear the destination and assign to it only once that has
 * succeeded, so a failure leaves the destination as it was. Where references are resolved,
 * Dereference yields a borrowed view, from which CopyPlain or Convert makes a value with its own
 * string or interface reference. Numeric conversions pass through Number, which keeps signed,
 * unsigned and real values apart until StoreInteger or StoreReal checks the range of the target
 * type.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/oleauto.h"

// Overwrites the variant without releasing anything, so it is for storage that holds no value yet.
// One that owns a string or an interface must go through VariantClear, or that resource leaks.
MVAPI void VariantInit(VARIANT* pvarg)
{
    if (!pvarg) return;
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
}

MVAPI HRESULT VariantClear(VARIANT* pvarg)
{
    if (!pvarg) return E_INVALIDARG;
    // A by-reference variant does not own what it points to, so only the pointer is dropped and
    // the caller's data stays as it is.
    if (!(pvarg->vt & VT_BYREF)) {
        switch (pvarg->vt) {
        case VT_BSTR:
            SysFreeString(pvarg->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (pvarg->punkVal) pvarg->punkVal->Release();
            break;
        default:
            break;
        }
    }
    // Zeroing the whole variant also removes the released pointer, so clearing it a second time
    // frees nothing.
    std::memset(pvarg, 0, sizeof(*pvarg));
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

namespace {

// The full tag is compared, so one with VT_BYREF or VT_ARRAY set matches no case. CopyPlain and
// Convert rely on this to turn away values whose ownership they do not handle.
bool IsSupportedPlain(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN: case VT_I1:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// Copies a plain (not by-reference) variant into dest, which the caller has cleared.
HRESULT CopyPlain(VARIANT* dest, const VARIANT* src)
{
    if (!IsSupportedPlain(src->vt)) return DISP_E_BADVARTYPE;
    // The bitwise copy is enough for plain numbers. A string or interface pointer still belongs to
    // the source at this point, and the branches below give the copy its own. dest is written only
    // after they succeed.
    VARIANT tmp = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        // The length comes from the BSTR itself, so NUL characters inside the string are copied
        // too.
        tmp.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!tmp.bstrVal) return E_OUTOFMEMORY;
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
        src->punkVal->AddRef();
    }
    *dest = tmp;
    return S_OK;
}

// Reads through one level of reference into a plain variant (no ownership taken).
HRESULT Dereference(const VARIANT* src, VARIANT* out)
{
    // What ends up in *out still belongs to the source: it must not be passed to VariantClear, and
    // it is valid only as long as the source is. Callers turn it into an owned value before they
    // clear their destination.
    std::memset(out, 0, sizeof(*out));
    if (!(src->vt & VT_BYREF)) {
        *out = *src;
        return S_OK;
    }
    const VARTYPE base = src->vt & ~VT_BYREF;
    if (!src->byref) return E_INVALIDARG;
    out->vt = base;
    switch (base) {
    case VT_VARIANT:
        // Refusing a reference inside a referenced variant keeps this to one level, so the result
        // never carries VT_BYREF and a cycle cannot arise.
        if (src->pvarVal->vt & VT_BYREF) return DISP_E_BADVARTYPE;
        *out = *src->pvarVal;
        return S_OK;
    case VT_I1: case VT_UI1: out->bVal = *static_cast<BYTE*>(src->byref); return S_OK;
    case VT_I2: case VT_UI2: case VT_BOOL: out->uiVal = *static_cast<USHORT*>(src->byref); return S_OK;
    // Types of one width share a read, because the members of the variant overlap: a VT_R4 copied
    // through ulVal keeps its bits, and fltVal then reads the same float.
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: case VT_R4:
        out->ulVal = *static_cast<ULONG*>(src->byref);
        return S_OK;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE:
        out->ullVal = *static_cast<ULONGLONG*>(src->byref);
        return S_OK;
    case VT_BSTR: out->bstrVal = *src->pbstrVal; return S_OK;
    case VT_UNKNOWN: case VT_DISPATCH: out->punkVal = *src->ppunkVal; return S_OK;
    case VT_EMPTY: case VT_NULL: return S_OK;
    default: return DISP_E_BADVARTYPE;
    }
}

// Names the member of Number that holds the value, and for a target type decides between
// StoreInteger and StoreReal. Other means the type is not numeric.
enum class Kind { Signed, Unsigned, Real, Other };

Kind KindOf(VARTYPE vt)
{
    switch (vt) {
    // VT_BOOL counts as signed because true is stored as -1.
    case VT_I1: case VT_I2: case VT_I4: case VT_I8: case VT_INT: case VT_BOOL: return Kind::Signed;
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UI8: case VT_UINT: return Kind::Unsigned;
    case VT_R4: case VT_R8: case VT_DATE: return Kind::Real;
    default: return Kind::Other;
    }
}

// Only the member that kind names is meaningful. Separate signed and unsigned members let both
// 64-bit ranges pass through exactly, which a double could not do.
struct Number {
    Kind kind = Kind::Signed;
    long long s = 0;
    unsigned long long u = 0;
    double r = 0;
};

Number NumberOf(const VARIANT& v)
{
    Number n;
    n.kind = KindOf(v.vt);
    switch (v.vt) {
    case VT_I1: n.s = v.cVal; break;
    case VT_I2: n.s = v.iVal; break;
    // Any nonzero boolVal becomes -1, so a true stored as 1 converts like VARIANT_TRUE.
    case VT_BOOL: n.s = v.boolVal ? -1 : 0; break;
    case VT_I4: case VT_INT: n.s = v.lVal; break;
    case VT_I8: n.s = v.llVal; break;
    case VT_UI1: n.u = v.bVal; break;
    case VT_UI2: n.u = v.uiVal; break;
    case VT_UI4: case VT_UINT: n.u = v.ulVal; break;
    case VT_UI8: n.u = v.ullVal; break;
    case VT_R4: n.r = v.fltVal; break;
    case VT_R8: case VT_DATE: n.r = v.dblVal; break;
    default: break;
    }
    return n;
}

std::string Narrow(BSTR s)
{
    std::string out;
    const UINT n = SysStringLen(s);
    out.reserve(n);
    for (UINT i = 0; i < n; ++i) {
        const char16_t c = s[i];
        // The one-character text returned here is neither a blank nor a character that ParseNumber
        // allows, so the string ends as DISP_E_TYPEMISMATCH there.
        if (c == 0 || c > 0x7F) return std::string(1, '\x01');  // never a number
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Folds only A to Z, so the result does not depend on the locale.
bool EqualsIgnoreCase(const std::string& a, const char* b)
{
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // Both texts must end together; "tru" runs out while b still has its e, and does not match.
    return i == a.size() && !b[i];
}

// Parses the text of a string as a number: an integer where it is one, else
// a real. Blanks around the number are allowed.
HRESULT ParseNumber(BSTR s, bool toBool, Number* out)
{
    std::string text = Narrow(s);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return DISP_E_TYPEMISMATCH;
    const auto last = text.find_last_not_of(" \t");
    text = text.substr(first, last - first + 1);
    // The words count only when the target is VT_BOOL; "true" converted to an integer is a type
    // mismatch. A number is still accepted for a boolean, so "5" goes on below and ends as true.
    if (toBool) {
        if (EqualsIgnoreCase(text, "true")) { out->kind = Kind::Signed; out->s = -1; return S_OK; }
        if (EqualsIgnoreCase(text, "false")) { out->kind = Kind::Signed; out->s = 0; return S_OK; }
    }
    // The C parsers accept more than is wanted here, such as "inf", "nan" and hexadecimal for
    // strtod. This filter turns those away, along with blanks inside the number.
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'))
            return DISP_E_TYPEMISMATCH;
    }
    // The C parsers set errno on failure but do not reset it on success, so an ERANGE left from
    // earlier would look like an overflow.
    errno = 0;
    char* end = nullptr;
    // Text without a point or exponent is parsed as an integer, so 18446744073709551615 keeps
    // every digit instead of being rounded to a double.
    if (text.find_first_of(".eE") == std::string::npos) {
        // strtoull accepts a minus sign and wraps the value, so "-1" would become the largest
        // unsigned number. Negative text therefore goes to strtoll.
        if (text[0] == '-') {
            const long long v = std::strtoll(text.c_str(), &end, 10);
            // Unread characters mean the text is not one number: "1-2" stops at the minus, and a
            // lone "-" is not read at all.
            if (*end != 0) return DISP_E_TYPEMISMATCH;
            if (errno == ERANGE) return DISP_E_OVERFLOW;
            out->kind = Kind::Signed;
            out->s = v;
        } else {
            const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
            if (*end != 0) return DISP_E_TYPEMISMATCH;
            if (errno == ERANGE) return DISP_E_OVERFLOW;
            out->kind = Kind::Unsigned;
            out->u = v;
        }
        return S_OK;
    }
    const double v = std::strtod(text.c_str(), &end);
    if (*end != 0 || end == text.c_str()) return DISP_E_TYPEMISMATCH;
    if (errno == ERANGE || !std::isfinite(v)) return DISP_E_OVERFLOW;
    out->kind = Kind::Real;
    out->r = v;
    return S_OK;
}

// Stores a number as the integer type vt, with a range check.
HRESULT StoreInteger(const Number& n, VARTYPE vt, VARIANT* dest)
{
    long double value;
    switch (n.kind) {
    case Kind::Signed: value = static_cast<long double>(n.s); break;
    case Kind::Unsigned: value = static_cast<long double>(n.u); break;
    case Kind::Real:
        if (!std::isfinite(n.r)) return DISP_E_OVERFLOW;
        // Rounding comes before the range check, so for VT_I1 127.4 is stored as 127 while 127.5
        // becomes 128 and overflows.
        value = std::nearbyint(static_cast<long double>(n.r));  // halves to even
        break;
    default: return DISP_E_TYPEMISMATCH;
    }
    auto fits = [&](long double lo, long double hi) { return value >= lo && value <= hi; };
    const bool exactSigned = n.kind == Kind::Signed;
    const bool exactUnsigned = n.kind == Kind::Unsigned;
    switch (vt) {
    case VT_I1: if (!fits(-128, 127)) return DISP_E_OVERFLOW; dest->cVal = static_cast<signed char>(value); break;
    case VT_UI1: if (!fits(0, 255)) return DISP_E_OVERFLOW; dest->bVal = static_cast<BYTE>(value); break;
    case VT_I2: if (!fits(-32768, 32767)) return DISP_E_OVERFLOW; dest->iVal = static_cast<SHORT>(value); break;
    case VT_UI2: if (!fits(0, 65535)) return DISP_E_OVERFLOW; dest->uiVal = static_cast<USHORT>(value); break;
    case VT_I4: case VT_INT:
        if (!fits(-2147483648.0L, 2147483647.0L)) return DISP_E_OVERFLOW;
        dest->lVal = static_cast<LONG>(value);
        break;
    case VT_UI4: case VT_UINT:
        if (!fits(0, 4294967295.0L)) return DISP_E_OVERFLOW;
        dest->ulVal = static_cast<ULONG>(value);
        break;
    case VT_I8:
        // 64-bit integers are copied or compared as integers, since long double is not precise
        // enough for all of them on every platform.
        if (exactSigned) { dest->llVal = n.s; break; }
        if (exactUnsigned) {
            if (n.u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return DISP_E_OVERFLOW;
            dest->llVal = static_cast<long long>(n.u);
            break;
        }
        if (!fits(-9223372036854775808.0L, 9223372036854775807.0L)) return DISP_E_OVERFLOW;
        dest->llVal = static_cast<long long>(value);
        break;
    case VT_UI8:
        if (exactUnsigned) { dest->ullVal = n.u; break; }
        if (exactSigned) {
            // A negative value is refused rather than wrapped: -1 to VT_UI8 is an overflow.
            if (n.s < 0) return DISP_E_OVERFLOW;
            dest->ullVal = static_cast<unsigned long long>(n.s);
            break;
        }
        if (!fits(0, 18446744073709551615.0L)) return DISP_E_OVERFLOW;
        dest->ullVal = static_cast<unsigned long long>(value);
        break;
    case VT_BOOL: dest->boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: return DISP_E_TYPEMISMATCH;
    }
    // The type is set only after a value was stored; on failure the variant stays VT_EMPTY, as
    // Convert prepared it.
    dest->vt = vt;
    return S_OK;
}

// Unlike StoreInteger, this may lose precision without an error: 9007199254740993 becomes
// 9007199254740992 as a double.
HRESULT StoreReal(const Number& n, VARTYPE vt, VARIANT* dest)
{
    double value = 0;
    switch (n.kind) {
    case Kind::Signed: value = static_cast<double>(n.s); break;
    case Kind::Unsigned: value = static_cast<double>(n.u); break;
    case Kind::Real: value = n.r; break;
    default: return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_R4) {
        // Only finite values can overflow here, as 1e39 does; infinities and NaN have float forms
        // and pass through.
        if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        dest->fltVal = static_cast<float>(value);
    } else {
        dest->dblVal = value;
    }
    dest->vt = vt;
    return S_OK;
}

// Widens each char to one UTF-16 unit, which is right for the ASCII text made here. It passes on a
// null result when allocation fails, and ToString checks for that once for all its branches.
BSTR TextOf(const char* s)
{
    std::u16string w;
    for (const char* p = s; *p; ++p) w.push_back(static_cast<char16_t>(*p));
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

HRESULT ToString(const VARIANT& v, USHORT flags, VARIANT* dest)
{
    char buf[64];
    switch (v.vt) {
    case VT_EMPTY: dest->bstrVal = SysAllocStringLen(u"", 0); break;
    case VT_BSTR:
        dest->bstrVal = v.bstrVal ? SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal))
                                  : SysAllocStringLen(u"", 0);
        break;
    case VT_BOOL:
        if (flags & VARIANT_ALPHABOOL) {
            dest->bstrVal = TextOf(v.boolVal ? "True" : "False");
        } else {
            dest->bstrVal = TextOf(v.boolVal ? "-1" : "0");
        }
        break;
    default: {
        const Number n = NumberOf(v);
        switch (n.kind) {
        case Kind::Signed: std::snprintf(buf, sizeof(buf), "%lld", n.s); break;
        case Kind::Unsigned: std::snprintf(buf, sizeof(buf), "%llu", n.u); break;
        case Kind::Real:
            // Seven and fifteen significant digits stay within what a float and a double hold
            // reliably, so 0.1 prints as 0.1; seventeen digits would give 0.10000000000000001.
            std::snprintf(buf, sizeof(buf), "%.*g", v.vt == VT_R4 ? 7 : 15, n.r);
            break;
        default: return DISP_E_TYPEMISMATCH;
        }
        dest->bstrVal = TextOf(buf);
    }
    }
    if (!dest->bstrVal) return E_OUTOFMEMORY;
    dest->vt = VT_BSTR;
    return S_OK;
}

HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out)
{
    std::memset(out, 0, sizeof(*out));
    // Equal types are copied before any conversion rule applies, so VT_NULL to VT_NULL or VT_ERROR
    // to VT_ERROR succeeds although the code below refuses both as sources.
    if (src.vt == vt) return CopyPlain(out, &src);
    if (!IsSupportedPlain(src.vt)) return DISP_E_BADVARTYPE;
    switch (vt) {
    case VT_EMPTY:
        return DISP_E_TYPEMISMATCH;
    case VT_NULL:
        return DISP_E_TYPEMISMATCH;
    case VT_BSTR:
        if (src.vt == VT_NULL || src.vt == VT_ERROR || src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        return ToString(src, flags, out);
    case VT_UNKNOWN:
    case VT_DISPATCH: {
        if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        // A null interface pointer has no object to ask, so it becomes a null pointer of the other
        // type.
        if (!src.punkVal) {
            out->vt = vt;
            return S_OK;
        }
        void* p = nullptr;
        // A successful QueryInterface returns a reference of its own, which the result keeps and
        // VariantClear later releases; no AddRef is needed.
        const HRESULT hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
        if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        out->punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    case VT_ERROR:
        return DISP_E_TYPEMISMATCH;
    default:
        break;
    }
    if (src.vt == VT_NULL || src.vt == VT_ERROR || src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
    Number n;
    // An empty variant converts as zero: only the kind is set, and the value keeps its initial 0.
    if (src.vt == VT_EMPTY) {
        n.kind = Kind::Signed;
    } else if (src.vt == VT_BSTR) {
        if (!src.bstrVal) return DISP_E_TYPEMISMATCH;
        const HRESULT hr = ParseNumber(src.bstrVal, vt == VT_BOOL, &n);
        if (FAILED(hr)) return hr;
    } else {
        n = NumberOf(src);
    }
    switch (KindOf(vt)) {
    case Kind::Signed:
    case Kind::Unsigned: return StoreInteger(n, vt, out);
    case Kind::Real: return StoreReal(n, vt, out);
    default: return DISP_E_BADVARTYPE;
    }
}

}  // namespace

MVAPI HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc)
{
    if (!pvargDest || !pvargSrc) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    VARIANT tmp;
    std::memset(&tmp, 0, sizeof(tmp));
    if (pvargSrc->vt & VT_BYREF) {
        tmp = *pvargSrc;  // references are copied as they are
    } else {
        const HRESULT hr = CopyPlain(&tmp, pvargSrc);
        if (FAILED(hr)) return hr;
    }
    // The copy in tmp already has its own string or reference, so the old value can go. The
    // assignment then hands that ownership over, which is why tmp itself is never cleared.
    VariantClear(pvargDest);
    *pvargDest = tmp;
    return S_OK;
}

MVAPI HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc)
{
    if (!pvarDest || !pvargSrc) return E_INVALIDARG;
    VARIANT plain;
    HRESULT hr = Dereference(pvargSrc, &plain);
    if (FAILED(hr)) return hr;
    VARIANT tmp;
    // The owned copy is made before the destination is cleared, because the source may be the
    // destination or refer to something it holds.
    hr = CopyPlain(&tmp, &plain);
    if (FAILED(hr)) return hr;
    VariantClear(pvarDest);
    *pvarDest = tmp;
    return S_OK;
}

// The locale parameter has no name and no effect: numbers are parsed and written the same way for
// every LCID.
MVAPI HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID, USHORT wFlags,
                                  VARTYPE vt)
{
    if (!pvargDest || !pvarSrc) return E_INVALIDARG;
    if (vt & (VT_BYREF | VT_ARRAY)) return DISP_E_BADVARTYPE;
    if (!IsSupportedPlain(vt)) return DISP_E_BADVARTYPE;
    VARIANT plain;
    HRESULT hr = Dereference(pvarSrc, &plain);
    if (FAILED(hr)) return hr;
    VARIANT result;
    // The result shares nothing with the source. Converting a BSTR "12" to VT_I4 in place first
    // stores 12 here, and the clear below then frees the string.
    hr = Convert(plain, wFlags, vt, &result);
    if (FAILED(hr)) return hr;
    // The source may be the destination: clear only once the result stands.
    VariantClear(pvargDest);
    *pvargDest = result;
    return S_OK;
}

MVAPI HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt)
{
    return VariantChangeTypeEx(pvargDest, pvarSrc, 0, wFlags, vt);
}
