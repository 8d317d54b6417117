// A small strict JSON reader for type library descriptions: objects, arrays,
// strings, integers, true/false/null. Duplicate keys, trailing text, bad
// escapes, unpaired surrogates and deep nesting are errors.
//
// A parsed document is a few flat blocks: the items of an array and the
// members of an object lie side by side, and decoded strings and keys share
// one store each. Values point into the Document, which must outlive them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace molvane::automation::json {

struct Value;
using Member = std::pair<std::string_view, Value>;  // keys are ASCII

// The items of an array, or the members of an object ordered by key.
template <class T>
class Range {
public:
    Range() = default;
    Range(const T* first, std::size_t size) : m_first(first), m_size(size) {}
    const T* begin() const { return m_first; }
    const T* end() const { return m_first + m_size; }
    std::size_t size() const { return m_size; }
    const T& operator[](std::size_t i) const { return m_first[i]; }

private:
    const T* m_first = nullptr;
    std::size_t m_size = 0;
};

class Members : public Range<Member> {
public:
    using Range<Member>::Range;
    // The member with this key, or end().
    const Member* find(std::string_view key) const;
    std::size_t count(std::string_view key) const { return find(key) != end(); }
};

struct Value {
    enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::uint32_t size = 0;   // of the string, the array or the object
    std::int64_t number = 0;  // integers only: descriptions hold no fractions
    const void* data = nullptr;

    std::u16string_view string() const
    {
        return type == Type::String ? std::u16string_view(static_cast<const char16_t*>(data), size)
                                    : std::u16string_view();
    }
    Range<Value> array() const
    {
        return type == Type::Array ? Range<Value>(static_cast<const Value*>(data), size) : Range<Value>();
    }
    Members object() const
    {
        return type == Type::Object ? Members(static_cast<const Member*>(data), size) : Members();
    }
};

// Stays where it was parsed: its values point into it.
class Document {
public:
    Document() = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    const Value& root() const { return m_root; }

private:
    friend class Builder;
    Value m_root;
    std::vector<Value> m_items;
    std::vector<Member> m_members;
    std::u16string m_strings;
    std::string m_keys;
};

// Parses text into out. On failure returns false and leaves a short reason
// (with the byte offset) in error.
bool Parse(const std::string& text, Document* out, std::string* error);

}  // namespace molvane::automation::json
