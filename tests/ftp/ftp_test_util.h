// Small helpers shared by the FTP test programs.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <platform/oleauto.h>
#include <platform/wininet.h>

#include "com_strings.h"
#include "file_bytes.h"
#include "ftp_server.h"
#include "temp_dir.h"

namespace ftp_test {

using molvane_test::Bstr;
using molvane_test::Narrow;
using molvane_test::ReadAll;
using molvane_test::TakeDescription;
using molvane_test::Wide;
using molvane_test::WriteAll;

inline bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Every byte value, line breaks of both kinds and a long run: a text-mode
// transfer or a lost byte shows.
inline std::string BinarySample(std::size_t repeat = 64)
{
    std::string s;
    for (std::size_t r = 0; r < repeat; ++r)
        for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    s += "\r\n\n\r\r\n";
    return s;
}

inline int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

// The last reply, by a size query followed by a copy.
inline std::string LastReply()
{
    DWORD error = 0, length = 0;
    InternetGetLastResponseInfoW(&error, nullptr, &length);
    if (length == 0) return {};
    std::u16string buffer(length + 1, u'\0');
    if (!InternetGetLastResponseInfoW(&error, buffer.data(), &length)) return "<copy failed>";
    return Narrow(buffer.c_str());
}

// A folder of the test's own, removed at its end.
class ScratchDir : public molvane_test::TempDir {
public:
    ScratchDir() : TempDir("molvane-ftp-local") {}
};

}  // namespace ftp_test
