// The content of a type library: the library's attributes and its type
// descriptions in order. Read from a description (typelib_description.h);
// immutable once loaded and shared by the ITypeLib and ITypeInfo objects
// over it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/typelib.h"

namespace molvane::automation {

// References to types in an imported library carry this bit; the low bits
// index the built-in standard library's types.
constexpr HREFTYPE kImportedRef = 0x80000000u;

// A type as written in a description: a base type (a VARTYPE, or
// VT_USERDEFINED naming another type description) under zero or more
// pointers.
struct TypeSpec {
    VARTYPE base = VT_EMPTY;
    HREFTYPE href = 0;  // VT_USERDEFINED
    int pointers = 0;
};

struct Param {
    std::u16string name;
    TypeSpec type;
    USHORT flags = 0;  // PARAMFLAG_*
    std::optional<std::u16string> defaultText;  // FHASDEFAULT: a BSTR default
    std::optional<LONG> defaultNumber;           // FHASDEFAULT: an integer default
};

struct Function {
    std::u16string name;
    MEMBERID id = MEMBERID_NIL;
    FUNCKIND kind = FUNC_DISPATCH;
    INVOKEKIND invkind = INVOKE_FUNC;
    CALLCONV callconv = CC_STDCALL;
    std::vector<Param> params;
    TypeSpec returns;
    std::optional<std::u16string> doc;
    WORD flags = 0;
    int slot = -1;  // vtable slot (declaration index), for table-of-methods functions
};

struct Constant {
    std::u16string name;
    MEMBERID id = MEMBERID_NIL;
    LONG value = 0;
    std::optional<std::u16string> doc;
};

struct ImplType {
    HREFTYPE href = 0;
    INT flags = 0;  // IMPLTYPEFLAG_*
};

struct TypeDescription {
    TYPEKIND kind = TKIND_ENUM;
    std::u16string name;
    std::optional<std::u16string> doc;
    GUID guid{};
    WORD flags = 0;  // TYPEFLAG_*
    WORD major = 0;
    WORD minor = 0;
    std::vector<Function> functions;
    std::vector<Constant> constants;
    std::vector<ImplType> impls;
    TypeSpec aliasOf;     // TKIND_ALIAS
    int baseSlots = 0;    // slots of the inherited interfaces
};

struct Library {
    std::u16string name;
    std::optional<std::u16string> doc;
    GUID guid{};
    WORD major = 0;
    WORD minor = 0;
    LCID lcid = 0;
    SYSKIND syskind = SYS_WIN32;
    WORD flags = 0;
    std::optional<std::u16string> helpFile;
    DWORD helpContext = 0;
    std::vector<std::u16string> imports;
    std::vector<TypeDescription> types;
    bool builtin = false;  // the standard library that descriptions import
};

// The standard library ("stdole2.tlb"): IUnknown and IDispatch.
std::shared_ptr<const Library> StandardLibrary();

// Case-blind comparison of names, as automation clients expect.
bool NamesEqual(const std::u16string& a, const char16_t* b);

// Follows aliases and enumerations to the type that is passed in calls
// (an enumeration travels as VT_I4). Returns false for an unresolvable type.
bool ResolveType(const Library& lib, const TypeSpec& in, TypeSpec* out);

}  // namespace molvane::automation
