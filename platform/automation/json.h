// A small strict JSON reader for type library descriptions: objects, arrays,
// strings, integers, true/false/null. Duplicate keys, trailing text, bad
// escapes, unpaired surrogates and deep nesting are errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace molvane::automation::json {

struct Value {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::int64_t number = 0;  // integers only: descriptions hold no fractions
    std::u16string string;
    std::vector<Value> array;
    std::map<std::string, Value> object;  // keys are ASCII
};

// Parses text into out. On failure returns false and leaves a short reason
// (with the byte offset) in error.
bool Parse(const std::string& text, Value* out, std::string* error);

}  // namespace molvane::automation::json
