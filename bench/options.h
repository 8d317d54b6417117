// The driver's command line: --name value pairs.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

namespace molvane_bench {

struct Options {
    std::map<std::string, std::string> values;

    std::string Get(const std::string& name, const std::string& fallback = {}) const
    {
        // The fallback covers only an absent name; an option given an empty value returns empty.
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    std::string Need(const std::string& name) const
    {
        auto it = values.find(name);
        // Unlike Get, an empty value counts as missing here.
        if (it == values.end() || it->second.empty())
            throw std::runtime_error("missing option --" + name);
        return it->second;
    }
};

inline Options ParseOptions(int argc, char** argv, int first)
{
    Options o;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0 || i + 1 >= argc) throw std::runtime_error("bad argument " + a);
        // The value is taken even if it starts with "--": `--out --runs 3` stores "--runs" under
        // "out", then throws on "3". A repeated name keeps its last value.
        o.values[a.substr(2)] = argv[++i];
    }
    return o;
}

}  // namespace molvane_bench
