// VariantChangeType from any source variant (by value or by reference, text
// of any content) to any type: the result has the type asked for or the call
// fails, nothing leaks, and a failed call leaves the destination usable.
#include <platform/oleauto.h>

#include <cstring>
#include <string>

#include "common.h"

namespace {

// A counted object for VT_UNKNOWN and VT_DISPATCH sources.
class Counted : public IDispatch {
public:
    // IUnknown is always granted, IDispatch only while dispatch is set, so one object can also
    // play a source that lacks IDispatch. A refusal leaves *ppv null.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || (riid == IID_IDispatch && dispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the object lives on the stack of the fuzz run; refs is
    // only a tally, checked at the end.
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT* n) override
    {
        if (n) *n = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return DISP_E_MEMBERNOTFOUND;
    }
    ULONG refs = 1;
    bool dispatch = true;
};

constexpr VARTYPE kTypes[] = {VT_EMPTY, VT_NULL, VT_I2,  VT_I4,  VT_R4,  VT_R8,  VT_DATE, VT_BSTR,
                              VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_I1, VT_UI1,
                              VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_CY, 14 /* VT_DECIMAL */, 0x7FF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Four control bytes and eight value bytes come first, the text after them; an input of
    // exactly 12 bytes gives empty text.
    if (size < 12 || size > 4096) return 0;
    const VARTYPE srcType = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    const bool byRef = data[1] & 1;
    const bool nullPtr = data[1] & 2;
    Counted object;
    object.dispatch = !(data[1] & 4);
    // With the top bit of data[2] set, the target is a raw 16-bit number: 0x88 and 0x20 give
    // 0x2088. Otherwise the table decides: 25 modulo its 24 entries picks VT_NULL.
    const VARTYPE target = (data[2] & 0x80) ? static_cast<VARTYPE>(data[2] | (data[3] << 8))
                                            : kTypes[data[2] % (sizeof kTypes / sizeof kTypes[0])];
    const USHORT flags = static_cast<USHORT>(data[3] & 0x0F);
    const bool inPlace = data[1] & 8;
    unsigned char raw[8];
    std::memcpy(raw, data + 4, 8);
    const std::u16string text = fuzz::Wide(data + 12, size - 12);

    // The value, in storage that by-reference variants point into.
    VARIANT value;
    VariantInit(&value);
    BSTR bstr = nullptr;
    IUnknown* unk = nullptr;
    VARIANT inner;
    VariantInit(&inner);
    VARIANT src;
    VariantInit(&src);
    // A VARIANT can hold another VARIANT only by reference, so the by-value case becomes VT_EMPTY.
    const VARTYPE base = srcType == VT_VARIANT && !byRef ? VT_EMPTY : srcType;
    src.vt = base;
    switch (base) {
    case VT_BSTR:
        bstr = nullPtr ? nullptr : SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        src.bstrVal = bstr;
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        // The pointer is lent without AddRef, so src and source must never be cleared.
        unk = nullPtr ? nullptr : static_cast<IDispatch*>(&object);
        src.punkVal = unk;
        break;
    case VT_VARIANT:
        inner.vt = VT_I4;
        std::memcpy(&inner.lVal, raw, 4);
        break;
    default:
        std::memcpy(&src.llVal, raw, 8);
        break;
    }
    VARIANT source = src;
    // VT_EMPTY and VT_NULL carry no value to point at and stay by value even when byRef is set.
    if (byRef && base != VT_EMPTY && base != VT_NULL) {
        source.vt = static_cast<VARTYPE>(base | VT_BYREF);
        switch (base) {
        case VT_BSTR: source.pbstrVal = &bstr; break;
        case VT_UNKNOWN: case VT_DISPATCH: source.ppunkVal = &unk; break;
        case VT_VARIANT: source.pvarVal = &inner; break;
        // Here nullPtr makes the reference itself null; for text and objects the reference is
        // valid and the value behind it is null.
        default: source.byref = nullPtr ? nullptr : &src.llVal; break;
        }
    }

    VARIANT dest;
    VariantInit(&dest);
    HRESULT hr;
    // Objects are kept out because converting in place would release a reference that was never
    // taken.
    if (inPlace && !byRef && base != VT_UNKNOWN && base != VT_DISPATCH) {
        // Destination and source the same variant; it then owns the value.
        dest = source;
        hr = VariantChangeType(&dest, &dest, flags, target);
        // After a success, or once the type has changed, dest has freed or still holds the text,
        // so bstr is dropped to avoid a second free below.
        if (SUCCEEDED(hr) || dest.vt != source.vt) bstr = nullptr;
        else VariantInit(&dest);  // unchanged: the text is still ours to free
    } else {
        hr = VariantChangeType(&dest, &source, flags, target);
    }
    if (SUCCEEDED(hr)) fuzz::Check(dest.vt == target, "result of another type");
    if (SUCCEEDED(hr) && dest.vt == VT_BSTR && dest.bstrVal)
        fuzz::Check(dest.bstrVal[SysStringLen(dest.bstrVal)] == 0, "unterminated text");
    VariantClear(&dest);
    SysFreeString(bstr);
    // Must follow VariantClear: a result holding the object raises refs from 1 to 2, and only the
    // clear brings it back to 1.
    fuzz::Check(object.refs == 1, "reference leaked or dropped");
    return 0;
}
