// ITypeLib and ITypeInfo over an immutable Library. A type information
// object keeps its library alive; descriptions handed out (TYPEATTR,
// FUNCDESC, VARDESC, TLIBATTR) are single allocations that the matching
// Release... call frees.
#include "automation/typelib_objects.h"

#include "classlib/unknown.h"

#include <atomic>
#include <new>

extern "C" {
const IID IID_ITypeInfo = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeLib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_ITypeComp = {0x00020403, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}

#ifndef TYPE_E_WRONGTYPEKIND
#define TYPE_E_WRONGTYPEKIND MV_HR(0x8002802A)
#endif

namespace molvane::automation {
namespace {

constexpr int kMaxPointers = 4;  // a TypeSpec has at most three, an alias adds none here

// Writes spec into td; pointer levels take TYPEDESCs from chain.
void FillTypeDesc(const TypeSpec& spec, TYPEDESC* td, TYPEDESC*& chain)
{
    // Each level becomes a VT_PTR whose target is the next free chain entry. For VT_I4 under two
    // pointers, td and the first entry are VT_PTR and the second entry is VT_I4. The chain pointer
    // is a reference, so it comes back advanced by two and the next call continues behind these
    // entries; the caller must supply enough of them.
    TYPEDESC* cur = td;
    for (int i = 0; i < spec.pointers; ++i) {
        cur->vt = VT_PTR;
        cur->lptdesc = chain++;
        cur = cur->lptdesc;
    }
    cur->vt = spec.base;
    if (spec.base == VT_USERDEFINED) cur->hreftype = spec.href;
}

HRESULT GiveString(const std::u16string& s, BSTR* out)
{
    *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Fills the optional outputs of a GetDocumentation call; on failure none is
// left allocated.
HRESULT GiveDocumentation(const std::u16string& name, const std::optional<std::u16string>& doc,
                          DWORD helpContext, const std::optional<std::u16string>& helpFile,
                          BSTR* pName, BSTR* pDoc, DWORD* pContext, BSTR* pFile)
{
    // Strings are collected in locals and handed over only when all have succeeded, so a failure
    // leaves the caller's variables unwritten. A text the library does not have stays null and is
    // reported as a null BSTR with S_OK.
    BSTR n = nullptr, d = nullptr, f = nullptr;
    bool ok = true;
    if (pName) ok = ok && SUCCEEDED(GiveString(name, &n));
    if (pDoc && doc) ok = ok && SUCCEEDED(GiveString(*doc, &d));
    if (pFile && helpFile) ok = ok && SUCCEEDED(GiveString(*helpFile, &f));
    if (!ok) {
        // SysFreeString accepts null, so the strings that were not requested or not reached need
        // no test.
        SysFreeString(n);
        SysFreeString(d);
        SysFreeString(f);
        return E_OUTOFMEMORY;
    }
    if (pName) *pName = n;
    if (pDoc) *pDoc = d;
    if (pFile) *pFile = f;
    if (pContext) *pContext = helpContext;
    return S_OK;
}

// The attr member must stay first, because ReleaseTypeAttr casts the TYPEATTR pointer back to the
// block. The chain is stored alongside it so that the pointers inside tdescAlias live exactly as
// long as the attributes.
struct TypeAttrBlock {
    TYPEATTR attr;
    TYPEDESC chain[kMaxPointers];
};

// Owns the three arrays that desc points into. The desc member must stay first for the cast in
// ReleaseFuncDesc, and count records the length of defaults so that the release does not depend on
// cParams in the structure the caller has held.
struct FuncDescBlock {
    FUNCDESC desc;
    ELEMDESC* params;
    TYPEDESC* chain;
    PARAMDESCEX* defaults;
    std::size_t count;
};

// The desc member must stay first for the cast in ReleaseVarDesc. Its lpvarValue points at value
// in the same block, which holds a plain integer and so needs no VariantClear.
struct VarDescBlock {
    VARDESC desc;
    VARIANT value;
};

// The attr member must stay first, since ReleaseTLibAttr casts its address back to the block.
struct LibAttrBlock {
    TLIBATTR attr;
};

class TypeLibObject;

// Describes one type of a library by its index. It holds a counted reference on the TypeLibObject
// that made it, so GetContainingTypeLib can return that very object even after the client has
// released its own pointer. Methods that use TypeLibObject's members are defined after that class,
// which is still incomplete here.
class TypeInfoObject final
    : public classlib::CUnknownObject<classlib::InterfaceEntry<ITypeInfo, IID_ITypeInfo>> {
public:
    TypeInfoObject(TypeLibObject* owner, std::shared_ptr<const Library> lib, UINT index);
    ~TypeInfoObject();

    HRESULT GetTypeAttr(TYPEATTR** ppTypeAttr) override
    {
        if (!ppTypeAttr) return E_INVALIDARG;
        *ppTypeAttr = nullptr;
        // The braces zero the whole block, so the attributes not set below read as zero or null.
        auto* block = new (std::nothrow) TypeAttrBlock{};
        if (!block) return E_OUTOFMEMORY;
        const TypeDescription& t = Type();
        TYPEATTR& a = block->attr;
        a.guid = t.guid;
        a.lcid = m_lib->lcid;
        a.memidConstructor = MEMBERID_NIL;
        a.memidDestructor = MEMBERID_NIL;
        a.typekind = t.kind;
        a.cFuncs = static_cast<WORD>(t.functions.size());
        a.cVars = static_cast<WORD>(t.constants.size());
        a.cImplTypes = static_cast<WORD>(t.impls.size());
        a.wTypeFlags = t.flags;
        a.wMajorVerNum = t.major;
        a.wMinorVerNum = t.minor;
        switch (t.kind) {
        case TKIND_DISPATCH:
        case TKIND_INTERFACE: {
            const bool table = t.kind == TKIND_INTERFACE || (t.flags & TYPEFLAG_FDUAL);
            // Interfaces and dual types have a real method table: inherited slots plus their own
            // functions. With 7 base slots and 5 functions that is 12 slots, or 96 bytes with
            // 8-byte pointers. A pure dispatch type offers only the 7 methods of IDispatch, 3 of
            // them from IUnknown.
            const std::size_t slots = table ? t.baseSlots + t.functions.size() : 7;
            a.cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
            a.cbSizeInstance = sizeof(void*);
            a.cbAlignment = alignof(void*);
            break;
        }
        case TKIND_ENUM:
            // Four bytes match the VT_I4 that ResolveType turns an enumeration into.
            a.cbSizeInstance = 4;
            a.cbAlignment = 4;
            break;
        case TKIND_ALIAS: {
            TYPEDESC* chain = block->chain;
            // The local copy of the chain pointer is what FillTypeDesc advances; the block's array
            // stays where it is.
            FillTypeDesc(t.aliasOf, &a.tdescAlias, chain);
            a.cbSizeInstance = 4;
            a.cbAlignment = 4;
            break;
        }
        default:
            a.cbAlignment = 4;
            break;
        }
        *ppTypeAttr = &block->attr;
        return S_OK;
    }

    HRESULT GetTypeComp(ITypeComp** ppTComp) override
    {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }

    HRESULT GetFuncDesc(UINT index, FUNCDESC** ppFuncDesc) override
    {
        if (!ppFuncDesc) return E_INVALIDARG;
        *ppFuncDesc = nullptr;
        const TypeDescription& t = Type();
        if (index >= t.functions.size()) return TYPE_E_ELEMENTNOTFOUND;
        const Function& fn = t.functions[index];
        const std::size_t n = fn.params.size();
        // Zeroing matters here: if one of the allocations below fails, ReleaseFuncDesc finds null
        // in the place of that array and can free the half-built block.
        auto* block = new (std::nothrow) FuncDescBlock{};
        if (!block) return E_OUTOFMEMORY;
        block->count = n;
        block->params = new (std::nothrow) ELEMDESC[n ? n : 1]();
        // One stretch of kMaxPointers entries for each parameter and one for the return type, so 2
        // parameters give 12 entries. They are used as a common pool, filled in order by
        // FillTypeDesc.
        block->chain = new (std::nothrow) TYPEDESC[kMaxPointers * (n + 1)]();
        block->defaults = new (std::nothrow) PARAMDESCEX[n ? n : 1]();
        if (!block->params || !block->chain || !block->defaults) {
            ReleaseFuncDesc(&block->desc);
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < n; ++i) VariantInit(&block->defaults[i].varDefaultValue);
        FUNCDESC& d = block->desc;
        d.memid = fn.id;
        d.lprgelemdescParam = block->params;
        d.funckind = fn.kind;
        d.invkind = fn.invkind;
        d.callconv = fn.callconv;
        d.cParams = static_cast<SHORT>(n);
        // The offset is in bytes: slot 8 gives 64 with 8-byte pointers. A function without a
        // vtable slot has slot -1 and reports 0.
        d.oVft = static_cast<SHORT>(fn.slot >= 0 ? fn.slot * static_cast<int>(sizeof(void*)) : 0);
        d.wFuncFlags = fn.flags;
        TYPEDESC* chain = block->chain;
        // The return type takes its chain entries first, then the parameters follow in order;
        // chain is shared by all these calls and must not be reset between them.
        FillTypeDesc(fn.returns, &d.elemdescFunc.tdesc, chain);
        SHORT optional = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = fn.params[i];
            ELEMDESC& e = block->params[i];
            FillTypeDesc(p.type, &e.tdesc, chain);
            e.paramdesc.wParamFlags = p.flags;
            // Parameters with a default value are left out of this count. For one required
            // parameter, one optional and one optional with a default, cParamsOpt is 1.
            if ((p.flags & PARAMFLAG_FOPT) && !(p.flags & PARAMFLAG_FHASDEFAULT)) ++optional;
            if (p.flags & PARAMFLAG_FHASDEFAULT) {
                PARAMDESCEX& ex = block->defaults[i];
                ex.cBytes = sizeof(PARAMDESCEX);
                if (p.defaultText) {
                    ex.varDefaultValue.bstrVal =
                        SysAllocStringLen(p.defaultText->data(), static_cast<UINT>(p.defaultText->size()));
                    if (!ex.varDefaultValue.bstrVal) {
                        // The variant type is still VT_EMPTY at this point, so the release skips
                        // this entry and frees the default strings that earlier parameters already
                        // own.
                        ReleaseFuncDesc(&block->desc);
                        return E_OUTOFMEMORY;
                    }
                    // The type is set only after the string exists. From here on VariantClear in
                    // ReleaseFuncDesc frees the BSTR.
                    ex.varDefaultValue.vt = VT_BSTR;
                } else if (p.defaultNumber) {
                    ex.varDefaultValue.vt = VT_I4;
                    ex.varDefaultValue.lVal = *p.defaultNumber;
                }
                // The pointer leads into the block's own array, so it is valid only until
                // ReleaseFuncDesc. A parameter flagged as having a default but carrying neither
                // text nor number still gets it, with an empty variant.
                e.paramdesc.pparamdescex = &ex;
            }
        }
        d.cParamsOpt = optional;
        *ppFuncDesc = &block->desc;
        return S_OK;
    }

    HRESULT GetVarDesc(UINT index, VARDESC** ppVarDesc) override
    {
        if (!ppVarDesc) return E_INVALIDARG;
        *ppVarDesc = nullptr;
        const TypeDescription& t = Type();
        if (index >= t.constants.size()) return TYPE_E_ELEMENTNOTFOUND;
        const Constant& c = t.constants[index];
        auto* block = new (std::nothrow) VarDescBlock{};
        if (!block) return E_OUTOFMEMORY;
        block->value.vt = VT_I4;
        block->value.lVal = c.value;
        VARDESC& d = block->desc;
        d.memid = c.id;
        // The value is part of the same block and must not be used after ReleaseVarDesc.
        d.lpvarValue = &block->value;
        d.elemdescVar.tdesc.vt = VT_INT;
        d.varkind = VAR_CONST;
        *ppVarDesc = &block->desc;
        return S_OK;
    }

    HRESULT GetNames(MEMBERID memid, BSTR* rgBstrNames, UINT cMaxNames, UINT* pcNames) override
    {
        if (!rgBstrNames || !pcNames) return E_INVALIDARG;
        *pcNames = 0;
        // Only pointers are collected, in the order of the result: the member's name, then its
        // parameters. They stay valid because the library is immutable and held by m_lib.
        std::vector<const std::u16string*> names;
        try {
            if (const Function* fn = FindFunction(memid)) {
                names.push_back(&fn->name);
                for (const Param& p : fn->params) names.push_back(&p.name);
            } else if (const Constant* c = FindConstant(memid)) {
                names.push_back(&c->name);
            } else {
                return TYPE_E_ELEMENTNOTFOUND;
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        UINT given = 0;
        // The shorter of the caller's array and the list decides. A function with 2 parameters has
        // 3 names; with cMaxNames 2 the caller gets the function and its first parameter, and
        // *pcNames is 2. Array entries beyond that are not written.
        for (; given < cMaxNames && given < names.size(); ++given) {
            if (FAILED(GiveString(*names[given], &rgBstrNames[given]))) {
                // Entry number given was left null by the failed allocation, so only those before
                // it are freed.
                for (UINT i = 0; i < given; ++i) {
                    SysFreeString(rgBstrNames[i]);
                    rgBstrNames[i] = nullptr;
                }
                return E_OUTOFMEMORY;
            }
        }
        *pcNames = given;
        return S_OK;
    }

    HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* pRefType) override
    {
        if (!pRefType) return E_INVALIDARG;
        *pRefType = 0;
        const TypeDescription& t = Type();
        if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pRefType = t.impls[index].href;
        return S_OK;
    }

    HRESULT GetImplTypeFlags(UINT index, INT* pImplTypeFlags) override
    {
        if (!pImplTypeFlags) return E_INVALIDARG;
        *pImplTypeFlags = 0;
        const TypeDescription& t = Type();
        if (index >= t.impls.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pImplTypeFlags = t.impls[index].flags;
        return S_OK;
    }

    // The first name selects a member, functions before constants; the others are looked up among
    // that function's parameters, whose ids are their positions. For Add(Item, Count), the names
    // "add" and "count" yield Add's id and 1. A null name matches nothing, because NamesEqual
    // returns false for it.
    HRESULT GetIDsOfNames(LPOLESTR* rgszNames, UINT cNames, MEMBERID* pMemId) override
    {
        if (!rgszNames || !pMemId || cNames == 0) return E_INVALIDARG;
        for (UINT i = 0; i < cNames; ++i) pMemId[i] = MEMBERID_NIL;
        const TypeDescription& t = Type();
        const Function* found = nullptr;
        for (const Function& fn : t.functions) {
            if (NamesEqual(fn.name, rgszNames[0])) {
                found = &fn;
                pMemId[0] = fn.id;
                break;
            }
        }
        if (!found) {
            for (const Constant& c : t.constants) {
                if (NamesEqual(c.name, rgszNames[0])) {
                    pMemId[0] = c.id;
                    // Constants have no parameters, so further names cannot be resolved. The
                    // constant's id is still stored and the other entries stay MEMBERID_NIL.
                    return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
                }
            }
            return DISP_E_UNKNOWNNAME;
        }
        HRESULT hr = S_OK;
        for (UINT i = 1; i < cNames; ++i) {
            bool known = false;
            for (std::size_t p = 0; p < found->params.size(); ++p) {
                if (NamesEqual(found->params[p].name, rgszNames[i])) {
                    pMemId[i] = static_cast<MEMBERID>(p);
                    known = true;
                    break;
                }
            }
            // The loop goes on after an unknown name, so the caller sees the ids that were found
            // next to MEMBERID_NIL for those that were not.
            if (!known) hr = DISP_E_UNKNOWNNAME;
        }
        return hr;
    }

    HRESULT Invoke(void* pvInstance, MEMBERID memid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override
    {
        return InvokeMember(*m_lib, Type(), pvInstance, memid, wFlags, pDispParams, pVarResult,
                            pExcepInfo, puArgErr);
    }

    HRESULT GetDocumentation(MEMBERID memid, BSTR* pBstrName, BSTR* pBstrDocString,
                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override
    {
        const TypeDescription& t = Type();
        // MEMBERID_NIL asks about the type itself. No help context is kept per type or member, so
        // 0 is given, while the help file is the library's.
        if (memid == MEMBERID_NIL)
            return GiveDocumentation(t.name, t.doc, 0, m_lib->helpFile, pBstrName, pBstrDocString,
                                     pdwHelpContext, pBstrHelpFile);
        if (const Function* fn = FindFunction(memid))
            return GiveDocumentation(fn->name, fn->doc, 0, m_lib->helpFile, pBstrName,
                                     pBstrDocString, pdwHelpContext, pBstrHelpFile);
        if (const Constant* c = FindConstant(memid))
            return GiveDocumentation(c->name, c->doc, 0, m_lib->helpFile, pBstrName,
                                     pBstrDocString, pdwHelpContext, pBstrHelpFile);
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR* pBstrDllName, BSTR* pBstrName,
                        WORD* pwOrdinal) override
    {
        // The outputs are cleared although the call fails, so a caller that frees them without
        // testing the result frees null.
        if (pBstrDllName) *pBstrDllName = nullptr;
        if (pBstrName) *pBstrName = nullptr;
        if (pwOrdinal) *pwOrdinal = 0;
        return TYPE_E_WRONGTYPEKIND;  // there are no module types
    }

    HRESULT GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo) override;

    HRESULT AddressOfMember(MEMBERID, INVOKEKIND, void** ppv) override
    {
        if (ppv) *ppv = nullptr;
        return TYPE_E_WRONGTYPEKIND;
    }

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObj) override
    {
        if (!ppvObj) return E_INVALIDARG;
        *ppvObj = nullptr;
        const TypeDescription& t = Type();
        if (t.kind != TKIND_COCLASS) return TYPE_E_WRONGTYPEKIND;
        // The GUID of a coclass is its class identifier, which is why other kinds are refused
        // above.
        return CoCreateInstance(t.guid, pUnkOuter, CLSCTX_ALL, riid, ppvObj);
    }

    HRESULT GetMops(MEMBERID, BSTR* pBstrMops) override
    {
        if (!pBstrMops) return E_INVALIDARG;
        *pBstrMops = nullptr;
        // A null BSTR counts as an empty string, so this reports success with no text.
        return S_OK;
    }

    HRESULT GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex) override;

    void ReleaseTypeAttr(TYPEATTR* pTypeAttr) override
    {
        // Takes only pointers that GetTypeAttr returned, since the cast relies on the enclosing
        // block. Null is harmless: attr is at offset 0 and delete ignores null.
        delete reinterpret_cast<TypeAttrBlock*>(pTypeAttr);
    }

    // Frees finished blocks and also those that GetFuncDesc gives up halfway, so each array may be
    // null. The variants are cleared before their array is deleted, as they may own strings.
    void ReleaseFuncDesc(FUNCDESC* pFuncDesc) override
    {
        if (!pFuncDesc) return;
        auto* block = reinterpret_cast<FuncDescBlock*>(pFuncDesc);
        if (block->defaults) {
            for (std::size_t i = 0; i < block->count; ++i) VariantClear(&block->defaults[i].varDefaultValue);
        }
        delete[] block->defaults;
        delete[] block->chain;
        delete[] block->params;
        delete block;
    }

    void ReleaseVarDesc(VARDESC* pVarDesc) override
    {
        delete reinterpret_cast<VarDescBlock*>(pVarDesc);
    }

private:
    // The index is not checked here: GetTypeInfo tests it before it creates the object, and the
    // library does not change afterwards.
    const TypeDescription& Type() const { return m_lib->types[m_index]; }

    // Returns the first match in declaration order. If several functions share an id, as a
    // property's get and put do, GetNames and GetDocumentation describe the one declared first.
    const Function* FindFunction(MEMBERID memid) const
    {
        for (const Function& fn : Type().functions) {
            if (fn.id == memid) return &fn;
        }
        return nullptr;
    }
    const Constant* FindConstant(MEMBERID memid) const
    {
        for (const Constant& c : Type().constants) {
            if (c.id == memid) return &c;
        }
        return nullptr;
    }

    // A raw pointer that is nevertheless counted: the constructor calls AddRef and the destructor
    // calls Release.
    TypeLibObject* m_owner;
    std::shared_ptr<const Library> m_lib;
    UINT m_index;
};

class TypeLibObject final
    : public classlib::CUnknownObject<classlib::InterfaceEntry<ITypeLib, IID_ITypeLib>> {
public:
    explicit TypeLibObject(std::shared_ptr<const Library> lib) : m_lib(std::move(lib)) {}

    UINT GetTypeInfoCount() override { return static_cast<UINT>(m_lib->types.size()); }

    HRESULT GetTypeInfo(UINT index, ITypeInfo** ppTInfo) override
    {
        if (!ppTInfo) return E_INVALIDARG;
        *ppTInfo = nullptr;
        if (index >= m_lib->types.size()) return TYPE_E_ELEMENTNOTFOUND;
        // Each call makes a new object, so two requests for the same index return different
        // pointers. The object takes its own reference on this library.
        auto* info = new (std::nothrow) TypeInfoObject(this, m_lib, index);
        if (!info) return E_OUTOFMEMORY;
        *ppTInfo = info;
        return S_OK;
    }

    HRESULT GetTypeInfoType(UINT index, TYPEKIND* pTKind) override
    {
        if (!pTKind) return E_INVALIDARG;
        if (index >= m_lib->types.size()) return TYPE_E_ELEMENTNOTFOUND;
        *pTKind = m_lib->types[index].kind;
        return S_OK;
    }

    HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** ppTinfo) override
    {
        if (!ppTinfo) return E_INVALIDARG;
        *ppTinfo = nullptr;
        for (std::size_t i = 0; i < m_lib->types.size(); ++i) {
            const TypeDescription& t = m_lib->types[i];
            // Only these kinds are found by GUID; an enumeration or alias is passed over even if
            // its GUID is equal.
            if ((t.kind == TKIND_DISPATCH || t.kind == TKIND_INTERFACE || t.kind == TKIND_COCLASS) &&
                t.guid == guid)
                return GetTypeInfo(static_cast<UINT>(i), ppTinfo);
        }
        return TYPE_E_ELEMENTNOTFOUND;
    }

    HRESULT GetLibAttr(TLIBATTR** ppTLibAttr) override
    {
        if (!ppTLibAttr) return E_INVALIDARG;
        auto* block = new (std::nothrow) LibAttrBlock{};
        if (!block) {
            *ppTLibAttr = nullptr;
            return E_OUTOFMEMORY;
        }
        block->attr.guid = m_lib->guid;
        block->attr.lcid = m_lib->lcid;
        block->attr.syskind = m_lib->syskind;
        block->attr.wMajorVerNum = m_lib->major;
        block->attr.wMinorVerNum = m_lib->minor;
        block->attr.wLibFlags = m_lib->flags;
        *ppTLibAttr = &block->attr;
        return S_OK;
    }

    HRESULT GetTypeComp(ITypeComp** ppTComp) override
    {
        if (ppTComp) *ppTComp = nullptr;
        return E_NOTIMPL;
    }

    HRESULT GetDocumentation(INT index, BSTR* pBstrName, BSTR* pBstrDocString,
                             DWORD* pdwHelpContext, BSTR* pBstrHelpFile) override
    {
        // Index -1 means the library itself, the only case that reports its help context; types
        // give 0.
        if (index == -1)
            return GiveDocumentation(m_lib->name, m_lib->doc, m_lib->helpContext, m_lib->helpFile,
                                     pBstrName, pBstrDocString, pdwHelpContext, pBstrHelpFile);
        if (index < 0 || static_cast<std::size_t>(index) >= m_lib->types.size())
            return TYPE_E_ELEMENTNOTFOUND;
        const TypeDescription& t = m_lib->types[static_cast<std::size_t>(index)];
        return GiveDocumentation(t.name, t.doc, 0, m_lib->helpFile, pBstrName, pBstrDocString,
                                 pdwHelpContext, pBstrHelpFile);
    }

    // Reports whether a type or member of the library has this name (blind
    // to case) and rewrites the buffer in the library's own spelling.
    HRESULT IsName(LPOLESTR szNameBuf, ULONG, BOOL* pfName) override
    {
        if (!szNameBuf || !pfName) return E_INVALIDARG;
        *pfName = FALSE;
        auto check = [&](const std::u16string& name) {
            if (!NamesEqual(name, szNameBuf)) return false;
            // Writing in place cannot overrun the buffer: NamesEqual compares unit by unit, so
            // both names have the same length and the terminator stays where it is.
            for (std::size_t i = 0; i < name.size(); ++i) szNameBuf[i] = name[i];
            *pfName = TRUE;
            return true;
        };
        // The first match ends the search, and its spelling is the one written back. Each type is
        // tried by its own name, then functions with their parameters, then constants. S_OK is
        // returned without a match too; only pfName tells the difference.
        for (const TypeDescription& t : m_lib->types) {
            if (check(t.name)) return S_OK;
            for (const Function& fn : t.functions) {
                if (check(fn.name)) return S_OK;
                for (const Param& p : fn.params) {
                    if (check(p.name)) return S_OK;
                }
            }
            for (const Constant& c : t.constants) {
                if (check(c.name)) return S_OK;
            }
        }
        return S_OK;
    }

    HRESULT FindName(LPOLESTR szNameBuf, ULONG, ITypeInfo** ppTInfo, MEMBERID* rgMemId,
                     USHORT* pcFound) override
    {
        if (!szNameBuf || !ppTInfo || !rgMemId || !pcFound) return E_INVALIDARG;
        // On entry *pcFound is the capacity of both output arrays, on return the number of entries
        // filled.
        const USHORT wanted = *pcFound;
        USHORT found = 0;
        for (std::size_t i = 0; i < m_lib->types.size() && found < wanted; ++i) {
            const TypeDescription& t = m_lib->types[i];
            MEMBERID id = MEMBERID_NIL;
            // A type contributes at most one entry, and the type's own name comes before its
            // members; it is reported with MEMBERID_NIL. With capacity 2 and a name found in three
            // types, only the first two are returned. Parameter names are not searched, unlike in
            // IsName.
            bool hit = NamesEqual(t.name, szNameBuf);
            for (const Function& fn : t.functions) {
                if (!hit && NamesEqual(fn.name, szNameBuf)) {
                    hit = true;
                    id = fn.id;
                }
            }
            for (const Constant& c : t.constants) {
                if (!hit && NamesEqual(c.name, szNameBuf)) {
                    hit = true;
                    id = c.id;
                }
            }
            if (!hit) continue;
            const HRESULT hr = GetTypeInfo(static_cast<UINT>(i), &ppTInfo[found]);
            if (FAILED(hr)) {
                // The objects already stored are released again, so a failed call leaves the
                // caller nothing to free.
                for (USHORT k = 0; k < found; ++k) {
                    ppTInfo[k]->Release();
                    ppTInfo[k] = nullptr;
                }
                *pcFound = 0;
                return hr;
            }
            rgMemId[found++] = id;
        }
        *pcFound = found;
        return S_OK;
    }

    void ReleaseTLibAttr(TLIBATTR* pTLibAttr) override
    {
        delete reinterpret_cast<LibAttrBlock*>(pTLibAttr);
    }

private:
    // Only Release deletes it (through the base's virtual destructor).
    ~TypeLibObject() override = default;

    std::shared_ptr<const Library> m_lib;
};

TypeInfoObject::TypeInfoObject(TypeLibObject* owner, std::shared_ptr<const Library> lib, UINT index)
    : m_owner(owner), m_lib(std::move(lib)), m_index(index)
{
    m_owner->AddRef();
}

TypeInfoObject::~TypeInfoObject() { m_owner->Release(); }

HRESULT TypeInfoObject::GetRefTypeInfo(HREFTYPE hRefType, ITypeInfo** ppTInfo)
{
    if (!ppTInfo) return E_INVALIDARG;
    *ppTInfo = nullptr;
    if (hRefType & kImportedRef) {
        // The standard library imports nothing, so an imported reference inside it cannot be
        // resolved.
        if (m_lib->builtin) return TYPE_E_ELEMENTNOTFOUND;
        ITypeLib* standard = nullptr;
        HRESULT hr = CreateTypeLibObject(StandardLibrary(), &standard);
        if (FAILED(hr)) return hr;
        // Removing the flag leaves the index: 0x80000001 becomes 1, which is IDispatch.
        hr = standard->GetTypeInfo(hRefType & ~kImportedRef, ppTInfo);
        // The type information object holds its own reference on the standard library object,
        // which therefore outlives this release when the call succeeded.
        standard->Release();
        return hr;
    }
    return m_owner->GetTypeInfo(hRefType, ppTInfo);
}

HRESULT TypeInfoObject::GetContainingTypeLib(ITypeLib** ppTLib, UINT* pIndex)
{
    if (!ppTLib) return E_INVALIDARG;
    // This reference belongs to the caller, who has to release it.
    m_owner->AddRef();
    *ppTLib = m_owner;
    if (pIndex) *pIndex = m_index;
    return S_OK;
}

}  // namespace

// The library must not be null, because the object's methods use it without a test. It is shared
// with every type information object created from this one.
HRESULT CreateTypeLibObject(std::shared_ptr<const Library> lib, ITypeLib** out)
{
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    auto* object = new (std::nothrow) TypeLibObject(std::move(lib));
    if (!object) return E_OUTOFMEMORY;
    *out = object;
    return S_OK;
}

}  // namespace molvane::automation
