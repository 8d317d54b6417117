// The type library model: names compared as clients compare them, types
// resolved through aliases, and the standard library that descriptions
// import.
#include "automation/typelib_model.h"

#include <cwctype>

namespace molvane::automation {

namespace {

char16_t Fold(char16_t c)
{
    // ASCII letters are folded by arithmetic, whatever the locale: 'Q' (0x51) becomes 0x71. Other
    // characters go through towlower, whose answer depends on the current C locale.
    if (c < 0x80) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    // Half of a surrogate pair is not a character by itself, so it is compared unchanged.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}

}  // namespace

bool NamesEqual(const std::u16string& a, const char16_t* b)
{
    if (!b) return false;
    std::size_t i = 0;
    for (; i < a.size(); ++i) {
        // The test for zero stops the loop at b's terminator when b is shorter than a, so nothing
        // behind it is read.
        if (b[i] == 0 || Fold(a[i]) != Fold(b[i])) return false;
    }
    return b[i] == 0;
}

bool ResolveType(const Library& lib, const TypeSpec& in, TypeSpec* out)
{
    TypeSpec t = in;
    // The bound makes a cycle of aliases end in false instead of looping forever. An alias for one
    // pointer to a dispatch type, used without further pointers, takes three passes: pointers
    // becomes 1, then the type becomes VT_DISPATCH with 0 pointers, then it is returned.
    for (int depth = 0; depth < 16; ++depth) {
        if (t.base != VT_USERDEFINED) {
            *out = t;
            return true;
        }
        if (t.href & kImportedRef) {
            // Only IUnknown (0) and IDispatch (1) can be imported, as pointers.
            if (t.pointers < 1) return false;
            t.base = (t.href & ~kImportedRef) == 1 ? VT_DISPATCH : VT_UNKNOWN;
            t.pointers -= 1;
            continue;
        }
        if (t.href >= lib.types.size()) return false;
        const TypeDescription& d = lib.types[t.href];
        switch (d.kind) {
        case TKIND_ALIAS:
            t.base = d.aliasOf.base;
            t.href = d.aliasOf.href;
            t.pointers += d.aliasOf.pointers;
            break;
        case TKIND_ENUM:
            t.base = VT_I4;
            break;
        case TKIND_DISPATCH:
        case TKIND_INTERFACE:
            // VT_DISPATCH already stands for an interface pointer, so one level is used up; an
            // interface by value cannot be passed.
            if (t.pointers < 1) return false;
            t.base = VT_DISPATCH;
            t.pointers -= 1;
            break;
        default:
            return false;
        }
    }
    return false;
}

std::shared_ptr<const Library> StandardLibrary()
{
    static const std::shared_ptr<const Library> lib = [] {
        auto l = std::make_shared<Library>();
        l->name = u"stdole";
        l->doc = u"OLE Automation";
        l->guid = {0x00020430, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
        l->major = 2;
        l->minor = 0;
        l->builtin = true;
        TypeDescription unknown;
        unknown.kind = TKIND_INTERFACE;
        unknown.name = u"IUnknown";
        unknown.guid = IID_IUnknown;
        unknown.flags = TYPEFLAG_FHIDDEN;
        TypeDescription dispatch;
        dispatch.kind = TKIND_INTERFACE;
        dispatch.name = u"IDispatch";
        dispatch.guid = IID_IDispatch;
        // This href lacks kImportedRef, so it is index 0 of this same library, IUnknown, whose
        // three methods are the base slots below.
        dispatch.impls.push_back({0, 0});
        dispatch.baseSlots = 3;
        // The order is fixed: imported references index this vector, and ResolveType takes index 1
        // for IDispatch.
        l->types.push_back(std::move(unknown));
        l->types.push_back(std::move(dispatch));
        return std::shared_ptr<const Library>(std::move(l));
    }();
    return lib;
}

}  // namespace molvane::automation
