// What an object's type information says of its methods, for messages: the
// names to suggest for a misspelt method and a method's usage line.
#pragma once

#include <molvane/molvane.h>

#include <optional>
#include <string>
#include <vector>

namespace molvane_cli {

struct MethodInfo {
    std::string name;
    std::vector<std::string> params;  // the value it returns not counted
    std::size_t required = 0;         // the first `required` must be given
};

// The methods a caller may call by name (neither restricted nor hidden);
// empty when the object gives no type information.
std::vector<MethodInfo> ListMethods(IDispatch* object);

// The names nearest to a misspelt one, nearest first, at most three: those
// a few edits away (letter case aside), or else those that contain it.
std::vector<std::string> NearestNames(const std::string& typed, const std::vector<std::string>& names);

// "; did you mean DownloadFile?", "; did you mean FTPGetFile or
// FTPPutFile?"; empty without names.
std::string DidYouMean(const std::vector<std::string>& names);

// ASCII letters in lower case: names are matched in any letter case.
std::string AsciiLower(std::string s);

// "DownloadFile url localPathname [userName] [password]".
std::string UsageLine(const MethodInfo& method);

}  // namespace molvane_cli
