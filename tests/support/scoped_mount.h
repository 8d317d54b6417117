// A mount of a test's own, undone however the test ends. Tests skip (with
// why()) where the sandbox does not allow mounting.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace molvane_test {

class ScopedMount {
public:
    // Mounts `source` (of `type`) on `where`, made first if missing; `refused`
    // starts why() when the mount fails.
    ScopedMount(const std::string& source, const std::string& where, const char* type, unsigned long flags,
                const char* options, const char* refused)
        : m_where(where)
    {
        std::filesystem::create_directories(where);
        if (::mount(source.c_str(), where.c_str(), type, flags, options) == 0)
            m_mounted = true;
        else
            Refused(refused);
    }
    ~ScopedMount()
    {
        if (m_mounted) ::umount2(m_where.c_str(), MNT_DETACH);
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // Changes the mount's flags (MS_REMOUNT and the rest) once it is in place.
    void Remount(unsigned long flags, const char* refused)
    {
        if (ok() && ::mount(nullptr, m_where.c_str(), nullptr, flags, nullptr) != 0) Refused(refused);
    }

    bool ok() const { return m_mounted && m_why.empty(); }
    const std::string& why() const { return m_why; }

private:
    void Refused(const char* what) { m_why = std::string(what) + ": " + std::strerror(errno); }

    std::string m_where;
    bool m_mounted = false;
    std::string m_why;
};

}  // namespace molvane_test
