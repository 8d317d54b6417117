// Names and meanings of the result codes and error codes that the platform
// defines, for messages that a person reads.
#pragma once

#include <platform/types.h>

#include <span>
#include <string>
#include <string_view>

namespace molvane_cli {

struct CodeText {
    std::uint32_t code;
    const char* name;
    const char* meaning;
};

std::span<const CodeText> ResultCodeTable();  // HRESULTs
std::span<const CodeText> ErrorCodeTable();   // Win32 error codes

// "0x80004005 E_FAIL (unspecified failure)"; a code from a Win32 error
// that has no name of its own is explained through that error; an unknown
// code is given in hex alone.
std::string DescribeResult(HRESULT hr);

// A failure text as molvane writes it to stderr. On a terminal, control
// characters other than line end and tab (C1 controls included) are shown
// as \xNN, a byte at a time, as the wire trace shows them, so that a
// server's reply inside the text cannot drive the terminal; elsewhere the
// text goes as it is.
std::string TextForStderr(std::string_view utf8, bool terminal);

// A field of a result line ("name<TAB>size<TAB>time<TAB>type"), wherever it
// goes: every control character (tab and line feed included) and the
// backslash shown as \xNN, so that a name a server or a store holds can
// neither make a line or field of its own nor drive a terminal, and the
// line still says which name it was.
std::string FieldText(std::string_view utf8);

}  // namespace molvane_cli
