// The type library description loader on any text; what it accepts is
// walked through ITypeLib and ITypeInfo as a client would.
#include <platform/oleauto.h>
#include <platform/typelib.h>

#include <string>

#include "automation/typelib_description.h"
#include "automation/typelib_objects.h"
#include "common.h"

namespace {

// Visits one type description and, through GetRefTypeInfo, the types it implements, giving back
// each attribute block, description, string and interface it obtains. A call that fails only skips
// its own item; without a TYPEATTR there are no counts to loop over, so the walk of this type
// ends.
void WalkInfo(ITypeInfo* info, int depth)
{
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr)) || !attr) return;
    for (UINT f = 0; f < attr->cFuncs; ++f) {
        FUNCDESC* fd = nullptr;
        if (FAILED(info->GetFuncDesc(f, &fd)) || !fd) continue;
        BSTR names[8] = {};
        UINT got = 0;
        if (SUCCEEDED(info->GetNames(fd->memid, names, 8, &got))) {
            fuzz::Check(got <= 8, "GetNames overran");
            if (got > 0 && names[0]) {
                LPOLESTR name = names[0];
                MEMBERID id = 0;
                // The name GetNames returned first must be found again by the same type info; the
                // id that comes back is not compared with fd->memid.
                if (info->GetIDsOfNames(&name, 1, &id) != S_OK) fuzz::Fail("own name not found");
            }
            for (UINT i = 0; i < got; ++i) SysFreeString(names[i]);
        }
        BSTR doc = nullptr, docString = nullptr;
        if (SUCCEEDED(info->GetDocumentation(fd->memid, &doc, &docString, nullptr, nullptr))) {
            SysFreeString(doc);
            SysFreeString(docString);
        }
        info->ReleaseFuncDesc(fd);
    }
    for (UINT v = 0; v < attr->cVars; ++v) {
        VARDESC* vd = nullptr;
        if (SUCCEEDED(info->GetVarDesc(v, &vd)) && vd) info->ReleaseVarDesc(vd);
    }
    // The depth limit bounds the recursion even if types refer to each other in a circle: the
    // first call has depth 0, depths 0 to 3 descend, and a type reached at depth 4 has its
    // implemented types left alone.
    for (UINT i = 0; i < attr->cImplTypes && depth < 4; ++i) {
        HREFTYPE ref = 0;
        INT flags = 0;
        info->GetImplTypeFlags(i, &flags);
        if (FAILED(info->GetRefTypeOfImplType(i, &ref))) continue;
        ITypeInfo* base = nullptr;
        if (SUCCEEDED(info->GetRefTypeInfo(ref, &base)) && base) {
            WalkInfo(base, depth + 1);
            base->Release();
        }
    }
    ITypeLib* containing = nullptr;
    UINT index = 0;
    if (SUCCEEDED(info->GetContainingTypeLib(&containing, &index)) && containing) containing->Release();
    // Released last because the loops above read their counts from attr.
    info->ReleaseTypeAttr(attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const molvane::automation::Library> lib;
    std::string reason;
    const HRESULT hr = molvane::automation::ParseDescription(text, &lib, &reason);
    if (FAILED(hr)) {
        fuzz::Check(hr == TYPE_E_INVDATAREAD || hr == TYPE_E_UNSUPFORMAT || hr == E_OUTOFMEMORY,
                    "unexpected failure code");
        fuzz::Check(!lib, "a failed load handed out a library");
        return 0;
    }
    fuzz::Check(lib != nullptr, "success without a library");
    ITypeLib* tl = nullptr;
    // The library is moved into the type library object, so lib must not be used after this line.
    if (FAILED(molvane::automation::CreateTypeLibObject(std::move(lib), &tl)) || !tl) return 0;
    TLIBATTR* la = nullptr;
    if (SUCCEEDED(tl->GetLibAttr(&la)) && la) tl->ReleaseTLibAttr(la);
    const UINT count = tl->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        ITypeInfo* info = nullptr;
        if (FAILED(tl->GetTypeInfo(i, &info)) || !info) continue;
        WalkInfo(info, 0);
        info->Release();
    }
    ITypeInfo* none = nullptr;
    // Valid indices run from 0 to count - 1, so count is the first one past the end; a library
    // with no types is asked for index 0 here. The out pointer must also stay null.
    fuzz::Check(FAILED(tl->GetTypeInfo(count, &none)) && !none, "type info past the end");
    tl->Release();
    return 0;
}
