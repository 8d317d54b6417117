/*
 * Parses a strict subset of JSON into a Document that holds its own data: once parsing is done, no
 * value points into the source text. Parse runs one Builder, whose recursive ReadValue hands each
 * construct to its own reader and appends strings and keys straight to the document's stores.
 * Containers carry indexes while reading goes on, and a last pass in Read turns these into
 * pointers. Numbers must be integers, keys must be ASCII and unique, and strings cannot contain a
 * null character. The first failure ends the parse, and the Document must then not be read, since
 * its containers may still hold indexes.
 */
#include "automation/json.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace molvane::automation::json {

namespace {

// The root is at depth 0, so 33 nested arrays pass when the innermost is empty, but an item inside
// that one would be at depth 33 and fail. The limit also bounds the recursion of ReadValue.
constexpr int kMaxDepth = 32;
// Up to this many members a new key is checked against the others one by
// one; a larger object keeps its keys in a set.
constexpr std::size_t kKeysScanned = 16;

bool ByKey(const Member& a, const Member& b) { return a.first < b.first; }

}  // namespace

// Binary search, so it relies on the key order that CloseObject sets up. A missing key gives
// end(), not null.
const Member* Members::find(std::string_view key) const
{
    const Member* it = std::lower_bound(begin(), end(), key,
                                        [](const Member& m, std::string_view k) { return m.first < k; });
    // lower_bound stops at the first key not less than the one wanted, which may be a different
    // key, hence the equality test.
    return it != end() && it->first == key ? it : end();
}

// Reads a document bottom-up: a container's items or members gather on a
// stack while they are read and move, side by side, into the document's
// blocks when it closes; their places are made pointers once all is read.
class Builder {
public:
    Builder(const std::string& text, Document& doc) : m_text(text), m_doc(doc)
    {
        // Whatever the document held before is dropped here, so pointers and views taken from an
        // earlier parse into it are no longer valid.
        m_doc.m_root = Value{};
        m_doc.m_items.clear();
        m_doc.m_members.clear();
        m_doc.m_strings.clear();
        m_doc.m_keys.clear();
        // A decoded string never has more units than its text has bytes, so
        // neither store moves while values point into it.
        m_doc.m_strings.reserve(text.size());
        m_doc.m_keys.reserve(text.size());
        // Unlike the two reservations above, these are only estimates. The blocks may still grow
        // and move during the parse, which is why containers keep indexes until the end.
        m_doc.m_items.reserve(text.size() / 48);
        m_doc.m_members.reserve(text.size() / 24);
        m_itemStack.reserve(32);
        m_memberStack.reserve(32);
    }

    bool Read()
    {
        SkipSpace();
        if (!ReadValue(&m_doc.m_root, 0)) return false;
        SkipSpace();
        if (m_pos != m_text.size()) return Fail("text after the document");
        // Runs once, after the last insertion into either block. Nested containers are themselves
        // items or members, so walking both blocks plus the root reaches each one; a second pass
        // would take finished pointers for indexes.
        Place(m_doc.m_root);
        for (Value& v : m_doc.m_items) Place(v);
        for (Member& m : m_doc.m_members) Place(m.second);
        return true;
    }

    std::string error;

private:
    // A container's data holds the index of its first item or member until
    // the blocks are complete.
    void Place(Value& v)
    {
        const auto index = reinterpret_cast<std::uintptr_t>(v.data);
        if (v.type == Value::Type::Array) v.data = m_doc.m_items.data() + index;
        if (v.type == Value::Type::Object) v.data = m_doc.m_members.data() + index;
    }

    // Carries an index in the pointer field of a Value. The result must not be dereferenced before
    // Place has converted it.
    static const void* Index(std::size_t i) { return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(i)); }

    // Keeps the first message and returns false, so that callers can write "return Fail(...)". The
    // offset is zero-based and is where reading stood, which can be just past the offending
    // character.
    bool Fail(const char* what)
    {
        if (error.empty()) error = std::string(what) + " at byte " + std::to_string(m_pos);
        return false;
    }

    void SkipSpace()
    {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++m_pos;
        }
    }

    // Checks the word alone, not what follows it: in "truex" the literal is accepted and the
    // caller then rejects the "x". Text that ends early compares unequal, so no separate length
    // check is needed.
    bool Literal(const char* word)
    {
        const std::string w(word);
        if (m_text.compare(m_pos, w.size(), w) != 0) return Fail("unknown literal");
        m_pos += w.size();
        return true;
    }

    bool ReadValue(Value* out, int depth)
    {
        if (depth > kMaxDepth) return Fail("nesting too deep");
        if (m_pos >= m_text.size()) return Fail("unexpected end");
        const char c = m_text[m_pos];
        switch (c) {
        case '{': return ReadObject(out, depth);
        case '[': return ReadArray(out, depth);
        case '"': {
            out->type = Value::Type::String;
            const std::size_t start = m_doc.m_strings.size();
            if (!ReadString(&m_doc.m_strings)) return false;
            // The pointer can be final at once because the string store never moves. Strings lie
            // side by side with no terminator between them, so readers must go by size.
            out->data = m_doc.m_strings.data() + start;
            out->size = static_cast<std::uint32_t>(m_doc.m_strings.size() - start);
            return true;
        }
        case 't': out->type = Value::Type::Bool; out->boolean = true; return Literal("true");
        case 'f': out->type = Value::Type::Bool; out->boolean = false; return Literal("false");
        case 'n': out->type = Value::Type::Null; return Literal("null");
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber(out);
            return Fail("unexpected character");
        }
    }

    bool ReadNumber(Value* out)
    {
        bool negative = false;
        if (m_text[m_pos] == '-') {
            negative = true;
            ++m_pos;
        }
        if (m_pos >= m_text.size() || m_text[m_pos] < '0' || m_text[m_pos] > '9')
            return Fail("bad number");
        // A lone 0 is fine, and so is -0, which becomes plain 0; "01" and "-01" are refused.
        if (m_text[m_pos] == '0' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] >= '0' &&
            m_text[m_pos + 1] <= '9')
            return Fail("leading zero");
        std::uint64_t magnitude = 0;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            magnitude = magnitude * 10 + static_cast<unsigned>(m_text[m_pos] - '0');
            // The limit is 2^53, the range in which a double holds every integer exactly. Testing
            // after each digit also keeps the 64-bit product from overflowing, since the value
            // before each step is at most 2^53.
            if (magnitude > (1ull << 53)) return Fail("number out of range");
            ++m_pos;
        }
        if (m_pos < m_text.size() &&
            (m_text[m_pos] == '.' || m_text[m_pos] == 'e' || m_text[m_pos] == 'E'))
            return Fail("only integers are allowed");
        out->type = Value::Type::Number;
        out->number = negative ? -static_cast<std::int64_t>(magnitude)
                               : static_cast<std::int64_t>(magnitude);
        return true;
    }

    // Reads four hex digits, most significant first, shifting four bits for each: "20AC" gives
    // 0x20AC. On success m_pos is just past the last digit.
    bool Hex4(unsigned* out)
    {
        if (m_pos + 4 > m_text.size()) return Fail("short escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else return Fail("bad escape");
        }
        *out = v;
        return true;
    }

    // Decodes one UTF-8 sequence (strictly: no overlongs, no surrogates).
    bool Utf8(std::u16string* out)
    {
        const auto b0 = static_cast<unsigned char>(m_text[m_pos]);
        int extra;
        char32_t cp;
        if (b0 < 0x80) { extra = 0; cp = b0; }
        else if ((b0 & 0xE0) == 0xC0) { extra = 1; cp = b0 & 0x1F; }
        else if ((b0 & 0xF0) == 0xE0) { extra = 2; cp = b0 & 0x0F; }
        else if ((b0 & 0xF8) == 0xF0) { extra = 3; cp = b0 & 0x07; }
        else return Fail("bad UTF-8");
        // Makes sure the whole sequence is within the text before the loop reads its continuation
        // bytes.
        if (m_pos + 1 + static_cast<std::size_t>(extra) > m_text.size()) return Fail("bad UTF-8");
        for (int i = 1; i <= extra; ++i) {
            const auto b = static_cast<unsigned char>(m_text[m_pos + static_cast<std::size_t>(i)]);
            if ((b & 0xC0) != 0x80) return Fail("bad UTF-8");
            cp = (cp << 6) | (b & 0x3F);
        }
        // The smallest code point that needs each length, indexed by the number of extra bytes. C0
        // 80 decodes to 0, below 0x80, and is refused as overlong; E2 82 AC decodes to 0x20AC,
        // above 0x800, and passes.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return Fail("bad UTF-8");
        m_pos += 1 + static_cast<std::size_t>(extra);
        // Code points beyond 16 bits become a surrogate pair. For U+1F600 the remainder is 0xF600,
        // whose upper part 0x3D gives D83D and whose low ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        return true;
    }

    // Appends the decoded string to out.
    bool ReadString(std::u16string* out)
    {
        ++m_pos;  // opening quote
        while (true) {
            if (m_pos >= m_text.size()) return Fail("unterminated string");
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
            // ASCII, nearly all of a type library's text, needs no decoding.
            if (static_cast<unsigned char>(c) < 0x80 && c != '\\') {
                out->push_back(static_cast<char16_t>(c));
                ++m_pos;
                continue;
            }
            if (c != '\\') {
                if (!Utf8(out)) return false;
                continue;
            }
            ++m_pos;
            if (m_pos >= m_text.size()) return Fail("unterminated string");
            const char e = m_text[m_pos++];
            switch (e) {
            case '"': out->push_back(u'"'); break;
            case '\\': out->push_back(u'\\'); break;
            case '/': out->push_back(u'/'); break;
            case 'b': out->push_back(u'\b'); break;
            case 'f': out->push_back(u'\f'); break;
            case 'n': out->push_back(u'\n'); break;
            case 'r': out->push_back(u'\r'); break;
            case 't': out->push_back(u'\t'); break;
            case 'u': {
                unsigned v = 0;
                if (!Hex4(&v)) return false;
                // A low half may appear only right after a high half, which the next branch
                // consumes together with its partner, so escapes cannot leave half a pair in the
                // output.
                if (v >= 0xDC00 && v <= 0xDFFF) return Fail("unpaired surrogate");
                if (v >= 0xD800 && v <= 0xDBFF) {
                    unsigned low = 0;
                    if (m_text.compare(m_pos, 2, "\\u") != 0) return Fail("unpaired surrogate");
                    m_pos += 2;
                    if (!Hex4(&low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return Fail("unpaired surrogate");
                    out->push_back(static_cast<char16_t>(v));
                    out->push_back(static_cast<char16_t>(low));
                } else {
                    // A raw null byte is already refused as a control character; this closes the
                    // escaped way in.
                    if (v == 0) return Fail("null character in string");
                    out->push_back(static_cast<char16_t>(v));
                }
                break;
            }
            default: return Fail("bad escape");
            }
        }
    }

    bool ReadArray(Value* out, int depth)
    {
        out->type = Value::Type::Array;
        ++m_pos;
        SkipSpace();
        // Nested arrays share one stack, and base marks where this array's items begin. Inner
        // arrays cut the stack back to their own base before they are pushed as a single item
        // here.
        const std::size_t base = m_itemStack.size();
        if (m_pos < m_text.size() && m_text[m_pos] == ']') {
            ++m_pos;
            return CloseArray(out, base);
        }
        while (true) {
            SkipSpace();
            // Read into a local, not into a stack slot, because reading nested arrays can grow the
            // stack and move its elements.
            Value item;
            if (!ReadValue(&item, depth + 1)) return false;
            m_itemStack.push_back(item);
            SkipSpace();
            if (m_pos >= m_text.size()) return Fail("unterminated array");
            // After a comma a value must follow, so "[1,]" fails in ReadValue at the bracket.
            if (m_text[m_pos] == ',') { ++m_pos; continue; }
            if (m_text[m_pos] == ']') { ++m_pos; return CloseArray(out, base); }
            return Fail("expected , or ]");
        }
    }

    // Inner arrays reach the block before outer ones. For [1,[2,3]] the inner array stores 2 and 3
    // at index 0 with size 2, then the outer one stores 1 and the inner array at index 2, also
    // with size 2.
    bool CloseArray(Value* out, std::size_t base)
    {
        out->data = Index(m_doc.m_items.size());
        out->size = static_cast<std::uint32_t>(m_itemStack.size() - base);
        m_doc.m_items.insert(m_doc.m_items.end(), m_itemStack.begin() + static_cast<std::ptrdiff_t>(base),
                             m_itemStack.end());
        m_itemStack.resize(base);
        return true;
    }

    bool ReadObject(Value* out, int depth)
    {
        out->type = Value::Type::Object;
        ++m_pos;
        SkipSpace();
        const std::size_t base = m_memberStack.size();
        std::set<std::string_view> many;  // the keys of a large object
        if (m_pos < m_text.size() && m_text[m_pos] == '}') {
            ++m_pos;
            return CloseObject(out, base);
        }
        while (true) {
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] != '"') return Fail("expected a key");
            // Decoded where strings go, then moved to the keys.
            const std::size_t wide = m_doc.m_strings.size();
            if (!ReadString(&m_doc.m_strings)) return false;
            const std::size_t keyStart = m_doc.m_keys.size();
            for (std::size_t i = wide; i < m_doc.m_strings.size(); ++i) {
                const char16_t ch = m_doc.m_strings[i];
                if (ch >= 0x80) return Fail("key is not ASCII");
                m_doc.m_keys.push_back(static_cast<char>(ch));
            }
            // Takes the key's units back off, so the string store keeps values only and the next
            // string starts where this key did.
            m_doc.m_strings.resize(wide);
            // The view stays valid for the life of the parse because the key store was reserved in
            // full; the member stack, the set and the finished members all rely on that.
            const std::string_view key(m_doc.m_keys.data() + keyStart, m_doc.m_keys.size() - keyStart);
            if (!AddKey(key, base, many)) return Fail("duplicate key");
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] != ':') return Fail("expected :");
            ++m_pos;
            SkipSpace();
            Value value;
            if (!ReadValue(&value, depth + 1)) return false;
            // Pushed only once the value is complete. Any nested object has by then removed its
            // own members, so this object's members stay contiguous from base.
            m_memberStack.emplace_back(key, value);
            SkipSpace();
            if (m_pos >= m_text.size()) return Fail("unterminated object");
            if (m_text[m_pos] == ',') { ++m_pos; continue; }
            if (m_text[m_pos] == '}') { ++m_pos; return CloseObject(out, base); }
            return Fail("expected , or }");
        }
    }

    // False when the object being read, whose members start at base, has
    // the key already.
    bool AddKey(std::string_view key, std::size_t base, std::set<std::string_view>& many)
    {
        const std::size_t count = m_memberStack.size() - base;
        if (count < kKeysScanned) {
            for (std::size_t i = base; i < m_memberStack.size(); ++i) {
                if (m_memberStack[i].first == key) return false;
            }
            return true;
        }
        // Reached first for the 17th key: the 16 keys already on the stack go into the set, and
        // from then on each new key is added by the insert below. The set belongs to one object,
        // so nested objects may reuse its keys.
        if (many.empty()) {
            for (std::size_t i = base; i < m_memberStack.size(); ++i) many.insert(m_memberStack[i].first);
        }
        return many.insert(key).second;
    }

    bool CloseObject(Value* out, std::size_t base)
    {
        const auto first = m_memberStack.begin() + static_cast<std::ptrdiff_t>(base);
        // Members::find needs this order, so the order in the source text is lost. Keys are unique
        // by now, so it does not matter that the sort is unstable.
        std::sort(first, m_memberStack.end(), ByKey);
        out->data = Index(m_doc.m_members.size());
        out->size = static_cast<std::uint32_t>(m_memberStack.size() - base);
        m_doc.m_members.insert(m_doc.m_members.end(), first, m_memberStack.end());
        m_memberStack.resize(base);
        return true;
    }

    const std::string& m_text;
    Document& m_doc;
    std::size_t m_pos = 0;
    std::vector<Value> m_itemStack;
    std::vector<Member> m_memberStack;
};

// The error may be null when the caller wants no message, and it is left untouched on success. The
// text need not outlive the call, but the Document must outlive every Value and key taken from it.
bool Parse(const std::string& text, Document* out, std::string* error)
{
    Builder builder(text, *out);
    const bool ok = builder.Read();
    if (!ok && error) *error = builder.error;
    return ok;
}

}  // namespace molvane::automation::json
