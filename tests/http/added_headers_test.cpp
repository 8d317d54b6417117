// The rules for the header lines a caller adds, alone: a table of calls in
// order, the lines that stand after each, and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internet/http_added_headers.h"

using molvane::internet::AddRequestHeaders;
using molvane::internet::HeaderLine;

namespace {

std::string Lines(const std::vector<HeaderLine>& added)
{
    std::string out;
    for (const auto& h : added) out += h.name + ": " + h.value + "|";
    return out;
}

TEST(AddRequestHeaders, AddReplaceAndRefuse)
{
    struct Call {
        std::u16string text;
        DWORD modifiers;
        DWORD error;  // 0: the call succeeds
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;
        std::string lines;  // what stands after the calls
    };
    const DWORD add = HTTP_ADDREQ_FLAG_ADD, replace = HTTP_ADDREQ_FLAG_REPLACE | HTTP_ADDREQ_FLAG_ADD,
                ifNew = HTTP_ADDREQ_FLAG_ADD_IF_NEW;
    const Case cases[] = {
        {"lines split at CRLF, blanks trimmed, empty lines skipped",
         {{u"A: 1\r\n\r\n  B :  two words \r\n", add, 0}},
         "A: 1|B: two words|"},
        {"the same name twice is kept twice", {{u"A: 1", add, 0}, {u"a: 2", add, 0}}, "A: 1|a: 2|"},
        {"replace drops every line of the name, in any case",
         {{u"A: 1\r\nB: 2\r\na: 3", add, 0}, {u"A: 4", replace, 0}},
         "B: 2|A: 4|"},
        {"replace with an empty value removes",
         {{u"A: 1\r\nB: 2", add, 0}, {u"a:", replace, 0}},
         "B: 2|"},
        {"add-if-new refuses a name already added",
         {{u"A: 1", add, 0}, {u"a: 2", ifNew, ERROR_HTTP_HEADER_ALREADY_EXISTS}, {u"B: 3", ifNew, 0}},
         "A: 1|B: 3|"},
        {"a lone LF cannot start a line of its own",
         {{u"A: 1\nInjected: yes", add, ERROR_HTTP_INVALID_HEADER}},
         ""},
        {"a lone CR neither", {{u"A: 1\rInjected: yes", add, ERROR_HTTP_INVALID_HEADER}}, ""},
        {"nor a NUL", {{std::u16string(u"A: 1\0B: 2", 9), add, ERROR_HTTP_INVALID_HEADER}}, ""},
        {"a line without a colon", {{u"NoColon", add, ERROR_HTTP_INVALID_HEADER}}, ""},
        {"a line without a name", {{u": value", add, ERROR_HTTP_INVALID_HEADER}}, ""},
        {"a name with a blank inside", {{u"Two Words: x", add, ERROR_HTTP_INVALID_HEADER}}, ""},
        {"a name that is not ASCII", {{u"N\u00e4me: x", add, ERROR_HTTP_INVALID_HEADER}}, ""},
        {"lines before a bad one stay",
         {{u"A: 1\r\nbad\r\nB: 2", add, ERROR_HTTP_INVALID_HEADER}},
         "A: 1|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HeaderLine> added;
        for (const Call& call : c.calls) {
            SetLastError(0);
            EXPECT_EQ(AddRequestHeaders(added, call.text, call.modifiers), call.error == 0);
            if (call.error) {
                EXPECT_EQ(GetLastError(), call.error);
            }
        }
        EXPECT_EQ(Lines(added), c.lines);
    }
}

}  // namespace
