/*
 * Recursive descent over a string held by reference, with a single cursor that the reading methods
 * share and move forward. Parse clears the caller's Value and hands it to Document, which has
 * ReadValue pick a reader by the first character; arrays and objects call ReadValue again one
 * level deeper. Results are written straight into the caller's tree, so a failed parse can leave
 * part of it filled. The first failure records its reason and cursor position, and false then
 * passes up through the callers.
 */
#include "automation/json.h"

namespace molvane::automation::json {
namespace {

// Bounds the recursion, and so the stack that hostile or broken nesting can use. The document's
// own value is depth 0, so 33 nested arrays pass (the innermost at depth 32) and a 34th is
// refused.
constexpr int kMaxDepth = 32;

class Reader {
public:
    explicit Reader(const std::string& text) : m_text(text) {}

    // A document is one value with optional white space around it. Empty text fails in ReadValue
    // with "unexpected end at byte 0".
    bool Document(Value* out)
    {
        SkipSpace();
        if (!ReadValue(out, 0)) return false;
        SkipSpace();
        if (m_pos != m_text.size()) return Fail("text after the document");
        return true;
    }

    std::string error;

private:
    // Returns false so that a caller can write "return Fail(...)". The first reason is kept, with
    // the cursor as it stands at that moment, so move m_pos before or after the check with the
    // reported offset in mind.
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

    bool Literal(const char* word)
    {
        const std::string w(word);
        // compare clamps the length at the end of the text, so a cut-off "tru" is a mismatch and
        // not a read past the end. What follows the word is left to the caller: "truex" fails
        // there.
        if (m_text.compare(m_pos, w.size(), w) != 0) return Fail("unknown literal");
        m_pos += w.size();
        return true;
    }

    // The caller has skipped white space already. The type is set before the payload is read, so
    // it says nothing about success; the returned bool does.
    bool ReadValue(Value* out, int depth)
    {
        if (depth > kMaxDepth) return Fail("nesting too deep");
        if (m_pos >= m_text.size()) return Fail("unexpected end");
        const char c = m_text[m_pos];
        switch (c) {
        case '{': return ReadObject(out, depth);
        case '[': return ReadArray(out, depth);
        case '"': out->type = Value::Type::String; return ReadString(&out->string);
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
        // A lone 0 and -0 pass, while 007 and -01 are refused.
        if (m_text[m_pos] == '0' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] >= '0' &&
            m_text[m_pos + 1] <= '9')
            return Fail("leading zero");
        std::uint64_t magnitude = 0;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            magnitude = magnitude * 10 + static_cast<unsigned>(m_text[m_pos] - '0');
            // Tested after each digit, so the product cannot wrap: the value before the next step
            // is at most 2^53, and ten times that plus 9 fits in 64 bits. 9007199254740992 passes
            // and 9007199254740993 does not, with either sign.
            if (magnitude > (1ull << 53)) return Fail("number out of range");
            ++m_pos;
        }
        // Without this test 1.5 would stop at the point and be reported by the caller as a missing
        // separator or trailing text.
        if (m_pos < m_text.size() &&
            (m_text[m_pos] == '.' || m_text[m_pos] == 'e' || m_text[m_pos] == 'E'))
            return Fail("only integers are allowed");
        out->type = Value::Type::Number;
        out->number = negative ? -static_cast<std::int64_t>(magnitude)
                               : static_cast<std::int64_t>(magnitude);
        return true;
    }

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
        // Checks the whole sequence before the loop reads its continuation bytes. E2 82 AC has
        // extra = 2 and builds 0x02, 0x82, then 0x20AC.
        if (m_pos + 1 + static_cast<std::size_t>(extra) > m_text.size()) return Fail("bad UTF-8");
        for (int i = 1; i <= extra; ++i) {
            const auto b = static_cast<unsigned char>(m_text[m_pos + static_cast<std::size_t>(i)]);
            if ((b & 0xC0) != 0x80) return Fail("bad UTF-8");
            cp = (cp << 6) | (b & 0x3F);
        }
        // The smallest code point that needs each length, indexed by extra. C0 80 decodes to 0,
        // below 0x80, and is refused as overlong.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return Fail("bad UTF-8");
        m_pos += 1 + static_cast<std::size_t>(extra);
        // Above U+FFFF the value splits into a surrogate pair: U+1F600 less 0x10000 is 0xF600,
        // giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        return true;
    }

    // Starts on the opening quote and ends just past the closing one. Escapes are decoded here;
    // other characters go through Utf8, which moves the cursor by a whole sequence.
    bool ReadString(std::u16string* out)
    {
        ++m_pos;  // opening quote
        out->clear();
        while (true) {
            if (m_pos >= m_text.size()) return Fail("unterminated string");
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            // The cast matters where char is signed: bytes from 0x80 up would be negative and be
            // taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string");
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
                    // A raw null byte is refused by the control character test, so with this check
                    // no string read here contains a null.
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
        // The empty array is handled apart because the loop demands a value. For the same reason
        // [1,] fails: after the comma ReadValue meets the bracket.
        if (m_pos < m_text.size() && m_text[m_pos] == ']') {
            ++m_pos;
            return true;
        }
        while (true) {
            SkipSpace();
            out->array.emplace_back();
            // The reference to back() stays valid during the call, as deeper reads grow the new
            // element's own containers and not this array.
            if (!ReadValue(&out->array.back(), depth + 1)) return false;
            SkipSpace();
            if (m_pos >= m_text.size()) return Fail("unterminated array");
            if (m_text[m_pos] == ',') { ++m_pos; continue; }
            if (m_text[m_pos] == ']') { ++m_pos; return true; }
            return Fail("expected , or ]");
        }
    }

    bool ReadObject(Value* out, int depth)
    {
        out->type = Value::Type::Object;
        ++m_pos;
        SkipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        while (true) {
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] != '"') return Fail("expected a key");
            std::u16string wide;
            if (!ReadString(&wide)) return false;
            std::string key;
            for (char16_t ch : wide) {
                if (ch >= 0x80) return Fail("key is not ASCII");
                key.push_back(static_cast<char>(ch));
            }
            // Has to come before object[key] below, which would hand back the existing entry and
            // let the second value write over the first.
            if (out->object.count(key)) return Fail("duplicate key");
            SkipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] != ':') return Fail("expected :");
            ++m_pos;
            SkipSpace();
            if (!ReadValue(&out->object[key], depth + 1)) return false;
            SkipSpace();
            if (m_pos >= m_text.size()) return Fail("unterminated object");
            if (m_text[m_pos] == ',') { ++m_pos; continue; }
            if (m_text[m_pos] == '}') { ++m_pos; return true; }
            return Fail("expected , or }");
        }
    }

    // A reference, not a copy: the text must outlive the Reader.
    const std::string& m_text;
    // Stays at or below m_text.size(), since each advance follows a bounds check. Literal and the
    // surrogate test rely on it, because compare throws when its start lies past the end.
    std::size_t m_pos = 0;
};

}  // namespace

// *out is reset first, so nothing from an earlier parse survives. error may be null, and it is
// written on failure alone.
bool Parse(const std::string& text, Value* out, std::string* error)
{
    Reader reader(text);
    *out = Value{};
    const bool ok = reader.Document(out);
    if (!ok && error) *error = reader.error;
    return ok;
}

}  // namespace molvane::automation::json
