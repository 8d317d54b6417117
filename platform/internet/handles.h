// The Internet client's handle objects: one base class for every kind of
// HINTERNET, a session's cancel signal, and a registry of live handles (so a
// stale or foreign handle fails with ERROR_INVALID_HANDLE instead of being
// dereferenced). It knows no service: sessions and connections are made
// above it (session.h, session_calls.cpp).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/wininet.h"

namespace molvane::internet {

enum class HandleKind { Session, HttpConnect, FtpConnect, HttpRequest, FtpStream, FtpFind };

// The cancellation of one session, shared by every handle made from it. Set
// once, from any thread (MvInternetCancel); the transfers look at it between
// rounds of their work, and the multi handles they wait on are woken, so a
// call under way ends at once and every later one fails at its start, with
// ERROR_INTERNET_OPERATION_CANCELLED. Closing stays the owner's.
class CancelSignal {
public:
    bool IsSet() const { return m_set.load(std::memory_order_acquire); }
    void Set();
    // A multi handle whose waits Set cuts short, from Watch until Unwatch
    // (which returns once no wake-up of it is under way).
    void Watch(CURLM* multi);
    void Unwatch(CURLM* multi);

private:
    std::atomic<bool> m_set{false};
    std::mutex m_lock;
    std::vector<CURLM*> m_watched;
};

class Handle {
public:
    Handle(HandleKind kind, std::shared_ptr<CancelSignal> cancel)
        : m_kind(kind), m_cancel(std::move(cancel))
    {
    }
    virtual ~Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HandleKind kind() const { return m_kind; }
    CancelSignal& cancel() const { return *m_cancel; }
    const std::shared_ptr<CancelSignal>& cancelShared() const { return m_cancel; }
    // Sets the last error and says so when the handle's session was cancelled.
    bool Cancelled() const;

private:
    HandleKind m_kind;
    std::shared_ptr<CancelSignal> m_cancel;
};

// Takes ownership and returns the handle value the caller sees; null (with
// ERROR_INTERNET_OUT_OF_HANDLES / ERROR_NOT_ENOUGH_MEMORY set) on failure.
HINTERNET RegisterHandle(std::unique_ptr<Handle> handle);

// The live object behind a handle value, or null with the last error set:
// ERROR_INVALID_HANDLE for an unknown value, ERROR_INTERNET_INCORRECT_HANDLE_TYPE
// for a handle of another kind.
Handle* LookupHandle(HINTERNET h);
template <class T>
T* LookupAs(HINTERNET h, HandleKind kind);

// The length of a null-terminated argument; 0 for null.
std::size_t WideLength(LPCWSTR text);

// A length argument of -1 (as DWORD) means "up to the terminating null".
std::u16string WideArg(LPCWSTR text, DWORD length);

}  // namespace molvane::internet

template <class T>
T* molvane::internet::LookupAs(HINTERNET h, HandleKind kind)
{
    Handle* base = LookupHandle(h);
    if (!base) return nullptr;
    if (base->kind() != kind) {
        SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return static_cast<T*>(base);
}
