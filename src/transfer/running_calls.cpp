#include "running_calls.h"

CRunningCalls::CEntry::CEntry(CRunningCalls* calls) noexcept : m_calls(calls)
{
    if (!m_calls) return;
    std::lock_guard<std::mutex> guard(m_calls->m_lock);
    m_next = m_calls->m_first;
    if (m_next) m_next->m_prev = this;
    m_calls->m_first = this;
}

CRunningCalls::CEntry::~CEntry()
{
    if (!m_calls) return;
    std::lock_guard<std::mutex> guard(m_calls->m_lock);
    if (m_prev) {
        m_prev->m_next = m_next;
    } else {
        m_calls->m_first = m_next;
    }
    if (m_next) m_next->m_prev = m_prev;
}

void CRunningCalls::CEntry::SessionOpened(HINTERNET hSession) noexcept
{
    if (!m_calls) return;
    std::lock_guard<std::mutex> guard(m_calls->m_lock);
    m_session = hSession;
    if (m_cancelled) MvInternetCancel(m_session);
}

// Under the lock, so that Cancel never reaches a session once its owner
// may close it (and the value may name another call's handle).
void CRunningCalls::CEntry::SessionClosing() noexcept
{
    if (!m_calls) return;
    std::lock_guard<std::mutex> guard(m_calls->m_lock);
    m_session = nullptr;
}

void CRunningCalls::CancelAll() noexcept
{
    std::lock_guard<std::mutex> guard(m_lock);
    for (CEntry* e = m_first; e; e = e->m_next) {
        e->m_cancelled = true;
        if (e->m_session) MvInternetCancel(e->m_session);
    }
}
