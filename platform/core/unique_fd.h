// An owned file descriptor: closed with its owner, also when the code on the
// way out throws.
#pragma once

#include "core/sys.h"

namespace molvane::core {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    ~UniqueFd() { Reset(-1); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    void Reset(int fd)
    {
        if (m_fd >= 0) sys::Close(m_fd);
        m_fd = fd;
    }
    int get() const { return m_fd; }
    // The caller's to close from now on.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

}  // namespace molvane::core
