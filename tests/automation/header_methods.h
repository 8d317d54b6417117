// What the C++ header says of a dual interface's methods (slot, parameter
// types), and the check that a type description agrees with it slot by slot.
#pragma once

#include <gtest/gtest.h>
#include <platform/typelib.h>

#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "support.h"

namespace automation_test {

struct HeaderMethod {
    const char16_t* name;
    std::ptrdiff_t slot;
    std::vector<std::pair<VARTYPE, VARTYPE>> params;  // (vt, pointee vt or 0)
};

template <class T>
std::pair<VARTYPE, VARTYPE> TypeOf()
{
    if constexpr (std::is_same_v<T, BSTR>) return {VT_BSTR, 0};
    else if constexpr (std::is_same_v<T, int*>) return {VT_PTR, VT_INT};
    else if constexpr (std::is_same_v<T, BSTR*>) return {VT_PTR, VT_BSTR};
    else if constexpr (std::is_same_v<T, IDispatch**>) return {VT_PTR, VT_DISPATCH};
    else if constexpr (std::is_same_v<T, VARIANT_BOOL*>) return {VT_PTR, VT_BOOL};
    else if constexpr (std::is_same_v<T, LONGLONG*>) return {VT_PTR, VT_I8};
    else if constexpr (std::is_same_v<T, IUnknown**>) return {VT_PTR, VT_UNKNOWN};
    else if constexpr (std::is_same_v<T, int>) return {VT_INT, 0};
    else if constexpr (std::is_same_v<T, VARIANT_BOOL>) return {VT_BOOL, 0};
    else return {VT_EMPTY, 0};
}

template <class I, class... A>
HeaderMethod Describe(const char16_t* name, HRESULT (I::*pm)(A...))
{
    // Itanium C++ ABI: a pointer to a virtual member holds 1 + its byte
    // offset in the table of methods.
    struct {
        std::ptrdiff_t ptr;
        std::ptrdiff_t adj;
    } raw;
    static_assert(sizeof(pm) == sizeof(raw));
    std::memcpy(&raw, &pm, sizeof(raw));
    EXPECT_EQ(raw.ptr & 1, 1) << "not virtual";
    return {name, static_cast<std::ptrdiff_t>((raw.ptr - 1) / sizeof(void*)), {TypeOf<A>()...}};
}

// The interface's description has the header's methods, in its slots, with
// its parameter types.
inline void ExpectAgreesWithHeader(ITypeInfo* info, const std::vector<HeaderMethod>& header)
{
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    ASSERT_EQ(ta->cFuncs, header.size());
    EXPECT_EQ(ta->cbSizeVft, (7 + header.size()) * sizeof(void*));
    info->ReleaseTypeAttr(ta);
    for (UINT i = 0; i < header.size(); ++i) {
        const HeaderMethod& h = header[i];
        SCOPED_TRACE(i);
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
        Bstr name;
        ASSERT_EQ(info->GetDocumentation(fd->memid, name.out(), nullptr, nullptr, nullptr), S_OK);
        EXPECT_EQ(name.str(), h.name);
        EXPECT_EQ(h.slot, 7 + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(fd->oVft, h.slot * static_cast<std::ptrdiff_t>(sizeof(void*)));
        ASSERT_EQ(static_cast<std::size_t>(fd->cParams), h.params.size());
        for (std::size_t p = 0; p < h.params.size(); ++p) {
            const TYPEDESC& td = fd->lprgelemdescParam[p].tdesc;
            EXPECT_EQ(td.vt, h.params[p].first) << p;
            if (td.vt == VT_PTR) {
                EXPECT_EQ(td.lptdesc->vt, h.params[p].second) << p;
            }
        }
        info->ReleaseFuncDesc(fd);
    }
}

}  // namespace automation_test
