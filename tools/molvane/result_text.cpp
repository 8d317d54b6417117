/*
 * Turns numeric codes into readable messages and makes text printable. Two constant tables are
 * expanded from one shared list, each inclusion under different macro definitions, and a third
 * inclusion checks the list at compile time. DescribeResult searches both tables through Find,
 * while the two text functions hand escaping to AppendShown.
 */
#include "result_text.h"

#include <cstdio>

#include "core/utf.h"

namespace molvane_cli {

namespace {

// The table is tools/result_codes.txt, shared with the Python package;
// the build writes it out as MV_RESULT and MV_ERROR lines.
#define MV_RESULT(name, value, meaning) {static_cast<std::uint32_t>(name), #name, meaning},
#define MV_ERROR(name, value, meaning)
#define MV_EXIT(...)

constexpr CodeText kResults[] = {
#include "result_codes.inc"
};

#undef MV_RESULT
#undef MV_ERROR
#define MV_RESULT(name, value, meaning)
#define MV_ERROR(name, value, meaning) {static_cast<std::uint32_t>(name), #name, meaning},

constexpr CodeText kErrors[] = {
#include "result_codes.inc"
};

// Each value the table gives is the one the platform header defines.
#undef MV_RESULT
#undef MV_ERROR
#define MV_RESULT(name, value, meaning) static_assert(static_cast<std::uint32_t>(name) == (value), #name);
// A wrong number in the list stops the build here; the arrays above take their codes from the
// header's constants, not from that number.
#define MV_ERROR MV_RESULT
#include "result_codes.inc"
#undef MV_RESULT
#undef MV_ERROR

const CodeText* Find(std::span<const CodeText> table, std::uint32_t code)
{
    for (const auto& e : table)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

std::span<const CodeText> ResultCodeTable() { return kResults; }
std::span<const CodeText> ErrorCodeTable() { return kErrors; }

std::string DescribeResult(HRESULT hr)
{
    const auto code = static_cast<std::uint32_t>(hr);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    std::string text = hex;
    if (const CodeText* e = Find(kResults, code)) {
        return text + " " + e->name + " (" + e->meaning + ")";
    }
    // For 0x80070002 the low half is 2, which is looked up among the errors. Codes named in the
    // results table have already returned.
    if ((code & 0xFFFF0000u) == 0x80070000u) {
        const std::uint32_t win32 = code & 0xFFFFu;
        if (const CodeText* e = Find(kErrors, win32)) {
            return text + " (" + e->name + ": " + e->meaning + ")";
        }
        return text + " (error " + std::to_string(win32) + ")";
    }
    return text;
}

std::string TextForStderr(std::string_view utf8, bool terminal)
{
    if (!terminal) return std::string(utf8);
    std::string out;
    molvane::core::AppendShown(out, utf8, true);
    return out;
}

std::string FieldText(std::string_view utf8)
{
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t stop = utf8.find_first_of("\t\\", at);
        // With no tab or backslash left, stop is npos and substr clamps the length to the tail.
        // Text ending in a tab leaves an empty tail, which is still valid.
        molvane::core::AppendShown(out, utf8.substr(at, stop - at), false);
        if (stop == utf8.npos) return out;
        out += utf8[stop] == '\t' ? "\\x09" : "\\x5C";
        at = stop + 1;
    }
}

}  // namespace molvane_cli
