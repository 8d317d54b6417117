// Whole-file reads and writes of the tests, byte for byte.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace molvane_test {

// Empty when the file cannot be read.
inline std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteAll(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace molvane_test
