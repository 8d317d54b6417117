// The transfer calls running on one object, so that ITransferControl::Cancel
// can end them. Each call enters with its frame (an entry on its own stack)
// and names its Internet session there from the moment it is open until just
// before it is closed; Cancel marks every entry and cancels the sessions
// named. A call marked before it has a session has it cancelled as soon as
// it is named, so it ends at its next Internet call. The list's lock is held
// only for these few steps, never while a listener is called.
#pragma once

#include <mutex>

#include <platform/wininet.h>

class CRunningCalls {
public:
    class CEntry {
    public:
        // Enters `calls` (null: an entry that no Cancel reaches).
        explicit CEntry(CRunningCalls* calls) noexcept;
        ~CEntry();
        CEntry(const CEntry&) = delete;
        CEntry& operator=(const CEntry&) = delete;

        // The call's session, just opened / about to be closed.
        void SessionOpened(HINTERNET hSession) noexcept;
        void SessionClosing() noexcept;

    private:
        friend class CRunningCalls;
        CRunningCalls* m_calls;
        CEntry* m_prev = nullptr;
        CEntry* m_next = nullptr;
        HINTERNET m_session = nullptr;
        bool m_cancelled = false;
    };

    CRunningCalls() = default;
    CRunningCalls(const CRunningCalls&) = delete;
    CRunningCalls& operator=(const CRunningCalls&) = delete;

    // Ends every call running now.
    void CancelAll() noexcept;

private:
    std::mutex m_lock;
    CEntry* m_first = nullptr;
};
