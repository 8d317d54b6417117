#include "members.h"

#include <platform/typelib.h>

#include <algorithm>

#include "utf.h"

namespace molvane_cli {

namespace {

// Insertions, deletions, substitutions and swaps of neighbours.
std::size_t EditDistance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b; row and
    // column 0 are pure deletions or insertions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap costs one edit instead of two substitutions, so "gte" is 1 away from "get".
            // The bounds on i and j keep d[i - 2][j - 2] inside the table.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string Text(BSTR b) { return b ? Utf8FromUtf16(std::u16string_view(b, SysStringLen(b))) : ""; }

}  // namespace

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters stay intact and the locale
// plays no part.
std::string AsciiLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<MethodInfo> ListMethods(IDispatch* object)
{
    std::vector<MethodInfo> methods;
    UINT count = 0;
    if (FAILED(object->GetTypeInfoCount(&count)) || count == 0) return methods;
    ITypeInfo* info = nullptr;
    if (FAILED(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info)) || !info) return methods;
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(info->GetTypeAttr(&attr)) && attr) {
        for (UINT i = 0; i < attr->cFuncs; ++i) {
            FUNCDESC* f = nullptr;
            if (FAILED(info->GetFuncDesc(i, &f)) || !f) continue;
            // INVOKE_FUNC leaves out property getters and setters.
            const bool callable = f->invkind == INVOKE_FUNC &&
                                  !(f->wFuncFlags & (FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN));
            BSTR names[33] = {};
            UINT got = 0;
            if (callable && SUCCEEDED(info->GetNames(f->memid, names, 33, &got)) && got > 0) {
                MethodInfo m;
                m.name = Text(names[0]);
                for (SHORT p = 0; p < f->cParams; ++p) {
                    const USHORT flags = f->lprgelemdescParam[p].paramdesc.wParamFlags;
                    // Only the output list skips this parameter; p still counts it, so names[p +
                    // 1] stays the right name for those after it.
                    if (flags & PARAMFLAG_FRETVAL) continue;
                    const bool optional = (flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) ||
                                          p >= f->cParams - f->cParamsOpt;
                    const UINT n = static_cast<UINT>(p) + 1;
                    m.params.push_back(n < got ? Text(names[n]) : "arg" + std::to_string(p + 1));
                    // Ends up as the position of the last mandatory parameter, so an optional one
                    // standing before it counts as required too.
                    if (!optional) m.required = m.params.size();
                }
                methods.push_back(std::move(m));
            }
            // GetNames hands the strings to the caller. For a method that was filtered out, got is
            // still 0 and nothing is freed.
            for (UINT n = 0; n < got; ++n) SysFreeString(names[n]);
            info->ReleaseFuncDesc(f);
        }
        info->ReleaseTypeAttr(attr);
    }
    info->Release();
    return methods;
}

std::vector<std::string> NearestNames(const std::string& typed, const std::vector<std::string>& names)
{
    const std::string want = AsciiLower(typed);
    // Longer words may differ more: 4 letters allow 1 edit, 7 allow 2, 9 or more allow 3.
    const std::size_t allowed = std::clamp<std::size_t>(want.size() / 3, 1, 3);
    std::vector<std::pair<std::size_t, std::string>> ranked, containing;
    for (const std::string& name : names) {
        const std::string have = AsciiLower(name);
        const std::size_t distance = EditDistance(want, have);
        if (distance <= allowed) {
            ranked.emplace_back(distance, name);
        } else if (want.size() >= 3 && have.find(want) != std::string::npos) {
            containing.emplace_back(have.size() - want.size(), name);
        }
    }
    // Names containing the typed text count only when none is close enough by edits; they rank by
    // how many extra bytes they have.
    if (ranked.empty()) ranked = std::move(containing);
    // Stable, so equally near names keep the order they were passed in.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> nearest;
    for (const auto& r : ranked) {
        if (nearest.size() == 3) break;
        // Names listed twice would otherwise use up two of the three places.
        if (std::find(nearest.begin(), nearest.end(), r.second) == nearest.end()) nearest.push_back(r.second);
    }
    return nearest;
}

std::string DidYouMean(const std::vector<std::string>& names)
{
    if (names.empty()) return "";
    std::string text = "; did you mean ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text + "?";
}

std::string UsageLine(const MethodInfo& method)
{
    std::string line = method.name;
    for (std::size_t i = 0; i < method.params.size(); ++i)
        line += i < method.required ? " " + method.params[i] : " [" + method.params[i] + "]";
    return line;
}

}  // namespace molvane_cli
