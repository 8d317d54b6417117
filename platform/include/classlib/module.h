// The module's lock count and module-wide lock, for an in-process server.
// Header-only: each module has its own instance, the platform none.
#pragma once

#include <platform/kernel.h>

namespace molvane::classlib {

// Constant-initialised (no constructor runs before the module's start-up
// routine) and never destroyed by a static destructor: Init and Term bracket
// its life, called from the module's entry point.
class CModuleBase {
public:
    constexpr CModuleBase() = default;
    CModuleBase(const CModuleBase&) = delete;
    CModuleBase& operator=(const CModuleBase&) = delete;

    void Init(HINSTANCE instance)
    {
        m_instance = instance;
        if (!m_lockReady) {
            InitializeCriticalSection(&m_lock);
            m_lockReady = true;
        }
    }
    void Term()
    {
        if (m_lockReady) {
            DeleteCriticalSection(&m_lock);
            m_lockReady = false;
        }
    }

    HINSTANCE Instance() const { return m_instance; }

    // Reasons to stay loaded: live objects, server locks, a client's
    // reference to the class factory.
    LONG Lock() { return InterlockedIncrement(&m_lockCount); }
    LONG Unlock() { return InterlockedDecrement(&m_lockCount); }
    LONG LockCount() { return InterlockedLoad(&m_lockCount); }

    // The module-wide lock; set up by Init, which the module's start-up
    // routine calls before any client can reach the module.
    void EnterModuleLock() { EnterCriticalSection(&m_lock); }
    void LeaveModuleLock() { LeaveCriticalSection(&m_lock); }

private:
    LONG m_lockCount = 0;
    HINSTANCE m_instance = nullptr;
    bool m_lockReady = false;
    CRITICAL_SECTION m_lock{};
};

// Holds one module lock for as long as it lives.
template <class Module>
class CModuleReference {
public:
    CModuleReference() { Module::Get().Lock(); }
    ~CModuleReference() { Module::Get().Unlock(); }
    CModuleReference(const CModuleReference&) = delete;
    CModuleReference& operator=(const CModuleReference&) = delete;
};

// Scoped hold of the module-wide lock.
template <class Module>
class CModuleLockGuard {
public:
    CModuleLockGuard() { Module::Get().EnterModuleLock(); }
    ~CModuleLockGuard() { Module::Get().LeaveModuleLock(); }
    CModuleLockGuard(const CModuleLockGuard&) = delete;
    CModuleLockGuard& operator=(const CModuleLockGuard&) = delete;
};

}  // namespace molvane::classlib
