// ITypeInfo::Invoke: late binding onto a table-of-methods function. Each
// argument is converted to its declared type, omitted optional ones get
// their defaults, the slot is called through libffi, and a failing result
// comes back as DISP_E_EXCEPTION with the object's error information.
//
// Interfaces are single-inheritance classes of pure virtual functions with
// no virtual destructor, so under the Itanium ABI a function's slot index is
// its declaration index and the object's first word points at slot 0.
#include <ffi.h>

#include <cstring>
#include <new>
#include <vector>

#include "automation/typelib_objects.h"

namespace molvane::automation {
namespace {

// Calls one function of a live object with Automation arguments. InvokeMember finds the function
// by its id, checks the kind of call, and either passes it to the object's own Invoke or builds a
// Call. Call::Run matches arguments to parameters, prepares one Slot per parameter, makes the
// libffi call and moves the result out. libffi is given addresses of slots, caller VARIANTs and
// Run's locals, so these must stay in place until ffi_call returns. Call's destructor clears the
// slots, so early returns need no cleanup.
ffi_type* FfiTypeOf(VARTYPE vt)
{
    switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN: return &ffi_type_pointer;
    // Callers turn the null into DISP_E_BADVARTYPE. VT_VOID ends here too; Run handles it
    // separately as a return type.
    default: return nullptr;
    }
}

// One argument's storage for the length of the call. The variant holds
// whatever the call owns (a converted copy, a default, a result); it is
// cleared afterwards.
struct Slot {
    VARIANT var;
    // The value of a pointer parameter. libffi wants the address of each argument's value, so the
    // pointer itself needs storage that lasts through the call.
    void* pointer;
};

// Either no argument was given at all, or the caller passed the customary placeholder for an
// omitted one, a VT_ERROR holding DISP_E_PARAMNOTFOUND.
bool IsMissing(const VARIANT* v)
{
    return !v || (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND);
}

// Overflow and lack of memory keep their own codes; other conversion failures become a type
// mismatch.
HRESULT CoercionFailure(HRESULT hr)
{
    return (hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY) ? hr : DISP_E_TYPEMISMATCH;
}

void FillException(const TypeDescription& type, void* instance, HRESULT hr, EXCEPINFO* info)
{
    if (!info) return;
    std::memset(info, 0, sizeof(*info));
    // Set before anything is asked of the object, so the caller gets the failing code even when no
    // error information is available.
    info->scode = hr;
    bool supported = false;
    ISupportErrorInfo* support = nullptr;
    if (SUCCEEDED(static_cast<IUnknown*>(instance)->QueryInterface(
            IID_ISupportErrorInfo, reinterpret_cast<void**>(&support))) && support) {
        // The thread's error object is read only if the object vouches for this interface;
        // otherwise it could be left over from an unrelated call.
        supported = support->InterfaceSupportsErrorInfo(type.guid) == S_OK;
        support->Release();
    }
    if (!supported) return;
    IErrorInfo* error = nullptr;
    if (GetErrorInfo(0, &error) != S_OK || !error) return;
    // The strings now belong to whoever supplied the EXCEPINFO and are theirs to free.
    error->GetSource(&info->bstrSource);
    error->GetDescription(&info->bstrDescription);
    error->GetHelpFile(&info->bstrHelpFile);
    error->GetHelpContext(&info->dwHelpContext);
    error->Release();
}

// State for a single call. The slots are sized once in the constructor and never resized, because
// Run stores addresses inside them. Copying is off since two copies would clear the same contents.
class Call {
public:
    Call(const Library& lib, const TypeDescription& type, const Function& fn)
        : m_lib(lib), m_type(type), m_fn(fn), m_slots(fn.params.size())
    {
        for (Slot& s : m_slots) {
            VariantInit(&s.var);
            s.pointer = nullptr;
        }
    }
    ~Call()
    {
        for (Slot& s : m_slots) VariantClear(&s.var);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    HRESULT Run(void* instance, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr)
    {
        // The parameters a caller supplies: all but the result and the locale.
        std::vector<std::size_t> dispatchParams;
        for (std::size_t i = 0; i < m_fn.params.size(); ++i) {
            if (!(m_fn.params[i].flags & (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID))) dispatchParams.push_back(i);
        }
        const std::size_t named = dp->cNamedArgs;
        const std::size_t positional = dp->cArgs - named;
        // Only a first limit on each group. If the two together exceed the parameters, some named
        // argument finds its place taken or names no valid parameter, and is refused below.
        if (positional > dispatchParams.size() || named > dispatchParams.size())
            return DISP_E_BADPARAMCOUNT;

        // Where each parameter's argument is (rgvarg holds them last first,
        // named ones at the front).
        std::vector<const VARIANT*> source(m_fn.params.size(), nullptr);
        std::vector<UINT> sourceIndex(m_fn.params.size(), 0);
        for (std::size_t i = 0; i < positional; ++i) {
            // With cArgs = 3 and one named argument, the two positional ones are read from
            // rgvarg[2] and then rgvarg[1]; rgvarg[0] is the named one.
            const std::size_t at = dp->cArgs - 1 - i;
            source[dispatchParams[i]] = &dp->rgvarg[at];
            sourceIndex[dispatchParams[i]] = static_cast<UINT>(at);
        }
        for (std::size_t j = 0; j < named; ++j) {
            const DISPID id = dp->rgdispidNamedArgs[j];
            // A named id is an index into all declared parameters, not just those a caller
            // supplies, so it must not land on the result or the locale. Negative ids are refused
            // too.
            bool ok = id >= 0 && static_cast<std::size_t>(id) < m_fn.params.size() &&
                      !(m_fn.params[static_cast<std::size_t>(id)].flags &
                        (PARAMFLAG_FRETVAL | PARAMFLAG_FLCID));
            // Refuses a parameter already filled by position or by an earlier name.
            if (ok) ok = source[static_cast<std::size_t>(id)] == nullptr;
            if (!ok) {
                if (argErr) *argErr = static_cast<UINT>(j);
                return DISP_E_PARAMNOTFOUND;
            }
            source[static_cast<std::size_t>(id)] = &dp->rgvarg[j];
            sourceIndex[static_cast<std::size_t>(id)] = static_cast<UINT>(j);
        }

        // One extra entry for the object pointer, which is passed first; parameter i is therefore
        // at i + 1 in types and values.
        const std::size_t count = m_fn.params.size() + 1;
        std::vector<ffi_type*> types(count);
        std::vector<void*> values(count);
        void* self = instance;
        types[0] = &ffi_type_pointer;
        values[0] = &self;
        int resultSlot = -1;
        VARTYPE resultType = VT_EMPTY;

        for (std::size_t i = 0; i < m_fn.params.size(); ++i) {
            const Param& p = m_fn.params[i];
            Slot& slot = m_slots[i];
            TypeSpec t;
            if (!ResolveType(m_lib, p.type, &t)) return DISP_E_BADVARTYPE;
            if (p.flags & PARAMFLAG_FRETVAL) {
                // The declared type is a pointer to the result: "IDispatch**" resolves to
                // VT_DISPATCH with one pointer, leaving 0 here. The function writes straight into
                // the slot's VARIANT.
                TypeSpec pointee = t;
                pointee.pointers -= 1;
                if (pointee.pointers != 0) return DISP_E_BADVARTYPE;
                if (pointee.base == VT_VARIANT) {
                    slot.pointer = &slot.var;
                } else {
                    if (!FfiTypeOf(pointee.base) || pointee.base == VT_HRESULT) return DISP_E_BADVARTYPE;
                    // Set before the call so that the destructor releases a BSTR or interface the
                    // function wrote, even if it then fails or the caller wants no result.
                    slot.var.vt = pointee.base;
                    slot.pointer = &slot.var.llVal;
                }
                resultSlot = static_cast<int>(i);
                resultType = pointee.base;
                types[i + 1] = &ffi_type_pointer;
                values[i + 1] = &slot.pointer;
                continue;
            }
            if (p.flags & PARAMFLAG_FLCID) {
                // The payload is still zero from the creation of the slots, so the function
                // receives locale 0.
                slot.var.vt = t.base;
                types[i + 1] = FfiTypeOf(t.base);
                values[i + 1] = &slot.var.llVal;
                continue;
            }
            const VARIANT* src = source[i];
            const UINT at = sourceIndex[i];
            if (IsMissing(src)) {
                if (!(p.flags & PARAMFLAG_FOPT)) {
                    // With no named arguments, a gap means that too few were given, which is a
                    // count error. A placeholder given for a required parameter is reported with
                    // its index instead.
                    if (!src && named == 0) return DISP_E_BADPARAMCOUNT;
                    if (src && argErr) *argErr = at;
                    return DISP_E_PARAMNOTOPTIONAL;
                }
                const HRESULT hr = Default(p, t, slot);
                if (FAILED(hr)) return hr;
                types[i + 1] = t.pointers ? &ffi_type_pointer : FfiTypeOf(t.base);
                values[i + 1] = t.pointers ? static_cast<void*>(&slot.pointer)
                                           : static_cast<void*>(&slot.var.llVal);
                continue;
            }
            if (t.pointers == 0) {
                ffi_type* ft = FfiTypeOf(t.base);
                if (!ft || t.base == VT_HRESULT) return DISP_E_BADVARTYPE;
                types[i + 1] = ft;
                // With matching types the caller's payload is used directly, so it stays the
                // caller's to free. Otherwise the converted copy lives in the slot: a VT_I4 of 5
                // for a double parameter becomes a VT_R8 of 5.0 there.
                if (src->vt == t.base) {
                    values[i + 1] = const_cast<LONGLONG*>(&src->llVal);  // passed as it is, not copied
                } else {
                    const HRESULT hr = VariantChangeType(&slot.var, src, 0, t.base);
                    if (FAILED(hr)) {
                        if (argErr) *argErr = at;
                        return CoercionFailure(hr);
                    }
                    values[i + 1] = &slot.var.llVal;
                }
                continue;
            }
            // By reference: the caller's own storage receives what the
            // function writes.
            TypeSpec pointee = t;
            pointee.pointers -= 1;
            if (pointee.pointers != 0) return DISP_E_BADVARTYPE;
            VARIANT* s = const_cast<VARIANT*>(src);
            if (pointee.base == VT_VARIANT) {
                // A reference to a VARIANT is passed on as the inner one. Any other argument is
                // passed as the caller's own VARIANT, whatever it holds, without conversion.
                if (s->vt == (VT_BYREF | VT_VARIANT)) {
                    slot.pointer = s->pvarVal;
                } else {
                    slot.pointer = s;
                }
            } else if (s->vt == (VT_BYREF | pointee.base)) {
                // By-reference arguments are not converted: a "long*" accepts VT_BYREF | VT_I4, or
                // a reference to a VARIANT that holds a VT_I4. A plain VT_I4 is a type mismatch.
                slot.pointer = s->byref;
            } else if (s->vt == (VT_BYREF | VT_VARIANT) && s->pvarVal &&
                       s->pvarVal->vt == pointee.base) {
                slot.pointer = &s->pvarVal->llVal;
            } else {
                if (argErr) *argErr = at;
                return DISP_E_TYPEMISMATCH;
            }
            if (!slot.pointer) {
                if (argErr) *argErr = at;
                return DISP_E_TYPEMISMATCH;
            }
            types[i + 1] = &ffi_type_pointer;
            values[i + 1] = &slot.pointer;
        }

        TypeSpec ret;
        if (!ResolveType(m_lib, m_fn.returns, &ret) || ret.pointers != 0) return DISP_E_BADVARTYPE;
        ffi_type* rtype = ret.base == VT_VOID ? &ffi_type_void : FfiTypeOf(ret.base);
        if (!rtype) return DISP_E_BADVARTYPE;

        ffi_cif cif;
        if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(count), rtype, types.data()) !=
            FFI_OK)
            return E_UNEXPECTED;
        void** table = *static_cast<void***>(instance);
        void* target = table[m_fn.slot];
        union {
            // libffi widens integer results narrower than a register to ffi_arg, so they are read
            // through this member; floating-point results come back in their own size.
            ffi_arg integer;
            double real;
            float single;
            std::uint64_t wide;
        } returned;
        std::memset(&returned, 0, sizeof(returned));
        ffi_call(&cif, reinterpret_cast<void (*)()>(target), &returned, values.data());

        if (ret.base == VT_HRESULT) {
            // Cut back to 32 bits with its sign, as FAILED tests for a negative value: 0x80004005
            // fails, while S_FALSE passes and ends as S_OK.
            const auto hr = static_cast<HRESULT>(static_cast<std::int32_t>(returned.integer));
            if (FAILED(hr)) {
                FillException(m_type, instance, hr, excepInfo);
                return DISP_E_EXCEPTION;
            }
        }
        // The result is first touched here, so a failing call leaves the caller's VARIANT as it
        // was.
        if (result) VariantInit(result);
        if (resultSlot >= 0) {
            Slot& slot = m_slots[static_cast<std::size_t>(resultSlot)];
            if (result) {
                *result = slot.var;
                if (resultType != VT_VARIANT) result->vt = resultType;
                // Ownership has moved to result. Without this reset the destructor would release
                // the same string or object a second time.
                VariantInit(&slot.var);
            }
        } else if (result && ret.base != VT_VOID && ret.base != VT_HRESULT) {
            result->vt = ret.base;
            switch (ret.base) {
            case VT_R8: case VT_DATE: result->dblVal = returned.real; break;
            case VT_R4: result->fltVal = returned.single; break;
            case VT_I8: case VT_UI8: result->ullVal = returned.wide; break;
            case VT_BSTR: case VT_DISPATCH: case VT_UNKNOWN:
                result->byref = reinterpret_cast<void*>(returned.integer);
                break;
            default:
                result->llVal = static_cast<LONGLONG>(returned.integer);
                if (ret.base == VT_I4 || ret.base == VT_INT || ret.base == VT_ERROR)
                    result->lVal = static_cast<LONG>(returned.integer);
                break;
            }
        }
        return S_OK;
    }

private:
    // What an omitted optional argument becomes: its declared default, an
    // empty string for a string, "missing" for a VARIANT, zero otherwise.
    HRESULT Default(const Param& p, const TypeSpec& t, Slot& slot)
    {
        if (t.pointers) {
            TypeSpec pointee = t;
            pointee.pointers -= 1;
            if (pointee.base == VT_VARIANT) {
                slot.var.vt = VT_ERROR;
                slot.var.scode = DISP_E_PARAMNOTFOUND;
                slot.pointer = &slot.var;
            } else {
                // Behind a second pointer lies no value of the base type, so the slot is marked
                // empty and the destructor will not try to free it as one.
                slot.var.vt = pointee.pointers ? static_cast<VARTYPE>(VT_EMPTY) : pointee.base;
                slot.pointer = &slot.var.llVal;
            }
            return S_OK;
        }
        if (!FfiTypeOf(t.base)) return DISP_E_BADVARTYPE;
        if (p.defaultText || t.base == VT_BSTR) {
            const std::u16string text = p.defaultText ? *p.defaultText : std::u16string();
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_BSTR;
            // Allocated by length, so a null character inside the default text is kept.
            v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (!v.bstrVal) return E_OUTOFMEMORY;
            HRESULT hr = S_OK;
            if (t.base == VT_BSTR) {
                // The slot takes over the string, so v must not be cleared here; in the other
                // branch the slot has its own converted value and v is freed.
                slot.var = v;
            } else {
                hr = VariantChangeType(&slot.var, &v, 0, t.base);
                VariantClear(&v);
            }
            return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
        }
        VARIANT v;
        VariantInit(&v);
        // The declared number is converted from VT_I4, so the target type's rules apply: a default
        // of 1 for a VARIANT_BOOL is passed as -1, VARIANT_TRUE.
        v.vt = VT_I4;
        v.lVal = p.defaultNumber ? *p.defaultNumber : 0;
        const HRESULT hr = VariantChangeType(&slot.var, &v, 0, t.base);
        return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
    }

    const Library& m_lib;
    const TypeDescription& m_type;
    const Function& m_fn;
    std::vector<Slot> m_slots;
};

}  // namespace

// Checks the arguments that Run takes for granted: cArgs - cNamedArgs must not wrap below zero,
// and the arrays must exist when their counts are not 0. Exceptions end here as HRESULTs.
HRESULT InvokeMember(const Library& lib, const TypeDescription& type, void* instance, MEMBERID memid,
                     WORD wFlags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                     UINT* argErr)
{
    try {
        if (!instance || !params) return E_INVALIDARG;
        const Function* fn = nullptr;
        for (const Function& f : type.functions) {
            if (f.id == memid) {
                fn = &f;
                break;
            }
        }
        if (!fn) return DISP_E_MEMBERNOTFOUND;
        // wFlags may carry both bits, as some callers cannot tell a method from a property read;
        // only the bit for this function's kind has to be present.
        if (fn->invkind == INVOKE_FUNC && !(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
        if (fn->invkind == INVOKE_PROPERTYGET && !(wFlags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
        if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;
        if (params->cNamedArgs > 0 && !params->rgdispidNamedArgs) return E_INVALIDARG;
        if (fn->kind == FUNC_DISPATCH) {
            // A pure dispatch interface has no table beyond IDispatch: the
            // object dispatches the call itself.
            return static_cast<IDispatch*>(instance)->Invoke(memid, IID_NULL, LOCALE_NEUTRAL, wFlags,
                                                              params, result, excepInfo, argErr);
        }
        // Run uses the slot as an index into the object's table without further tests.
        if (fn->slot < 0) return DISP_E_MEMBERNOTFOUND;
        Call call(lib, type, *fn);
        return call.Run(instance, params, result, excepInfo, argErr);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace molvane::automation
