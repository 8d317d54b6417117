// Test helpers for the registry: a fresh platform root per test and a
// readable dump of HKEY_CLASSES_ROOT.
//
//   HiveRoot root;                       // MOLVANE_PLATFORM_ROOT = new temp dir
//   auto lines = DumpHive();             // {"CLSID", "CLSID\\{...} = 'x'", ...}
//
// Dump lines, in enumeration order: one per key ("path", or "path = 'v'" when
// it has a default value), then one per named value ("path [name] = 'v'").
#pragma once

#include <platform/registry.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "com_strings.h"
#include "platform_root.h"

namespace molvane_test {

// Readable by a child that runs as another user.
class HiveRoot : public PlatformRoot {
public:
    HiveRoot() : PlatformRoot("molvane-hive", 0755) {}
    std::string db() const { return dir() + "/registry.db"; }
};

inline std::optional<std::u16string> StringValue(HKEY key, const char16_t* name)
{
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    std::u16string text(size / 2, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// The default (or named) value of HKCR\path.
inline std::optional<std::u16string> ReadValue(const std::u16string& path, const char16_t* name = nullptr)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    auto v = StringValue(key, name);
    RegCloseKey(key);
    return v;
}

inline void DumpKey(HKEY key, const std::string& path, std::vector<std::string>* out)
{
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256, type = 0;
        BYTE data[4096];
        DWORD cb = sizeof(data);
        if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
        std::u16string text(reinterpret_cast<const char16_t*>(data), cb / 2);
        while (!text.empty() && text.back() == u'\0') text.pop_back();
        if (cch == 0) {
            out->back() += " = '" + Narrow(text) + "'";
        } else {
            out->push_back(path + " [" + Narrow(std::u16string_view(name, cch)) + "] = '" + Narrow(text) + "'");
        }
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::string child = (path.empty() ? "" : path + "\\") + Narrow(std::u16string_view(name, cch));
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, std::u16string(name, cch).c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) continue;
        out->push_back(child);
        DumpKey(sub, child, out);
        RegCloseKey(sub);
    }
}

// The whole hive, or only what lies outside the top-level keys `skips`
// (e.g. {"TypeLib", "Interface"}, what a type library's registration writes).
inline std::vector<std::string> DumpHive(const std::vector<std::string>& skips = {})
{
    std::vector<std::string> all;
    all.push_back("");
    DumpKey(HKEY_CLASSES_ROOT, "", &all);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto& l = all[i];
        bool skipped = false;
        for (const auto& skip : skips)
            skipped = skipped || l == skip || l.rfind(skip + "\\", 0) == 0 || l.rfind(skip + " ", 0) == 0;
        if (!skipped) out.push_back(l);
    }
    return out;
}

}  // namespace molvane_test
