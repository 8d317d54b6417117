// Shared pieces of the tests that reach HTTP servers: wide strings, BSTR
// owners, the error object's text, open descriptors, file contents, the
// scripted server's body pattern.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <platform/fileapi.h>
#include <platform/oleauto.h>

#include "com_strings.h"
#include "file_bytes.h"
#include "loopback.h"

namespace http_test {

using molvane_test::Bstr;
using molvane_test::Narrow;
using molvane_test::ReadAll;
using molvane_test::TakeDescription;
using molvane_test::Wide;
using molvane_test::WriteAll;

// The process's open descriptors, by target (sockets, files, pipes).
inline std::multiset<std::string> OpenDescriptors()
{
    std::multiset<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target).rfind("/proc/", 0) != 0) out.insert(target);
    }
    ::closedir(d);
    // The listing's own descriptor.
    return out;
}

// A loopback port nobody listens on.
inline int UnusedPort() { return molvane_test::FreeLoopbackPort(); }

// The scripted server's body pattern.
inline std::string Pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

// The bytes of a text as lower-case hex digits (the scripted server's raw and
// redirect paths).
inline std::string Hex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Another process that holds a file open without sharing until this object
// goes away; held() says whether it got the file.
class HeldByAnotherProcess {
public:
    explicit HeldByAnotherProcess(const std::string& path)
    {
        if (::pipe(m_ready) != 0 || ::pipe(m_release) != 0) return;
        m_child = ::fork();
        if (m_child == 0) {
            std::u16string wide(path.begin(), path.end());
            HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            char c = h == INVALID_HANDLE_VALUE ? 'n' : 'y';
            (void)!::write(m_ready[1], &c, 1);
            (void)!::read(m_release[0], &c, 1);
            ::_exit(0);
        }
        char c = 0;
        m_held = m_child > 0 && ::read(m_ready[0], &c, 1) == 1 && c == 'y';
    }
    ~HeldByAnotherProcess()
    {
        if (m_child > 0) {
            (void)!::write(m_release[1], "x", 1);
            int status = 0;
            ::waitpid(m_child, &status, 0);
        }
        for (int fd : {m_ready[0], m_ready[1], m_release[0], m_release[1]})
            if (fd >= 0) ::close(fd);
    }
    HeldByAnotherProcess(const HeldByAnotherProcess&) = delete;
    HeldByAnotherProcess& operator=(const HeldByAnotherProcess&) = delete;

    bool held() const { return m_held; }

private:
    int m_ready[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    pid_t m_child = -1;
    bool m_held = false;
};

}  // namespace http_test
