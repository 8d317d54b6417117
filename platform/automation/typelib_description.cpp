// Reads a type library description (JSON) into a Library, checking it
// strictly: unknown keys, dangling references, duplicate names or ids and
// impossible parameter lists are all refused, so that the objects built over
// a Library never meet an inconsistent one.
#include "automation/typelib_description.h"

#include "automation/json.h"
#include "core/utf.h"
#include "platform/com.h"

namespace molvane::automation {

namespace {

using json::Value;

// Turns parsed JSON into a Library and stops at the first problem. ParseDescription checks the
// format mark, fills the library-wide fields and hands the type array to a Reader, which collects
// the type names, builds one TypeDescription per entry and then checks the references between
// them. Helpers call Bad on faulty input; its Failure unwinds to ParseDescription and becomes an
// HRESULT and a reason. Imports must be stored before the types are read, because Reference
// consults them. An entry's position in the array is the href by which other types refer to it.
struct Failure {
    HRESULT hr;
    std::string reason;
};

// Throwing lets the helpers return plain values, so callers need no test after each step. Because
// it is noreturn, Type and Reference can end in a call to it without returning a value.
[[noreturn]] void Bad(const std::string& reason) { throw Failure{TYPE_E_INVDATAREAD, reason}; }

// Fetches a required key. A value that is not an object yields empty Members, so it is reported as
// lacking the key. The returned reference points into the json::Document and is good only while
// that document lives.
const Value& Need(const Value& obj, const char* key, Value::Type type, const std::string& where)
{
    auto it = obj.object().find(key);
    if (it == obj.object().end()) Bad(where + ": missing \"" + key + "\"");
    if (it->second.type != type) Bad(where + ": \"" + key + "\" has the wrong type");
    return it->second;
}

const Value* Optional(const Value& obj, const char* key, Value::Type type, const std::string& where)
{
    auto it = obj.object().find(key);
    if (it == obj.object().end()) return nullptr;
    // An explicit null counts as an absent key: "doc": null gives no doc. This has to precede the
    // type test, which would refuse the null.
    if (it->second.type == Value::Type::Null) return nullptr;
    if (it->second.type != type) Bad(where + ": \"" + key + "\" has the wrong type");
    return &it->second;
}

// Also serves as the check that obj is an object at all. The list must name the optional keys too,
// so a key newly read elsewhere has to be added here or descriptions using it are refused.
void OnlyKeys(const Value& obj, std::initializer_list<const char*> keys, const std::string& where)
{
    if (obj.type != Value::Type::Object) Bad(where + ": not an object");
    for (const auto& [key, value] : obj.object()) {
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        if (!known) Bad(where + ": unknown key \"" + std::string(key) + "\"");
    }
}

// ASCII letters, digits and underscores, 1 to 255 long, no digit first: "_x1" passes, "1x" and ""
// do not. Since a name cannot hold a space, a star or a colon, Type and Reference can use those
// characters as punctuation.
bool IsIdentifier(std::u16string_view s)
{
    if (s.empty() || s.size() > 255) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        const bool alpha = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        const bool digit = c >= u'0' && c <= u'9';
        if (!alpha && !(digit && i > 0)) return false;
    }
    return true;
}

std::u16string Name(const Value& obj, const std::string& where)
{
    const std::u16string_view n = Need(obj, "name", Value::Type::String, where).string();
    if (!IsIdentifier(n)) Bad(where + ": \"" + core::Utf8FromUtf16(n) + "\" is not a name");
    return std::u16string(n);
}

std::optional<std::u16string> Doc(const Value& obj, const std::string& where)
{
    if (const Value* d = Optional(obj, "doc", Value::Type::String, where)) return std::u16string(d->string());
    return std::nullopt;
}

// The value 0 to 15, or -1 for anything else; ParseId tests the sign to refuse the text.
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, by the platform's one parser; the
// length first, as a string may hold a null.
GUID ParseGuid(std::u16string_view s, const std::string& where)
{
    GUID g;
    // The 38 characters are 32 digits, four hyphens and two braces. The view carries no promise of
    // a terminator, so IIDFromString is given a terminated copy.
    if (s.size() != 38 || FAILED(IIDFromString(std::u16string(s).c_str(), &g))) Bad(where + ": bad GUID");
    return g;
}

// Reads "major.minor" in decimal; without a version both stay 0. The loop tracks which part it is
// in and how many digits that part has so far.
void ParseVersion(const Value& obj, WORD* major, WORD* minor, const std::string& where)
{
    *major = *minor = 0;
    const Value* v = Optional(obj, "version", Value::Type::String, where);
    if (!v) return;
    std::uint32_t parts[2] = {0, 0};
    int part = 0, digits = 0;
    for (char16_t c : v->string()) {
        // A dot is taken once, and only after a digit: ".5" fails at its first character and
        // "1.2.3" at its second dot, where part is already 1. Resetting digits gives the minor
        // part its own count.
        if (c == u'.' && part == 0 && digits > 0) {
            part = 1;
            digits = 0;
        } else if (c >= u'0' && c <= u'9' && digits < 5) {
            // With at most five digits a part reaches 99999 at most, so the 32-bit sum cannot
            // overflow before the range test after the loop.
            parts[part] = parts[part] * 10 + (c - u'0');
            ++digits;
        } else {
            Bad(where + ": bad version");
        }
    }
    // Catches what single characters cannot show: "7" has no dot, "1." has no minor digits, and
    // "1.70000" does not fit a WORD.
    if (part != 1 || digits == 0 || parts[0] > 0xFFFF || parts[1] > 0xFFFF) Bad(where + ": bad version");
    *major = static_cast<WORD>(parts[0]);
    *minor = static_cast<WORD>(parts[1]);
}

// Member ids: a number or a "0x..." text.
MEMBERID ParseId(const Value& v, const std::string& where)
{
    // Both the signed and the unsigned spelling of a 32-bit id are taken: -3 and 4294967293 each
    // become 0xFFFFFFFD, which is -3 as a MEMBERID.
    if (v.type == Value::Type::Number) {
        if (v.number < INT32_MIN || v.number > UINT32_MAX) Bad(where + ": id out of range");
        return static_cast<MEMBERID>(static_cast<std::uint32_t>(v.number));
    }
    if (v.type != Value::Type::String) Bad(where + ": bad id");
    const std::u16string_view s = v.string();
    // The prefix and one to eight digits. Eight hex digits fill 32 bits exactly, so the
    // multiplication below never pushes a digit out: "0xFFFFFFFD" is ten characters, the longest
    // form allowed.
    if (s.size() < 3 || s.size() > 10 || s[0] != u'0' || (s[1] != u'x' && s[1] != u'X'))
        Bad(where + ": bad id");
    std::uint32_t id = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
        const int d = HexDigit(s[i]);
        if (d < 0) Bad(where + ": bad id");
        id = id * 16 + static_cast<std::uint32_t>(d);
    }
    return static_cast<MEMBERID>(id);
}

// Combines the words of the optional "flags" array into one mask, looking each up in the table by
// exact text. Without a list the mask is 0. Table may be any array whose elements unpack into a
// word and a bit.
template <typename Table>
unsigned Flags(const Value& obj, const Table& table, const std::string& where)
{
    unsigned flags = 0;
    const Value* list = Optional(obj, "flags", Value::Type::Array, where);
    if (!list) return 0;
    for (const Value& f : list->array()) {
        if (f.type != Value::Type::String) Bad(where + ": bad flag");
        bool found = false;
        for (const auto& [word, bit] : table) {
            if (f.string() == word) {
                // A repeat is noticed by its bit, not its word, so every word in a table needs a
                // bit of its own; two words sharing one could not be used together.
                if (flags & bit) Bad(where + ": repeated flag");
                flags |= bit;
                found = true;
            }
        }
        if (!found) Bad(where + ": unknown flag \"" + core::Utf8FromUtf16(f.string()) + "\"");
    }
    return flags;
}

struct Word {
    const char16_t* word;
    unsigned bit;
};

// Shared by dispatch interfaces and coclasses. Of these bits, Dispatch acts on "dual" itself: it
// decides whether the functions get table slots.
constexpr Word kTypeFlags[] = {
    {u"appobject", TYPEFLAG_FAPPOBJECT}, {u"cancreate", TYPEFLAG_FCANCREATE},
    {u"licensed", TYPEFLAG_FLICENSED},   {u"hidden", TYPEFLAG_FHIDDEN},
    {u"control", TYPEFLAG_FCONTROL},     {u"dual", TYPEFLAG_FDUAL},
    {u"nonextensible", TYPEFLAG_FNONEXTENSIBLE},
    {u"oleautomation", TYPEFLAG_FOLEAUTOMATION}, {u"restricted", TYPEFLAG_FRESTRICTED},
    {u"aggregatable", TYPEFLAG_FAGGREGATABLE},   {u"dispatchable", TYPEFLAG_FDISPATCHABLE},
};
// There is no word for PARAMFLAG_FHASDEFAULT: Params sets it when the "default" key is present.
constexpr Word kParamFlags[] = {
    {u"in", PARAMFLAG_FIN},         {u"out", PARAMFLAG_FOUT}, {u"lcid", PARAMFLAG_FLCID},
    {u"retval", PARAMFLAG_FRETVAL}, {u"optional", PARAMFLAG_FOPT},
};
constexpr Word kFuncFlags[] = {
    {u"restricted", FUNCFLAG_FRESTRICTED}, {u"hidden", FUNCFLAG_FHIDDEN},
};
constexpr Word kImplFlags[] = {
    {u"default", IMPLTYPEFLAG_FDEFAULT}, {u"source", IMPLTYPEFLAG_FSOURCE},
    {u"restricted", IMPLTYPEFLAG_FRESTRICTED},
};
constexpr Word kLibFlags[] = {
    {u"restricted", LIBFLAG_FRESTRICTED}, {u"control", LIBFLAG_FCONTROL},
    {u"hidden", LIBFLAG_FHIDDEN},
};

struct BaseType {
    const char16_t* word;
    VARTYPE vt;
};
// IUnknown and IDispatch are left out because Type treats them apart, with their own pointer
// count. A word added here also needs a case in FfiTypeOf if values of that type are to be passed
// to or returned from a called function.
constexpr BaseType kBaseTypes[] = {
    {u"void", VT_VOID},       {u"HRESULT", VT_HRESULT},  {u"SCODE", VT_ERROR},
    {u"BSTR", VT_BSTR},       {u"int", VT_INT},          {u"unsigned int", VT_UINT},
    {u"long", VT_I4},         {u"unsigned long", VT_UI4}, {u"short", VT_I2},
    {u"unsigned short", VT_UI2}, {u"char", VT_I1},       {u"unsigned char", VT_UI1},
    {u"byte", VT_UI1},        {u"hyper", VT_I8},         {u"unsigned hyper", VT_UI8},
    {u"float", VT_R4},        {u"double", VT_R8},        {u"DATE", VT_DATE},
    {u"VARIANT_BOOL", VT_BOOL}, {u"VARIANT", VT_VARIANT}, {u"LPWSTR", VT_LPWSTR},
    {u"LPSTR", VT_LPSTR},
};

class Reader {
public:
    // Holds only a reference, so the Library must outlive the Reader, and its imports must already
    // be filled in.
    explicit Reader(Library& lib) : m_lib(lib) {}

    // Type names may be used before their description: collect them first.
    void CollectNames(const Value& types)
    {
        for (std::size_t i = 0; i < types.array().size(); ++i) {
            const std::string where = "type " + std::to_string(i);
            const Value& t = types.array()[i];
            if (t.type != Value::Type::Object) Bad(where + ": not an object");
            const std::u16string name = Name(t, where);
            // Duplicates are judged by NamesEqual, while Type and Reference look names up by exact
            // comparison.
            for (const auto& [known, index] : m_names) {
                if (NamesEqual(known, name.c_str())) Bad(where + ": name used twice");
            }
            // The index is used as the href later. It matches the position in m_lib.types because
            // Types appends one description per entry, in the same order.
            m_names.emplace_back(name, static_cast<HREFTYPE>(i));
        }
    }

    // Strips stars and spaces from the end, counting the stars: "BSTR **" leaves "BSTR" with two
    // pointers. The rest is sought among the two interfaces, then the base words, then the
    // described names, so a built-in word wins over a described type of the same name.
    TypeSpec Type(std::u16string_view text, const std::string& where)
    {
        std::u16string base(text);
        TypeSpec spec;
        while (!base.empty() && (base.back() == u'*' || base.back() == u' ')) {
            if (base.back() == u'*') ++spec.pointers;
            base.pop_back();
        }
        if (spec.pointers > 3) Bad(where + ": too many pointers");
        if (base == u"IUnknown" || base == u"IDispatch") {
            if (spec.pointers < 1) Bad(where + ": an interface travels as a pointer");
            // VT_UNKNOWN and VT_DISPATCH already stand for a pointer, so one star is part of the
            // base: "IDispatch*" has 0 pointers left and "IDispatch**" has 1.
            spec.pointers -= 1;
            spec.base = base == u"IUnknown" ? VT_UNKNOWN : VT_DISPATCH;
            return spec;
        }
        for (const BaseType& b : kBaseTypes) {
            if (base == b.word) {
                spec.base = b.vt;
                return spec;
            }
        }
        for (const auto& [name, index] : m_names) {
            if (name == base) {
                spec.base = VT_USERDEFINED;
                // Only the position is recorded, so the type named may come later in the array and
                // not be built yet.
                spec.href = index;
                return spec;
            }
        }
        Bad(where + ": unknown type \"" + core::Utf8FromUtf16(text) + "\"");
    }

    // Takes "stdole2.tlb:IDispatch" for an imported interface, giving kImportedRef | 1, or a plain
    // name for a described type, giving its position. The kImportedRef bit tells the two apart, so
    // it must be tested before an href is used as an index.
    HREFTYPE Reference(std::u16string_view text, const std::string& where)
    {
        const auto colon = text.find(u':');
        if (colon != std::u16string::npos) {
            const std::u16string_view lib = text.substr(0, colon);
            const std::u16string_view name = text.substr(colon + 1);
            bool imported = false;
            // An imported name is usable only if the description lists its library under
            // "imports".
            for (const auto& i : m_lib.imports) imported = imported || i == lib;
            if (!imported || lib != u"stdole2.tlb") Bad(where + ": library not imported");
            if (name == u"IUnknown") return kImportedRef | 0;
            if (name == u"IDispatch") return kImportedRef | 1;
            Bad(where + ": unknown imported type");
        }
        for (const auto& [name, index] : m_names) {
            if (name == text) return index;
        }
        Bad(where + ": unknown type \"" + core::Utf8FromUtf16(text) + "\"");
    }

    void Enum(const Value& t, TypeDescription& d, const std::string& where)
    {
        OnlyKeys(t, {"kind", "name", "doc", "constants"}, where);
        const Value& list = Need(t, "constants", Value::Type::Array, where);
        // The limit also bounds the ids made up below.
        if (list.array().size() > 4096) Bad(where + ": too many constants");
        for (std::size_t i = 0; i < list.array().size(); ++i) {
            const std::string w = where + " constant " + std::to_string(i);
            const Value& c = list.array()[i];
            OnlyKeys(c, {"name", "value", "id", "doc"}, w);
            Constant k;
            k.name = Name(c, w);
            const std::int64_t v = Need(c, "value", Value::Type::Number, w).number;
            if (v < INT32_MIN || v > INT32_MAX) Bad(w + ": value out of range");
            k.value = static_cast<LONG>(v);
            auto id = c.object().find("id");
            // A constant without an id gets one from its position: the third, at i = 2, becomes
            // 0x40000002. With 4096 constants at most, these ids end at 0x40000FFF. An "id" that
            // is present but null reaches ParseId and is refused.
            k.id = id == c.object().end() ? static_cast<MEMBERID>(0x40000000 + i) : ParseId(id->second, w);
            k.doc = Doc(c, w);
            d.constants.push_back(std::move(k));
        }
    }

    // Appends the parameters to fn in declared order, the order in which a call passes them. The
    // table argument says that the function is called through a slot, which rules out parameter
    // types that libffi is not set up to pass.
    void Params(const Value& f, Function& fn, bool table, const std::string& where)
    {
        const Value& list = Need(f, "params", Value::Type::Array, where);
        if (list.array().size() > 64) Bad(where + ": too many parameters");
        bool optionalSeen = false;
        for (std::size_t i = 0; i < list.array().size(); ++i) {
            const std::string w = where + " parameter " + std::to_string(i);
            const Value& p = list.array()[i];
            OnlyKeys(p, {"name", "type", "flags", "default"}, w);
            Param param;
            param.name = Name(p, w);
            // fn.params holds only the parameters before this one, as each is appended at the end
            // of its turn.
            for (const Param& other : fn.params) {
                if (NamesEqual(other.name, param.name.c_str())) Bad(w + ": name used twice");
            }
            param.type = Type(Need(p, "type", Value::Type::String, w).string(), w);
            param.flags = static_cast<USHORT>(Flags(p, kParamFlags, w));
            TypeSpec resolved;
            // The base is tested whatever the pointer count, so "void*" is refused along with
            // "void". Most checks below use the resolved type rather than the written one, so that
            // an alias is judged by what it stands for.
            if (!ResolveType(m_lib, param.type, &resolved) || resolved.base == VT_VOID ||
                resolved.base == VT_HRESULT)
                Bad(w + ": not a parameter type");
            auto def = p.object().find("default");
            if (def != p.object().end()) {
                // A default makes the parameter optional even without the "optional" flag, and it
                // must therefore be set before the order checks below. It also means that a result
                // parameter cannot have a default.
                param.flags |= PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT;
                // Text fits only a BSTR by value, and an integer in LONG range fits other types by
                // value. Anything else is refused, JSON true and null included, so a VARIANT_BOOL
                // default is written as a number.
                if (def->second.type == Value::Type::String && resolved.base == VT_BSTR &&
                    resolved.pointers == 0) {
                    param.defaultText = std::u16string(def->second.string());
                } else if (def->second.type == Value::Type::Number && resolved.pointers == 0 &&
                           resolved.base != VT_BSTR && def->second.number >= INT32_MIN &&
                           def->second.number <= INT32_MAX) {
                    param.defaultNumber = static_cast<LONG>(def->second.number);
                } else {
                    Bad(w + ": default does not fit the type");
                }
            }
            const bool retval = param.flags & PARAMFLAG_FRETVAL;
            const bool lcid = param.flags & PARAMFLAG_FLCID;
            // Result and locale parameters take no part in the rule that required parameters
            // precede optional ones, since a caller of Invoke does not supply them. So a required
            // "in" after an optional one is refused, but a trailing "retval" is fine.
            if (retval) {
                if (!(param.flags & PARAMFLAG_FOUT) || i + 1 != list.array().size() ||
                    param.type.pointers < 1 || (param.flags & PARAMFLAG_FOPT))
                    Bad(w + ": a result must be the last parameter, out, by pointer");
            } else if (lcid) {
                if (resolved.base != VT_I4 && resolved.base != VT_UI4) Bad(w + ": bad locale parameter");
            } else if (param.flags & PARAMFLAG_FOPT) {
                optionalSeen = true;
            } else if (optionalSeen) {
                Bad(w + ": a required parameter after an optional one");
            }
            // Counted after Type has taken an interface's own star: an out parameter of type
            // "IUnknown*" has 0 pointers and is refused, while "IUnknown**" has 1 and passes.
            if ((param.flags & PARAMFLAG_FOUT) && resolved.pointers < 1)
                Bad(w + ": an out parameter must be a pointer");
            // FfiTypeOf has no entry for a VARIANT, so by value it could not be passed through a
            // slot.
            if (table && resolved.pointers == 0 && resolved.base == VT_VARIANT)
                Bad(w + ": a VARIANT travels by pointer");
            fn.params.push_back(std::move(param));
        }
    }

    // Reads a dispatch interface and its functions. The "dual" flag splits the work: a dual
    // interface's functions get slots and must return HRESULT, the others are marked FUNC_DISPATCH
    // and InvokeMember leaves them to the object.
    void Dispatch(const Value& t, TypeDescription& d, const std::string& where)
    {
        OnlyKeys(t, {"kind", "name", "doc", "guid", "version", "flags", "inherits", "functions"}, where);
        d.guid = ParseGuid(Need(t, "guid", Value::Type::String, where).string(), where);
        ParseVersion(t, &d.major, &d.minor, where);
        d.flags = static_cast<WORD>(Flags(t, kTypeFlags, where));
        const HREFTYPE base = Reference(Need(t, "inherits", Value::Type::String, where).string(), where);
        // The one accepted text is "stdole2.tlb:IDispatch", which in turn requires that import.
        // The fixed base is what makes the slot count below a constant.
        if (base != (kImportedRef | 1)) Bad(where + ": a dispatch interface derives from IDispatch");
        d.impls.push_back({base, 0});
        d.baseSlots = 7;  // IUnknown's three and IDispatch's four
        const bool table = d.flags & TYPEFLAG_FDUAL;
        const Value& list = Need(t, "functions", Value::Type::Array, where);
        if (list.array().size() > 1024) Bad(where + ": too many functions");
        for (std::size_t i = 0; i < list.array().size(); ++i) {
            const std::string w = where + " function " + std::to_string(i);
            const Value& f = list.array()[i];
            OnlyKeys(f, {"name", "id", "doc", "flags", "returns", "params", "invoke"}, w);
            Function fn;
            fn.name = Name(f, w);
            // "invoke": "propget" makes a read-only property; a method otherwise.
            if (const Value* invoke = Optional(f, "invoke", Value::Type::String, w)) {
                if (invoke->string() != u"propget") Bad(w + ": \"invoke\" is \"propget\" or absent");
                fn.invkind = INVOKE_PROPERTYGET;
            }
            auto id = f.object().find("id");
            if (id == f.object().end()) Bad(w + ": missing \"id\"");
            fn.id = ParseId(id->second, w);
            fn.doc = Doc(f, w);
            fn.flags = static_cast<WORD>(Flags(f, kFuncFlags, w));
            const Value* ret = Optional(f, "returns", Value::Type::String, w);
            // Without "returns" the function returns void, which the check below refuses for a
            // dual interface.
            fn.returns = ret ? Type(ret->string(), w) : TypeSpec{VT_VOID, 0, 0};
            if (table) {
                fn.kind = FUNC_PUREVIRTUAL;
                // Slots follow the order in the array: the third function, at i = 2, gets slot 9.
                // Moving an entry in the description therefore changes which method a call
                // reaches.
                fn.slot = d.baseSlots + static_cast<int>(i);
                if (fn.returns.base != VT_HRESULT || fn.returns.pointers != 0)
                    Bad(w + ": a dual interface's functions return HRESULT");
            } else {
                fn.kind = FUNC_DISPATCH;
            }
            Params(f, fn, table, w);
            // Ids must be unique within the interface because InvokeMember takes the first
            // function with the id it is given.
            for (const Function& other : d.functions) {
                if (other.id == fn.id) Bad(w + ": id used twice");
                if (NamesEqual(other.name, fn.name.c_str())) Bad(w + ": name used twice");
            }
            d.functions.push_back(std::move(fn));
        }
    }

    // Records the references without judging them, as an interface may be described after the
    // class. The second pass in Types checks what they point at.
    void CoClass(const Value& t, TypeDescription& d, const std::string& where)
    {
        OnlyKeys(t, {"kind", "name", "doc", "guid", "version", "flags", "implements"}, where);
        d.guid = ParseGuid(Need(t, "guid", Value::Type::String, where).string(), where);
        ParseVersion(t, &d.major, &d.minor, where);
        d.flags = static_cast<WORD>(Flags(t, kTypeFlags, where));
        const Value& list = Need(t, "implements", Value::Type::Array, where);
        if (list.array().size() > 64) Bad(where + ": too many interfaces");
        for (std::size_t i = 0; i < list.array().size(); ++i) {
            const std::string w = where + " interface " + std::to_string(i);
            const Value& entry = list.array()[i];
            OnlyKeys(entry, {"type", "flags"}, w);
            ImplType impl;
            impl.href = Reference(Need(entry, "type", Value::Type::String, w).string(), w);
            impl.flags = static_cast<INT>(Flags(entry, kImplFlags, w));
            d.impls.push_back(impl);
        }
    }

    // Works in two passes. The first builds each description using names alone, the second follows
    // references between finished descriptions.
    void Types(const Value& types)
    {
        CollectNames(types);
        for (std::size_t i = 0; i < types.array().size(); ++i) {
            const std::string where = "type " + std::to_string(i);
            const Value& t = types.array()[i];
            TypeDescription d;
            d.name = Name(t, where);
            d.doc = Doc(t, where);
            // The allowed keys depend on the kind, so the kind is read first and OnlyKeys runs
            // inside each branch.
            const std::u16string_view kind = Need(t, "kind", Value::Type::String, where).string();
            if (kind == u"alias") {
                OnlyKeys(t, {"kind", "name", "doc", "aliasOf"}, where);
                d.kind = TKIND_ALIAS;
                d.aliasOf = Type(Need(t, "aliasOf", Value::Type::String, where).string(), where);
            } else if (kind == u"enum") {
                d.kind = TKIND_ENUM;
                Enum(t, d, where);
            } else if (kind == u"dispatch") {
                d.kind = TKIND_DISPATCH;
                Dispatch(t, d, where);
            } else if (kind == u"coclass") {
                d.kind = TKIND_COCLASS;
                CoClass(t, d, where);
            } else {
                Bad(where + ": unknown kind");
            }
            // Exactly one append per entry keeps the positions equal to the hrefs handed out by
            // CollectNames; skipping an entry would shift every later reference.
            m_lib.types.push_back(std::move(d));
        }
        // Checks that need every description in place.
        std::vector<const GUID*> guids;
        // m_lib.types no longer grows here, so the addresses gathered in guids stay valid.
        for (std::size_t i = 0; i < m_lib.types.size(); ++i) {
            const TypeDescription& d = m_lib.types[i];
            const std::string where = "type " + std::to_string(i);
            if (d.kind == TKIND_ALIAS) {
                TypeSpec r;
                if (!ResolveType(m_lib, d.aliasOf, &r)) Bad(where + ": alias of nothing usable");
            }
            if (d.kind == TKIND_COCLASS) {
                for (const ImplType& impl : d.impls) {
                    // The imported bit is tested first because such an href is not an index into
                    // m_lib.types. It also means that a class cannot list an imported interface.
                    if ((impl.href & kImportedRef) || (m_lib.types[impl.href].kind != TKIND_DISPATCH &&
                                                       m_lib.types[impl.href].kind != TKIND_INTERFACE))
                        Bad(where + ": a class implements interfaces only");
                }
            }
            if (d.kind == TKIND_DISPATCH || d.kind == TKIND_COCLASS) {
                for (const GUID* g : guids) {
                    if (*g == d.guid) Bad(where + ": identity used twice");
                }
                guids.push_back(&d.guid);
            }
        }
    }

private:
    Library& m_lib;
    // Each described type's name and its href, filled by CollectNames before any lookup.
    std::vector<std::pair<std::u16string, HREFTYPE>> m_names;
};

}  // namespace

HRESULT ParseDescription(const std::string& text, std::shared_ptr<const Library>* out,
                         std::string* reason)
{
    *out = nullptr;
    // Everything that can throw Failure runs inside this block. The JSON document lives here as
    // well, so strings kept in the Library are copied out of it.
    try {
        json::Document parsed;
        std::string error;
        if (!json::Parse(text, &parsed, &error)) {
            if (reason) *reason = error;
            return TYPE_E_INVDATAREAD;
        }
        const Value& doc = parsed.root();
        if (doc.type != Value::Type::Object) Bad("not an object");
        auto format = doc.object().find("format");
        // Checked before the keys, so that JSON of another kind is reported as TYPE_E_UNSUPFORMAT
        // and not as having an unknown key.
        if (format == doc.object().end() || format->second.type != Value::Type::String ||
            format->second.string() != u"molvane-typelib-1")
            throw Failure{TYPE_E_UNSUPFORMAT, "not a type library description"};
        OnlyKeys(doc, {"format", "name", "doc", "guid", "version", "lcid", "syskind", "flags",
                       "helpFile", "helpContext", "imports", "types"}, "library");
        // Filled privately and handed to out only after the last check, so on failure the caller
        // is left with the null set at the start.
        auto lib = std::make_shared<Library>();
        lib->name = Name(doc, "library");
        lib->doc = Doc(doc, "library");
        lib->guid = ParseGuid(Need(doc, "guid", Value::Type::String, "library").string(), "library");
        if (!doc.object().count("version")) Bad("library: missing \"version\"");
        ParseVersion(doc, &lib->major, &lib->minor, "library");
        const std::int64_t lcid = Need(doc, "lcid", Value::Type::Number, "library").number;
        // JSON numbers arrive as 64-bit integers, so the range is tested before narrowing.
        if (lcid < 0 || lcid > UINT32_MAX) Bad("library: bad lcid");
        lib->lcid = static_cast<LCID>(lcid);
        const std::u16string_view sys = Need(doc, "syskind", Value::Type::String, "library").string();
        if (sys == u"win16") lib->syskind = SYS_WIN16;
        else if (sys == u"win32") lib->syskind = SYS_WIN32;
        else if (sys == u"mac") lib->syskind = SYS_MAC;
        else if (sys == u"win64") lib->syskind = SYS_WIN64;
        else Bad("library: bad syskind");
        lib->flags = static_cast<WORD>(Flags(doc, kLibFlags, "library"));
        if (const Value* h = Optional(doc, "helpFile", Value::Type::String, "library")) lib->helpFile = std::u16string(h->string());
        if (const Value* h = Optional(doc, "helpContext", Value::Type::Number, "library")) {
            if (h->number < 0 || h->number > UINT32_MAX) Bad("library: bad helpContext");
            lib->helpContext = static_cast<DWORD>(h->number);
        }
        // Must come before the Reader runs: a dispatch interface's "inherits" is refused unless
        // the import is already listed.
        if (const Value* imports = Optional(doc, "imports", Value::Type::Array, "library")) {
            for (const Value& i : imports->array()) {
                if (i.type != Value::Type::String || i.string() != u"stdole2.tlb")
                    Bad("library: only stdole2.tlb can be imported");
                lib->imports.emplace_back(i.string());
            }
        }
        const Value& types = Need(doc, "types", Value::Type::Array, "library");
        if (types.array().size() > 4096) Bad("library: too many types");
        Reader reader(*lib);
        reader.Types(types);
        *out = std::move(lib);
        return S_OK;
    } catch (const Failure& f) {
        if (reason) *reason = f.reason;
        return f.hr;
    } catch (const std::bad_alloc&) {
        // The reason is left as it was here; writing one could need memory again.
        return E_OUTOFMEMORY;
    }
}

}  // namespace molvane::automation
